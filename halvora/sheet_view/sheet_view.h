#pragma once
// The worksheet tab: one worksheet of the core library shown in a grid, its
// actions, its column selection, and the runs of its recorded steps on this
// machine and on its cloud node.
//
// The class is spread over several files: sheet_view.cpp (construction,
// loading, closing, readiness, name and actions in the main window, column
// widths), sheet_view_actions.cpp (the action table), sheet_view_steps.cpp
// (step runner, node chain, refresh, undo, redo, step review),
// sheet_view_selection.cpp (column selection, highlight, cell clicks and the
// cell popup), and the operation files named in the blocks below.
#include <QPointer>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <halvoracore/pybridge/df_handle.h>
#include <halvoracore/worksheet/steps.h>
#include <halvoracore/worksheet/ws.h>

#include "shared/number_format_util.h"
#include "tab/tab.h"

class HLVTM;
class QModelIndex;
class QPoint;
class QThread;
class SheetLayout;
class LoaderThread;
class BusyNotificationThread;
class StepThread;
class StepOnNodeThread;
class GetDFThread;
class GetWSStateThread;
class XLExportThread;
class XLImportThread;
class XLModelThread;
class CreateProfileThread;
class QuickStatThread;
class QuickPivotThread;
class ExportCodeThread;
class ExportDataThread;
class CleanUpThread;
class ColStatsThread;
class CreateModelThread;
class RegisterModelThread;
class DownloadFilesThread;
class PredictDialog;
namespace prep_steps {
struct RenamePairs;
}
class SaveDialog;
class SaveWsThread;
namespace halvoracore {
class CloudNode;
class ConnConf;
class EngConf;
class ModelConfig;
class WorksheetManager;
}  // namespace halvoracore

class SheetView : public Tab {
public:
    using LoadFinishedHandler = std::function<void(bool success)>;
    // A handler of the action table; null for an operation not available yet
    // (its action is shown, and stays disabled).
    using ActionHandler = void (SheetView::*)();

    ~SheetView() override;

    static QString get_menu_name() { return QStringLiteral("Worksheet"); }

    // ---- life cycle (sheet_view.cpp) ----
    // Starts the load and returns true at once; open_dict is not used.
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void load();
    // Frees the data at once and stops the node's worker in a clean-up job.
    void delete_tab() override;
    QString tab_name() const override { return Tab::tab_name(); }
    // The manager keeps the full name, the tab a shortened one.
    void set_tab_name(const QString& value) override;
    QIcon icon() const override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> get_tab_name_right_click_actions() override;
    void insert_actions() override;
    void remove_actions() override;

    // True when ready; otherwise the "Busy" box and false.
    bool _ws_ready_check();
    void _set_ready(bool is_ready);
    void show_tab_is_busy_msg(const QString& busy_msg);
    void hide_tab_is_busy_msg();
    void store_column_widths();
    void restore_column_widths();
    // Widens a column to its header and first rows' text, up to a bound.
    void fit_column_(int view_index);

    // Called once when the load ends, successful or not, on the GUI thread.
    void add_load_finished_handler(LoadFinishedHandler handler);
    bool load_finished() const { return load_finished_; }
    // The current frame, its column names and their pandas dtypes.
    halvoracore::DataFrameHandle data_frame() const;
    QStringList column_names() const;
    QStringList column_types() const;

    // ---- steps (sheet_view_steps.cpp) ----
    // The one entry for running steps. While the local step job still runs
    // the request waits behind it; it never starts a second local job.
    void _run_step_list(const halvoracore::StepList& step_list, bool is_undo_redo = false, bool reset_steps = false);
    void _run_step(const halvoracore::Step& step, bool is_undo_redo = false);
    void _display_step_op_result(const std::optional<QVector<halvoracore::OPResult>>& op_result_list);
    void _update_tab();
    void _update_grid_model();
    void refresh_model_view();
    void clear_undo_history() { undo_step_list.clear(); }
    void on_undo();
    void on_redo();
    void on_steps();
    // Runs waiting behind the local step job.
    int queued_run_count() const { return int(queued_runs_.size()); }

