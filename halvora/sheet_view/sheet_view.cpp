// Construction, loading, closing, readiness, the tab's name and actions in
// the main window, and the grid's column widths.
#include "sheet_view/sheet_view.h"

#include <QAction>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QScrollBar>
#include <QTableView>
#include <QThread>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/pybridge/frame_release.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/context_services.h"
#include "grid_model/hlv_tm.h"
#include "runtime_context/runtime_context.h"
#include "shared/text_util.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/model_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_layout/sheet_layout.h"

using namespace halvoracore;

SheetView::SheetView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                     std::shared_ptr<ConnConf> conn_conf_arg, std::shared_ptr<CloudNode> node_arg,
                     std::shared_ptr<EngConf> node_eng_conf_arg, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state),
      conn_conf(std::move(conn_conf_arg)),
      node(std::move(node_arg)),
      node_eng_conf(std::move(node_eng_conf_arg)) {
    if (!conn_conf) throw AssertionError(QStringLiteral("ConnConf is mandatory while creating a SheetView"));
    const bool local_kind =
        dynamic_cast<LocalFileConnConf*>(conn_conf.get()) || dynamic_cast<InMemoryConnConf*>(conn_conf.get());
    if (!node && !local_kind)
        throw AssertionError(QStringLiteral(
            "Node is mandatory while creating a SheetView if ConnConf is not LocalFileConnConf or InMemoryConnConf"));
    wsm = std::make_shared<WorksheetManager>(node, runtime_context->cloud_manager.get());
    wsm->tab_name = tab_name;
    add_thread_slot(QStringLiteral("load_thread"), load_thread);
    add_thread_slot(QStringLiteral("busy_notification_thread"), busy_notification_thread);
    add_thread_slot(QStringLiteral("step_thread"), step_thread);
    add_thread_slot(QStringLiteral("step_node_thread"), step_node_thread);
    add_thread_slot(QStringLiteral("get_df_thread"), get_df_thread);
    add_thread_slot(QStringLiteral("get_ws_state_thread"), get_ws_state_thread);
    add_thread_slot(QStringLiteral("xl_export_thread"), xl_export_thread);
    add_thread_slot(QStringLiteral("xl_import_thread"), xl_import_thread);
    add_thread_slot(QStringLiteral("xl_model_thread"), xl_model_thread);
    add_thread_slot(QStringLiteral("create_profile_thread"), create_profile_thread);
    add_thread_slot(QStringLiteral("quick_stat_thread"), quick_stat_thread);
    add_thread_slot(QStringLiteral("quick_pivot_thread"), quick_pivot_thread);
    add_thread_slot(QStringLiteral("export_code_thread"), export_code_thread);
    add_thread_slot(QStringLiteral("export_data_thread"), export_data_thread);
    add_thread_slot(QStringLiteral("create_model_thread"), create_model_thread);
    add_thread_slot(QStringLiteral("register_model_thread"), register_model_thread);
    add_thread_slot(QStringLiteral("download_files_thread"), download_files_thread);
    add_thread_slot(QStringLiteral("clean_up_thread"), clean_up_thread);
}

SheetView::~SheetView() {
    // The page deck may drop the tab before its jobs end (a close does not
    // wait for the clean-up, a load inside pandas cannot be stopped). Each job
    // keeps the worksheet manager alive on its own; it must not call back
    // into this tab, nor into a runtime context that may go before it ends.
    alive_.reset();
    for (const auto& slot : thread_slots()) release_job_(slot.second, slot.second != clean_up_thread.data());
    notify_load_waiters_(false);
}

void SheetView::release_job_(QThread* job, bool interrupt) {
    if (!job) return;
    if (!job->isRunning()) {
        job->disconnect();
        job->deleteLater();
        return;
    }
    if (interrupt && runtime_context && runtime_context->thread_manager) {
        runtime_context->thread_manager->kill_thread(job);
    } else {
        if (runtime_context && runtime_context->thread_manager) runtime_context->thread_manager->unregister_thread(job);
        QObject::disconnect(job, &QThread::finished, nullptr, nullptr);
    }
    if (job->isRunning()) {
        job->setParent(nullptr);
        QObject::connect(job, &QThread::finished, job, &QObject::deleteLater);
    }
    if (auto* hlv = qobject_cast<HLVThread*>(job)) hlv->runtime_context = nullptr;
}

WorksheetPtr SheetView::ws_() const { return wsm ? wsm->ws.get() : nullptr; }

