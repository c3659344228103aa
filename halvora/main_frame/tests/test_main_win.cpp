// The main window: what construction leaves, its widgets, menus and toolbar,
// the event handlers, the tab-bar mouse rules, the keys and the default size.
#include <gtest/gtest.h>


#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>

#include "browse_page/explore_tab.h"
#include "common_widgets/hlv_status_bar.h"
#include "event_hub/event_hub.h"
#include "fleet_page/fleet_page.h"
#include "glyph_store/glyph_store.h"
#include "launcher/uncaught_exc_hook.h"
#include "main_win_fixture.h"
#include "page_deck/page_deck.h"
#include "tab/tab.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"

namespace {

class MainWinTest : public testing::Test {
protected:
    // The new window is built before the assignment destroys the old one, so a test that calls
    // this twice should reset win in between.
    void make(bool dark = false) { win = std::make_unique<ProbeWin>(&theme, dark); }
    void TearDown() override { win.reset(); }

    QStringList texts(const QList<QAction*>& actions) {
        QStringList out;
        for (QAction* a : actions) out << (a->isSeparator() ? QStringLiteral("|") : a->text());
        return out;
    }

    // Declared before win so that it is destroyed after it; the window keeps a plain pointer to
    // this object.
    FakeTheme theme;
    std::unique_ptr<ProbeWin> win;
};

}  // namespace

TEST_F(MainWinTest, ConstructionLeavesTheExploreTabCurrentAndTheWindowHidden) {
    for (bool dark : {true, false}) {
        make(dark);
        // The icon store is a global, so it shows the mode of the window built last.
        EXPECT_EQ(icons_glbl.is_dark_mode, dark);
        EXPECT_FALSE(win->isVisible());
        RuntimeContext* rc = win->runtime_context.get();
        EXPECT_EQ(rc->main_frame, win.get());
        EXPECT_EQ(rc->toolbar, win->toolbar);
        EXPECT_EQ(rc->menubar, win->menubar);
        EXPECT_EQ(rc->tab_holder, win->tab_holder);
        EXPECT_EQ(rc->statusbar, static_cast<IStatusBar*>(win->statusbar));
        EXPECT_EQ(rc->is_dark_mode, dark);

        ExploreTab* explore = win->page_deck->single_explore_tab;
        ASSERT_NE(explore, nullptr);
        EXPECT_EQ(win->tab_holder->currentWidget(), explore->tab_widget);
        ASSERT_TRUE(explore->explore_task);
        EXPECT_EQ(explore->explore_task->mode, ExploreMode::LOAD);
        EXPECT_FALSE(explore->explore_task->default_conn_type.has_value());
        ASSERT_NE(win->page_deck->single_fleet_page, nullptr);
        // An index of -1 means the tab holder does not contain the widget: the fleet page is
        // created up front but gets its tab only when it is asked for.
        EXPECT_EQ(win->tab_holder->indexOf(win->page_deck->single_fleet_page->tab_widget), -1);
        // Ends this window before the next pass builds another, so that two windows never share
        // the global icon store.
        win.reset();
    }
}

TEST_F(MainWinTest, StartUpTasksRunOnceAfter400msOfEventLoop) {
    make();
    QListWidget* kinds = win->page_deck->single_explore_tab->conn_type_list_widget;
    QElapsedTimer t;
    t.start();
    // Nothing has run the event loop yet, so the delayed task cannot have selected a row.
    EXPECT_EQ(kinds->currentRow(), -1);  // the start-up task names no kind
    // Serves as a timed pause: it ends once 300 ms have passed, which leaves a margin of 100 ms
    // before the task is due.
    halvora_test::wait_until([&] { return t.elapsed() > 300; });
    EXPECT_EQ(kinds->currentRow(), -1);
    // Row 0 is the sign that the task has run: with no kind named, the first one in the list gets
    // selected.
    ASSERT_TRUE(halvora_test::wait_until([&] { return kinds->currentRow() == 0; }, 3000));
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_NE(win->page_deck->single_explore_tab->active_conn_explorer(), nullptr);
}

