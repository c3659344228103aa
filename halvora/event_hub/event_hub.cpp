/*
 * Turns each announcement into a Qt signal and each subscription into a connection to that signal.
 * An emitter passes its arguments on unchanged, and its connector hands the matching signal, the
 * receiver and the handler to hub_connect, which wraps the handler and makes the connection. The
 * hub stores no events, so a handler connected after an announcement does not hear of it. A new
 * event needs a signal, an emitter and a connector whose arguments agree in type and order.
 */
#include "event_hub/event_hub.h"

#include "halvoracore/base/err.h"

namespace {

// Connects with the automatic type: direct on the receiver's own thread,
// queued to it from any other. The receiver (or the hub, when none is given)
// is the context that ends the connection.
template <class... Args>
void hub_connect(EventHub* hub, void (EventHub::*signal)(Args...), QObject* receiver,
                 std::function<void(Args...)> handler) {
    // Args is deduced from the signal and from the handler, so a mismatch between the two does not
    // compile. Without a receiver the connection lasts as long as the hub, and whatever the
    // handler captured must last as long too.
    QObject::connect(hub, signal, receiver ? receiver : hub, [h = std::move(handler)](Args... args) {
        // The guard wraps each handler on its own. If the second of three handlers throws, the
        // third is still called.
        halvoracore::run_guarded([&] {
            // Calling an empty std::function throws, so an empty handler is skipped and does
            // nothing.
            if (h) h(args...);
        });
    });
}

}  // namespace

// A queued connection keeps copies of the arguments until the receiver's thread takes them, and Qt
// needs the types registered for that. Doing it here puts it before any connection. A signal that
// brings in a further custom type needs its own line.
EventHub::EventHub(QObject* parent) : QObject(parent) {
    qRegisterMetaType<halvoracore::CloudNodePtr>();
    qRegisterMetaType<halvoracore::CloudRegionDef>();
    qRegisterMetaType<halvoracore::DataFrameHandle>();
}

// Q_EMIT expands to nothing, so this is a plain call: directly connected handlers have finished
// when it returns. A handler that announces another event has that one handled in full before it
// goes on itself.
void EventHub::on_close_current_tab() { Q_EMIT _on_close_current_tab(); }

void EventHub::connect_to_on_close_current_tab(Handler<> handler, QObject* receiver) {
    // The handler arrives by value and is moved on, so it is not copied a second time on its way
    // into the connection.
    hub_connect(this, &EventHub::_on_close_current_tab, receiver, std::move(handler));
}

// The id is passed on unchecked; a handler has to cope with one that matches no tab.
void EventHub::on_display_tab(int tab_id) { Q_EMIT _on_display_tab(tab_id); }

void EventHub::connect_to_on_display_tab(Handler<int> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_display_tab, receiver, std::move(handler));
}

void EventHub::on_remove_tab(int tab_id) { Q_EMIT _on_remove_tab(tab_id); }

void EventHub::connect_to_on_remove_tab(Handler<int> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_remove_tab, receiver, std::move(handler));
}

// The four toolbar events are separate signals. A handler connected to this one hears nothing of
// the open, cloud or settings events.
void EventHub::on_main_frame_toggle_toolbar_action_visibility(bool is_visible) { Q_EMIT _on_main_frame_toggle_toolbar_action_visibility(is_visible); }

void EventHub::connect_to_on_main_frame_toggle_toolbar_action_visibility(Handler<bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_main_frame_toggle_toolbar_action_visibility, receiver, std::move(handler));
}

void EventHub::on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible) { Q_EMIT _on_main_frame_toggle_toolbar_open_action_visibility(is_visible); }

void EventHub::connect_to_on_main_frame_toggle_toolbar_open_action_visibility(Handler<bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_main_frame_toggle_toolbar_open_action_visibility, receiver, std::move(handler));
}

void EventHub::on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible) { Q_EMIT _on_main_frame_toggle_toolbar_cloud_action_visibility(is_visible); }

void EventHub::connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(Handler<bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_main_frame_toggle_toolbar_cloud_action_visibility, receiver, std::move(handler));
}

