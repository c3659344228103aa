// Running steps locally and on the worksheet's cloud node, taking a node's
// result back, refreshing the tab after a run, undo and redo.
#include <algorithm>

#include <QMainWindow>
#include <QMutexLocker>
#include <QScrollBar>
#include <QTableView>
#include <QItemSelectionModel>

#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/worksheet/wsm.h>

#include "grid_model/hlv_tm.h"
#include "prep_forms/steps_dialog.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"

using namespace halvoracore;

namespace {

StepList without_load_steps(const StepList& steps) {
    StepList out;
    for (const Step& s : steps)
        if (!is_load_step(s.step_type)) out.append(s);
    return out;
}

}  // namespace

void SheetView::_run_step(const Step& step, bool is_undo_redo) {
    _run_step_list(StepList{step}, is_undo_redo, false);
}

void SheetView::_run_step_list(const StepList& step_list, bool is_undo_redo, bool reset_steps) {
    run_steps_(step_list, is_undo_redo, reset_steps, {});
}

void SheetView::run_steps_(const StepList& step_list, bool is_undo_redo, bool reset_steps, RunDone on_done) {
    const bool has_node_only_step = WorksheetManager::has_node_only_step(step_list);
    if (has_node_only_step && !wsm->node) {
        popup_error(QStringLiteral("This advanced step can only run on a cloud node.\nPlease start a new cloud node or "
                                   "use an existing one to run this step."),
                    QString(), QStringLiteral("Node only step"));
        if (on_done) on_done(false);
        return;
    }
    // Two local jobs never work on one worksheet: a run asked for while one
    // still runs, or while the data loads (custom code, a step file), waits.
    if ((step_thread && step_thread->isRunning()) || load_thread) {
        logger->debug(QStringLiteral("A step job is running; the next run waits for it"));
        queued_runs_.push_back({step_list, is_undo_redo, reset_steps, std::move(on_done)});
        return;
    }
    // Whatever runs now changes what a kept review would be mended against.
    review_to_mend.reset();
    // A grouped frame has an order of its own (the keys as chosen, then the
    // summaries): its view is made afresh, not matched to the old frame's
    // positions, which would give the keys the order they had there.
    if (!step_list.isEmpty() && step_list.back().step_type == StepType::GROUP_BY) reset_view_after_run = true;
    // A replay that takes a group-by away: the frame before it has its own order.
    if (reset_steps && ws_() && !ws_()->step_list().isEmpty() &&
        ws_()->step_list().back().step_type == StepType::GROUP_BY)
        reset_view_after_run = true;
    if (!is_undo_redo) clear_undo_history();
    changed = true;
    save_selected_columns();
    store_column_widths();
    clear_col_stats_cache();
    _hide_col_stats();
    if (!has_node_only_step) {
        logger->debug(QStringLiteral("Does not have node only step. Running local only"));
        if (step_thread && step_thread->isFinished()) step_thread->deleteLater();
        step_thread = new StepThread(main_frame(), runtime_context, wsm, step_list, reset_steps,
                                     bind_(&SheetView::_run_step_finished));
        step_run_done_ = std::move(on_done);
        _set_ready(false);
        step_thread->start();
    } else if (on_done) {
        // A node-only batch is told how it ended once the node has run it.
        node_run_done_.push_back(std::move(on_done));
    }
    if (!wsm->node) return;
    logger->debug(QStringLiteral("Has node, syncing step. Has node only step:") +
                  (has_node_only_step ? QStringLiteral("True") : QStringLiteral("False")));
    if (!step_node_thread)
        step_node_thread = new StepOnNodeThread(main_frame(), runtime_context, wsm,
                                                bind_(&SheetView::_run_step_node_finished), QString(),
                                                QStringLiteral("Could not run steps on cloud node"));
    // A replacing run supersedes what is still queued; the node-only flag is
    // only ever raised here and lowered by the node finish handler.
    step_node_thread->append_steps(step_list, reset_steps, has_node_only_step);
    // Between its run's end and its finish handler the job is not running
    // but not let go either: the handler starts it again for what came meanwhile.
    if (!node_steps_in_flight_) start_node_steps_();
}