TEST_F(MainWinTest, WidgetsOfTheFrame) {
    make();
    struct Case {
        QObject* object;
        const char* name;
    } cases[] = {
        {win.get(), "MainWindow"},       {win->central_widget, "central_widget"},
        {win->central_widget_h_layout, "central_widget_h_layout"},
        {win->tab_holder, "tab_holder"}, {win->statusbar, "statusbar"},
        {win->toolbar, "main_toolbar"},  {win->menubar, "menubar"},
    };
    // Compares object names, which are separate from the C++ member names: the toolbar member, for
    // instance, is called "main_toolbar" in Qt.
    for (const Case& c : cases) EXPECT_EQ(c.object->objectName(), c.name);

    EXPECT_EQ(win->windowTitle(), "Halvora AI");
    EXPECT_EQ(win->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(win->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    EXPECT_EQ(win->centralWidget(), win->central_widget);
    EXPECT_EQ(win->central_widget_h_layout->spacing(), 0);
    EXPECT_EQ(win->central_widget->contentsMargins(), QMargins());
    EXPECT_EQ(win->tab_holder->contentsMargins(), QMargins());
    EXPECT_EQ(win->tab_holder->tabPosition(), QTabWidget::South);
    EXPECT_TRUE(win->tab_holder->documentMode());
    // A missing property would convert to 0, so -1 also proves that construction set it. The value
    // means that no button press is being remembered.
    EXPECT_EQ(win->tab_holder->tabBar()->property("previous_index").toInt(), -1);
    EXPECT_EQ(win->statusBar(), win->statusbar);
    // Asks isHidden() because the window itself is not shown: isVisible() would be false for every
    // child, while isHidden() is true only for one that was hidden explicitly.
    EXPECT_TRUE(win->statusbar->isHidden());
    EXPECT_EQ(win->statusbar->styleSheet(), "padding: 2px;");
    EXPECT_TRUE(win->statusbar->font().bold());
    EXPECT_FALSE(win->toolbar->isMovable());
    EXPECT_EQ(win->toolbar->iconSize(), QSize(32, 32));
    EXPECT_EQ(win->toolBarArea(win->toolbar), Qt::TopToolBarArea);
    // With this action invisible, the main window's standard context menu offers no entry for
    // switching the toolbar off.
    EXPECT_FALSE(win->toolbar->toggleViewAction()->isVisible());
    EXPECT_EQ(win->menuBar(), win->menubar);
    // The watcher is made on demand, so a window that has seen no palette change has none.
    EXPECT_EQ(win->dark_mode_change_thread, nullptr);
}

TEST_F(MainWinTest, MenusToolbarShortcutsAndPlaceholders) {
    make();
    // Menu bar: File, the hidden placeholder, Help; a tab's menus go between.
    QList<QAction*> bar;
    for (QAction* a : win->menubar->actions())
        if (a == win->menu_file->menuAction() || a == win->menu_placeholder_for_tabs->menuAction() ||
            a == win->menu_help->menuAction())
            bar << a;
    // A menu bar holds actions, not menus, hence the comparison through menuAction(). The order
    // matters, as the placeholder marks the spot between File and Help.
    EXPECT_EQ(bar, (QList<QAction*>{win->menu_file->menuAction(), win->menu_placeholder_for_tabs->menuAction(),
                                    win->menu_help->menuAction()}));
    EXPECT_FALSE(win->menu_placeholder_for_tabs->isVisible());
    EXPECT_TRUE(win->menu_placeholder_for_tabs->title().isEmpty());

    struct Entry {
        QAction* action;
        const char* object_name;
        const char* text;
        const char* shortcut;
        const char* tooltip;
    };
    // Rows stand in menu order, because the check compares by position. Copy and Paste have no
    // toolbar twin and so no number at the end of their names; the entries that do have one end in
    // _0 here and in _1 in the toolbar.
    const Entry file_menu[] = {
        {win->action_open_menu, "action_main_open_0", "Open", "Ctrl+O", ""},
        {win->action_copy_menu, "action_main_copy", "Copy", "Ctrl+C", ""},
        {win->action_paste_menu, "action_main_paste", "Paste", "Ctrl+V", ""},
        {win->action_save_menu, "action_main_save_0", "Save", "Ctrl+S", ""},
        {win->action_save_as_menu, "action_main_save_as_0", "Save As", "", ""},
        {win->action_export_data_menu, "action_main_export_data_0", "Export Data", "", ""},
        {win->action_apply_steps_menu, "action_main_apply_steps_0", "Apply Steps to Other Data", "", ""},
        {win->action_close_menu, "action_main_close_0", "Close", "Ctrl+W", "Close Tab"},
        {win->action_explore_menu, "action_main_explore_0", "Explore", "Ctrl+E",
         "Explore files, databases, data warehouses and data lakes"},
        {win->action_cloud_menu, "action_main_cloud_0", "Cloud Nodes", "Ctrl+N", "Manage cloud nodes"},
    };
    const Entry help_menu[] = {
        {win->action_settings_menu, "action_main_settings_0", "Settings", "", ""},
        {win->action_help_menu, "action_main_help_0", "Help", "", ""},
        {win->action_about_menu, "action_main_about_0", "About", "", ""},
    };
    // No toolbar action carries a shortcut. Qt treats one key sequence on two active actions as
    // ambiguous and triggers neither, so the keys belong to the menu twins alone. Separators are
    // listed too, with empty strings, since they take up positions in the list.
    const Entry toolbar[] = {
        {win->action_open, "action_main_open_1", "Open", "", ""},
        {win->action_save, "action_main_save_1", "Save", "", ""},
        {win->action_close, "action_main_close_1", "Close", "", "Close Tab"},
        {win->toolbar_separator_file, "", "", "", ""},
        {win->action_explore, "action_main_explore_1", "Explore", "",
         "Explore files, databases, data warehouses and data lakes"},
        {win->action_cloud, "action_main_cloud_1", "Cloud", "", "Manage cloud nodes"},
        {win->toolbar_separator_cloud, "", "", "", ""},
        {win->action_placeholder_for_tabs, "action_placeholder_for_tabs", "", "", ""},
        {win->toolbar_separator_tabs, "", "", "", ""},
        {win->action_settings, "action_main_settings_1", "Settings", "", ""},
        {win->action_help, "action_main_help_1", "Help", "", ""},
        {win->action_about, "action_main_about_1", "About", "", ""},
    };
    // The table is taken by reference so that it stays an array and std::size can give its length;
    // passed by value it would decay to a pointer.
    const auto check = [](const QList<QAction*>& actual, const auto& table, const char* where) {
        // A failed ASSERT leaves just this lambda, which keeps the loop from reading past the
        // shorter of the two lists while the other menus are still checked.
        ASSERT_EQ(actual.size(), int(std::size(table))) << where;
        for (int i = 0; i < actual.size(); ++i) {
            const Entry& e = table[i];
            EXPECT_EQ(actual[i], e.action) << where << " #" << i;
            EXPECT_EQ(e.action->objectName(), e.object_name) << where << " #" << i;
            EXPECT_EQ(e.action->text(), e.text) << where << " #" << i;
            // toString() gives the portable form by default, so "Ctrl+O" compares equal on every
            // platform.
            EXPECT_EQ(e.action->shortcut().toString(), e.shortcut) << where << " #" << i;
            // An empty tooltip in the table means "not checked": QAction::toolTip() falls back to
            // the action's text when none was set, so comparing with an empty string would fail.
            if (*e.tooltip) EXPECT_EQ(e.action->toolTip(), e.tooltip) << where << " #" << i;
        }
    };
    check(win->menu_file->actions(), file_menu, "File");
    check(win->menu_help->actions(), help_menu, "Help");
    check(win->_toolbar_action_list, toolbar, "list");

    // The window's own toolbar items stand in the toolbar in list order; the
    // Explore tab's and the node selector's come around them, never in the list.
    QList<QAction*> own;
    // Skips actions that others put into the toolbar, so that the comparison is about the relative
    // order of the window's own items.
    for (QAction* a : win->toolbar->actions())
        if (win->_toolbar_action_list.contains(a)) own << a;
    EXPECT_EQ(own, win->_toolbar_action_list);
    EXPECT_FALSE(win->action_placeholder_for_tabs->isVisible());
    EXPECT_EQ(win->action_placeholder_for_tabs->parent(), win.get());

    // The Save drop-down: distinct actions from the File menu's, same texts.
    ASSERT_EQ(win->action_save->menu(), win->popup_menu_save);
    EXPECT_EQ(win->popup_menu_save->actions(),
              (QList<QAction*>{win->action_save_as, win->action_export_data, win->action_apply_steps}));
    // QMenu keeps the tooltips of its actions to itself unless this is switched on.
    EXPECT_TRUE(win->popup_menu_save->toolTipsVisible());
    EXPECT_EQ(win->popup_menu_tab_widget->title(), "MenuTabHolderWidget");
    EXPECT_EQ(win->popup_menu_tab_widget->parent(), win->tab_holder);
    EXPECT_TRUE(win->popup_menu_tab_widget->actions().isEmpty());

    // Paste shows the Copy icon.
    EXPECT_EQ(win->action_paste_menu->icon().cacheKey(), win->action_copy_menu->icon().cacheKey());
}

TEST_F(MainWinTest, ToolbarVisibilityEvents) {
    make();
    // Goes through the hub instead of calling the handlers, so the test covers the signal
    // connections as well.
    EventHub* hub = win->runtime_context->signals.get();
    // An action's visible flag is its own and does not depend on the window being shown, so it can
    // be read while the window is hidden.
    const auto visible = [&](std::initializer_list<QAction*> actions) {
        QList<bool> out;
        for (QAction* a : actions) out << a->isVisible();
        return out;
    };
    // One signal governs a group: Open, Close and the separator after them go together, while
    // Save, which stands between them, stays.
    hub->on_main_frame_toggle_toolbar_open_action_visibility(false);
    EXPECT_EQ(visible({win->action_open, win->action_close, win->toolbar_separator_file, win->action_save}),
              (QList<bool>{false, false, false, true}));
    hub->on_main_frame_toggle_toolbar_cloud_action_visibility(false);
    EXPECT_EQ(visible({win->action_cloud, win->action_explore, win->toolbar_separator_cloud}),
              (QList<bool>{false, false, false}));
    // The separator in front of Settings belongs to this group; left visible, it would stand at
    // the end with nothing after it.
    hub->on_main_frame_toggle_toolbar_settings_action_visibility(false);
    EXPECT_EQ(visible({win->toolbar_separator_tabs, win->action_settings, win->action_help, win->action_about}),
              (QList<bool>{false, false, false, false}));
    // The Help menu keeps its Settings entry.
    EXPECT_TRUE(win->action_settings_menu->isVisible());

    // Hiding and then showing everything also undoes the three partial hides above, so the loop
    // below starts from a known state.
    hub->on_main_frame_toggle_toolbar_action_visibility(false);
    hub->on_main_frame_toggle_toolbar_action_visibility(true);
    // Showing all must pass over the placeholder, which stays hidden whatever the signal says.
    for (QAction* a : win->_toolbar_action_list)
        EXPECT_EQ(a->isVisible(), a != win->action_placeholder_for_tabs) << a->objectName().toStdString();
}

TEST_F(MainWinTest, StatusMessageTimeouts) {
    make();
    struct Case {
        QString msg;
        int timeout;
        int expected;
    } cases[] = {{"hello", -1, 450}, {"hello", 0, 450}, {"hello", 2000, 2000}, {"h\u00e9llo", -1, 450}};
    // With -1 or 0 the time is chosen by the window: 450 ms for "hello". The accented word has
    // five characters but six UTF-8 bytes and gets the same 450, so characters are what count. The
    // explicit 2000 is kept.
    for (const Case& c : cases) {
        win->runtime_context->signals->on_show_status_bar(c.msg, c.timeout);
        EXPECT_TRUE(win->statusbar->isVisible() || !win->isVisible());
        EXPECT_EQ(win->statusbar->currentMessage(), c.msg);
        // The time left may not exceed the expected one and may lag by less than 200 ms for the
        // work in between: for 450 it has to be above 250 and at most 450.
        const qint64 left = win->statusbar->time_to_hide.remainingTime();
        EXPECT_LE(left, c.expected);
        EXPECT_GT(left, c.expected - 200);
        // Keeps the message and the running timer of this case from leaking into the next one.
        win->statusbar->clear_messages_and_hide();
    }
}

TEST_F(MainWinTest, ResizeClearsAndHidesTheStatusBar) {
    make();
    win->show();
    // The message would last 5000 ms, far beyond the 1000 ms waited below, so if the bar
    // disappears it is the resize that did it.
    win->statusbar->showMessage("busy", 5000);
    ASSERT_TRUE(win->statusbar->isVisible());
    win->resize(win->width() - 10, win->height() - 10);
    halvora_test::wait_until([&] { return !win->statusbar->isVisible(); }, 1000);
    EXPECT_FALSE(win->statusbar->isVisible());
    EXPECT_TRUE(win->statusbar->currentMessage().isEmpty());
}

TEST(MainWinGeometry, DefaultSizeTable) {
    // The size is 90% of the width up to 1400 by 80% of the height up to 800, with fractions
    // dropped. For 1366x768 that gives 1229 by 614; the left edge is (1366 - 1229) / 2 = 68 and
    // the top (768 - 614) / 3 = 51. At 1600x900 the width reaches its limit (1440 becomes 1400)
    // but the height does not (720). At 1555 the width is 1399, just under the limit.
    struct Case {
        int sw, sh;
        QRect expected;
    } cases[] = {
        {1920, 1080, QRect(260, 93, 1400, 800)}, {2560, 1440, QRect(580, 213, 1400, 800)},
        {1600, 900, QRect(100, 60, 1400, 720)},  {1366, 768, QRect(68, 51, 1229, 614)},
        {1280, 800, QRect(64, 53, 1152, 640)},   {1555, 1000, QRect(78, 66, 1399, 800)},
    };
    // The function is static and takes plain numbers, so no window or real screen of these sizes
    // is needed.
    for (const Case& c : cases) EXPECT_EQ(MainWin::default_geometry(c.sw, c.sh), c.expected) << c.sw << "x" << c.sh;
}

TEST_F(MainWinTest, TheWindowTakesTheDefaultGeometryOfItsScreen) {
    make();
    const QRect screen = win->screen()->geometry();
    const QRect expected = MainWin::default_geometry(screen.width(), screen.height());
    EXPECT_EQ(win->size(), expected.size());
    // pos() includes the window frame, but a window that has not been shown has no frame yet, so
    // it equals the corner that was set.
    EXPECT_EQ(win->pos(), expected.topLeft());
}

namespace {

// Sends a mouse event to the tab bar through the window's filter and says
// whether the filter consumed it.
bool click_event(ProbeWin* win, QEvent::Type type, Qt::MouseButton button, int tab_index) {
    QTabBar* bar = win->tab_holder->tabBar();
    // An index of -1 picks a point two pixels from the right end, which has to lie beyond the last
    // tab to count as the empty part of the bar.
    const QPoint pos = tab_index >= 0 ? bar->tabRect(tab_index).center() : QPoint(bar->width() - 2, 2);
    QMouseEvent ev(type, pos, bar->mapToGlobal(pos), button, button, Qt::NoModifier);
    // Calls the filter directly, so its return value can be seen and the tab bar does not receive
    // the event; a left press in these tests therefore does not switch tabs.
    return win->eventFilter(bar, &ev);
}

}  // namespace

TEST_F(MainWinTest, TabBarMouseRules) {
    make();
    win->show();
    // The window was shown first so that the bar is laid out and tabRect() gives real positions.
    // Explore stands at index 0 and Cloud Nodes at index 1.
    win->page_deck->on_cloud();  // the Cloud Nodes tab beside the Explore tab
    QTabBar* bar = win->tab_holder->tabBar();
    ASSERT_EQ(bar->count(), 2);
    const auto prev = [&] { return bar->property("previous_index").toInt(); };
    using T = QEvent::Type;

    // Left button: never touched.
    EXPECT_FALSE(click_event(win.get(), T::MouseButtonPress, Qt::LeftButton, 1));
    // A left press leaves the remembered index alone, so it cannot be paired with a later release
    // of another button.
    EXPECT_EQ(prev(), -1);
    EXPECT_FALSE(click_event(win.get(), T::MouseButtonRelease, Qt::LeftButton, 1));

    // A double click is passed on; an extra button is consumed and does nothing.
    EXPECT_FALSE(click_event(win.get(), T::MouseButtonDblClick, Qt::MiddleButton, 1));
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonPress, Qt::BackButton, 1));
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonRelease, Qt::BackButton, 1));
    EXPECT_EQ(bar->count(), 2);

    // Middle down on one tab, up on another: nothing, and the memory is reset.
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonPress, Qt::MiddleButton, 0));
    // The press stores its tab index in the property, and the release acts only when it lands on
    // the same index. Here 0 is remembered and the release comes on 1.
    EXPECT_EQ(prev(), 0);
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonRelease, Qt::MiddleButton, 1));
    // The release resets the memory even when nothing was done; otherwise the old index could
    // match a later, unrelated release.
    EXPECT_EQ(prev(), -1);
    EXPECT_EQ(bar->count(), 2);

    // On the empty part of the bar: consumed, nothing.
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonPress, Qt::MiddleButton, -1));
    // Press and release both find no tab here, so the two agree, and yet no tab may be closed.
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonRelease, Qt::MiddleButton, -1));
    EXPECT_EQ(bar->count(), 2);

    // Right click on the Explore tab while Cloud Nodes is current: it becomes
    // current and its menu has Close alone.
    win->tab_holder->setCurrentIndex(1);
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonPress, Qt::RightButton, 0));
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonRelease, Qt::RightButton, 0));
    // The switch has to come before the menu, because the menu's actions work on the current tab
    // and not on the tab under the mouse.
    EXPECT_EQ(win->tab_holder->currentIndex(), 0);
    EXPECT_EQ(win->popup_menu_tab_widget->actions(), QList<QAction*>{win->action_close});
    // The menu opens without blocking the caller, so it is still up at this point and has to be
    // hidden before the next clicks.
    win->popup_menu_tab_widget->hide();

    // Middle click on the tab that is not current closes (hides) that one.
    QWidget* fleet = win->page_deck->single_fleet_page->tab_widget;
    // Index 1 is not the current tab, as the right click above made 0 current. This shows that a
    // middle click closes the tab it hits.
    ASSERT_EQ(win->tab_holder->indexOf(fleet), 1);
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonPress, Qt::MiddleButton, 1));
    EXPECT_TRUE(click_event(win.get(), T::MouseButtonRelease, Qt::MiddleButton, 1));
    EXPECT_EQ(win->tab_holder->indexOf(fleet), -1);
    EXPECT_EQ(bar->count(), 1);
    EXPECT_EQ(prev(), -1);
}

