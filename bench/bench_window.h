#pragma once
// A bare main window for benchmarks of pages and explorers: tab holder,
// toolbar, menu bar and the studio's status bar. Only for benchmarks that
// link common_widgets and runtime_context.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTabWidget>
#include <QToolBar>

#include <halvoracore/pybridge/py_runtime.h>

#include "common_widgets/hlv_status_bar.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"

namespace bench_window {

// Boxes are answered at once and recorded in a file of the benchmark's own,
// never shown: keep one alive for the whole of main.
class RecordedBoxes {
public:
    RecordedBoxes() {
        file_.open();
        qputenv("HALVORA_MSGBOX_LOG", file_.fileName().toUtf8());
    }

private:
    QTemporaryFile file_;
};

// What a studio benchmark's main keeps alive to its end: offscreen unless a
// display is asked for, boxes recorded, the application, Python and the
// studio's icons. A private home keeps the studio's settings and files out
// of the user's own.
class StudioApp {
public:
    enum class Home { private_dir, users };
    StudioApp(int& argc, char** argv, Home h = Home::private_dir)
        : prepared_(prepare_(h, home)), app_(argc, argv) {
        halvoracore::PyRuntime::start();
        icons_glbl.reset_icons();
    }
    QTemporaryDir home;

private:
    static bool prepare_(Home h, const QTemporaryDir& dir) {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (h == Home::private_dir) qputenv("HOME", dir.path().toUtf8());
        return true;
    }
    bool prepared_;
    RecordedBoxes boxes_;
    QApplication app_;
};

class Window : public QMainWindow, public IMainFrame {
public:
    Window() {
        holder = new QTabWidget(this);
        setCentralWidget(holder);
        bar = addToolBar(QStringLiteral("main"));
        menus = new QMenuBar(this);
        setMenuBar(menus);
        status = new HLVStatusBar(this);
        setStatusBar(status);
    }
    QToolBar* frame_toolbar() const override { return bar; }
    QMenuBar* frame_menubar() const override { return menus; }
    IStatusBar* frame_statusbar() const override { return status; }
    QTabWidget* frame_tab_holder() const override { return holder; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return deck; }
    QTabWidget* holder;
    QToolBar* bar;
    QMenuBar* menus;
    HLVStatusBar* status;
    // Set by a benchmark that runs the studio's own page deck in the window.
    IPageDeck* deck = nullptr;
};

}  // namespace bench_window
