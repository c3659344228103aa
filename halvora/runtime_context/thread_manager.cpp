/*
 * Keeps two lists of threads: those that registered themselves from their run, and the dynamic
 * ones that start_dynamic_thread lists and starts. Each list has its own mutex, held only for work
 * on the list; callbacks, interrupts and waits come after it is released. Jobs that may outlive
 * the registry come in through ThreadRegistryLink, whose mutex is taken before that of the running
 * list. Killing one thread and stopping them all at shutdown both go through interrupt_, which
 * needs the Python id stored at registration.
 */
#include "runtime_context/thread_manager.h"

#include <QMutexLocker>

#include <algorithm>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "shared/app_def.h"

using halvoracore::PyRuntime;

namespace {

// The address as a plain number. It is only compared, never turned back into a pointer, so it
// still identifies an entry after the thread object is deleted.
quintptr identity(const QThread* t) { return reinterpret_cast<quintptr>(t); }

}  // namespace

// The lock is held through the whole call into the registry. The registry's destructor takes the
// same mutex, so it cannot pass while a registration is under way, and calls after it get false.
bool ThreadRegistryLink::register_thread(QThread* thread, unsigned long python_thread_id) {
    QMutexLocker lock(&mutex_);
    if (!manager_) return false;
    // The overload with the id needs no GIL, so the link's lock is not held while waiting for it.
    manager_->register_thread(thread, python_thread_id);
    return true;
}

void ThreadRegistryLink::unregister_thread(QThread* thread) {
    QMutexLocker lock(&mutex_);
    if (manager_) manager_->unregister_thread(thread);
}

// link_ already exists here, made by its default initializer, and no job can hold it before the
// constructor is done.
ThreadManager::ThreadManager() : logger(halvoracore::log_manager_glbl.get_logger()) { link_->manager_ = this; }

ThreadManager::~ThreadManager() {
    // A job in the middle of registering finishes before the lists go.
    QMutexLocker lock(&link_->mutex_);
    // From here on the link refuses. The locker is released at the end of this body, before the
    // members, link_ among them, are destroyed.
    link_->manager_ = nullptr;
}

// The Python id can only be read by the thread it belongs to. When another thread does the
// registering, 0 is stored, meaning unknown, and a kill then skips the Python interrupt.
void ThreadManager::register_thread(QThread* new_thread) {
    if (!new_thread) return;
    // Taken before the lock: it needs the GIL, and the lock is never held
    // while waiting for the GIL.
    register_thread(new_thread,
                    QThread::currentThread() == new_thread ? PyRuntime::current_python_thread_id() : 0);
}

void ThreadManager::register_thread(QThread* new_thread, unsigned long python_id) {
    if (!new_thread) return;
    try {
        QMutexLocker lock(&_running_q_thread_list_mutex);
        // No check for an existing entry: a thread registered twice needs two unregister calls.
        _running_q_thread_list.append({identity(new_thread), new_thread, python_id});
    } catch (...) {
        if (AppDef::DEBUG) logger->error(QStringLiteral("Could not register thread"), true);
    }
}

// A null thread has identity 0, which matches no entry because registering refuses null; the
// clean-up of deleted threads below still runs.
void ThreadManager::unregister_thread(QThread* dying_thread) {
    try {
        QMutexLocker lock(&_running_q_thread_list_mutex);
        const quintptr id = identity(dying_thread);
        for (int i = 0; i < _running_q_thread_list.size(); ++i) {
            if (_running_q_thread_list[i].id == id) {
                _running_q_thread_list.removeAt(i);
                // One call undoes one registration: with a, a, b listed, unregistering a leaves a,
                // b.
                break;
            }
        }
        // entries of deleted threads can never be unregistered: drop them
        _running_q_thread_list.erase(
            std::remove_if(_running_q_thread_list.begin(), _running_q_thread_list.end(),
                           [](const RunningEntry& e) { return e.thread.isNull(); }),
            _running_q_thread_list.end());
    } catch (...) {
        if (AppDef::DEBUG) logger->error(QStringLiteral("Could not de-register thread"), true);
    }
}