void EventHub::on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible) { Q_EMIT _on_main_frame_toggle_toolbar_settings_action_visibility(is_visible); }

void EventHub::connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(Handler<bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_main_frame_toggle_toolbar_settings_action_visibility, receiver, std::move(handler));
}

// The hub does not look inside the QVariant. The handler must unpack it as the type the sender put
// in, since QVariant::value gives a default-made value when the type cannot be converted.
void EventHub::on_file_transfer_request(const QVariant& file_transfer_def) { Q_EMIT _on_file_transfer_request(file_transfer_def); }

void EventHub::connect_to_on_file_transfer_request(Handler<const QVariant&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_file_transfer_request, receiver, std::move(handler));
}

void EventHub::on_start_explore_task(const QVariant& explore_task) { Q_EMIT _on_start_explore_task(explore_task); }

void EventHub::connect_to_on_start_explore_task(Handler<const QVariant&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_start_explore_task, receiver, std::move(handler));
}

// The task travels with its result, so a listener can tell which task has ended when several were
// started.
void EventHub::on_explore_task_finished(const QVariant& explore_task, const QVariant& explore_result) { Q_EMIT _on_explore_task_finished(explore_task, explore_result); }

void EventHub::connect_to_on_explore_task_finished(Handler<const QVariant&, const QVariant&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_explore_task_finished, receiver, std::move(handler));
}

// Carries no data. A handler has to read the current nodes for itself.
void EventHub::on_cloud_nodes_changed() { Q_EMIT _on_cloud_nodes_changed(); }

void EventHub::connect_to_on_cloud_nodes_changed(Handler<> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_cloud_nodes_changed, receiver, std::move(handler));
}

void EventHub::on_create_chart_page(const QVariant& parent_sheet_view) { Q_EMIT _on_create_chart_page(parent_sheet_view); }

void EventHub::connect_to_on_create_chart_page(Handler<const QVariant&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_create_chart_page, receiver, std::move(handler));
}

void EventHub::on_create_script_page(const QVariant& parent_sheet_view) { Q_EMIT _on_create_script_page(parent_sheet_view); }

void EventHub::connect_to_on_create_script_page(Handler<const QVariant&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_create_script_page, receiver, std::move(handler));
}

// The two ids are both plain ints, so swapping them compiles without complaint: the sheet view
// comes first, the script page second.
void EventHub::on_apply_code(int sheet_view_id, int script_page_id, const QString& custom_code) { Q_EMIT _on_apply_code(sheet_view_id, script_page_id, custom_code); }

void EventHub::connect_to_on_apply_code(Handler<int, int, const QString&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_apply_code, receiver, std::move(handler));
}

// The profile's name comes before its uuid. Both are strings, so the compiler cannot catch a swap.
void EventHub::on_create_report_page(const halvoracore::CloudNodePtr& cloud_node, const QString& profile_name, const QString& profile_uuid) { Q_EMIT _on_create_report_page(cloud_node, profile_name, profile_uuid); }

void EventHub::connect_to_on_create_report_page(Handler<const halvoracore::CloudNodePtr&, const QString&, const QString&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_create_report_page, receiver, std::move(handler));
}

void EventHub::on_display_in_memory_conn(const halvoracore::DataFrameHandle& df, const QString& tab_name, const QString& activity_log) { Q_EMIT _on_display_in_memory_conn(df, tab_name, activity_log); }

void EventHub::connect_to_on_display_in_memory_conn(Handler<const halvoracore::DataFrameHandle&, const QString&, const QString&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_display_in_memory_conn, receiver, std::move(handler));
}

void EventHub::on_create_new_node() { Q_EMIT _on_create_new_node(); }

void EventHub::connect_to_on_create_new_node(Handler<> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_create_new_node, receiver, std::move(handler));
}

// Like on_cloud_nodes_changed this carries no data, but it is a signal of its own, and neither
// event sets off the other here.
void EventHub::on_selected_cloud_node_changed() { Q_EMIT _on_selected_cloud_node_changed(); }

