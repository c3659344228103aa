#include "model_forms/pending_explore.h"

#include <QVariant>
#include <memory>

#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"

void end_pending_explore_task(RuntimeContext* runtime_context, ExploreTaskPtr& pending_explore_task) {
    if (!pending_explore_task) return;
    ExploreTaskPtr task = std::move(pending_explore_task);
    pending_explore_task.reset();
    auto cancelled = std::make_shared<ExploreResult>();
    cancelled->cancelled = true;
    runtime_context->signals->on_explore_task_finished(QVariant::fromValue(task), QVariant::fromValue(cancelled));
}
