/*
 * Keeps the calling dialog's one pending task in step with the Explore tab: set when a pick
 * starts, cleared when its answer comes or it is cancelled.
 */
#include "model_forms/pending_explore.h"

#include <QDialog>
#include <QVariant>
#include <memory>

#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"

void start_pending_explore_task(RuntimeContext* runtime_context, QDialog* dialog, ExploreTaskPtr& pending_explore_task,
                                ExploreTaskPtr task) {
    // Stored before the signal, so an answer given during that call already finds its task
    // pending.
    pending_explore_task = task;
    runtime_context->signals->on_start_explore_task(QVariant::fromValue(task));
    dialog->hide();
}

bool take_explore_answer(RuntimeContext* runtime_context, int parent_tab_id, const ExploreTaskPtr& answered,
                         ExploreTaskPtr& pending_explore_task, bool owner_lost) {
    if (answered == pending_explore_task) pending_explore_task.reset();
    if (owner_lost) return false;
    runtime_context->signals->on_display_tab(parent_tab_id);
    return true;
}

void end_pending_explore_task(RuntimeContext* runtime_context, ExploreTaskPtr& pending_explore_task) {
    if (!pending_explore_task) return;
    // The caller's pointer is emptied before the signal, so a nested call finds nothing to cancel.
    ExploreTaskPtr task = std::move(pending_explore_task);
    pending_explore_task.reset();
    auto cancelled = std::make_shared<ExploreResult>();
    cancelled->cancelled = true;
    runtime_context->signals->on_explore_task_finished(QVariant::fromValue(task), QVariant::fromValue(cancelled));
}

void close_for_lost_owner(RuntimeContext* runtime_context, QDialog* dialog, ExploreTaskPtr& pending_explore_task,
                          bool& owner_lost) {
    // Set first: the cancelled answer sent below then makes take_explore_answer return false.
    owner_lost = true;
    end_pending_explore_task(runtime_context, pending_explore_task);
    if (dialog->isVisible()) dialog->reject();
    dialog->deleteLater();
}
