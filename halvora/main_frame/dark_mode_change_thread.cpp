/*
 * Runs one theme query off the GUI thread and emits the answer as a signal; an exception from the
 * query ends in run()'s catch block, so it can't leave the thread function.
 */
#include "main_frame/dark_mode_change_thread.h"

#include <cstdio>

#include "halvoracore/base/err.h"
#include "main_frame/main_win.h"
#include "shared/app_def.h"

// The cast leaves main_frame null when parent is null or no MainWin; run() tests for that before
// using it.
DarkModeChangeThread::DarkModeChangeThread(QObject* parent)
    : QThread(nullptr), main_frame(qobject_cast<MainWin*>(parent)) {}

void report_dark_mode_change_failure() {
    if (AppDef::DEBUG) {
        const QByteArray line = (QStringLiteral("Could not process dark mode change. ") +
                                 halvoracore::Err::describe_current().text + '\n')
                                    .toLocal8Bit();
        std::fputs(line.constData(), stderr);
    }
}

void DarkModeChangeThread::run() {
    try {
        if (!main_frame) throw halvoracore::TypeError(QStringLiteral("The watcher has no main window"));
        // Never waits for the GUI thread: the answer is queued to it.
        Q_EMIT dark_mode_detected(main_frame->app->detect_dark_mode());
    } catch (...) {
        report_dark_mode_change_failure();
    }
}
