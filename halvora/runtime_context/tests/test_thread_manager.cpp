#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <functional>

#include "halvoracore/pybridge/py.h"
#include "runtime_context/thread_manager.h"
#include "test_support.h"

namespace py = halvoracore::py;

namespace {

// A worker as the worker-thread base makes it: registers itself at the start
// of run and is unregistered by its finish handling on the GUI thread.
class Worker : public QThread {
public:
    Worker(ThreadManager& tm, std::function<void(Worker*)> job, QObject* parent = nullptr)
        : QThread(parent), tm_(tm), job_(std::move(job)) {
        connect(this, &QThread::finished, this, [this] { tm_.unregister_thread(this); });
    }
    std::atomic<bool> done{false};

protected:
    void run() override {
        tm_.register_thread(this);
        if (job_) job_(this);
        done = true;
    }

private:
    ThreadManager& tm_;
    std::function<void(Worker*)> job_;
};

// Runs Python until the thread is interrupted; records how it ended.
void python_spin(Worker*, std::atomic<bool>* cancelled) {
    halvoracore::Gil gil;
    try {
        py::exec("while True:\n    pass\n");
    } catch (py::error_already_set& e) {
        *cancelled = QString(e.what()).contains("Cancelled");
    }
}

// Spins in C++ until asked to stop, or ignores that for min_msec.
void cpp_spin(Worker* self, int min_msec) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < min_msec || !self->isInterruptionRequested()) QThread::msleep(2);
}

class TestableThreadManager : public ThreadManager {
public:
    using ThreadManager::_thread_finished;
};

}  // namespace

TEST(ThreadManager, ManyThreadsRegisteringAndFinishingAtOnce) {
    ThreadManager tm;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    QList<Worker*> workers;
    for (int i = 0; i < 32; ++i) {
        workers << new Worker(tm, [&](Worker*) {
            ++started;
            while (!release) QThread::usleep(200);
        });
        workers.back()->start();
    }
    ASSERT_TRUE(halvora_test::wait_until([&] { return started == 32; }));
    EXPECT_EQ(tm.running_threads().size(), 32);
    release = true;
    ASSERT_TRUE(halvora_test::wait_until([&] { return tm.running_threads().isEmpty(); }));
    for (Worker* w : workers) {
        w->wait();
        delete w;
    }
}

TEST(ThreadManager, RunningListEdgeCases) {
    ThreadManager tm;
    QThread a, b;
    tm.unregister_thread(&a);  // not listed: nothing happens
    tm.register_thread(&a);
    tm.register_thread(&a);
    tm.register_thread(&b);
    EXPECT_EQ(tm.running_threads(), (QList<QThread*>{&a, &a, &b}));
    tm.unregister_thread(&a);
    EXPECT_EQ(tm.running_threads(), (QList<QThread*>{&a, &b}));
    {
        QThread gone;
        tm.register_thread(&gone);
    }
    // a deleted thread is never handed out, and its entry goes with the next change
    EXPECT_EQ(tm.running_threads(), (QList<QThread*>{&a, &b}));
    tm.unregister_thread(&b);
    tm.unregister_thread(&a);
    EXPECT_TRUE(tm.running_threads().isEmpty());
    tm.kill_thread(nullptr);
}

TEST(ThreadManager, DynamicThreadReportsOnGuiThreadOnceListed) {
    TestableThreadManager tm;
    QThread* gui = QThread::currentThread();
    QList<QThread*> reported;
    bool listed_during_callback = true;
    QThread* called_on = nullptr;
    Worker w(tm, nullptr);
    tm.start_dynamic_thread(&w, [&](QThread* t) {
        reported << t;
        called_on = QThread::currentThread();
        listed_during_callback = tm.dynamic_threads().contains(t);
    });
    EXPECT_EQ(tm.dynamic_threads(), QList<QThread*>{&w});
    ASSERT_TRUE(halvora_test::wait_until([&] { return !reported.isEmpty(); }));
    EXPECT_EQ(reported, QList<QThread*>{&w});
    EXPECT_EQ(called_on, gui);
    EXPECT_FALSE(listed_during_callback);
    EXPECT_TRUE(tm.running_threads().isEmpty());

    // no callback: it just leaves the list
    Worker quiet(tm, nullptr);
    tm.start_dynamic_thread(&quiet);
    ASSERT_TRUE(halvora_test::wait_until([&] { return tm.dynamic_threads().isEmpty(); }));

    // an unknown or missing identity changes nothing
    Worker other(tm, [](Worker*) { QThread::msleep(50); });
    tm.start_dynamic_thread(&other, [&](QThread* t) { reported << t; });
    tm._thread_finished(0);
    tm._thread_finished(quintptr(&quiet));
    EXPECT_EQ(tm.dynamic_threads(), QList<QThread*>{&other});
    ASSERT_TRUE(halvora_test::wait_until([&] { return reported.size() == 2; }));
    w.wait();
    quiet.wait();
    other.wait();
}