void SheetView::start_node_steps_() {
    node_steps_in_flight_ = true;
    _set_ready(false);
    step_node_thread->start();
}

bool SheetView::step_chain_busy_() const {
    auto running = [](const QThread* t) { return t && t->isRunning(); };
    return node_steps_in_flight_ || node_check_due_ || ws_sync_pending_ || ws_sync_running_ || running(step_thread);
}

void SheetView::settle_ready_() {
    if (state == TabState::ERROR || load_thread || step_chain_busy_()) return;
    _set_ready(true);
}

void SheetView::_run_step_finished(StepThread* job) {
    if (job != step_thread) return;
    const std::optional<QVector<OPResult>> results = job->op_result_list;
    bool accepted = bool(results);
    if (results)
        for (const OPResult& r : *results) accepted = accepted && r.success;
    const RunDone done = std::move(step_run_done_);
    step_run_done_ = nullptr;
    // A node worksheet stays busy until the node has taken the same steps,
    // and while the check of what it kept still runs: the node's batch may
    // have ended first.
    _set_ready(!step_chain_busy_());
    // A replay is all or nothing: its failure is one step's, named.
    const bool replay_failed = job->reset_steps && results && !accepted;
    const std::weak_ptr<bool> alive = alive_;
    auto report = [&] {
        if (replay_failed)
            show_replay_failure_(job);
        else
            _display_step_op_result(results);
    };
    try {
        _update_tab();
    } catch (...) {
        report();
        if (done) done(accepted);
        throw;
    }
    report();
    // The box's loop may have closed the tab: the caller is still told.
    if (done) done(accepted);
    if (alive.expired()) return;
    run_next_queued_();
    check_node_steps_();
}

void SheetView::show_replay_failure_(const StepThread* job) {
    const QVector<OPResult>& results = *job->op_result_list;
    int failed = 0;
    while (failed < results.size() && results[failed].success) ++failed;
    if (failed >= results.size()) failed = results.size() - 1;
    // Numbered as the review lists them, the load step first.
    int number = failed + 1;
    if (const WorksheetPtr w = ws_())
        for (const Step& s : w->step_list()) {
            if (!is_load_step(s.step_type)) break;
            ++number;
        }
    const QString name = failed < job->step_list.size() ? job->step_list[failed].get_friendly_name() : QString();
    popup_error(QStringLiteral("Step %1, %2, failed, so the steps were not replayed:\n%3\n\nThe worksheet keeps the "
                               "steps and data it had. Open Steps to mend the step.")
                    .arg(number)
                    .arg(name, results[failed].msg),
                results[failed].details);
}

void SheetView::run_next_queued_() {
    if (queued_runs_.empty()) return;
    QueuedRun next = std::move(queued_runs_.front());
    queued_runs_.pop_front();
    run_steps_(next.step_list, next.is_undo_redo, next.reset_steps, std::move(next.on_done));
}

void SheetView::_display_step_op_result(const std::optional<QVector<OPResult>>& op_result_list) {
    if (!op_result_list) return;
    if (op_result_list->size() == 1) {
        notify_op_result(op_result_list->front());
        return;
    }
    QString details;
    for (const OPResult& r : *op_result_list)
        if (!r.success) details += QStringLiteral("- ") + (r.msg.isNull() ? QStringLiteral("None") : r.msg) + "\n";
    if (!details.isEmpty())
        popup_error(QStringLiteral("Some of the steps failed. \n\nPlease see details below, or check activity log for "
                                   "additional info."),
                    details);
    else
        show_status_bar(QStringLiteral("Steps completed successfully"));
}

