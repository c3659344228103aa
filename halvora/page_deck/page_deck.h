#pragma once
// The one owner of every tab: makes, numbers, names, shows, hides, closes and
// deletes tabs, moves the current tab's actions into the main window, and
// carries explore tasks to their end.
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <halvoracore/base/cloud_def.h>
#include <halvoracore/base/core_def.h>
#include <halvoracore/pybridge/df_handle.h>

#include "model_forms/save_mode.h"
#include "msg_box/msg_box.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/explore_task.h"

class QAction;
class QMainWindow;
class QObject;
class QTabWidget;
class RuntimeContext;
class Tab;
class SheetView;
class ExploreTab;
class FleetPage;
class CloudNodeSelect;
namespace halvoracore {
class APIManager;
class CloudNode;
class ConnConf;
class EngConf;
class FileTransferDef;
class Logger;
class WorksheetManager;
}  // namespace halvoracore

class PageDeck : public IPageDeck {
public:
    using TabPtr = std::shared_ptr<Tab>;
    using NodePtr = std::shared_ptr<halvoracore::CloudNode>;

    explicit PageDeck(RuntimeContext* runtime_context);
    ~PageDeck() override;
    PageDeck(const PageDeck&) = delete;
    PageDeck& operator=(const PageDeck&) = delete;

    QMainWindow* main_frame() const;
    QTabWidget* tab_holder() const;

    // Names and lookups.
    static QString _increment_tab_name(const QString& tab_name);
    int _tab_name_count(const QString& tab_name) const;
    void _update_tab_name_to_be_session_unique(Tab* tab);
    Tab* get_tab(int tab_id) const;
    int get_tab_id(int tab_holder_index) const;
    int get_current_tab_id() const;
    Tab* get_current_tab() const;
    SheetView* get_current_sheet_view() const;
    Tab* get_tab_by_name(const QString& tab_name) const;
    QStringList get_all_sheet_view_names() const;
    QList<QStringList> get_all_sheet_views_column_names() const;
    bool _tab_name_exists(const QString& tab_name) const;
    QString generate_tab_name_from_file_path(const QString& file_path) const;
    QString _get_session_unique_tab_name(const QString& tab_name) const;
    // The file's name without its extension.
    static QString file_stem_(const QString& file_path);
    // A worksheet's name before shortening: the wish with the suffix that
    // made its shortened form unique.
    static QString full_tab_name_(const QString& wish, const QString& unique_name);
    QList<halvoracore::WorksheetManager*> get_active_wsm_list() const override;

    // Showing tabs and the focus change.
    void _on_tab_holder_changed();
    std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> get_get_tab_name_right_click_actions(
        int tab_holder_index);
    void _display_singleton_tab(Tab* tab);
    void _on_display_tab(int tab_id);
    void _display_tab(Tab* tab);
    // Takes ownership when the tab is not registered yet.
    void add_tab(TabPtr tab, bool display_immediately = true);
    void _prepare_cloud_node_select_tool_bar();
    void _prepare_cloud_node_select_tool_bar_visibility();
    void _on_cloud_nodes_changed();

    // Closing, removing and deleting.
    void close_all_tabs();
    void close_tab(Tab* tab = nullptr, int tab_id = -1, int tab_holder_index = -1,
                   bool ask_close_confirmation = false);
    void remove_tab(Tab* tab = nullptr);
    void delete_tab(Tab* tab);
    void _replace_with_deleted_tab(Tab* tab);
    void _on_remove_tab(int tab_id);

    // Worksheets and worksheet commands.
    std::shared_ptr<SheetView> create_sheet_view(std::shared_ptr<halvoracore::ConnConf> conn_conf = nullptr,
                                                 const QString& tab_name = QStringLiteral("Sheet"),
                                                 NodePtr node = nullptr,
                                                 std::shared_ptr<halvoracore::EngConf> eng_conf = nullptr);
    // Opens the worksheet and adds it whatever open() answered: the main
    // window's sample worksheet, for a window that loads no worksheet module.
    void open_and_add_tab(const std::shared_ptr<SheetView>& sheet_view);
    // The region chosen in the Cloud Nodes tab (none without one), for the
    // main window's settings command, which loads no Cloud Nodes module.
    std::optional<halvoracore::CloudRegionDef> fleet_page_region() const;
    void on_delete_key_pressed();
    void _display_in_memory_conn(const halvoracore::DataFrameHandle& df, const QString& tab_name,
                                 const QString& activity_log);
    void _on_open_sheet_view(const QString& file_path, const QString& tab_name, bool delete_after_open);
    void _on_open_sheet_view_from_node(NodePtr node, const QString& file_path, const QString& tab_name,
                                       bool delete_after_open);
    void on_save(SaveMode save_mode = SaveMode::SAVE);
    void on_copy();
    // Tab-separated clipboard text as a data frame; null when it does not parse.
    static halvoracore::DataFrameHandle _create_df_from_clipboard();
    static halvoracore::DataFrameHandle _create_df_from_text(const QString& text);
    void on_paste();

    // Explore and Cloud Nodes tabs, explore tasks.
    void on_explore(ExploreTaskPtr explore_task = nullptr,
                    std::optional<halvoracore::HLVConn> default_conn_type = halvoracore::HLVConn::LOCAL_FILE);
    void _on_create_new_node();
    void _prepare_fleet_page(bool show_immediately = true);
    void _prepare_explore_tab(const ExploreTaskPtr& explore_task);
    void on_cloud();
    void _on_start_explore_task(ExploreTaskPtr explore_task = nullptr);
    void _on_explore_task_finished(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result);

    // Companion tabs of a worksheet.
    void create_chart_page(SheetView* parent_sheet_view);
    void create_script_page(SheetView* parent_sheet_view);
    void _on_apply_code(int sheet_view_id, int script_page_id, const QString& custom_code);

    // Report, web, help, service and file-transfer tabs.
    void create_report_page(NodePtr cloud_node, const QString& tab_name, const QString& profile_uuid);
    void _on_open_web_page(const QString& tab_name, const QString& web_url);
    void _on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url, NodePtr node,
                                   const QString& tab_name, const QString& tool_tip = QString());
    void _on_open_help(bool use_development_server = false);
    void _on_file_transfer_request(std::shared_ptr<halvoracore::FileTransferDef> file_transfer_def);

    halvoracore::Logger* logger;
    RuntimeContext* runtime_context;
    std::unique_ptr<halvoracore::APIManager> api_manager;
    std::unique_ptr<MsgBox> msg_box;
    std::vector<TabPtr> tab_list;
    int last_tab_id;
    int active_tab_id;
    int previous_tab_id;
    ExploreTab* single_explore_tab;
    FleetPage* single_fleet_page;
    QPointer<CloudNodeSelect> single_cloud_node_select;
    QPointer<QAction> single_cloud_node_select_action;

private:
    void _connect_actions();
    void _connect_to_global_signals();
    // Steps 1 and 2 of making a numbered tab: the next id, or none when the
    // open-tab limit refuses (after telling the user).
    std::optional<int> next_limited_tab_id_();
    int next_tab_id_() { return ++last_tab_id; }
    bool limit_reached_() const;
    // The Explore tab is current and picks a target or path for a dialog.
    bool explore_pick_running_() const;
    // Opens a constructed tab; adds it on success, deletes it otherwise.
    bool open_and_add_(const TabPtr& tab, bool make_current_again);
    TabPtr find_shared_(Tab* tab) const;
    static void remove_local_file_(const QString& file_path);

    // Receives the hub's and the tab holder's signals; dies with the deck.
    std::unique_ptr<QObject> receiver_;
};