void SheetView::_create_widgets() {
    ui = new SheetLayout(tab_widget, runtime_context, tab_id);
    QTableView* view = ui->table_view;
    QHeaderView* header = view->horizontalHeader();
    // Hidden columns narrow to a 1 px marker.
    header->setMinimumSectionSize(0);
    QObject::connect(header, &QHeaderView::sectionPressed, ui, guard([this](int i) { _on_table_section_pressed(i); }));
    QObject::connect(header, &QHeaderView::sectionClicked, ui, guard([this](int i) { _on_table_section_clicked(i); }));
    QObject::connect(header, &QHeaderView::sectionEntered, ui, guard([this](int i) { _on_table_section_entered(i); }));
    QObject::connect(header, &QWidget::customContextMenuRequested, ui,
                     guard([this](const QPoint& p) { _on_table_section_right_clicked(p); }));
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, ui,
                     guard([this](int v) { _on_table_vertical_scrolled(v); }));
    QObject::connect(view->verticalHeader(), &QHeaderView::sectionPressed, ui,
                     guard([this](int i) { _on_table_row_pressed(i); }));
    QObject::connect(view, &QAbstractItemView::clicked, ui,
                     guard([this](const QModelIndex& i) { _on_table_cell_clicked(i); }));
    QObject::connect(view, &QWidget::customContextMenuRequested, ui,
                     guard([this](const QPoint& p) { _on_table_cell_right_clicked(p); }));
}

// ---- opening and loading ----

bool SheetView::open(const QVariantMap&) {
    load();
    return true;
}

void SheetView::load() {
    state = TabState::LOADING;
    load_thread = new LoaderThread(main_frame(), runtime_context, wsm, conn_conf, node_eng_conf, DataFrameHandle(),
                                   bind_(&SheetView::_load_finished), QStringLiteral("Load complete"),
                                   QStringLiteral("Load failed"));
    _set_ready(false);
    load_thread->start();
    busy_notification_thread =
        new BusyNotificationThread(main_frame(), runtime_context, bind_(&SheetView::_busy_notification_check),
                                   QStringLiteral("Loading ") + conn_conf->friendly_desc());
    busy_notification_thread->start();
}

bool SheetView::agree_to_pickle_(LoaderThread* job) {
    const auto q = wsm->pickle_question();
    if (!q) return false;
    const QString pickle = QFileInfo(q->pickle_path).fileName();
    const QString by = QFileInfo(q->ws_path).fileName();
    const QString what = by.isEmpty() ? QStringLiteral("'%1' is a pickle file.").arg(pickle)
                                      : QStringLiteral("'%1' loads its data from the pickle file '%2' (%3).")
                                            .arg(by, pickle, q->pickle_path);
    const std::weak_ptr<bool> alive = alive_;
    const auto answer = msg_box->question(
        what + QStringLiteral(" Loading it runs any code that it holds: load it only if you trust where it comes "
                              "from.\n\nLoad it?"),
        QStringLiteral("Load a pickle file"), MsgBox::Yes | MsgBox::No, MsgBox::No);
    if (alive.expired() || deleting_) return false;
    if (answer == MsgBox::Yes) {
        wsm->agree_to_pickle(q->pickle_path);
        return true;
    }
    job->op_result.msg = by.isEmpty()
        ? QStringLiteral("Nothing was opened: '%1' is a pickle, and it is read only after you agree to it").arg(pickle)
        : QStringLiteral("Nothing was opened: '%1' loads the pickle '%2', which is read only after you agree to it")
              .arg(by, pickle);
    return false;
}

void SheetView::_load_finished(LoaderThread* job) {
    if (deleting_) return;
    // A box's loop may close the tab, and its jobs go with it.
    const std::weak_ptr<bool> alive = alive_;
    const bool agreed = !job->op_result.success && agree_to_pickle_(job);
    if (alive.expired() || deleting_) return;
    if (agreed) {
        // The same load again, now with the yes to that file.
        load_thread = nullptr;
        job->deleteLater();
        load();
        return;
    }
    const OPResult result = job->op_result;
    bool failed = !result.success;
    try {
        // The job's texts introduce the outcome in the box and in the status bar.
        notify_thread_result(job, failed, !failed);
        if (alive.expired() || deleting_) return;
        if (result.success) {
            _update_data_tab_with_loaded_data();
            review_opened_code_steps_();
            if (alive.expired() || deleting_) return;
        }
    } catch (...) {
        failed = failed || !grid_model;
        _set_ready(true);
        hide_tab_is_busy_msg();
        load_thread = nullptr;
        job->deleteLater();
        notify_load_waiters_(!failed);
        throw;
    }
    _set_ready(true);
    hide_tab_is_busy_msg();
    load_thread = nullptr;
    job->deleteLater();
    // A failed load leaves the tab ready over an empty grid; the box said why,
    // and an action asked for now says there is no data.
    if (failed) queued_runs_.clear();
    notify_load_waiters_(!failed);
    if (!failed) run_next_queued_();
}