TEST_F(MainWinTest, ModifierKeysFollowTheKeyEvents) {
    make();
    RuntimeContext* rc = win->runtime_context.get();
    // Each row gives one key event and the two flags expected after it; the rows build on one
    // another, so their order matters.
    struct Step {
        QEvent::Type type;
        int key;
        bool shift, ctl;
    } steps[] = {
        {QEvent::KeyPress, Qt::Key_Shift, true, false},
        {QEvent::KeyPress, Qt::Key_A, false, false},  // another key clears Shift although it is held
        {QEvent::KeyPress, Qt::Key_Control, false, true},
        {QEvent::KeyPress, Qt::Key_A, false, true},  // Control stays
        {QEvent::KeyRelease, Qt::Key_Control, false, false},
        {QEvent::KeyPress, Qt::Key_Meta, false, true},
        {QEvent::KeyRelease, Qt::Key_Meta, false, false},
        {QEvent::KeyPress, Qt::Key_Shift, true, false},
        {QEvent::KeyRelease, Qt::Key_Shift, false, false},
    };
    for (const Step& s : steps) {
        // The event carries no modifiers, so the flags can come only from the key itself and from
        // the events before it.
        QKeyEvent ev(s.type, s.key, Qt::NoModifier);
        if (s.type == QEvent::KeyPress)
            win->keyPressEvent(&ev);
        else
            win->keyReleaseEvent(&ev);
        // Shift lasts until the next press of another key, while Control and Meta share one flag
        // that lasts until release. After Control then A, the flags are therefore shift false and
        // ctl true.
        EXPECT_EQ(rc->shift_pressed, s.shift) << s.key;
        EXPECT_EQ(rc->ctl_pressed, s.ctl) << s.key;
    }
}

