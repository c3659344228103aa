#include "common_widgets/delay_ui_tool.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstdio>
#include <exception>

#include "shared/app_def.h"

void DelayUITool::delay_ui(double secs) noexcept {
    try {
        // A monotonic deadline: a wait that crosses midnight or a clock change
        // neither ends at once nor runs to the pass bound.
        // Cut towards zero; nothing to wait for at or below zero (and a
        // negative QDeadlineTimer would mean "forever").
        const qint64 msecs = secs > 0 ? static_cast<qint64>(qMin(secs, 1e9) * 1000.0) : 0;
        QDeadlineTimer deadline(msecs);
        int passes = 0;
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            if (++passes > 30) break;
        }
    } catch (const std::exception& e) {
        if (AppDef::DEBUG) std::fprintf(stderr, "Could not delay UI%s\n", e.what());
    } catch (...) {
        if (AppDef::DEBUG) std::fprintf(stderr, "Could not delay UI\n");
    }
}