void SheetView::_update_data_tab_with_loaded_data() {
    _update_grid_model();
    // A reopened worksheet's stored widths, and fitted ones, as after a step.
    restore_column_widths();
    state = TabState::READY;
    clear_selection();
}

void SheetView::_busy_notification_check(BusyNotificationThread* job) {
    // Only while the load is still under way: a step run also makes the tab
    // busy, and its grid must stay visible.
    if (state != TabState::READY && load_thread) show_tab_is_busy_msg(job->success_msg);
}

void SheetView::add_load_finished_handler(LoadFinishedHandler handler) {
    if (load_finished_)
        handler(state == TabState::READY);
    else
        load_finished_handlers_.push_back(std::move(handler));
}

void SheetView::notify_load_waiters_(bool success) {
    if (load_finished_) return;
    load_finished_ = true;
    auto handlers = std::move(load_finished_handlers_);
    load_finished_handlers_.clear();
    for (auto& h : handlers) h(success);
}

// ---- readiness ----

bool SheetView::_ws_ready_check() {
    if (state == TabState::ERROR || (state == TabState::READY && !grid_model && !load_thread)) {
        // Not busy: there is nothing to work on.
        popup_error(QStringLiteral("This worksheet has no data: its load failed."), QString(),
                    QStringLiteral("No data"), QString(), true);
        return false;
    }
    if (state != TabState::READY) {
        popup_error(QStringLiteral("Worksheet is busy.."), QString(), QStringLiteral("Busy"), QString(), true);
        return false;
    }
    return true;
}

void SheetView::_set_ready(bool is_ready) {
    state = is_ready ? TabState::READY : TabState::PROCESSING;
    set_actions_enabled(is_ready);
    if (ui->action_filter_hist_show_low) ui->action_filter_hist_show_low->setEnabled(is_ready);
    if (ui->action_filter_hist_show_high) ui->action_filter_hist_show_high->setEnabled(is_ready);
    disable_unavailable_actions_();
}

void SheetView::disable_unavailable_actions_() {
    for (const auto& action : tab_action_list) {
        if (!unavailable_actions_.count(action->name)) continue;
        if (action->toolbar_action) action->toolbar_action->setEnabled(false);
        if (action->popup_action) action->popup_action->setEnabled(false);
    }
}

void SheetView::show_tab_is_busy_msg(const QString& busy_msg) {
    ui->tab_is_busy_label->setText(busy_msg);
    ui->tab_is_busy_label->setVisible(true);
    if (ui->table_view) ui->table_view->setVisible(false);
}

void SheetView::hide_tab_is_busy_msg() {
    ui->tab_is_busy_label->setText(QString());
    ui->tab_is_busy_label->setVisible(false);
    if (ui->table_view) ui->table_view->setVisible(true);
}

// ---- closing ----

namespace {

// Once a closed worksheet's clean-up has ended: its frames collected, and
// what their blocks leave free in the heaps given back to the system, all
// off this thread, after the frames the tab let go.
void give_memory_back() {
    if (PyRuntime::is_running()) FrameRelease::give_memory_back();
}

}  // namespace

void SheetView::delete_tab() {
    if (deleting_) return;
    deleting_ = true;
    // A load still under way is not waited for: its result is dropped.
    if (load_thread) {
        release_job_(load_thread, true);
        load_thread = nullptr;
    }
    queued_runs_.clear();
    if (!clean_up_thread) {
        Logger* log = logger;
        std::weak_ptr<bool> alive = alive_;
        clean_up_thread = new CleanUpThread(main_frame(), runtime_context, wsm, [this, alive, log](CleanUpThread* job) {
            // The page deck may have dropped the tab already: the warning is
            // written all the same.
            if (!job->op_result.success)
                log->warning(QStringLiteral("Could not clean up node after worksheet is closed. Msg: ") +
                             (job->op_result.msg.isNull() ? QStringLiteral("None") : job->op_result.msg));
            if (!alive.expired()) _on_clean_up_thread_finished(job);
            // the tab, dropped or not, holds its frames no longer
            job->wsm.reset();
            give_memory_back();
        });
    }
    if (!clean_up_thread->isRunning() && !clean_up_thread->isFinished()) clean_up_thread->start();
    if (grid_model) {
        if (ui->table_view) ui->table_view->setModel(nullptr);
        grid_model->delete_model();
        grid_model.reset();
    }
    ui->table_view = nullptr;
    if (wsm) {
        if (WorksheetPtr ws = wsm->ws.get()) ws->delete_ws();
        wsm->ws.reset();
    }
    col_stats_cache_list.clear();
    notify_load_waiters_(false);
}