    // ---- selection (sheet_view_selection.cpp) ----
    QStringList get_selected_columns(bool err_if_not_selected = true, bool visible_column_needed = true);
    void clear_selection();
    void save_selected_columns();
    int select_previously_selected_columns();
    void _handle_column_selection();
    void _highlight_selected_columns();
    void _on_table_section_pressed(int item);
    void _on_table_section_clicked(int item);
    void _on_table_section_entered(int item);
    void _on_table_section_right_clicked(const QPoint& event);
    void _on_table_vertical_scrolled(int value);
    void _on_table_row_pressed(int item);
    void _on_table_cell_clicked(const QModelIndex& item);
    void _on_table_cell_right_clicked(const QPoint& event);
    void _popup_cell_popup();
    // The column shown at a grid position, or -1.
    int col_index_at_view_(int view_index) const;

    // data-prep operations (sheet_view_prep_ops.cpp)
    void on_data_prep();
    void on_delete_column();
    // While a step job runs the code step waits behind it, never dropped.
    // on_done runs once that run's local job has ended: accepted is true when
    // every step of it succeeded. It never runs after the tab is gone.
    void apply_custom_code(const QString& custom_code, std::function<void(bool accepted)> on_done = {});
    // The values come later, from a job of this page: counting the values of
    // a big column takes seconds.
    void unique_value_provider(const QString& col_name, int rows_to_return,
                               const std::function<void(const QVariantList&)>& unique_value_receiver);
    void on_sort_column(bool quick_sort = false, bool quick_sort_is_ascending = true);
    void _on_sort_dialog() { on_sort_column(); }
    void _on_sort_asc();
    void _on_sort_desc();
    void on_filter();
    // The clicked cell's column and value (invalid for a missing value); a
    // null name when no cell is known.
    std::pair<QString, QVariant> _get_selected_cell_info();
    void _quick_filter(const QString& op);
    void _quick_filter(const QString& op, const QString& col_name_to_use, double value_to_use);
    void _on_filter_to_remove();
    void _on_filter_to_show();
    void _on_filter_to_show_l();
    void _on_filter_to_show_le();
    void _on_filter_to_show_g();
    void _on_filter_to_show_ge();
    void _on_filter_hist_low();
    void _on_filter_hist_high();
    void on_convert_column_type();
    void on_one_hot();
    void on_categorical_map();
    void on_group_by();
    void on_join();
    void on_toggle_visible_column();
    void on_rename_column();
    prep_steps::RenamePairs _get_old_and_new_rename_col_names();
    void on_move_column_left();
    void on_move_column_right();
    void on_handle_missing();
    void on_change_value();
    void on_split_column();
    void on_formula();
    // A replacing sort that fails brings the earlier steps back.
    bool confirm_many_unique_values_(const QString& column, const QString& msg_tail);

    // analysis, profile, activity log and copy (sheet_view_analysis_ops.cpp)
    void on_analyze();
    void copy() override;
    void clear_col_stats_cache();
    void _hide_col_stats();
    void _handle_col_stats_change();
    bool display_col_stats(const QString& col_name = QString());
    void on_profile();
    void on_activity_log();
    void _start_creating_profile_thread_finished(CreateProfileThread* job);

    // Save: the worksheet file and the data export (sheet_view_save_ops.cpp)
    void save(const QVariant& mode) override;
    void _on_save_dialog_ok(SaveDialog* dialog);
    void _save_ws(const std::shared_ptr<halvoracore::ConnConf>& conn_conf);
    void _on_save_ws_finished(SaveWsThread* job);
    void _on_export_data_finished(ExportDataThread* job);
    QPointer<SaveWsThread> save_ws_thread;

    // spreadsheet round trip and step-command files (sheet_view_xl_ops.cpp)
    void on_xl_prep();
    // Steps from the text are reviewed, then appended to the recorded ones.
    // Without text the dialog reviews the recorded steps, and an accepted
    // change replaces them as the step review does.
    void _handle_dp_file(const QString& dp_content, const QString& dp_error_and_warning = QString());
    void _xl_export_finished(XLExportThread* job);
    void _xl_import_finished(XLImportThread* job);

    // column statistics, quick statistics and pivots, chart and code tabs
    // (sheet_view_stats_ops.cpp, with the column-statistics display above)
    void _start_col_stats_thread(const QString& selected_column_name);
    // Drops a result for a closed tab or for a frame a step has replaced since.
    void _col_stats_thread_finished(ColStatsThread* col_stats_thread);
    void _display_status_bar_stats(qint64 total_rows, double mean, double std_var);
    void on_quick_stats();
    void _quick_stat_finished(QuickStatThread* job);
    void on_quick_pivot();
    void _quick_pivot_finished(QuickPivotThread* job);
    void on_graph();
    void on_code();

