#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include "common_widgets/delay_ui_tool.h"

namespace {
struct Counter : QObject {
    int seen = 0;
    bool repost = false;
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        ++seen;
        if (repost) QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        return true;
    }
};
}  // namespace

TEST(DelayUITool, NothingToWaitForProcessesNothing) {
    for (double secs : {0.0, 0.0004, -1.0, -86400.0}) {
        Counter c;
        QCoreApplication::postEvent(&c, new QEvent(QEvent::User));
        DelayUITool::delay_ui(secs);
        EXPECT_EQ(c.seen, 0) << secs;
        QCoreApplication::sendPostedEvents(&c);
    }
}

TEST(DelayUITool, ProcessesEventsWhileWaiting) {
    Counter c;
    QCoreApplication::postEvent(&c, new QEvent(QEvent::User));
    DelayUITool::delay_ui(0.05);
    EXPECT_EQ(c.seen, 1);
}

TEST(DelayUITool, EndsAfterThePassBoundWhileEventsKeepComing) {
    // Each pass is cut at 100 ms and at most 31 run, so a ten-second wait
    // under a steady stream of events returns; the test would hang otherwise.
    Counter c;
    c.repost = true;
    QCoreApplication::postEvent(&c, new QEvent(QEvent::User));
    DelayUITool::delay_ui(10);
    EXPECT_GT(c.seen, 31);
    c.repost = false;
    QCoreApplication::sendPostedEvents(&c);
}