TEST(ThreadManager, FinishCallbackCanStartAnotherDynamicThread) {
    ThreadManager tm;
    Worker first(tm, nullptr), second(tm, nullptr);
    bool second_done = false;
    tm.start_dynamic_thread(&first, [&](QThread*) {
        tm.start_dynamic_thread(&second, [&](QThread*) { second_done = true; });
    });
    ASSERT_TRUE(halvora_test::wait_until([&] { return second_done; }));
    EXPECT_TRUE(tm.dynamic_threads().isEmpty());
    first.wait();
    second.wait();
}

// A job spinning in Python holds the GIL; killing it must unwind it through
// the interpreter, never terminate() it.
TEST(ThreadManager, KillThreadStopsAJobInsidePython) {
    ThreadManager tm;
    std::atomic<bool> cancelled{false};
    bool owner_finish_ran = false;
    auto* w = new Worker(tm, [&](Worker* self) { python_spin(self, &cancelled); });
    QObject::connect(w, &QThread::finished, [&] { owner_finish_ran = true; });
    w->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return tm.running_threads().contains(w); }));
    QThread::msleep(30);  // well inside the loop
    tm.kill_thread(w);
    EXPECT_TRUE(tm.running_threads().isEmpty());
    ASSERT_TRUE(w->wait(5000));
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(w->done);  // it ran to its end, it was not terminated
    QCoreApplication::processEvents();
    EXPECT_FALSE(owner_finish_ran);  // the result of a killed job is dropped
    delete w;
}

TEST(ThreadManager, KillThreadLetsASlowThreadOutliveItsOwner) {
    ThreadManager tm;
    auto* owner = new QObject;
    QPointer<Worker> w = new Worker(tm, [](Worker* self) { cpp_spin(self, 300); }, owner);
    w->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return tm.running_threads().contains(w.data()); }));
    QElapsedTimer t;
    t.start();
    tm.kill_thread(w);
    EXPECT_LT(t.elapsed(), 250);  // bounded wait, then it is left to itself
    ASSERT_FALSE(w.isNull());
    EXPECT_TRUE(w->isRunning());
    EXPECT_EQ(w->parent(), nullptr);
    delete owner;  // must not destroy the running thread
    ASSERT_TRUE(halvora_test::wait_until([&] { return w.isNull(); }, 5000));  // it deletes itself
}

TEST(ThreadManager, KillRunningThreadsStopsBothListsAndKeepsThem) {
    ThreadManager tm;
    std::atomic<bool> cancelled{false};
    Worker in_python(tm, [&](Worker* self) { python_spin(self, &cancelled); });
    Worker in_cpp(tm, [](Worker* self) { cpp_spin(self, 0); });
    tm.start_dynamic_thread(&in_python);
    in_cpp.start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return tm.running_threads().size() == 2; }));
    QThread::msleep(30);
    tm.kill_running_threads();
    EXPECT_TRUE(in_python.isFinished());
    EXPECT_TRUE(in_cpp.isFinished());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(tm.running_threads().size(), 2);  // the lists are left as they were
    EXPECT_EQ(tm.dynamic_threads(), QList<QThread*>{&in_python});

    ThreadManager empty;
    empty.kill_running_threads();
}

TEST(ThreadManager, ALinkOutlivingTheRegistryRefusesInsteadOfReachingIt) {
    auto tm = std::make_unique<ThreadManager>();
    const std::shared_ptr<ThreadRegistryLink> link = tm->link();
    QThread t;
    ASSERT_TRUE(link->register_thread(&t, 0));
    EXPECT_EQ(tm->running_threads(), QList<QThread*>{&t});
    link->unregister_thread(&t);
    EXPECT_TRUE(tm->running_threads().isEmpty());
    tm.reset();
    EXPECT_FALSE(link->register_thread(&t, 0));
    link->unregister_thread(&t);  // nothing to reach, nothing done
}