void EventHub::connect_to_on_selected_cloud_node_changed(Handler<> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_selected_cloud_node_changed, receiver, std::move(handler));
}

// The tab name comes first and the address second, both as strings.
void EventHub::on_open_web_page(const QString& tab_name, const QString& web_url) { Q_EMIT _on_open_web_page(tab_name, web_url); }

void EventHub::connect_to_on_open_web_page(Handler<const QString&, const QString&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_open_web_page, receiver, std::move(handler));
}

void EventHub::on_open_help(bool use_development_server) { Q_EMIT _on_open_help(use_development_server); }

void EventHub::connect_to_on_open_help(Handler<bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_open_help, receiver, std::move(handler));
}

// Four of the five arguments are strings. The connector's Handler lists the types in this same
// order, so a change here must be made there and in the signal too.
void EventHub::on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url, const halvoracore::CloudNodePtr& node, const QString& tab_name, const QString& tool_tip) { Q_EMIT _on_open_ext_svc_web_page(ext_svc_name, local_url, node, tab_name, tool_tip); }

void EventHub::connect_to_on_open_ext_svc_web_page(Handler<const QString&, const QString&, const halvoracore::CloudNodePtr&, const QString&, const QString&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_open_ext_svc_web_page, receiver, std::move(handler));
}

// Names no file. A listener has to find out what to load from elsewhere, such as the current
// selection.
void EventHub::on_quick_load() { Q_EMIT _on_quick_load(); }

void EventHub::connect_to_on_quick_load(Handler<> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_quick_load, receiver, std::move(handler));
}

// delete_after_open is only passed along; nothing is deleted here. Every handler receives the
// flag, so one that acts on it takes the file away from those called after it.
void EventHub::on_open_sheet_view(const QString& file_path, const QString& tab_name, bool delete_after_open) { Q_EMIT _on_open_sheet_view(file_path, tab_name, delete_after_open); }

void EventHub::connect_to_on_open_sheet_view(Handler<const QString&, const QString&, bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_open_sheet_view, receiver, std::move(handler));
}

// A separate signal from on_open_sheet_view: a listener that wants both ways of opening must
// connect to both.
void EventHub::on_open_sheet_view_from_node(const halvoracore::CloudNodePtr& node, const QString& file_path, const QString& tab_name, bool delete_after_open) { Q_EMIT _on_open_sheet_view_from_node(node, file_path, tab_name, delete_after_open); }

void EventHub::connect_to_on_open_sheet_view_from_node(Handler<const halvoracore::CloudNodePtr&, const QString&, const QString&, bool> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_open_sheet_view_from_node, receiver, std::move(handler));
}

// Announced to those connected at that moment and not repeated, so a component has to connect
// before this is called.
void EventHub::on_cloud_configuration_ready() { Q_EMIT _on_cloud_configuration_ready(); }

void EventHub::connect_to_on_cloud_configuration_ready(Handler<> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_cloud_configuration_ready, receiver, std::move(handler));
}

void EventHub::on_explore_select_key(const QString& key) { Q_EMIT _on_explore_select_key(key); }

void EventHub::connect_to_on_explore_select_key(Handler<const QString&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_explore_select_key, receiver, std::move(handler));
}

void EventHub::on_cloud_set_current_region(const halvoracore::CloudRegionDef& cloud_region_def) { Q_EMIT _on_cloud_set_current_region(cloud_region_def); }

void EventHub::connect_to_on_cloud_set_current_region(Handler<const halvoracore::CloudRegionDef&> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_cloud_set_current_region, receiver, std::move(handler));
}

// The timeout goes through as given, a negative one included; what that means is up to the
// handler.
void EventHub::on_show_status_bar(const QString& msg, int timeout_msec) { Q_EMIT _on_show_status_bar(msg, timeout_msec); }

void EventHub::connect_to_on_show_status_bar(Handler<const QString&, int> handler, QObject* receiver) {
    hub_connect(this, &EventHub::_on_show_status_bar, receiver, std::move(handler));
}