void SheetView::_update_tab() {
    try {
        if (reset_view_after_run) {
            reset_view_after_run = false;
            wsm->reset_col_view_stat_list();
        } else {
            wsm->refresh_col_view_stat();
        }
        _update_grid_model();
        restore_column_widths();
        const int count = select_previously_selected_columns();
        if (count >= 1) _handle_column_selection();
        if (count == 1) display_col_stats();
    } catch (...) {
        state = step_chain_busy_() ? TabState::PROCESSING : TabState::READY;
        throw;
    }
    state = step_chain_busy_() ? TabState::PROCESSING : TabState::READY;
}

void SheetView::_update_grid_model() {
    // The view keeps its place: a run replaces the model, not the scroll position.
    QTableView* view = ui->table_view;
    const int top_row = view ? view->verticalScrollBar()->value() : 0;
    const int left = view ? view->horizontalScrollBar()->value() : 0;
    std::unique_ptr<HLVTM> old = std::move(grid_model);
    grid_model = std::make_unique<HLVTM>(ws_());
    if (view) {
        view->setModel(grid_model.get());
        if (view->selectionModel()) view->selectionModel()->clear();
    }
    old.reset();
    clear_selection();
    // The clicked cell was one of the old grid's: the filter must not open
    // on whatever the new frame holds there.
    table_cell_click_row_index = table_cell_click_column_index = -1;
    refresh_model_view();
    if (view) {
        view->verticalScrollBar()->setValue(top_row);
        view->horizontalScrollBar()->setValue(left);
    }
}

void SheetView::refresh_model_view() {
    if (!ui->table_view) return;
    auto* model = dynamic_cast<HLVTM*>(ui->table_view->model());
    if (!model) return;
    model->reset_view();
}

// ---- the node chain ----

void SheetView::_run_step_node_finished(StepOnNodeThread* job) {
    bool node_only = false;
    bool more_queued = false;
    {
        QMutexLocker lock(&job->step_mutex);
        more_queued = !job->step_list.isEmpty() || job->reset_steps;
        // A node-only step queued behind the batches sent so far is acted on
        // when those have gone too.
        if (!more_queued) {
            node_only = job->has_node_only_step;
            job->has_node_only_step = false;
        }
    }
    // The node-only runs sent so far learn how the node ended them, once
    // nothing is left to send: a failure on the way fails them all.
    if (!job->op_result.success) node_runs_failed_ = true;
    std::vector<RunDone> told;
    const bool told_ok = !node_runs_failed_;
    if (!more_queued) {
        told.swap(node_run_done_);
        node_runs_failed_ = false;
    }
    const std::weak_ptr<bool> alive = alive_;
    if (!job->op_result.success) {
        // Nothing after this failure says a step ran on the node, until a
        // batch of the next run has.
        node_batch_failed_ = true;
        notify_thread_result(job, true);
        if (alive.expired()) return;
        for (const RunDone& done : told) done(told_ok);
        if (alive.expired()) return;
        // Steps queued meanwhile still go, on what the node kept.
        if (more_queued) {
            job->start();
            return;
        }
        node_steps_in_flight_ = false;
        // What the node kept is what the studio shows: the batch may have
        // run in part (the steps after a failed one), or not at all while
        // the studio ran its steps. A node gone cannot be asked.
        node_check_due_ = wsm->node && wsm->node->ready;
        if (!node_check_due_) node_batch_failed_ = false;
        check_node_steps_();
        settle_ready_();
        return;
    }
    for (const RunDone& done : told) done(told_ok);
    if (alive.expired()) return;
    logger->debug(QStringLiteral("Finished running step on node"));
    // A batch says it ran on the node once the node has run it: a node-only
    // one when its frame has come back, the others when the check has
    // found how the node ended.
    if (!node_only) {
        // The node only accepted the batch: on all its rows a step may fail
        // where it passed on the studio's copy, or the other way round.
        node_check_due_ = true;
    } else {
        logger->debug(QStringLiteral("Has node only step, checking ws state to sync df"));
        // The full sync tells what a check would.
        node_check_due_ = false;
        _set_ready(false);
        start_ws_sync_();
    }
    if (more_queued) {
        job->start();
        return;
    }
    node_steps_in_flight_ = false;
    check_node_steps_();
    settle_ready_();
}

