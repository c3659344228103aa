/*
 * Exercises the embedded Python runtime and the error and log code around it, much of it from
 * several threads. The tests expect a running interpreter and a main thread that does not hold the
 * GIL; a Gil guard takes it for one block, and Python objects have to be destroyed inside such a
 * block. Frame handles are the exception, as they may be copied and dropped without it. The
 * uncaught handler and the log folder belong to the whole process, so the tests that change them
 * set them back.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/pybridge/frame_release.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"

using namespace halvoracore;

namespace {
// Builds a frame whose columns a and b both hold 0 to rows - 1. The handle needs its own
// reference, since df gives up its one on return, while the GIL is still held.
DataFrameHandle make_frame(int rows) {
    Gil gil;
    py::object pd = py::module_::import("pandas");
    py::dict data;
    py::list a;
    for (int i = 0; i < rows; ++i) a.append(i);
    data["a"] = a;
    data["b"] = a;
    py::object df = pd.attr("DataFrame")(data);
    return DataFrameHandle::from_borrowed(df.ptr());
}
}  // namespace

TEST(PyRuntime, TwoThreadsCallPythonAtOnce) {
    // Each thread takes the GIL per call; neither blocks the other for ever
    // and the sums come out right.
    std::atomic<long long> totals[2] = {0, 0};
    auto work = [&](int idx) {
        for (int i = 0; i < 200; ++i) {
            // Taken inside the loop, so the GIL is free between rounds and the other thread gets
            // its turn.
            Gil gil;
            py::object sum = py::module_::import("builtins").attr("sum")(py::eval("range(100)"));
            totals[idx] += sum.cast<long long>();
        }
    };
    // The main thread waits without the GIL; holding it across the joins would leave both workers
    // stuck.
    std::thread t1(work, 0), t2(work, 1);
    t1.join();
    t2.join();
    // 0 to 99 add up to 4950, and each thread adds that 200 times, which makes 990000.
    EXPECT_EQ(totals[0].load(), 200LL * 4950);
    EXPECT_EQ(totals[1].load(), 200LL * 4950);
}

TEST(PyRuntime, GilIsReleasedOutsideCalls) {
    EXPECT_FALSE(PyGILState_Check());
    {
        Gil gil;
        EXPECT_TRUE(PyGILState_Check());
    }
    EXPECT_FALSE(PyGILState_Check());
}

TEST(DataFrameHandle, CopiedAndDestroyedOffTheGuiThread) {
    DataFrameHandle h = make_frame(5);
    ASSERT_FALSE(h.is_null());
    long before;
    {
        Gil gil;
        // Taken before the threads start, as the count that has to be reached again once their
        // copies are gone.
        before = Py_REFCNT(h.ptr());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h] {
            for (int i = 0; i < 500; ++i) {
                DataFrameHandle copy = h;  // copy and destroy without holding the GIL
                // The variant holds a further copy and value() hands out another, so each round
                // creates and destroys several handles.
                QVariant v = QVariant::fromValue(copy);
                EXPECT_EQ(v.value<DataFrameHandle>().row_count(), 5);
            }
        });
    for (auto& t : threads) t.join();
    Gil gil;
    // The copies captured by the threads are gone after the joins. A leaked or doubly dropped
    // reference would leave a different count.
    EXPECT_EQ(Py_REFCNT(h.ptr()), before);
}

TEST(DataFrameHandle, LastCopyReleasesTheFrame) {
    // On the heap because it outlives the inner Gil blocks: as a plain local declared here, it
    // would be destroyed after the last guard had dropped the GIL.
    auto* weak = new py::object;  // destroyed under the GIL below
    {
        DataFrameHandle h = make_frame(3);
        EXPECT_EQ(h.columns(), QStringList({"a", "b"}));
        {
            Gil gil;
            *weak = py::module_::import("weakref").attr("ref")(py::handle(h.ptr()));
        }
        // The last copy dies on another thread.
        std::thread([h = std::move(h)]() mutable { DataFrameHandle last = std::move(h); }).join();
    }
    Gil gil;
    // A weak reference does not keep the frame alive, and calling it gives None once the frame is
    // gone.
    EXPECT_TRUE((*weak)().is_none());
    delete weak;
}

// A frame let go on the window's thread is freed on another, and its
// memory given back there.
TEST(FrameRelease, TheWindowsThreadHandsTheLastReferenceOver) {
    // The rest proves something only if this thread is one that hands its frames over, so the test
    // stops here otherwise.
    ASSERT_TRUE(FrameRelease::hands_over_here());
    const int rows = 200000;
    py::dict* scope = nullptr;
    DataFrameHandle h;
    long blocks_before = 0;
    {
        Gil gil;
        scope = new py::dict();  // destroyed under the GIL below
        (*scope)["rows"] = rows;
        // the engine imported first: what it makes is not counted as freed
        py::exec("import sys, threading, weakref, numpy as np, pandas as pd, hlv_engine.api\n"
                 "df = pd.DataFrame({'t': np.array(['text %d' % i for i in range(rows)], dtype=object),\n"
                 "                   'n': np.arange(rows)})\n"
                 "freed_on = []\n"
                 "weakref.finalize(df, lambda: freed_on.append(threading.get_ident()))\n"
                 "here = threading.get_ident()\n",
                 *scope);
        // The handle takes its reference first, then the scope's entry is popped. From there on h
        // holds the last one.
        h = DataFrameHandle::from_borrowed((*scope)["df"].ptr());
        scope->attr("pop")("df");
        blocks_before = py::module_::import("sys").attr("getallocatedblocks")().cast<long>();
    }
    // Lets the frame go on this thread. The wait that follows, at most 60 s, is made without the
    // GIL, which the freeing thread needs.
    h = DataFrameHandle();
    ASSERT_TRUE(FrameRelease::wait_idle(60000));
    Gil gil;
    py::list freed_on = (*scope)["freed_on"];
    // The finalizer noted the thread it ran on, and it must have run exactly once.
    ASSERT_EQ(py::len(freed_on), 1u);
    EXPECT_NE(freed_on[0].cast<unsigned long>(), (*scope)["here"].cast<unsigned long>());
    const long freed = blocks_before - py::module_::import("sys").attr("getallocatedblocks")().cast<long>();
    // Each of the 200000 rows has a string object of its own, so at least that many blocks must
    // have been given back.
    EXPECT_GE(freed, rows);
    delete scope;
}

TEST(Err, TracebackOfPythonError) {
    QString tb, type;
    try {
        // The guard sits inside the try, so unwinding drops the GIL before the handler below looks
        // at the Python error.
        Gil gil;
        py::exec("def inner():\n    raise ValueError('bad value 42')\ninner()\n");
    } catch (...) {
        tb = Err::get_err_traceback();
        type = Err::describe_current().type_name;
    }
    EXPECT_EQ(type, "ValueError");
    EXPECT_TRUE(tb.contains("Traceback (most recent call last)")) << tb.toStdString();
    EXPECT_TRUE(tb.contains("in inner")) << tb.toStdString();
    EXPECT_TRUE(tb.trimmed().endsWith("ValueError: bad value 42")) << tb.toStdString();
}

TEST(Err, TracebackOfCppErrors) {
    struct Case {
        std::function<void()> raise;
        QString type;
        QString text;
    };
    // The four cases are an own error class, one that is given its type name, a standard
    // exception, and a thrown int, which has neither name nor text and gets the fixed ones.
    const std::vector<Case> cases = {
        {[] { throw KeyError("no column 'x'"); }, "KeyError", "no column 'x'"},
        {[] { throw HLVException("ConnError", "refused"); }, "ConnError", "refused"},
        {[] { throw std::out_of_range("index 7"); }, "std::out_of_range", "index 7"},
        {[] { throw 42; }, "UnknownError", "An unknown error occurred."},
    };
    for (const auto& c : cases) {
        ErrInfo info;
        QString tb;
        try {
            c.raise();
        } catch (...) {
            // Both calls look at the exception being handled, so they have to stay inside the
            // catch block.
            info = Err::describe_current();
            tb = Err::get_err_traceback();
        }
        EXPECT_EQ(info.type_name, c.type);
        EXPECT_EQ(info.text, c.text);
        EXPECT_TRUE(tb.endsWith(c.type + ": " + c.text)) << tb.toStdString();
    }
    try {
        throw ValueError("x");
    } catch (const HLVException& e) {
        EXPECT_TRUE(Err::get_err_traceback().contains("C++")) << "C++ stack is part of the report";
    }
    // No exception is being handled any more, so the report is empty.
    EXPECT_TRUE(Err::get_err_traceback().isEmpty());
}

TEST(UncaughtRoute, GuardHandsEscapedExceptionsToTheHandler) {
    QStringList seen;
    set_uncaught_handler([&](std::exception_ptr e) { seen << Err::describe(e).type_name; });
    auto slot = guard([](int v) {
        if (v > 0) throw ValueError("positive");
    });
    slot(0);
    slot(1);
    run_guarded([] { throw std::runtime_error("boom"); });
    // The handler refers to the local list, so it is removed before that list goes out of scope.
    set_uncaught_handler(nullptr);
    // slot(0) throws nothing and leaves no entry; the other two calls add one each, in the order
    // they were made.
    EXPECT_EQ(seen, QStringList({"ValueError", "std::runtime_error"}));
}

TEST(Logger, WritesEntriesWithExceptionInfoAndNeverThrows) {
    Logger* log = log_manager_glbl.get_logger();
    const QString path = log_manager_glbl.log_file_path();
    EXPECT_TRUE(path.startsWith(QDir::homePath() + "/.halvora/logs/"));
    // Starts from an empty log, as the count of DEBUG entries below would include those of earlier
    // runs.
    QFile::remove(path);
    log->warning("plain warning");
    try {
        throw RuntimeError("disk on fire");
    } catch (...) {
        // The true asks for the current exception's traceback after the message, which works only
        // inside the handler.
        log->error("job failed", true);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([log, t] {
            for (int i = 0; i < 50; ++i) log->debug(QString("thread %1 line %2").arg(t).arg(i));
        });
    for (auto& t : threads) t.join();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("WARNING"));
    EXPECT_TRUE(text.contains("job failed\nTraceback"));
    EXPECT_TRUE(text.contains("RuntimeError: disk on fire"));
    // Four threads write 50 entries each, and none may be lost or broken up.
    EXPECT_EQ(text.count("DEBUG"), 200);

    // An unwritable folder is swallowed.
    log_manager_glbl.set_log_dir("/proc/no/such/dir");
    EXPECT_NO_THROW(log->error("lost"));
    log_manager_glbl.set_log_dir(QString());
}

TEST(PyRuntime, TheEngineIsServedFromTheLibrary) {
    // Not a copy on PYTHONPATH: the one built into this library.
    Gil gil;
    const std::string file = py::module_::import("hlv_engine.api").attr("__file__").cast<std::string>();
    // The ":/" prefix is Qt's mark for a resource compiled into the binary.
    EXPECT_EQ(file, ":/halvoracore/python/hlv_engine/api.py");
}

TEST(PyRuntime, PythonErrorDiesWithoutTheGilOnAWorkerThread) {
    // The error is raised under the GIL, caught after it is dropped and
    // destroyed there, as worker threads do.
    for (int round = 0; round < 3; ++round) {
        QString type;
        std::thread([&] {
            std::exception_ptr failure;
            try {
                Gil gil;
                py::exec("raise KeyError('gone')");
            } catch (...) {
                // Keeps the error alive beyond the handler, when the guard has already been
                // unwound and the GIL is free.
                failure = std::current_exception();
            }
            EXPECT_FALSE(PyGILState_Check());
            type = Err::describe(failure).type_name;
            failure = nullptr;  // last reference: the error object dies here
        }).join();
        EXPECT_EQ(type, "KeyError");
    }
}

TEST(Err, NestedCauseIsPartOfTheReport) {
    ErrInfo info;
    try {
        try {
            throw FileNotFoundError("no such file: /data/x.csv");
        } catch (...) {
            // Called inside the handler so that the FileNotFoundError is stored within the new
            // error. The type and text then describe the outer one, and the cause closes the
            // traceback.
            std::throw_with_nested(RuntimeError("Couldn't open file"));
        }
    } catch (...) {
        info = Err::describe_current();
    }
    EXPECT_EQ(info.type_name, "RuntimeError");
    EXPECT_EQ(info.text, "Couldn't open file");
    EXPECT_TRUE(info.traceback.contains("Caused by:")) << info.traceback.toStdString();
    EXPECT_TRUE(info.traceback.endsWith("FileNotFoundError: no such file: /data/x.csv")) << info.traceback.toStdString();
}

// A thread keeping the GIL (C code called with it held) would hang the exit:
// the bounded stop ends the process with the code it was given instead.
TEST(PyRuntimeDeathTest, StopGivesUpOnAThreadThatKeepsTheGil) {
    // This style starts the test program afresh for the child instead of continuing from a bare
    // fork, which matters with threads already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // PyDLL calls C without releasing the GIL, so after 0.2 s the thread keeps it for 600 s. The
    // stop begins at 0.6 s, gives up after 1 s and exits with 7; reaching exit(0) would fail the
    // test.
    EXPECT_EXIT(
        {
            {
                Gil gil;
                py::exec("import ctypes, threading, time\n"
                         "def hold():\n"
                         "    time.sleep(0.2)\n"
                         "    ctypes.PyDLL(None).sleep(600)\n"
                         "threading.Thread(target=hold, daemon=True).start()\n");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            PyRuntime::stop(1, 7);
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "Python did not stop within 1 s");
}
