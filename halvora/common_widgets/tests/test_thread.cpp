/*
 * Runs HLVThread workers through success, failure, early deletion and the loss of their owner or
 * context. The job executes in the worker thread and leaves its outcome in op_result; the end is
 * then queued to the owner's thread, where the worker is unregistered and the finish handler
 * called. Tests therefore have to process events before they can see that end. Where timing
 * matters, the atomics started and release hold a job at a known point while the test destroys
 * something around it.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QFile>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

#include "common_widgets/hlv_thread.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"
#include "test_frame.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// A worker whose job is given as a function of the worker itself.
class JobThread : public HLVThread {
public:
    using Job = std::function<void(JobThread*)>;
    // success_msg and error_msg become op_result.msg when the job sets no outcome of its own,
    // hence the "done" and "failed" expected below.
    JobThread(QObject* parent, RuntimeContext* ctx, Job job, FinishHandler on_finished,
              const QString& success_msg = "done", const QString& error_msg = "failed")
        : HLVThread(parent, ctx, std::move(on_finished), success_msg, error_msg), job_(std::move(job)) {}
    // Written by the worker and read by the test only after the job has ended, so it needs no
    // lock.
    bool registered_while_running = false;

protected:
    // Uses runtime_context unchecked. The test with a null context relies on the base failing the
    // job before it gets here.
    void _run() override {
        registered_while_running = runtime_context->thread_manager->running_threads().contains(this);
        if (job_) job_(this);
    }

private:
    Job job_;
};

// A subclass that keeps the base job.
class NoJobThread : public HLVThread {
public:
    using HLVThread::HLVThread;
};

// Snapshot taken inside the finish handler, since the registry may look different later.
// still_registered starts as true, so only a handler that really ran can clear it.
struct Seen {
    bool handled = false;
    bool still_registered = true;
    OPResult result;
};

}  // namespace

TEST(HLVThread, OutcomeIsReadInTheFinishHandler) {
    TestFrame frame;
    RuntimeContext* ctx = frame.context.get();
    struct Row {
        const char* name;
        JobThread::Job job;
        bool success;
        const char* msg;
        const char* in_details;
    };
    // A thrown error yields the default message with the error's text in the details, while an
    // outcome set by the job keeps its own message. An empty in_details matches any details,
    // because every string contains the empty one.
    const std::vector<Row> rows = {
        {"returns", [](JobThread*) {}, true, "done", ""},
        {"C++ failure", [](JobThread*) { throw ValueError("bad column"); }, false, "failed", "bad column"},
        {"std failure", [](JobThread*) { throw std::out_of_range("index 9"); }, false, "failed", "index 9"},
        {"odd throw", [](JobThread*) { throw 42; }, false, "failed", ""},
        {"Python failure",
         [](JobThread*) {
             // A worker thread must hold the interpreter lock before running Python. The KeyError
             // reaches the base as a C++ exception whose text names the key.
             Gil gil;
             py::exec("def load():\n    return {}['missing_key']\nload()\n");
         },
         false, "failed", "missing_key"},
        {"own failure", [](JobThread* t) { t->op_result = OPResult::make_error("no rows"); }, false, "no rows", ""},
        {"own success", [](JobThread* t) { t->op_result = OPResult::make_success("3 rows"); }, true, "3 rows", ""},
    };
    for (const Row& row : rows) {
        Seen seen;
        // Declared ahead of the assignment because the handler captures t by reference and reads
        // it only once the job is over.
        JobThread* t = nullptr;
        t = new JobThread(&frame, ctx, row.job, [&] {
            seen.handled = true;
            seen.still_registered = ctx->thread_manager->running_threads().contains(t);
            seen.result = t->op_result;
        });
        EXPECT_EQ(t->op_result.status, "unknown");
        t->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return seen.handled; })) << row.name;
        EXPECT_TRUE(t->registered_while_running) << row.name;
        EXPECT_FALSE(seen.still_registered) << row.name;  // unregistered before the handler
        EXPECT_EQ(seen.result.success, row.success) << row.name;
        EXPECT_EQ(seen.result.error, !row.success) << row.name;
        EXPECT_EQ(seen.result.msg, row.msg) << row.name;
        EXPECT_TRUE(seen.result.details.contains(row.in_details)) << row.name << ": " << seen.result.details.toStdString();
        // A handler that has run does not prove that the thread itself has ended, so it is waited
        // for before the delete.
        t->wait();
        delete t;
    }
}

TEST(HLVThread, BaseJobFailsAndAbsentMessagesStayAbsent) {
    TestFrame frame;
    NoJobThread t(nullptr, frame.context.get());
    t.start();
    // t gets no messages at all, while this one gets only an error text, by which its entry can be
    // found in the log.
    NoJobThread logged(nullptr, frame.context.get(), nullptr, QString(), "Probe job 7 failed");
    logged.start();
    ASSERT_TRUE(logged.wait(5000));
    QFile log(log_manager_glbl.log_file_path());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The last match is taken because the log file may hold entries from earlier runs.
    const int at = text.lastIndexOf("Probe job 7 failed");
    ASSERT_GE(at, 0);
    // Steps back to the line break before the match and looks at the next 40 characters, where the
    // entry's level stands.
    EXPECT_EQ(text.mid(text.lastIndexOf('\n', at), 40).contains("DEBUG"), true);
    EXPECT_TRUE(text.mid(at).contains("Implement thread run() code here"));

    ASSERT_TRUE(t.wait(5000));
    QCoreApplication::processEvents();  // the unregistering slot, alone
    EXPECT_TRUE(t.op_result.error);
    EXPECT_TRUE(t.op_result.msg.isNull());
    EXPECT_TRUE(t.op_result.details.contains("Implement thread run() code here"));
    // Both threads had ended before the events were processed, so neither may be listed any more.
    EXPECT_TRUE(frame.context->thread_manager->running_threads().isEmpty());
}

TEST(HLVThread, WithoutAContextTheJobFailsInsteadOfCrashing) {
    JobThread t(nullptr, nullptr, nullptr, nullptr);
    t.start();
    ASSERT_TRUE(t.wait(5000));
    EXPECT_TRUE(t.op_result.error);
    EXPECT_EQ(t.op_result.msg, "failed");
}

TEST(HLVThread, ContextClosedWhileTheJobRunsIsNotTouchedWhenItEnds) {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    // Held by pointer so that it can be destroyed in mid-test. The thread gets no parent, or the
    // frame would take it along.
    auto frame = std::make_unique<TestFrame>();
    auto* t = new JobThread(nullptr, frame->context.get(), [&](JobThread*) {
        started = true;
        while (!release) QThread::msleep(2);
    }, nullptr);
    t->start();
    // Once the job has started it is already registered, so the reset below hits a registry that
    // knows this thread.
    ASSERT_TRUE(halvora_test::wait_until([&] { return started.load(); }));
    frame.reset();  // the context and its thread registry go first
    release = true;
    ASSERT_TRUE(t->wait(5000));
    // The queued end of the job runs now: it must leave the dead registry alone.
    QCoreApplication::processEvents();
    EXPECT_TRUE(t->isFinished());
    delete t;
}

namespace {
class EmptyJob : public HLVThread {
public:
    using HLVThread::HLVThread;

protected:
    void _run() override {}
};
}  // namespace

// A window closing while its jobs start: each job either registered before
// the registry went, or fails as stopped; none reaches a dead registry.
TEST(HLVThread, ContextClosedAsTheJobStartsIsNeverRegisteredInto) {
    // The race depends on scheduling, so it is tried with 40 x 4 = 160 starts. Nothing waits
    // between start and reset, which lets the registry go before, during or after a job's
    // registration.
    for (int round = 0; round < 40; ++round) {
        auto frame = std::make_unique<TestFrame>();
        std::vector<std::unique_ptr<EmptyJob>> jobs;
        for (int i = 0; i < 4; ++i) {
            jobs.push_back(std::make_unique<EmptyJob>(nullptr, frame->context.get()));
            jobs.back()->start();
        }
        frame.reset();
        for (auto& job : jobs) ASSERT_TRUE(job->wait(5000));
        // Delivers the queued ends while the job objects still exist; they are destroyed when the
        // round's vector goes.
        QCoreApplication::processEvents();
    }
}

TEST(HLVThread, OwnerDestroyedWhileTheJobRuns) {
    TestFrame frame;
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    bool handled = false;
    auto* dialog = new QDialog(&frame);
    // QPointer turns null when the object is deleted, which is how the test notices that the
    // thread deleted itself.
    QPointer<JobThread> t = new JobThread(
        dialog, frame.context.get(),
        [&](JobThread*) {
            started = true;
            while (!release) QThread::msleep(2);
        },
        [&] { handled = true; });
    t->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return started.load(); }));
    delete dialog;  // would abort the process if it took the running thread with it
    ASSERT_FALSE(t.isNull());
    EXPECT_EQ(t->parent(), nullptr);
    // Released only now, so the job was certainly running while its owner was deleted.
    release = true;
    EXPECT_TRUE(halvora_test::wait_until([&] { return t.isNull(); }));  // deletes itself once done
    // The handler belonged to the deleted dialog, so the end of the job must not call it.
    EXPECT_FALSE(handled);
}

TEST(HLVThread, OwnerDestroyedAfterTheJobTakesTheThreadAlong) {
    TestFrame frame;
    auto* dialog = new QDialog(&frame);
    bool handled = false;
    QPointer<JobThread> t = new JobThread(dialog, frame.context.get(), nullptr, [&] { handled = true; });
    t->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }));
    // Makes sure the thread has ended; a running one would be detached from the dialog, as in the
    // test before, and t would not become null.
    t->wait();
    delete dialog;
    EXPECT_TRUE(t.isNull());
}

TEST(HLVThread, DeletedOutrightWhileInPythonStopsTheJob) {
    TestFrame frame;
    std::atomic<bool> started{false};
    auto* t = new JobThread(nullptr, frame.context.get(), [&](JobThread*) {
        Gil gil;
        // Set after the lock is taken, so the delete finds the worker in its Python section. The
        // loop has no end of its own, and its sleep gives other threads a chance at the lock.
        started = true;
        py::exec("import time\nwhile True:\n    time.sleep(0.005)\n");
    }, nullptr);
    t->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return started.load(); }));
    delete t;  // interrupts the Python loop and waits for it
    // Getting here is the result: if the loop were not interrupted, the delete would never return.
    SUCCEED();
}

TEST(HLVThread, DeletedBeforeItsEndWasHandledCallsNoHandler) {
    TestFrame frame;
    struct Row {
        const char* name;
        bool still_running;
    };
    for (const Row& row : {Row{"ended", false}, Row{"running", true}}) {
        // The "ended" row starts released and finishes at once. In the "running" row release stays
        // false, so the job can end only through the interruption that the delete has to request.
        std::atomic<bool> release{!row.still_running};
        int handled = 0;
        auto* t = new JobThread(&frame, frame.context.get(), [&](JobThread*) {
            while (!release && !QThread::currentThread()->isInterruptionRequested()) QThread::msleep(2);
        }, [&] { ++handled; });
        t->start();
        // The end is queued to the owner, which outlives the thread.
        if (!row.still_running) ASSERT_TRUE(t->wait(5000)) << row.name;
        delete t;
        // Several passes give any end still queued to the frame the chance to arrive, and it must
        // not reach the handler.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(handled, 0) << row.name;
    }
}

TEST(HLVThread, KilledBeforeItHasListedItselfStillStops) {
    TestFrame frame;
    for (int round = 0; round < 3; ++round) {
        auto* t = new JobThread(nullptr, frame.context.get(), [](JobThread*) {
            Gil gil;
            // Left alone the loop takes at least 1000 x 5 ms = 5 s, well over the 2 s allowed
            // below, so ending in time means it was stopped. Being finite, it also lets a failed
            // round finish.
            py::exec("import time\nfor _ in range(1000):\n    time.sleep(0.005)\n");
        }, nullptr);
        t->start();
        // at once: the thread has most likely not reached its Python code yet
        frame.context->thread_manager->kill_thread(t);
        EXPECT_TRUE(t->wait(2000)) << "round " << round;
        // Without a limit, so that op_result is read and t deleted only after the thread has
        // ended, even if the 2 s were missed.
        t->wait();
        EXPECT_TRUE(t->op_result.error) << "round " << round;
        delete t;
    }
}
