#pragma once
// Registry of the studio's worker threads: they register themselves while
// they run, fire-and-forget jobs report back on the GUI thread, and a deleted
// tab's threads and, at shutdown, every known thread can be stopped.
//
// Threads are held by QPointer and never owned. Stopping is cooperative:
// requestInterruption(), quit(), and an asynchronous exception in the
// thread's Python code; a thread is never terminate()d, since one inside
// Python holds the GIL and would freeze the whole studio.
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <memory>

namespace halvoracore {
class Logger;
}
class ThreadManager;

// How a job reaches the registry from its own thread: the registry may be
// destroyed on the GUI thread at any moment while the job runs, so the job
// holds this link, never the registry itself.
class ThreadRegistryLink {
public:
    // False once the registry is gone: the job must not run.
    bool register_thread(QThread* thread, unsigned long python_thread_id);
    void unregister_thread(QThread* thread);

private:
    friend class ThreadManager;
    QMutex mutex_;
    ThreadManager* manager_ = nullptr;
};

class ThreadManager {
public:
    using FinishCallback = std::function<void(QThread*)>;

    // On the GUI thread: dynamic threads report back to the thread that made
    // the registry.
    ThreadManager();
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    halvoracore::Logger* logger;

    // From the worker thread itself, at the start of its run; records the
    // thread's Python id for the cooperative kill. The same thread may be
    // listed more than once.
    void register_thread(QThread* new_thread);
    // The same with the Python id already known: needs no GIL.
    void register_thread(QThread* new_thread, unsigned long python_thread_id);
    // Removes the first entry of the thread, if any.
    void unregister_thread(QThread* dying_thread);
    // Lists and starts the thread; once it has finished, on the calling
    // thread's event loop, the thread leaves the list and on_dynamic_finish
    // (if any) is called with it.
    void start_dynamic_thread(QThread* thread, FinishCallback on_dynamic_finish = {});
    // For a deleted tab: unregisters the thread, drops its finish handlers
    // (its result is not wanted any more), asks it to stop and waits up to
    // 100 ms. A thread still running is taken from its Qt parent so that the
    // dying owner does not destroy it mid-run, and deletes itself once it ends.
    void kill_thread(QThread* q_thread);
    // At shutdown: asks every known thread to stop, waits up to 1000 ms for
    // each, interrupts the survivors once more and waits again. The lists are
    // left as they were.
    void kill_running_threads();

    // Dies with the registry: a job that may outlive it looks here first.
    QObject* lifetime() { return &receiver_; }
    // Cut when the registry is destroyed, under the link's lock.
    std::shared_ptr<ThreadRegistryLink> link() const { return link_; }

    // Snapshots, in list order; entries whose thread was deleted are left out.
    QList<QThread*> running_threads() const;
    QList<QThread*> dynamic_threads() const;

    // How long kill_thread waits before it lets a thread go on its own.
    static constexpr int KILL_WAIT_MSEC = 100;
    static constexpr int SHUTDOWN_WAIT_MSEC = 1000;

protected:
    void _thread_finished(quintptr thread_id = 0);
    void _quit_threads(const QList<QPointer<QThread>>& thread_list);
    void _wait_threads(const QList<QPointer<QThread>>& thread_list);
    void _interrupt_threads(const QList<QPointer<QThread>>& thread_list);

private:
    struct RunningEntry {
        quintptr id;
        QPointer<QThread> thread;
        unsigned long python_thread_id;
    };
    struct DynamicEntry {
        quintptr id;
        QPointer<QThread> thread;
        FinishCallback final_on_finish;
    };

    unsigned long python_id_of_(QThread* thread) const;
    void interrupt_(QThread* thread, unsigned long python_thread_id);
    QList<QPointer<QThread>> snapshot_running_() const;
    QList<QPointer<QThread>> snapshot_dynamic_() const;

    QList<RunningEntry> _running_q_thread_list;
    mutable QMutex _running_q_thread_list_mutex;
    QList<DynamicEntry> _dynamic_thread_list;
    mutable QMutex _dynamic_thread_list_mutex;
    // Lives on the registry's thread; finish handlers of dynamic threads are
    // queued to it.
    QObject receiver_;
    std::shared_ptr<ThreadRegistryLink> link_ = std::make_shared<ThreadRegistryLink>();
};