    // code export (sheet_view_code_ops.cpp)
    void on_export_code();
    void _on_export_code_finished(ExportCodeThread* job);
    void _open_airflow(const QString& dag_id);
    void _on_open_node_file_with_notebook(const QString& path);

    // models: build, monitoring, result actions, the Excel model and the
    // prediction step (sheet_view_model_ops.cpp)
    void _on_model();
    void _on_model_finished(CreateModelThread* job);
    void _on_model_registered(RegisterModelThread* job);
    void _open_mlflow_ui();
    // No action starts this route; the download after a build is the one used.
    void _export_model_to_xl(const QString& model_conf_path, const QString& xl_path, qint64 num_rows);
    void _xl_model_finished(XLModelThread* job);
    void _xl_model_download_finished(DownloadFilesThread* job);
    // The build's Excel model into local_xl_path, in the background.
    void start_xl_model_download(const halvoracore::ModelConfig& c, const QString& local_xl_path);
    void on_predict();
    void _on_predict_dialog_ok(PredictDialog* dialog);
    // The build's monitoring runs from the first start until its cycle ends,
    // also between two polls, while no job runs.
    bool model_build_active() const;

    // ---- fields ----
    SheetLayout* ui = nullptr;
    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    std::shared_ptr<halvoracore::CloudNode> node;
    std::shared_ptr<halvoracore::EngConf> node_eng_conf;
    // Dropped by the end of the clean-up after the tab was closed.
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    QVector<halvoracore::ColStats> col_stats_cache_list;
    QString last_hist_col_name;
    NumberFormatUtil number_format_util;
    halvoracore::StepList undo_step_list;
    // The reviewed step list whose replay failed: the next review opens on
    // it, edits in place, until any other run starts.
    std::optional<halvoracore::StepList> review_to_mend;
    // Set by a group by and by undoing one: the next view is made afresh from
    // the frame, in its own column order.
    bool reset_view_after_run = false;

    QPointer<LoaderThread> load_thread;
    QPointer<BusyNotificationThread> busy_notification_thread;
    QPointer<StepThread> step_thread;
    QPointer<StepOnNodeThread> step_node_thread;
    QPointer<GetDFThread> get_df_thread;
    QPointer<GetWSStateThread> get_ws_state_thread;
    QPointer<XLExportThread> xl_export_thread;
    QPointer<XLImportThread> xl_import_thread;
    QPointer<XLModelThread> xl_model_thread;
    QPointer<CreateProfileThread> create_profile_thread;
    QPointer<QuickStatThread> quick_stat_thread;
    QPointer<QuickPivotThread> quick_pivot_thread;
    QPointer<ExportCodeThread> export_code_thread;
    QPointer<ExportDataThread> export_data_thread;
    QPointer<CreateModelThread> create_model_thread;
    QPointer<RegisterModelThread> register_model_thread;
    QPointer<DownloadFilesThread> download_files_thread;
    QPointer<CleanUpThread> clean_up_thread;

    int last_displayed_row = -1;
    int column_pressed = -1;
    int column_entered = -1;
    int column_clicked = -1;
    int column_right_clicked = -1;
    int previous_column_clicked = -1;
    bool drag_selecting = false;
    int table_cell_click_row_index = -1;
    int table_cell_click_column_index = -1;
    bool changed = false;
    std::unique_ptr<HLVTM> grid_model;
    int select_order_last_used = 0;
    QStringList arr_prev_selected_columns_ordered;
    // Custom code handed over by the custom-code tab, oldest first.
    QStringList applied_custom_code;

    // Names of the actions whose operation is not available yet.
    const std::set<QString>& unavailable_action_names() const { return unavailable_actions_; }

    // Finish handlers of the jobs; each is handed the job that ended.
    void _load_finished(LoaderThread* job);
    // A load that stopped at a pickle the user was not asked about: true
    // when they agree to it; otherwise the job's result says why nothing opened.
    bool agree_to_pickle_(LoaderThread* job);
    void _update_data_tab_with_loaded_data();
    void _busy_notification_check(BusyNotificationThread* job);
    void _on_clean_up_thread_finished(CleanUpThread* job);
    void _run_step_finished(StepThread* job);
    void _run_step_node_finished(StepOnNodeThread* job);
    void _get_ws_state_finished(GetWSStateThread* job);
    void _get_df_finished(GetDFThread* job);

protected:
    friend class Tab;
    SheetView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
              std::shared_ptr<halvoracore::ConnConf> conn_conf, std::shared_ptr<halvoracore::CloudNode> node = nullptr,
              std::shared_ptr<halvoracore::EngConf> node_eng_conf = nullptr, TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

