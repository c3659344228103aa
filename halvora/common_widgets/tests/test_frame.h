/*
 * Provides a real main window that also answers the IMainFrame queries, for tests of widgets that
 * expect a frame around them. The constructor builds tabs, toolbar and status bar first and the
 * context last, because the context is given this frame and may ask it for those parts.
 */
#pragma once
// A main window as the studio builds it (central widget, then the status bar),
// and the runtime context made over it.
#include <QMainWindow>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolBar>
#include <memory>

#include "common_widgets/hlv_status_bar.h"
#include "runtime_context/runtime_context.h"

class TestFrame : public QMainWindow, public IMainFrame {
public:
    explicit TestFrame(bool with_context = true) {
        tab_holder = new QTabWidget;
        setCentralWidget(tab_holder);
        toolbar = addToolBar("main");
        statusbar = new HLVStatusBar(this);
        statusbar->setObjectName("statusbar");
        statusbar->hide();
        setStatusBar(statusbar);
        resize(1400, 800);
        statusbar->clear_messages_and_hide();
        if (with_context) context = std::make_unique<RuntimeContext>(this);
    }
    ~TestFrame() override {
        // The destructor body runs before the members are destroyed, so the status bar lets go of
        // the context while it still exists.
        if (statusbar) statusbar->set_runtime_context(nullptr);
    }

    QToolBar* frame_toolbar() const override { return toolbar; }
    // QMainWindow::menuBar() is not const, since it creates the bar on first use.
    QMenuBar* frame_menubar() const override { return const_cast<TestFrame*>(this)->menuBar(); }
    IStatusBar* frame_statusbar() const override { return statusbar; }
    QTabWidget* frame_tab_holder() const override { return tab_holder; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return nullptr; }

    QToolBar* toolbar;
    QTabWidget* tab_holder;
    HLVStatusBar* statusbar;
    // Destroyed before the QMainWindow base, and so before the child widgets that the base
    // deletes.
    std::unique_ptr<RuntimeContext> context;
};
