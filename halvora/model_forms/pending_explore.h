// A dialog that hides while the Explore tab picks a source or target for it:
// the pick starts here, its answer's first steps are taken here, and the pick
// ends as cancelled when the dialog's opener goes, so the tab stops waiting.
#pragma once

#include <QPointer>

#include "source_contracts/explore_task.h"

class QDialog;
class RuntimeContext;

// The answer reaches the dialog only while it exists: it may be gone by the
// time the Explore tab answers.
template <class Dialog>
ExploreTask::TaskCompleteHandler answer_while_alive(Dialog* dialog,
                                                    void (Dialog::*on_answer)(const ExploreTaskPtr&,
                                                                              const ExploreResultPtr&)) {
    QPointer<Dialog> self(dialog);
    return [self, on_answer](const ExploreTaskPtr& task, const ExploreResultPtr& result) {
        if (self) (self.data()->*on_answer)(task, result);
    };
}

// Hands the pick to the Explore tab and hides the dialog until the tab answers;
// till then the task is the dialog's pending one.
void start_pending_explore_task(RuntimeContext* runtime_context, QDialog* dialog, ExploreTaskPtr& pending_explore_task,
                                ExploreTaskPtr task);

// The first steps of every answer: the pick is no longer pending; with the
// opener gone there is nothing to show the dialog for (false), else the
// dialog's tab comes to the front for it.
bool take_explore_answer(RuntimeContext* runtime_context, int parent_tab_id, const ExploreTaskPtr& answered,
                         ExploreTaskPtr& pending_explore_task, bool owner_lost);

void end_pending_explore_task(RuntimeContext* runtime_context, ExploreTaskPtr& pending_explore_task);

// The dialog's opener is gone: the dialog's answers stop, its pick ends as
// cancelled, and it closes for good. Its callbacks are cleared first, by it.
void close_for_lost_owner(RuntimeContext* runtime_context, QDialog* dialog, ExploreTaskPtr& pending_explore_task,
                          bool& owner_lost);
