#pragma once
// A bare main window for benchmarks of pages and explorers: tab holder,
// toolbar, menu bar and the studio's status bar. Only for benchmarks that
// link common_widgets and runtime_context.
#include <QMainWindow>
#include <QMenuBar>
#include <QTemporaryFile>
#include <QTabWidget>
#include <QToolBar>

#include "common_widgets/hlv_status_bar.h"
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
