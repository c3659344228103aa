#pragma once
// Base of every worker thread. A subclass puts its job in _run() and its
// outputs in fields of its own; the base registers the running thread, turns
// the end of the job into op_result, unregisters it when it has finished and
// then lets the owner's finish handler read the results on the GUI thread.
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

#include "halvoracore/base/core_def.h"

class RuntimeContext;
class ThreadRegistryLink;
namespace halvoracore {
class Logger;
}

class HLVThread : public QThread {
    Q_OBJECT
public:
    using FinishHandler = std::function<void()>;

    // The thread belongs to `parent`; if the parent goes while the job still
    // runs, the thread leaves it, drops the finish handler and deletes itself
    // once the job has ended.
    HLVThread(QObject* parent, RuntimeContext* runtime_context, FinishHandler on_finished = {},
              const QString& success_msg = QString(), const QString& error_msg = QString());
    ~HLVThread() override;

    halvoracore::Logger* logger;
    RuntimeContext* runtime_context;
    FinishHandler on_finished_handler;
    QString success_msg;
    QString error_msg;
    // Written on the worker thread before finished, read after it.
    halvoracore::OPResult op_result;

protected:
    // The job. The base one fails: a worker must say what it does.
    virtual void _run();
    void run() override;

private Q_SLOTS:
    void on_finished_();

private:
    friend class HLVThreadAnchor;
    // Inside a handler of the failure, so the log entry carries it.
    void log_failure_();
    QMetaObject::Connection handler_connection_;
    std::atomic<unsigned long> python_thread_id_{0};
    // The registry may go before the job ends (its context closed meanwhile).
    std::shared_ptr<ThreadRegistryLink> registry_;
};
