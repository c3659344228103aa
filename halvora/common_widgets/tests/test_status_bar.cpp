/*
 * Drives an HLVStatusBar in a test window and checks its two outlets: the bar itself and a label
 * floating over the window's corner. Both share one timer and one deadline, time_to_hide, so a
 * message sent to either moves the end of both. Some ticks are made by invoking the timer slot by
 * name, which spares the tests real waiting. Timed hiding also needs an attached runtime context,
 * so the window can be built without one.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "common_widgets/hlv_status_bar.h"
#include "test_frame.h"
#include "test_support.h"

namespace {

// frame must stay the first member: win and bar are initialised from it, in declaration order.
struct Window {
    TestFrame frame;
    QMainWindow& win = frame;
    HLVStatusBar* bar = frame.statusbar;
    explicit Window(bool attached = true) : frame(attached) {}
};

}  // namespace

TEST(HLVStatusBar, FloatingLabelSitsInTheBottomRightCorner) {
    Window w;
    const QString msg = "Step applied: 1,234 rows";
    w.bar->showMessage2(msg, 5000);
    // Measuring with the label's own metrics keeps the expectation valid for any font. With mw =
    // 150 and mh = 16 the box starts at 1212, 774 and is 160 x 21, so it ends at 1372 and 795.
    const QFontMetrics& fm = w.bar->floating_status_font_metrics;
    const int mw = fm.horizontalAdvance(msg);
    const int mh = fm.height();
    // 1400 x 800: right edge 28 px in from the window's, bottom edge 5 px up.
    EXPECT_EQ(w.bar->floating_status_label->geometry(), QRect(1400 - mw - 38, 800 - mh - 10, mw + 10, mh + 5));
    EXPECT_EQ(w.bar->floating_status_label->text(), msg);
    // isVisibleTo leaves aside whether the window itself is on screen.
    EXPECT_TRUE(w.bar->floating_status_label->isVisibleTo(&w.win));
    EXPECT_FALSE(w.bar->isVisibleTo(&w.win));  // a hidden bar stays hidden
    const QColor bg = w.bar->palette().color(QPalette::Window);
    EXPECT_EQ(w.bar->floating_status_label->styleSheet(),
              QString("background-color: rgb(%1, %2, %3)").arg(bg.red()).arg(bg.green()).arg(bg.blue()));
    EXPECT_TRUE(w.bar->hide_status_bar_timer->isActive());

    // A press hides it; the text stays, so there still are messages.
    QTest::mouseClick(w.bar->floating_status_label, Qt::LeftButton);
    EXPECT_FALSE(w.bar->floating_status_label->isVisibleTo(&w.win));
    EXPECT_TRUE(w.bar->has_messages());
}

TEST(HLVStatusBar, EmptyFloatingMessageIsANarrowBoxWithoutDeadline) {
    Window w;
    w.bar->showMessage2("", 5000);
    // With no text mw is 0, so the same formula leaves x at 1362 and only the 10 px of padding as
    // width.
    EXPECT_EQ(w.bar->floating_status_label->geometry().x(), 1400 - 38);
    EXPECT_EQ(w.bar->floating_status_label->geometry().width(), 10);
    EXPECT_FALSE(w.bar->hide_status_bar_timer->isActive());
}

TEST(HLVStatusBar, WithoutAWindowTheMessageGoesToTheBar) {
    HLVStatusBar bar(nullptr);
    TestFrame frame;
    bar.set_runtime_context(frame.context.get());
    bar.hide();
    bar.showMessage2("saved", 1000);
    EXPECT_EQ(bar.status_label->text(), "saved");
    EXPECT_TRUE(bar.isVisible());
    EXPECT_TRUE(bar.floating_status_label->text().isEmpty());
    EXPECT_TRUE(bar.hide_status_bar_timer->isActive());
    // Locals go in reverse order, so the context dies before the bar and has to be detached first.
    bar.set_runtime_context(nullptr);
}

TEST(HLVStatusBar, OneDeadlineTheFirstTimerKeepsItsRhythm) {
    Window w;
    w.bar->showMessage("first", 1000);
    EXPECT_TRUE(w.bar->isVisibleTo(&w.win));
    w.bar->showMessage2("second", 10000);
    // The later deadline holds, the ticks keep the first interval.
    EXPECT_EQ(w.bar->hide_status_bar_timer->interval(), 1000);
    // Close to 10000 ms are left; a bound of 5000 rules out the first message's 1000 and tolerates
    // a slow machine.
    EXPECT_GT(w.bar->time_to_hide.remainingTime(), 5000);

    QMetaObject::invokeMethod(w.bar, "_on_status_bar_timer");  // a tick before the deadline
    EXPECT_TRUE(w.bar->isVisibleTo(&w.win));
    EXPECT_TRUE(w.bar->hide_status_bar_timer->isActive());

    // A sooner message still replaces the deadline.
    w.bar->showMessage("third", 0);
    EXPECT_TRUE(w.bar->time_to_hide.hasExpired());
    // Past the deadline a single tick hides both outlets, drops their texts and stops the timer.
    QMetaObject::invokeMethod(w.bar, "_on_status_bar_timer");
    EXPECT_FALSE(w.bar->isVisibleTo(&w.win));
    EXPECT_FALSE(w.bar->floating_status_label->isVisibleTo(&w.win));
    EXPECT_FALSE(w.bar->has_messages());
    EXPECT_FALSE(w.bar->hide_status_bar_timer->isActive());
}

TEST(HLVStatusBar, ZeroTimeoutGoesAtTheNextLoopPass) {
    Window w;
    // The false sends the text to the bar instead of the floating label.
    w.bar->showMessage2("bye", 0, false);
    EXPECT_TRUE(w.bar->isVisibleTo(&w.win));
    EXPECT_TRUE(halvora_test::wait_until([&] { return !w.bar->isVisibleTo(&w.win); }, 2000));
    EXPECT_FALSE(w.bar->hide_status_bar_timer->isActive());
}

TEST(HLVStatusBar, NoTimedHidingBeforeTheContextAttaches) {
    Window w(false);
    w.bar->showMessage("early", 0);
    EXPECT_FALSE(w.bar->hide_status_bar_timer->isActive());
    // Runs the event loop, so a zero timeout would have hidden the bar by now.
    QTest::qWait(20);
    EXPECT_TRUE(w.bar->isVisibleTo(&w.win));
    w.bar->clear_messages_and_hide();  // what the main window does on a resize
    EXPECT_FALSE(w.bar->has_messages());

    RuntimeContext ctx(&w.frame);  // attaching itself switches timed hiding on
    EXPECT_EQ(w.bar->runtime_context, &ctx);
    w.bar->showMessage("late", 0);
    EXPECT_TRUE(w.bar->hide_status_bar_timer->isActive());
    // ctx was declared after w and is destroyed before it, so the bar must let go of it here.
    w.bar->set_runtime_context(nullptr);
}

TEST(HLVStatusBar, ClearingKeepsVisibilityAndTimer) {
    Window w;
    w.bar->showMessage("a", 5000);
    w.bar->showMessage2("b", 5000);
    w.bar->showMessage("", 5000);  // only the temporary message goes
    EXPECT_TRUE(w.bar->isVisibleTo(&w.win));
    w.bar->showMessage("c", 5000);
    w.bar->showMessage2("d", 5000, false);
    // The page deck reaches the bar through the context's interface.
    static_cast<IStatusBar*>(w.bar)->clearMessage();
    EXPECT_TRUE(w.bar->currentMessage().isEmpty());
    EXPECT_TRUE(w.bar->status_label->text().isEmpty());
    EXPECT_TRUE(w.bar->isVisibleTo(&w.win));
    // "d" went to the bar and was cleared there; the label still holds the last floating text.
    EXPECT_EQ(w.bar->floating_status_label->text(), "b");
    w.bar->clear_messages_and_hide();
    EXPECT_FALSE(w.bar->isVisibleTo(&w.win));
    EXPECT_TRUE(w.bar->hide_status_bar_timer->isActive());
}
