#pragma once
// A main window over a theme source whose answers the test sets.
#include <QSemaphore>
#include <atomic>
#include <memory>

#include "main_frame/app_theme.h"
#include "main_frame/main_win.h"

class FakeTheme : public AppTheme {
public:
    bool detect_dark_mode() override {
        ++detections;
        if (block) gate.acquire();
        return dark_answer;
    }
    void set_dark_theme() override { ++dark_applied; }
    void set_light_theme() override { ++light_applied; }

    std::atomic<bool> dark_answer{false};
    std::atomic<bool> block{false};
    QSemaphore gate;
    std::atomic<int> detections{0};
    int dark_applied = 0;
    int light_applied = 0;
};

// Exposes the protected Qt overrides to the tests.
class ProbeWin : public MainWin {
public:
    using MainWin::MainWin;
    using MainWin::eventFilter;
    using MainWin::keyPressEvent;
    using MainWin::keyReleaseEvent;
};