TEST_F(MainWinTest, TheTestShortcutPrintsItsLine) {
    make();
    testing::internal::CaptureStdout();
    win->_on_test();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ask to test. and then run ui tests\n");
    // A sequence of three equal chords: Ctrl+Shift+T has to be pressed three times in a row before
    // the shortcut fires.
    EXPECT_EQ(win->shortcut_test->key().toString(), "Ctrl+Shift+T, Ctrl+Shift+T, Ctrl+Shift+T");
}

TEST(MainWinMemoryTrace, RefusedWhileTracingIsOff) {
    testing::internal::CaptureStdout();
    // Caught by hand instead of with EXPECT_THROW, because the type name and message of the
    // exception are compared as well. Reaching ADD_FAILURE means that nothing was thrown.
    try {
        MainWin::print_top_memory_trace();
        ADD_FAILURE() << "no error";
    } catch (const halvoracore::HLVException& e) {
        EXPECT_EQ(e.type_name(), "SystemError");
        EXPECT_EQ(e.message(), "Memory trace not enabled");
    }
    // Read after the catch so that the capture ends on both paths. Empty output shows that the
    // refusal comes before anything is printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MainWinTest, CommandsActOnTheTabs) {
    make();
    // Taken before any tab is closed. Closing these two pages just removes their widgets from the
    // holder, so the pointers stay valid for the comparisons below.
    QWidget* explore = win->page_deck->single_explore_tab->tab_widget;
    QWidget* fleet = win->page_deck->single_fleet_page->tab_widget;

    win->action_close->trigger();  // the Explore tab is only hidden
    EXPECT_EQ(win->tab_holder->indexOf(explore), -1);
    // The page object survives the close, which is what lets the next command bring back the same
    // widget.
    EXPECT_NE(win->page_deck->single_explore_tab, nullptr);

    // Triggering the menu action runs the command with its default argument, so the new task names
    // LOCAL_FILE where the start-up task named no kind.
    win->action_explore_menu->trigger();  // back, with the local-file kind named
    EXPECT_EQ(win->tab_holder->currentWidget(), explore);
    ASSERT_TRUE(win->page_deck->single_explore_tab->explore_task->default_conn_type.has_value());
    EXPECT_EQ(*win->page_deck->single_explore_tab->explore_task->default_conn_type, halvoracore::HLVConn::LOCAL_FILE);

    win->action_cloud->trigger();
    EXPECT_EQ(win->tab_holder->currentWidget(), fleet);
}