void SheetView::check_node_steps_() {
    if (!node_check_due_ || node_steps_in_flight_ || !queued_runs_.empty()) return;
    if (step_thread && step_thread->isRunning()) return;
    node_check_due_ = false;
    _set_ready(false);
    start_ws_sync_(true);
}

void SheetView::start_ws_sync_(bool check) {
    // One state poll and one frame fetch at a time: a second node-only batch
    // is synced once the first one's fetch has ended.
    if (ws_sync_running_) {
        ws_sync_pending_ = true;
        return;
    }
    ws_sync_pending_ = false;
    ws_sync_is_check_ = check;
    ws_sync_after_failure_ = node_batch_failed_;
    node_batch_failed_ = false;
    ws_sync_running_ = true;
    if (get_ws_state_thread && get_ws_state_thread->isFinished()) get_ws_state_thread->deleteLater();
    get_ws_state_thread =
        new GetWSStateThread(main_frame(), runtime_context, wsm, true, bind_(&SheetView::_get_ws_state_finished),
                             QString(), QStringLiteral("Could not get worksheet state from cloud node"));
    get_ws_state_thread->start();
}

void SheetView::_get_ws_state_finished(GetWSStateThread* job) {
    const std::weak_ptr<bool> alive = alive_;
    const QList<OPResult> issues(job->async_op_issue_list.begin(), job->async_op_issue_list.end());
    const bool node_failed = std::any_of(issues.begin(), issues.end(), [](const OPResult& r) { return !r.success; });
    // Both sides kept the same steps: the studio's frame stands, and a failure
    // the node met too was already told by the studio's own run.
    if (job->op_result.success && ws_sync_is_check_ && !job->steps_differed && !ws_sync_pending_) {
        ws_sync_running_ = false;
        if (!node_failed && !ws_sync_after_failure_)
            wsm->add_log(QStringLiteral("Finished running step on cloud node"));
        settle_ready_();
        return;
    }
    if (job->op_result.success) {
        check_found_node_failure_ = (ws_sync_is_check_ && node_failed) || ws_sync_after_failure_;
        // A grouped view comes or goes with the node's steps.
        if (job->group_by_changed) reset_view_after_run = true;
        logger->debug(QStringLiteral("Node ws ready, syncing df"));
        if (get_df_thread && get_df_thread->isFinished()) get_df_thread->deleteLater();
        get_df_thread = new GetDFThread(main_frame(), runtime_context, wsm, bind_(&SheetView::_get_df_finished),
                                        QString(), QStringLiteral("Could not load data frame from cloud node"));
        get_df_thread->start();
    } else {
        ws_sync_running_ = false;
        if (!ws_sync_pending_) settle_ready_();
        notify_thread_result(job, true);
        if (alive.expired()) return;
        if (ws_sync_pending_) start_ws_sync_();
    }
    if (!issues.isEmpty())
        notify_op_result_list(issues, true, false, QStringLiteral("Cloud Node worker had the below issues."));
}

void SheetView::_get_df_finished(GetDFThread* job) {
    ws_sync_running_ = false;
    _set_ready(!step_chain_busy_());
    if (job->op_result.success) {
        logger->debug(QStringLiteral("Received DF from node, updating tab"));
        _update_tab();
        if (!check_found_node_failure_) wsm->add_log(QStringLiteral("Finished running step on cloud node"));
    } else {
        const std::weak_ptr<bool> alive = alive_;
        notify_thread_result(job, true);
        if (alive.expired()) return;
    }
    if (ws_sync_pending_) {
        _set_ready(false);
        start_ws_sync_();
    }
}

// ---- undo and redo ----