    // Wraps a finish handler so that it does nothing once the tab is gone.
    template <class Job>
    std::function<void(Job*)> bind_(void (SheetView::*handler)(Job*)) {
        std::weak_ptr<bool> alive = alive_;
        return [this, alive, handler](Job* job) {
            if (alive.expired()) return;
            (this->*handler)(job);
        };
    }

private:
    using RunDone = std::function<void(bool accepted)>;
    struct QueuedRun {
        halvoracore::StepList step_list;
        bool is_undo_redo;
        bool reset_steps;
        RunDone on_done;
    };
    // _run_step_list with a report of the local run's outcome.
    void run_steps_(const halvoracore::StepList& step_list, bool is_undo_redo, bool reset_steps, RunDone on_done);
    // One row of the action table; see sheet_view_actions.cpp.
    void declare_action_(const QString& name, const QString& text, const QIcon& icon, ActionHandler handler,
                         const QString& location, const QString& tooltip = QString(),
                         const QString& shortcut = QString(), const QString& menu_parent_name = QString(),
                         const QString& toolbar_parent_name = QString(),
                         const QString& popup_parent_name = QString());
    // Keeps the actions of operations not available yet disabled.
    void disable_unavailable_actions_();
    void notify_load_waiters_(bool success);
    void review_opened_code_steps_();
    // check: the frame is taken back only when the node kept other steps than the studio.
    void start_ws_sync_(bool check = false);
    // Once the studio's run and the node's batch have both ended, asks the node what it kept.
    void check_node_steps_();
    void run_next_queued_();
    // Starts the node step job and holds the tab until its queue is empty.
    void start_node_steps_();
    // Ready again once no job of the tab's step chain is left.
    void settle_ready_();
    // A job of the step chain still runs or is due: the tab must not be ready.
    bool step_chain_busy_() const;
    // One activity log line for a save or an export.
    void log_outcome_(const halvoracore::OPResult& result, const QString& intro);
    // A replay that stopped at a failing step: which one and why.
    void show_replay_failure_(const StepThread* job);
    // The tab's end: what the clean-up's finish handler does.
    void finish_deletion_();
    // What a completed build offers, and the actions the user ticked.
    void on_model_completed_(CreateModelThread* job, qint64 total_seconds);
    // Lets a job end on its own, away from this tab and the runtime context.
    void release_job_(QThread* job, bool interrupt);
    halvoracore::WorksheetPtr ws_() const;

    // The mini histogram's two filter offers (data-prep operations).
    ActionHandler low_filter_handler_ = &SheetView::_on_filter_hist_low;
    ActionHandler high_filter_handler_ = &SheetView::_on_filter_hist_high;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::set<QString> unavailable_actions_;
    std::deque<QueuedRun> queued_runs_;
    // Told how the running local step job ended.
    RunDone step_run_done_;
    // Told how the node ended the node-only runs sent to it.
    std::vector<RunDone> node_run_done_;
    // A batch of theirs failed on the way.
    bool node_runs_failed_ = false;
    bool load_finished_ = false;
    bool deleting_ = false;
    // A node-only batch finished while an earlier sync still ran: sync again at its end.
    bool ws_sync_pending_ = false;
    // From the node step job's start until its finish handler lets it go: a
    // node request made meanwhile would reach the node ahead of its steps.
    bool node_steps_in_flight_ = false;
    // Steps the studio also ran on its own copy reached the node: its outcome
    // (on all its rows) is asked for before the tab is ready again.
    bool node_check_due_ = false;
    // The running sync is such a check.
    bool ws_sync_is_check_ = false;
    // The check's poll brought a failure the node met: its frame is taken
    // back, but nothing says the steps ran there.
    bool check_found_node_failure_ = false;
    // A batch failed on the node (or never reached it) and no check has
    // looked since; the running sync is that check.
    bool node_batch_failed_ = false;
    bool ws_sync_after_failure_ = false;
    // From a sync's start until the finish handler of its last job: a job
    // that has ended may still wait for its handler.
    bool ws_sync_running_ = false;
    bool model_cycle_active_ = false;
    std::vector<LoadFinishedHandler> load_finished_handlers_;
};
Q_DECLARE_METATYPE(SheetView*)
