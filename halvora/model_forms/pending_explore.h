// A dialog that hides while the Explore tab picks a source or target for it
// ends that pick as cancelled when its opener goes, so the tab stops waiting.
#pragma once

#include "source_contracts/explore_task.h"

class RuntimeContext;

void end_pending_explore_task(RuntimeContext* runtime_context, ExploreTaskPtr& pending_explore_task);