void SheetView::on_undo() {
    if (!_ws_ready_check()) return;
    const StepList steps = ws_() ? ws_()->step_list() : StepList();
    if (steps.isEmpty()) {
        msg_box->error(QStringLiteral("No Steps found to undo."));
        return;
    }
    if (steps.size() == 1 && is_load_step(steps.front().step_type)) {
        msg_box->error(QStringLiteral("Cannot undo first data loading step."));
        return;
    }
    const StepList replay = without_load_steps(steps.mid(0, steps.size() - 1));
    undo_step_list.append(steps.back());
    // The grouped view put the keys first; the frame before it has its own order.
    if (steps.back().step_type == StepType::GROUP_BY) reset_view_after_run = true;
    save_selected_columns();
    // A replay that fails (here, or on the node for one only it can run)
    // keeps the step on the worksheet, so it is not also offered for redo.
    const int pushed = undo_step_list.size();
    const QString undone = steps.back().get_friendly_name();
    run_steps_(replay, true, true, [this, pushed, undone](bool accepted) {
        if (!accepted) {
            if (undo_step_list.size() == pushed) undo_step_list.removeLast();
            return;
        }
        wsm->add_log(QStringLiteral("Undo: ") + undone);
    });
}

void SheetView::on_redo() {
    if (!_ws_ready_check()) return;
    if (undo_step_list.isEmpty()) {
        msg_box->error(QStringLiteral("No Steps found to redo."), QString(), QString(), true);
        return;
    }
    const Step step = undo_step_list.takeLast();
    wsm->add_log(QStringLiteral("Redo: ") + step.get_friendly_name());
    _run_step(step, true);
}

void SheetView::on_steps() {
    if (!_ws_ready_check()) return;
    WorksheetPtr ws = ws_();
    // The dialog works on copies: a cancelled review leaves the steps as they
    // were. After a failed replay it opens on the list the user asked for.
    const StepList listed = review_to_mend ? *review_to_mend : ws ? ws->step_list() : StepList();
    std::unique_ptr<StepsDialog> dialog(HLVDialog::create<StepsDialog>(main_frame(), runtime_context, listed));
    if (!dialog->exec()) {
        // cancelled while mending: the user gives the edit up
        review_to_mend.reset();
        return;
    }
    // OK on the list to mend runs it again, changed or not.
    if (!dialog->change_made && !review_to_mend) return;
    const StepList asked = dialog->arr_new_steps;
    dialog.reset();
    const StepList replay = without_load_steps(asked);
    run_steps_(replay, false, true, [this, asked, count = replay.size()](bool accepted) {
        if (!accepted) {
            review_to_mend = asked;
            return;
        }
        wsm->add_log(QStringLiteral("Steps reviewed: %1 step(s) replayed from the loaded data").arg(count));
    });
}

// ---- code steps of an opened worksheet file ----

void SheetView::review_opened_code_steps_() {
    // A worksheet file never runs its code on opening: the steps that do are
    // shown for review, and run only when the user says so.
    const StepList steps = wsm->take_steps_for_review();
    if (steps.isEmpty()) return;
    QString details;
    for (int i = 0; i < steps.size(); ++i)
        details += QStringLiteral("%1) %2\n").arg(i + 1).arg(steps[i].get_friendly_name());
    const std::weak_ptr<bool> alive = alive_;
    const auto answer = msg_box->question(
        QStringLiteral("This worksheet file holds %1 step(s) that run code. They were not run when the file was "
                       "opened.\nReview them and run them now?")
            .arg(steps.size()),
        QStringLiteral("Run code steps?"), MsgBox::Yes | MsgBox::No, MsgBox::No, details);
    if (alive.expired()) return;
    if (answer == MsgBox::Yes) {
        std::unique_ptr<StepsDialog> dialog(HLVDialog::create<StepsDialog>(main_frame(), runtime_context, steps));
        const bool accepted = dialog->exec();
        if (alive.expired()) return;
        if (accepted) {
            const StepList chosen = without_load_steps(dialog->change_made ? dialog->arr_new_steps : steps);
            if (!chosen.isEmpty()) _run_step_list(chosen);
            return;
        }
    }
    wsm->add_log(QStringLiteral("Code steps of the opened file were not run"));
}
