/*
 * Moves a request through three steps: the quiet timer or run_now leads to start_pending_, which
 * launches a thread; the thread runs the job and posts the outcome to the GUI thread's event
 * queue; finished_ hands it to the callback. The generation counter decides which outcome counts:
 * a start or a cancel raises it, so a late outcome with an older number is dropped. The worker
 * itself works only with the Shared record, whose lock puts a stop in order with the begin and end
 * of the job.
 */
#include "prep_forms/formula_live_eval.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <mutex>

#include "halvoracore/pybridge/py.h"

using namespace halvoracore;

// What the GUI thread and the request's worker share: under one lock, so a
// stop that comes before the worker has begun is never lost.
struct LiveEvaluator::Shared {
    std::mutex lock;
    unsigned long python_thread_id = 0;
    bool stop_requested = false;

    void stop() {
        std::lock_guard<std::mutex> hold(lock);
        stop_requested = true;
        // Sent under the lock: end() needs the same lock to zero the id, so no interrupt goes out
        // to a thread that has passed end().
        if (python_thread_id) PyRuntime::interrupt_python_thread(python_thread_id);
    }
    // False when stopped before it began.
    bool begin() {
        const unsigned long me = PyRuntime::current_python_thread_id();
        std::lock_guard<std::mutex> hold(lock);
        if (stop_requested) return false;
        python_thread_id = me;
        return true;
    }
    bool end() {
        std::lock_guard<std::mutex> hold(lock);
        python_thread_id = 0;
        return stop_requested;
    }
};

std::optional<ErrInfo> capture_failure(const std::function<void()>& fn) {
    std::exception_ptr failure;
    try {
        fn();
        return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!PyRuntime::is_running()) return Err::describe(failure);
    Gil gil;
    ErrInfo info = Err::describe(failure);
    // Dropped while the GIL is still held: failure was declared before gil, so left alone it would
    // be destroyed after the GIL is released, and it may own Python objects.
    failure = nullptr;
    return info;
}

LiveEvaluator::LiveEvaluator(QObject* parent, int quiet_ms) : QObject(parent) {
    quiet_timer_.setSingleShot(true);
    quiet_timer_.setInterval(quiet_ms);
    connect(&quiet_timer_, &QTimer::timeout, this, [this] { run_guarded([this] { start_pending_(); }); });
}

LiveEvaluator::~LiveEvaluator() { cancel(); }

// A job already running goes on until the quiet spell ends and start_pending_ stops it; should it
// finish before that, its outcome is still delivered.
void LiveEvaluator::request(Job job, Done done) {
    pending_job_ = std::move(job);
    pending_done_ = std::move(done);
    if (quiet_timer_.interval() <= 0) {
        start_pending_();
        return;
    }
    quiet_timer_.start();
}

void LiveEvaluator::run_now(Job job, Done done) {
    quiet_timer_.stop();
    pending_job_ = std::move(job);
    pending_done_ = std::move(done);
    start_pending_();
}

bool LiveEvaluator::is_running() const { return running_; }

bool LiveEvaluator::is_pending() const { return quiet_timer_.isActive(); }

void LiveEvaluator::stop() {
    quiet_timer_.stop();
    pending_job_ = nullptr;
    pending_done_ = nullptr;
    if (running_shared_) running_shared_->stop();
}

void LiveEvaluator::cancel() {
    stop();
    // whatever still comes back belongs to no request
    ++generation_;
    running_done_ = nullptr;
    if (running_) {
        running_ = false;
        running_shared_.reset();
        Q_EMIT running_changed(false);
    }
}

void LiveEvaluator::start_pending_() {
    if (!pending_job_) return;
    Job job = std::move(pending_job_);
    Done done = std::move(pending_done_);
    pending_job_ = nullptr;
    pending_done_ = nullptr;
    // a running request is stale now: stop it, its outcome is dropped
    if (running_shared_) running_shared_->stop();
    const quint64 generation = ++generation_;
    auto shared = std::make_shared<Shared>();
    running_shared_ = shared;
    running_done_ = std::move(done);
    running_generation_ = generation;
    const bool was_running = running_;
    running_ = true;
    QPointer<LiveEvaluator> self(this);
    QThread* thread = QThread::create([self, shared, job = std::move(job), generation] {
        LiveOutcome outcome;
        if (!shared->begin()) {
            outcome.stopped = true;
        } else {
            std::optional<ErrInfo> failure = capture_failure([&] { outcome.value = job(); });
            const bool stopped = shared->end();
            if (failure) {
                outcome.error = *failure;
                outcome.stopped = stopped;
            } else {
                outcome.ok = true;
            }
        }
        // to the GUI thread through the application, which outlives every
        // evaluator; the evaluator is looked at there only
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, generation, outcome] {
                if (self) self->finished_(generation, outcome);
            },
            Qt::QueuedConnection);
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    // Replacing a running job sends no signal, as is_running() stays true throughout.
    if (!was_running) Q_EMIT running_changed(true);
}

void LiveEvaluator::finished_(quint64 generation, LiveOutcome outcome) {
    if (generation != generation_) return;
    // The callback is moved out and the state cleared first, so that done may itself start a new
    // request without its state being wiped here.
    Done done = std::move(running_done_);
    running_done_ = nullptr;
    running_ = false;
    running_shared_.reset();
    Q_EMIT running_changed(false);
    if (done) run_guarded([&] { done(outcome); });
}
