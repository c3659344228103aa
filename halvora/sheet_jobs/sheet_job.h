#pragma once
// What the worksheet tab's background jobs share: each wraps a core call that
// can take long. A job holds the worksheet manager by shared pointer, so a tab
// deleted meanwhile never pulls it from under the job; its finish handler is
// handed the job that ended and runs only while the job's parent lives.
#include <functional>
#include <memory>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class WorksheetManager;
}
using WsmPtr = std::shared_ptr<halvoracore::WorksheetManager>;

// Hands the finished job to a typed handler; nothing when none is given.
template <class Job>
HLVThread::FinishHandler bind_job_handler(Job* job, std::function<void(Job*)> handler) {
    if (!handler) return {};
    return [job, handler = std::move(handler)] { handler(job); };
}
