#pragma once
// A small main window for tests of tabs and the page deck: tab holder, a
// toolbar (Open, the tab placeholder, Settings), a menu bar (File, the menu
// placeholder, Help) and the studio's status bar. Include it only from tests
// that link common_widgets and runtime_context.
#include <gtest/gtest.h>

#include <QAction>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStringList>
#include <QTabWidget>
#include <QToolBar>

#include <memory>

#include "common_widgets/hlv_status_bar.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"

class FixtureWindow : public QMainWindow, public IMainFrame {
public:
    FixtureWindow() {
        tab_holder = new QTabWidget(this);
        setCentralWidget(tab_holder);
        toolbar = addToolBar(QStringLiteral("main"));
        toolbar->setObjectName(QStringLiteral("main_toolbar"));
        menubar = new QMenuBar(this);
        menubar->setObjectName(QStringLiteral("menubar"));
        setMenuBar(menubar);
        statusbar = new HLVStatusBar(this);
        statusbar->setObjectName(QStringLiteral("statusbar"));
        setStatusBar(statusbar);

        action_open = toolbar->addAction(QStringLiteral("Open"));
        action_open->setObjectName(QStringLiteral("action_open"));
        action_placeholder_for_tabs = toolbar->addAction(QString());
        action_placeholder_for_tabs->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
        action_placeholder_for_tabs->setVisible(false);
        action_settings = toolbar->addAction(QStringLiteral("Settings"));
        action_settings->setObjectName(QStringLiteral("action_settings"));

        menu_file = menubar->addMenu(QStringLiteral("File"));
        menu_placeholder_for_tabs = menubar->addMenu(QString());
        menu_placeholder_for_tabs->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
        menu_help = menubar->addMenu(QStringLiteral("Help"));
    }

    QToolBar* frame_toolbar() const override { return toolbar; }
    QMenuBar* frame_menubar() const override { return menubar; }
    IStatusBar* frame_statusbar() const override { return statusbar; }
    QTabWidget* frame_tab_holder() const override { return tab_holder; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return page_deck; }

    QTabWidget* tab_holder;
    QToolBar* toolbar;
    QMenuBar* menubar;
    HLVStatusBar* statusbar;
    QAction* action_open;
    QAction* action_placeholder_for_tabs;
    QAction* action_settings;
    QMenu* menu_file;
    QMenu* menu_placeholder_for_tabs;
    QMenu* menu_help;
    IPageDeck* page_deck = nullptr;
};

// A test with the fake main window and a runtime context over it; icons
// are ready, the context goes before the window.
class FrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
    void SetUp() override {
        win = std::make_unique<FixtureWindow>();
        ctx = std::make_unique<RuntimeContext>(win.get());
    }
    void TearDown() override {
        ctx.reset();
        win.reset();
    }
    std::unique_ptr<FixtureWindow> win;
    std::unique_ptr<RuntimeContext> ctx;
};

// The same window and context over the fixture Base (a node launched on
// this machine, say) once Base is set up, every message box recorded;
// all of it goes before Base is torn down.
template <class Base>
class StudioTest : public Base {
protected:
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
    void SetUp() override {
        Base::SetUp();
        if (Base::HasFatalFailure()) return;
        win = std::make_unique<FixtureWindow>();
        ctx = std::make_unique<RuntimeContext>(win.get());
        boxes = std::make_unique<halvora_test::MsgBoxRecording>();
    }
    void TearDown() override {
        ctx.reset();
        win.reset();
        boxes.reset();
        Base::TearDown();
    }

    // What the boxes shown so far said, in order.
    QStringList messages() const {
        QStringList out;
        for (const QJsonObject& b : boxes->boxes()) out << b.value("msg").toString();
        return out;
    }

    std::unique_ptr<FixtureWindow> win;
    std::unique_ptr<RuntimeContext> ctx;
    std::unique_ptr<halvora_test::MsgBoxRecording> boxes;
};
