// Following the desktop theme at run time, and the clean-up at shutdown.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <thread>

#include "glyph_store/glyph_store.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/tunnel/tcp_tunnel.h"
#include "main_frame/dark_mode_change_thread.h"
#include "main_win_fixture.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"

namespace {

// sendEvent() delivers at once, so the window's changeEvent() has finished when this returns, and
// the event can live on the stack.
void palette_change(MainWin* win) {
    QEvent ev(QEvent::PaletteChange);
    QCoreApplication::sendEvent(win, &ev);
}

// Until the watcher has ended and its answer has reached the window.
bool settle(MainWin* win) {
    // A finished thread is not enough, since its answer may still be queued for the GUI thread.
    // The processEvents() after the wait delivers it; the comma expression then yields true.
    return halvora_test::wait_until([&] {
        QCoreApplication::processEvents();
        return win->dark_mode_change_thread && win->dark_mode_change_thread->isFinished();
    }) && (QCoreApplication::processEvents(), true);
}

QByteArray log_text() {
    QFile f(halvoracore::log_manager_glbl.log_file_path());
    // Gives empty text when the log cannot be opened, so a count on it is 0.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(RuntimeThemeChange, FlagsIconsAndPaletteFollowTheDesktop) {
    struct Case {
        bool start_dark, desktop_dark;
        int dark_applied, light_applied;
    } cases[] = {
        {true, false, 0, 1},
        {false, true, 1, 0},
        {false, false, 0, 0},  // no switch: nothing rebuilt or applied
    };
    // Each case has its own theme and window, so the counters start from 0.
    for (const Case& c : cases) {
        FakeTheme theme;
        ProbeWin win(&theme, c.start_dark);
        theme.dark_answer = c.desktop_dark;
        palette_change(&win);
        ASSERT_TRUE(settle(&win));
        // One palette change must lead to exactly one check, also when the answer brings no
        // switch.
        EXPECT_EQ(theme.detections, 1);
        EXPECT_EQ(win.is_dark_mode, c.desktop_dark);
        EXPECT_EQ(win.runtime_context->is_dark_mode, c.desktop_dark);
        EXPECT_EQ(icons_glbl.is_dark_mode, c.desktop_dark);
        EXPECT_EQ(theme.dark_applied, c.dark_applied);
        EXPECT_EQ(theme.light_applied, c.light_applied);
    }
}

TEST(RuntimeThemeChange, OneWatcherAndOnlyPaletteChanges) {
    FakeTheme theme;
    ProbeWin win(&theme, false);
    for (QEvent::Type t : {QEvent::WindowStateChange, QEvent::ActivationChange, QEvent::FontChange}) {
        QEvent ev(t);
        QCoreApplication::sendEvent(&win, &ev);
    }
    EXPECT_EQ(win.dark_mode_change_thread, nullptr);

    // Makes the check wait at the gate, which holds the watcher in its running state for as long
    // as the test needs.
    theme.block = true;
    palette_change(&win);
    ASSERT_TRUE(halvora_test::wait_until([&] { return theme.detections == 1; }));
    DarkModeChangeThread* watcher = win.dark_mode_change_thread.get();
    palette_change(&win);  // dropped while the check runs, not remembered
    // Gives one permit, enough for the one check that is waiting.
    theme.gate.release();
    ASSERT_TRUE(settle(&win));
    EXPECT_EQ(win.dark_mode_change_thread.get(), watcher);
    // The condition is never true, so this runs the event loop for 100 ms and gives an unwanted
    // second check time to show up in the counter.
    halvora_test::wait_until([] { return false; }, 100);
    EXPECT_EQ(theme.detections, 1);

    // The permit has been used up, so without this the next check would wait at the gate for good.
    theme.block = false;
    palette_change(&win);  // the same watcher, started again
    ASSERT_TRUE(halvora_test::wait_until([&] { return theme.detections == 2; }));
    EXPECT_EQ(win.dark_mode_change_thread.get(), watcher);
    settle(&win);
}

TEST(ShutdownCleanUp, IdleStudioPausesAndEndsWithoutError) {
    FakeTheme theme;
    ProbeWin win(&theme, false);
    // The log keeps growing from test to test, so the comparison is with the count before the
    // clean-up and not with zero.
    const int errors_before = log_text().count("Shutdown clean-up");
    QElapsedTimer t;
    t.start();
    win.run_shutdown_cleanup_tasks();
    EXPECT_GE(t.elapsed(), 1000);
    EXPECT_EQ(log_text().count("Shutdown clean-up"), errors_before);
}

namespace {
// A worker as the studio's are: listed with the registry while it runs.
class Sleeper : public QThread {
public:
    explicit Sleeper(ThreadManager* tm) : tm_(tm) {}
    // Atomic because the worker sets it while the test's thread polls it.
    std::atomic<bool> registered{false};

protected:
    void run() override {
        // Registers from inside run(), so the registry lists the thread only while it is really
        // running.
        tm_->register_thread(this);
        registered = true;
        while (!isInterruptionRequested()) QThread::msleep(5);
        tm_->unregister_thread(this);
    }

private:
    ThreadManager* tm_;
};
}  // namespace

TEST(ShutdownCleanUp, AFailingStepDoesNotStopTheRest) {
    FakeTheme theme;
    ProbeWin win(&theme, false);
    // A worker thread the registry knows, and a theme check still running.
    Sleeper worker(win.runtime_context->thread_manager.get());
    worker.start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return worker.registered.load(); }));
    theme.block = true;
    palette_change(&win);
    ASSERT_TRUE(halvora_test::wait_until([&] { return theme.detections == 1; }));
    // The check ends while the clean-up waits for it.
    std::thread release([&] {
        // The check stays blocked for 1500 ms, so it is still running when the clean-up starts.
        QThread::msleep(1500);
        theme.gate.release();
    });

    // Closing the tunnels fails: no tunnel manager.
    win.runtime_context->tcp_tunnel_manager.reset();
    // The tunnel manager was removed just above, so that step throws inside the clean-up and is
    // expected to be logged, not passed on.
    win.run_shutdown_cleanup_tasks();

    // Joined before theme goes out of scope, as the helper uses it by reference; destroying a
    // std::thread that has not been joined would end the program.
    release.join();
    EXPECT_TRUE(log_text().contains("Shutdown clean-up: could not close the tunnels"));
    // The worker leaves its loop only when interruption is requested, so its end proves that the
    // clean-up reached the registered threads in spite of the failed step.
    EXPECT_TRUE(worker.wait(2000));
    EXPECT_FALSE(win.dark_mode_change_thread->isRunning());
}