void ThreadManager::start_dynamic_thread(QThread* thread, FinishCallback on_dynamic_finish) {
    if (!thread) return;
    // The handler captures this number and not the pointer, since the thread object may be gone by
    // the time the queued call runs.
    const quintptr id = identity(thread);
    // Connected and listed before start(), so that even a job that ends at once is reported and
    // found. With receiver_ as the context object, the handler runs on the registry's thread and
    // is dropped when the registry dies.
    QObject::connect(
        thread, &QThread::finished, &receiver_,
        [this, id] { halvoracore::run_guarded([&] { _thread_finished(id); }); }, Qt::QueuedConnection);
    {
        QMutexLocker lock(&_dynamic_thread_list_mutex);
        _dynamic_thread_list.append({id, thread, std::move(on_dynamic_finish)});
    }
    thread->start();
}

void ThreadManager::_thread_finished(quintptr thread_id) {
    if (!thread_id) {
        logger->debug(QStringLiteral("thread_id cannot be located in tab._thread_finished()"));
        return;
    }
    bool found = false;
    QPointer<QThread> finished;
    // Copied out so that it can be called after the lock is released: a callback may start another
    // dynamic thread, which takes the same non-recursive mutex.
    FinishCallback callback;
    {
        QMutexLocker lock(&_dynamic_thread_list_mutex);
        // The rebuild drops the finished thread and also entries whose thread was deleted. With A,
        // a deleted B and C listed, the end of A leaves only C.
        QList<DynamicEntry> kept;
        for (const DynamicEntry& e : qAsConst(_dynamic_thread_list)) {
            if (e.id == thread_id) {
                found = true;
                finished = e.thread;
                callback = e.final_on_finish;
            } else if (!e.thread.isNull()) {
                kept.append(e);
            }
        }
        _dynamic_thread_list = kept;
    }
    // a thread object deleted before its end was handled has no one to report to
    if (found && callback && finished) callback(finished.data());
}

// Entries without an id are passed over, so a thread listed first with 0 and then with 7 gives 7.
// The result 0 means that no id is known.
unsigned long ThreadManager::python_id_of_(QThread* thread) const {
    QMutexLocker lock(&_running_q_thread_list_mutex);
    const quintptr id = identity(thread);
    for (const RunningEntry& e : _running_q_thread_list)
        if (e.id == id && e.python_thread_id) return e.python_thread_id;
    return 0;
}

// Three requests for three kinds of job: the flag reaches code that polls it, quit() ends a
// thread's event loop, and the Python interrupt reaches a job running Python code.
void ThreadManager::interrupt_(QThread* thread, unsigned long python_thread_id) {
    thread->requestInterruption();
    thread->quit();
    // a job inside Python unwinds at its next bytecode; outside Python this does nothing
    if (python_thread_id) PyRuntime::interrupt_python_thread(python_thread_id);
}

void ThreadManager::kill_thread(QThread* q_thread) {
    try {
        // Asked before its Python id is read: a thread not yet listed sees the
        // request once it has listed itself.
        if (q_thread) q_thread->requestInterruption();
        // Read before unregister_thread, which removes the entry that holds the id.
        const unsigned long python_id = q_thread ? python_id_of_(q_thread) : 0;
        unregister_thread(q_thread);
        if (!q_thread) return;
        // the result is not wanted any more: no finish handler may run for it
        QObject::disconnect(q_thread, &QThread::finished, nullptr, nullptr);
        {
            // The finish handler that would remove this entry was just disconnected, so it is
            // removed here. A finish call already queued then finds no entry and calls nothing
            // back.
            QMutexLocker lock(&_dynamic_thread_list_mutex);
            const quintptr id = identity(q_thread);
            _dynamic_thread_list.erase(
                std::remove_if(_dynamic_thread_list.begin(), _dynamic_thread_list.end(),
                               [id](const DynamicEntry& e) { return e.id == id; }),
                _dynamic_thread_list.end());
        }
        interrupt_(q_thread, python_id);
        // wait() returns false only on timeout. A thread without a parent is left as it is, as no
        // Qt owner can destroy it.
        if (!q_thread->wait(KILL_WAIT_MSEC) && q_thread->isRunning() && q_thread->parent()) {
            // let it finish on its own, away from the owner that is going away
            q_thread->setParent(nullptr);
            // Connected after the disconnect above, which would otherwise have removed this
            // handler too.
            QObject::connect(q_thread, &QThread::finished, q_thread, &QObject::deleteLater);
        }
    } catch (...) {
        if (AppDef::DEBUG) logger->error(QStringLiteral("Could not kill_thread()"), true);
    }
}