TEST_F(MainWinTest, SampleWorksheetOpensOnlyWhenTheFileIsThere) {
    make();
    const QString path = QDir::homePath() + "/halvora/samples/data/boston.csv";
    // Clears what an earlier run may have left, so the first half really tests the missing file.
    // The result is ignored because remove() returns false when there is nothing to delete.
    QFile::remove(path);
    const size_t before = win->page_deck->tab_list.size();
    win->_dev_open();
    EXPECT_EQ(win->page_deck->tab_list.size(), before);

    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("CRIM,ZN\n0.1,18\n");
    // Closing writes the buffered bytes to disk; without it the worksheet could read an empty
    // file.
    f.close();
    win->_dev_open();
    ASSERT_EQ(win->page_deck->tab_list.size(), before + 1);
    // The tab is named after the file without folder or extension: boston.csv becomes "boston".
    EXPECT_EQ(win->page_deck->tab_list.back()->tab_name(), "boston");
    QFile::remove(path);
}

TEST_F(MainWinTest, OpenAsksThroughTheDialogSeam) {
    make();
    halvora_test::DialogScript script;
    // A null answer stands for a cancelled dialog. It has to be queued before _on_open() runs,
    // since that call asks at once.
    script.answer(QJsonValue::Null);
    win->runtime_context->last_used_folder = "/data";
    const size_t before = win->page_deck->tab_list.size();
    win->_on_open();  // cancelled: nothing opens
    EXPECT_EQ(win->page_deck->tab_list.size(), before);
    const auto prompts = script.prompts();
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0]["kind"].toString(), "open_files");
    EXPECT_EQ(prompts[0]["caption"].toString(), "Open File");
    // The dialog starts in the folder remembered by the runtime context, which is why it was set
    // to a recognisable value above.
    EXPECT_EQ(prompts[0]["dir"].toString(), "/data");
    EXPECT_EQ(prompts[0]["filter"].toString(), "Data and Halvora AI files (*.csv *.ws *.xlsx)");
}

