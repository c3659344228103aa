/*
 * Declares one QObject that stands between the components that announce events and those that
 * react to them. An event is spread over three declarations, an emitter, a connector and a signal,
 * and their argument lists must be changed together. Default values sit on the emitters alone, so
 * a handler takes the full list of arguments. The class has no data members: there is no last
 * event to ask for, and listeners must connect before the announcement they need.
 */
#pragma once
// The application-wide events. Components announce through the emitters
// on_<event>(...) and listen through connect_to_on_<event>(handler, receiver);
// nobody calls the component that reacts.
//
// A handler runs on the receiver's thread (the GUI thread, where every
// emitter is called, so at once and in the order of connection), inside the
// exception guard: what it throws goes to the uncaught-error handler and the
// emitter returns normally. A handler connected twice runs twice; the
// connection ends with the receiver. Objects passed as QVariant (a worksheet
// tab, an explore task or result, a file transfer), nodes and data frames
// reach the handler as the very object emitted, never a copy.
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/pybridge/df_handle.h"

// As a QObject it cannot be copied, so components share one hub by pointer. Two hubs would not
// hear each other's events.
class EventHub : public QObject {
    Q_OBJECT

public:
    // Handler<int> is std::function<void(int)>, and Handler<> takes no arguments. An empty one may
    // be connected and then does nothing.
    template <class... Args>
    using Handler = std::function<void(Args...)>;

    explicit EventHub(QObject* parent = nullptr);

    void on_close_current_tab();
    // The receiver has no default, so each caller must decide how long the connection lives. Null
    // is accepted and ties it to the hub; pass the object the handler uses, so that the handler is
    // not called after that object is gone.
    void connect_to_on_close_current_tab(Handler<> handler, QObject* receiver);
    void on_display_tab(int tab_id);
    void connect_to_on_display_tab(Handler<int> handler, QObject* receiver);
    void on_remove_tab(int tab_id);
    void connect_to_on_remove_tab(Handler<int> handler, QObject* receiver);
    void on_main_frame_toggle_toolbar_action_visibility(bool is_visible);
    void connect_to_on_main_frame_toggle_toolbar_action_visibility(Handler<bool> handler, QObject* receiver);
    void on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible);
    void connect_to_on_main_frame_toggle_toolbar_open_action_visibility(Handler<bool> handler, QObject* receiver);
    void on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible);
    void connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(Handler<bool> handler, QObject* receiver);
    void on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible);
    void connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(Handler<bool> handler, QObject* receiver);
    void on_file_transfer_request(const QVariant& file_transfer_def);
    void connect_to_on_file_transfer_request(Handler<const QVariant&> handler, QObject* receiver);
    // Called without a task, it sends an invalid QVariant, so a handler should test isValid()
    // before unpacking.
    void on_start_explore_task(const QVariant& explore_task = QVariant());
    void connect_to_on_start_explore_task(Handler<const QVariant&> handler, QObject* receiver);
    void on_explore_task_finished(const QVariant& explore_task, const QVariant& explore_result);
    void connect_to_on_explore_task_finished(Handler<const QVariant&, const QVariant&> handler, QObject* receiver);
    void on_cloud_nodes_changed();
    void connect_to_on_cloud_nodes_changed(Handler<> handler, QObject* receiver);
    void on_create_chart_page(const QVariant& parent_sheet_view);
    void connect_to_on_create_chart_page(Handler<const QVariant&> handler, QObject* receiver);
    void on_create_script_page(const QVariant& parent_sheet_view);
    void connect_to_on_create_script_page(Handler<const QVariant&> handler, QObject* receiver);
    // Both ids are ints and are told apart only by their order, sheet view before script page.
    void on_apply_code(int sheet_view_id, int script_page_id, const QString& custom_code);
    void connect_to_on_apply_code(Handler<int, int, const QString&> handler, QObject* receiver);
    void on_create_report_page(const halvoracore::CloudNodePtr& cloud_node, const QString& profile_name, const QString& profile_uuid);
    void connect_to_on_create_report_page(Handler<const halvoracore::CloudNodePtr&, const QString&, const QString&> handler, QObject* receiver);
    // Even when the log is left out, the handler receives three arguments.
    void on_display_in_memory_conn(const halvoracore::DataFrameHandle& df, const QString& tab_name, const QString& activity_log = QString(""));
    void connect_to_on_display_in_memory_conn(Handler<const halvoracore::DataFrameHandle&, const QString&, const QString&> handler, QObject* receiver);
    void on_create_new_node();
    void connect_to_on_create_new_node(Handler<> handler, QObject* receiver);
    void on_selected_cloud_node_changed();
    void connect_to_on_selected_cloud_node_changed(Handler<> handler, QObject* receiver);
    void on_open_web_page(const QString& tab_name, const QString& web_url);
    void connect_to_on_open_web_page(Handler<const QString&, const QString&> handler, QObject* receiver);
    // A plain on_open_help() reaches the handler as false.
    void on_open_help(bool use_development_server = false);
    void connect_to_on_open_help(Handler<bool> handler, QObject* receiver);
    void on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url, const halvoracore::CloudNodePtr& node, const QString& tab_name, const QString& tool_tip = QString(""));
    void connect_to_on_open_ext_svc_web_page(Handler<const QString&, const QString&, const halvoracore::CloudNodePtr&, const QString&, const QString&> handler, QObject* receiver);
    void on_quick_load();
    void connect_to_on_quick_load(Handler<> handler, QObject* receiver);
    // Called with a path alone, it arrives with delete_after_open false. To set the flag, the tab
    // name must be given as well, because it stands before it.
    void on_open_sheet_view(const QString& file_path, const QString& tab_name = QString(""), bool delete_after_open = false);
    void connect_to_on_open_sheet_view(Handler<const QString&, const QString&, bool> handler, QObject* receiver);
    // The node comes first and the rest follows as in on_open_sheet_view, with the same defaults,
    // but it goes out through a signal of its own.
    void on_open_sheet_view_from_node(const halvoracore::CloudNodePtr& node, const QString& file_path, const QString& tab_name = QString(""), bool delete_after_open = false);
    void connect_to_on_open_sheet_view_from_node(Handler<const halvoracore::CloudNodePtr&, const QString&, const QString&, bool> handler, QObject* receiver);
    void on_cloud_configuration_ready();
    void connect_to_on_cloud_configuration_ready(Handler<> handler, QObject* receiver);
    void on_explore_select_key(const QString& key);
    void connect_to_on_explore_select_key(Handler<const QString&> handler, QObject* receiver);
    void on_cloud_set_current_region(const halvoracore::CloudRegionDef& cloud_region_def);
    void connect_to_on_cloud_set_current_region(Handler<const halvoracore::CloudRegionDef&> handler, QObject* receiver);
    // A caller that gives no timeout sends -1, which the hub passes on without reading it.
    void on_show_status_bar(const QString& msg, int timeout_msec = -1);
    void connect_to_on_show_status_bar(Handler<const QString&, int> handler, QObject* receiver);

    // The signals behind the emitters; connect through the connectors only.