void ThreadManager::_quit_threads(const QList<QPointer<QThread>>& thread_list) {
    for (const QPointer<QThread>& t : thread_list) {
        if (!t) continue;
        try {
            // The id comes from the running list for dynamic threads as well; it is 0 for one that
            // has not registered itself.
            interrupt_(t, python_id_of_(t));
        } catch (...) {
            if (AppDef::DEBUG) logger->error(QStringLiteral("Could not quit() thread"), true);
        }
    }
}

// The limit applies to each thread in turn, so three threads that do not stop take up to 3 s per
// call.
void ThreadManager::_wait_threads(const QList<QPointer<QThread>>& thread_list) {
    for (const QPointer<QThread>& t : thread_list) {
        if (!t) continue;
        try {
            t->wait(SHUTDOWN_WAIT_MSEC);
        } catch (...) {
            if (AppDef::DEBUG) logger->error(QStringLiteral("Could not wait() thread"), true);
        }
    }
}

void ThreadManager::_interrupt_threads(const QList<QPointer<QThread>>& thread_list) {
    for (const QPointer<QThread>& t : thread_list) {
        if (!t) continue;
        try {
            // Threads that have ended are skipped. The id is looked up afresh, so a job that
            // registered after the first round can now be interrupted in Python.
            if (t->isRunning()) interrupt_(t, python_id_of_(t));
        } catch (...) {
            if (AppDef::DEBUG) logger->error(QStringLiteral("Could not interrupt() thread"), true);
        }
    }
}

void ThreadManager::kill_running_threads() {
    logger->debug(QStringLiteral("Killing active threads"));
    // Copies, so that no list lock is held during the waits, when ending threads may need it to
    // unregister.
    const QList<QPointer<QThread>> running = snapshot_running_();
    const QList<QPointer<QThread>> dynamic = snapshot_dynamic_();
    // Both lists are asked to stop before any wait begins, so the threads wind down side by side.
    // A thread in both lists is asked twice, and waiting again for one that has ended returns at
    // once.
    _quit_threads(running);
    _quit_threads(dynamic);
    _wait_threads(running);
    _wait_threads(dynamic);
    _interrupt_threads(running);
    _interrupt_threads(dynamic);
    _wait_threads(running);
    _wait_threads(dynamic);
    // Whatever still runs is left to end with the process; its owner must not
    // destroy it while it runs.
    for (const auto* list : {&running, &dynamic}) {
        for (const QPointer<QThread>& t : *list) {
            if (t && t->isRunning() && t->parent()) {
                logger->warning(QStringLiteral("A worker thread did not stop at shutdown"));
                // Unlike in kill_thread, no deleteLater is connected here.
                t->setParent(nullptr);
            }
        }
    }
}

// Entries of deleted threads come out as null pointers, so callers test each one before use.
QList<QPointer<QThread>> ThreadManager::snapshot_running_() const {
    QMutexLocker lock(&_running_q_thread_list_mutex);
    QList<QPointer<QThread>> out;
    for (const RunningEntry& e : _running_q_thread_list) out.append(e.thread);
    return out;
}

QList<QPointer<QThread>> ThreadManager::snapshot_dynamic_() const {
    QMutexLocker lock(&_dynamic_thread_list_mutex);
    QList<QPointer<QThread>> out;
    for (const DynamicEntry& e : _dynamic_thread_list) out.append(e.thread);
    return out;
}

// The raw pointers do not keep the threads alive.
QList<QThread*> ThreadManager::running_threads() const {
    QList<QThread*> out;
    for (const QPointer<QThread>& t : snapshot_running_())
        if (t) out.append(t.data());
    return out;
}

// A thread that has ended is still listed until its queued finish handler has run.
QList<QThread*> ThreadManager::dynamic_threads() const {
    QList<QThread*> out;
    for (const QPointer<QThread>& t : snapshot_dynamic_())
        if (t) out.append(t.data());
    return out;
}
