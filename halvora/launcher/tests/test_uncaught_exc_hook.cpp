// Exceptions that escape a slot or a worker reach the hook, the log and the
// error box.
#include <gtest/gtest.h>

#include <QFile>
#include <QTimer>
#include <stdexcept>
#include <thread>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"
#include "launcher/uncaught_exc_hook.h"
#include "test_support.h"

namespace py = halvoracore::py;

namespace fault_ns {
// Sits in a named namespace so that its type name carries a prefix, which the box must drop:
// fault_ns::DiskFault shows as DiskFault.
struct DiskFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace fault_ns

namespace {

// A log that can't be opened reads as empty. It may hold lines from earlier tests, so the tests
// compare counts from before and after.
QByteArray log_text() {
    QFile f(halvoracore::log_manager_glbl.log_file_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the thrower from the event loop, as a real slot would. guard stands around it so that the
// exception goes to the hook and doesn't leave a Qt event handler. thrower is captured by value
// because it runs after this call has returned.
void fire_in_slot(std::function<void()> thrower) {
    QTimer::singleShot(0, halvoracore::guard([thrower] { thrower(); }));
}

}  // namespace

TEST(UncaughtExcHook, ExceptionFromASlotShowsItsBox) {
    struct Case {
        std::function<void()> thrower;
        QString msg;
    } cases[] = {
        {[] { throw halvoracore::ValueError("bad value"); }, "ValueError: bad value"},
        {[] { throw halvoracore::RuntimeError(""); }, "RuntimeError: "},
        {[] { throw fault_ns::DiskFault("disk full"); }, "DiskFault: disk full"},
        {[] {
             // Python may be entered only with the lock held. Unwinding releases it before the
             // hook sees the error, so the hook has to take its own.
             halvoracore::Gil gil;
             py::exec("raise KeyError('col')");
         },
         "KeyError: 'col'"},
    };
    for (const Case& c : cases) {
        halvora_test::MsgBoxRecording rec;
        const int logged_before = log_text().count("Error occurred.");
        fire_in_slot(c.thrower);
        ASSERT_TRUE(halvora_test::wait_until([&] { return rec.boxes().size() == 1; })) << c.msg.toStdString();
        const QJsonObject box = rec.boxes().front();
        EXPECT_EQ(box["kind"].toString(), "error");
        EXPECT_EQ(box["msg"].toString(), c.msg);
        // The details are the whole report, ending with the kind-and-message line.
        const QString details = box["details"].toString();
        // Trimmed on both sides because the RuntimeError without text gives a message that ends in
        // a space.
        EXPECT_TRUE(details.trimmed().endsWith(c.msg.trimmed())) << details.toStdString();
        EXPECT_EQ(log_text().count("Error occurred."), logged_before + 1);
    }
}

TEST(UncaughtExcHook, PythonTracebackReachesTheDetails) {
    halvora_test::MsgBoxRecording rec;
    fire_in_slot([] {
        halvoracore::Gil gil;
        py::exec("def inner():\n    raise ValueError('deep')\ninner()\n");
    });
    ASSERT_TRUE(halvora_test::wait_until([&] { return rec.boxes().size() == 1; }));
    const QString details = rec.boxes().front()["details"].toString();
    EXPECT_TRUE(details.startsWith("Traceback")) << details.toStdString();
    EXPECT_TRUE(details.contains("inner")) << details.toStdString();
}

TEST(UncaughtExcHook, WorkerThreadBoxComesOnTheGuiThread) {
    halvora_test::MsgBoxRecording rec;
    // The signal is emitted off the GUI thread, so Qt queues the slot. join makes sure the call is
    // over before the checks.
    std::thread worker([] { halvoracore::report_uncaught(std::make_exception_ptr(halvoracore::TypeError("worker"))); });
    worker.join();
    // The worker's call has returned; the box waits for the GUI thread's events.
    EXPECT_TRUE(rec.boxes().isEmpty());
    ASSERT_TRUE(halvora_test::wait_until([&] { return rec.boxes().size() == 1; }));
    EXPECT_EQ(rec.boxes().front()["msg"].toString(), "TypeError: worker");
}

TEST(UncaughtExcHook, KeyboardInterruptGoesToTheDefaultHandler) {
    halvora_test::MsgBoxRecording rec;
    const int logged_before = log_text().count("Error occurred.");
    testing::internal::CaptureStderr();
    fire_in_slot([] {
        halvoracore::Gil gil;
        py::exec("raise KeyboardInterrupt()");
    });
    // A box that must not come can't be waited for. The condition stays false, so the wait runs
    // its full time and gives a wrong box the chance to appear.
    halvora_test::wait_until([] { return false; }, 200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KeyboardInterrupt"), std::string::npos) << err;
    EXPECT_TRUE(rec.boxes().isEmpty());
    EXPECT_EQ(log_text().count("Error occurred."), logged_before);
}