void SheetView::_on_clean_up_thread_finished(CleanUpThread*) { finish_deletion_(); }

void SheetView::finish_deletion_() {
    wsm.reset();
    Tab::delete_tab();
}

// ---- name, icon, actions in the main window ----

void SheetView::set_tab_name(const QString& value) {
    // The page deck registers a worksheet under the shortened form of its
    // whole name, which the worksheet keeps.
    if (value != TextUtil::shorten_tab_name(wsm->tab_name)) wsm->tab_name = value;
    Tab::set_tab_name(value);
}

QIcon SheetView::icon() const { return runtime_context->icons->table_mini_icon(); }

std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> SheetView::get_tab_name_right_click_actions() {
    return {QStringList{QStringLiteral("save"), QStringLiteral("save_as")}, std::nullopt};
}

void SheetView::insert_actions() {
    Tab::insert_actions();
    ui->insert_actions();
    QObject::connect(ui->action_filter_hist_show_low, &QAction::triggered, ui, guard([this](bool) {
                         if (low_filter_handler_) (this->*low_filter_handler_)();
                     }));
    QObject::connect(ui->action_filter_hist_show_high, &QAction::triggered, ui, guard([this](bool) {
                         if (high_filter_handler_) (this->*high_filter_handler_)();
                     }));
}

void SheetView::remove_actions() {
    Tab::remove_actions();
    ui->remove_actions();
}

// ---- data for other tabs ----

DataFrameHandle SheetView::data_frame() const {
    WorksheetPtr ws = ws_();
    return ws ? ws->df() : DataFrameHandle();
}

QStringList SheetView::column_names() const {
    WorksheetPtr ws = ws_();
    return ws ? ws->meta().columns : QStringList();
}

QStringList SheetView::column_types() const {
    WorksheetPtr ws = ws_();
    return ws ? ws->meta().dtypes : QStringList();
}

// ---- column widths ----

void SheetView::store_column_widths() {
    WorksheetPtr ws = ws_();
    if (!ws || !ui->table_view) return;
    QTableView* view = ui->table_view;
    ws->update_col_view_stat_list([view](ColViewStatList& list) {
        const int n = list.size();
        for (int i = 0; i < n; ++i) {
            if (list[i].is_hidden) continue;
            list[i].width = view->columnWidth(list[i].view_index);
        }
    });
}

void SheetView::fit_column_(int view_index) {
    // Rows read for the fit: one window of the grid's row cache.
    constexpr int kFitRows = 50;
    constexpr int kDefaultWidth = 100, kWidest = 400;
    QTableView* view = ui->table_view;
    view->verticalHeader()->setResizeContentsPrecision(kFitRows);
    view->horizontalHeader()->setResizeContentsPrecision(kFitRows);
    view->resizeColumnToContents(view_index);
    view->setColumnWidth(view_index, qBound(kDefaultWidth, view->columnWidth(view_index), kWidest));
}

void SheetView::restore_column_widths() {
    WorksheetPtr ws = ws_();
    if (!ws || !ui->table_view) return;
    QTableView* view = ui->table_view;
    const ColViewStatList list = ws->col_view_stat_list();
    const int n = list.size();
    if (n == 0) return;
    for (int i = 0; i < n; ++i) {
        const ColViewStat& c = list[i];
        if (c.is_hidden) {
            bool next_hidden = false;
            for (const ColViewStat& other : list)
                if (other.view_index == c.view_index + 1) {
                    next_hidden = other.is_hidden;
                    break;
                }
            view->setColumnWidth(c.view_index, next_hidden ? 0 : 1);
        } else {
            if (c.width >= 0 && view->columnWidth(c.view_index) != c.width) view->setColumnWidth(c.view_index, c.width);
            // A width never stored (a new worksheet, a reopened one, a column
            // a step made) fits the header and the first rows shown, within bounds.
            if (c.width < 0) fit_column_(c.view_index);
            if (view->columnWidth(c.view_index) <= 50) view->setColumnWidth(c.view_index, 100);
        }
    }
}
