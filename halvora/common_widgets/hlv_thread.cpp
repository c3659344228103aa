#include "common_widgets/hlv_thread.h"

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

using namespace halvoracore;

// A child of the owner placed before the thread among its children, so that
// it goes first when the owner is destroyed: a running thread is then taken
// away from the owner (destroying a running QThread aborts the process).
class HLVThreadAnchor : public QObject {
public:
    HLVThreadAnchor(HLVThread* thread, QObject* owner) : QObject(owner), thread_(thread) {}
    ~HLVThreadAnchor() override {
        HLVThread* t = thread_;
        if (!t || t->parent() != parent()) return;
        // The owner's handler must not run on a dead owner.
        QObject::disconnect(t->handler_connection_);
        // Connected before the test, so an end that comes in between is not missed.
        const auto conn = QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
        if (t->isRunning()) {
            t->setParent(nullptr);
        } else {
            QObject::disconnect(conn);  // the owner deletes it next
        }
    }

private:
    QPointer<HLVThread> thread_;
};

HLVThread::HLVThread(QObject* parent, RuntimeContext* runtime_context, FinishHandler on_finished,
                     const QString& success_msg, const QString& error_msg)
    : QThread(nullptr),
      logger(log_manager_glbl.get_logger()),
      runtime_context(runtime_context),
      on_finished_handler(std::move(on_finished)),
      success_msg(success_msg),
      error_msg(error_msg) {
    if (parent) {
        new HLVThreadAnchor(this, parent);
        setParent(parent);
    }
    if (runtime_context && runtime_context->thread_manager)
        registry_ = runtime_context->thread_manager->link();
    connect(this, &QThread::finished, this, &HLVThread::on_finished_);
    if (on_finished_handler) {
        // Run in the owner's context, so Qt drops the call once the owner is gone.
        QObject* context = parent ? parent : this;
        // The call is queued: the job may be gone by the time it comes.
        handler_connection_ = connect(this, &QThread::finished, context, [self = QPointer<HLVThread>(this)] {
            run_guarded([&self] {
                if (self && self->on_finished_handler) self->on_finished_handler();
            });
        });
    }
}

HLVThread::~HLVThread() {
    // Nothing may be queued for a job that is going.
    QObject::disconnect(handler_connection_);
    if (isRunning()) {
        // Deleted outright while its job runs: stop it rather than let Qt
        // abort the process.
        requestInterruption();
        quit();
        if (const unsigned long id = python_thread_id_.load()) PyRuntime::interrupt_python_thread(id);
    }
    // Also when isRunning() is already false: the thread may still be inside
    // its finish (emitting finished) while this object's fields go.
    wait();
}

void HLVThread::_run() { throw NotImplementedError("Implement thread run() code here"); }

void HLVThread::run() {
    std::exception_ptr failure;
    try {
        python_thread_id_ = PyRuntime::current_python_thread_id();
        // A job released by a closing window may start after the registry
        // (and the context holding it) is gone.
        if (!runtime_context) throw RuntimeError("The worker thread has no runtime context");
        // The context itself may be gone too: only the link is used here.
        if (!registry_ || !registry_->register_thread(this, python_thread_id_.load()))
            throw RuntimeError(QStringLiteral("The job was stopped before it started"));
        // Killed before it was listed: the kill found no Python thread to stop.
        if (isInterruptionRequested()) throw RuntimeError(QStringLiteral("The job was stopped before it started"));
        _run();
    } catch (...) {
        // Every kind of failure, C++ or Python, ends here and nowhere else.
        failure = std::current_exception();
    }
    if (!failure) {
        if (op_result.status == QLatin1String("unknown")) op_result = OPResult::make_success(success_msg);
        return;
    }
    op_result = OPResult::from_exception(failure, error_msg);
    bool python_error = false;
    try {
        std::rethrow_exception(failure);
    } catch (const py::error_already_set&) {
        python_error = true;
        log_failure_();
    } catch (...) {
        log_failure_();
    }
    // A Python error must die with the GIL held: pybind11 would otherwise make
    // and drop a thread state of its own here, which crashes on a worker thread.
    if (python_error && PyRuntime::is_running()) {
        Gil gil;
        failure = nullptr;
    }
}

void HLVThread::log_failure_() {
    if (AppDef::DEBUG)
        logger->error(error_msg, true);
    else
        logger->debug(error_msg, true);
}

void HLVThread::on_finished_() {
    if (registry_) registry_->unregister_thread(this);
}