TEST_F(MainWinTest, AFailingStartUpTaskReachesTheErrorBox) {
    // The start-up task runs from the event loop, where no caller could catch its exception; the
    // hook is what turns it into an error box.
    ASSERT_NE(qt_exception_hook.logger, nullptr);  // the studio's hook is installed
    // Created before the window, so that no box can appear without being recorded.
    halvora_test::MsgBoxRecording rec;
    make();
    // Emptied before the 400 ms are over, so the task finds no kind to select and throws when the
    // loop gets to it.
    win->page_deck->single_explore_tab->conn_type_list_widget->clear();
    ASSERT_TRUE(halvora_test::wait_until([&] { return rec.boxes().size() == 1; }, 3000));
    EXPECT_EQ(rec.boxes().front()["kind"].toString(), "error");
    // The box text begins with the name of the exception type; the message after it is left open.
    EXPECT_TRUE(rec.boxes().front()["msg"].toString().startsWith("RuntimeError: ")) << rec.boxes().front()["msg"].toString().toStdString();
}

TEST_F(MainWinTest, RightClickMenuFollowsTheTabsAnswer) {
    make();
    win->show();
    const QString path = QDir::homePath() + "/halvora/samples/data/boston.csv";
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("CRIM,ZN\n0.1,18\n");
    f.close();
    win->_dev_open();
    QWidget* sheet = win->page_deck->tab_list.back()->tab_widget;
    const int sheet_index = win->tab_holder->indexOf(sheet);
    ASSERT_GE(sheet_index, 0);
    // Makes another tab current first, so that the switch to the worksheet has to come from the
    // right click.
    win->tab_holder->setCurrentIndex(0);

    // A worksheet answers (["save", "save_as"], none): Save, Save As, Close,
    // and it becomes current before the menu opens.
    win->_on_tab_right_click(sheet_index);
    // Save and Save As are the File menu's own actions and Close is the toolbar's; the menu shares
    // them and does not make copies.
    EXPECT_EQ(win->popup_menu_tab_widget->actions(),
              (QList<QAction*>{win->action_save_menu, win->action_save_as_menu, win->action_close}));
    EXPECT_EQ(win->tab_holder->currentWidget(), sheet);
    win->popup_menu_tab_widget->hide();

    // The menu is refilled, not added to.
    win->_on_tab_right_click(0);
    EXPECT_EQ(win->popup_menu_tab_widget->actions(), QList<QAction*>{win->action_close});
    win->popup_menu_tab_widget->hide();
    QFile::remove(path);
}

TEST_F(MainWinTest, ASaveTaskTitleStandsBeforeTheWindowsOpen) {
    make();
    win->action_cloud->trigger();  // the task comes from another tab
    // The optional parts stay empty; the two texts at the end are what matter here, as a title
    // puts an extra item into the toolbar.
    auto task = ExploreTask::make(ExploreMode::SAVE, std::nullopt, ExploreTask::TaskCompleteHandler{}, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, "Save", "Choose where to save");
    // The signal carries a QVariant, so the task has to be wrapped before it is sent.
    win->runtime_context->signals->on_start_explore_task(QVariant::fromValue(task));
    ExploreTab* explore = win->page_deck->single_explore_tab;
    ASSERT_TRUE(explore->toolbar_title_action);
    const QList<QAction*> actions = win->toolbar->actions();
    // Adding one to the title's index has to give the index of Open, which means that nothing may
    // stand between the two.
    EXPECT_EQ(actions.indexOf(explore->toolbar_title_action) + 1, actions.indexOf(win->action_open));
}