Q_SIGNALS:
    // Qt signals are public members, so the compiler does not enforce the rule above. A direct
    // connect would skip the exception guard and the test for an empty handler that the connectors
    // add.
    void _on_close_current_tab();
    void _on_display_tab(int);
    void _on_remove_tab(int);
    void _on_main_frame_toggle_toolbar_action_visibility(bool);
    void _on_main_frame_toggle_toolbar_open_action_visibility(bool);
    void _on_main_frame_toggle_toolbar_cloud_action_visibility(bool);
    void _on_main_frame_toggle_toolbar_settings_action_visibility(bool);
    void _on_file_transfer_request(const QVariant&);
    void _on_start_explore_task(const QVariant&);
    void _on_explore_task_finished(const QVariant&, const QVariant&);
    void _on_cloud_nodes_changed();
    void _on_create_chart_page(const QVariant&);
    void _on_create_script_page(const QVariant&);
    // The parameters have no names here; the emitter of the same event tells what each one is.
    void _on_apply_code(int, int, const QString&);
    // CloudNodePtr, DataFrameHandle and CloudRegionDef are the types in these signals that Qt does
    // not know by itself. The constructor registers all three so that they can be queued to
    // another thread.
    void _on_create_report_page(const halvoracore::CloudNodePtr&, const QString&, const QString&);
    void _on_display_in_memory_conn(const halvoracore::DataFrameHandle&, const QString&, const QString&);
    void _on_create_new_node();
    void _on_selected_cloud_node_changed();
    void _on_open_web_page(const QString&, const QString&);
    void _on_open_help(bool);
    void _on_open_ext_svc_web_page(const QString&, const QString&, const halvoracore::CloudNodePtr&, const QString&, const QString&);
    void _on_quick_load();
    void _on_open_sheet_view(const QString&, const QString&, bool);
    void _on_open_sheet_view_from_node(const halvoracore::CloudNodePtr&, const QString&, const QString&, bool);
    void _on_cloud_configuration_ready();
    void _on_explore_select_key(const QString&);
    void _on_cloud_set_current_region(const halvoracore::CloudRegionDef&);
    // The last pair of arguments, message and timeout, has the same order in the emitter, the
    // connector and here.
    void _on_show_status_bar(const QString&, int);
};
