/*
 * Ties the frame together from two sides: Qt drives it as a QMainWindow, while the runtime context
 * reaches it as an IMainFrame through the frame_ getters. Those getters hand out the current
 * member pointers, which are null until the widgets are built, so the context can take its copies
 * only after that. Commands arrive from menu and toolbar actions or as event-hub signals, and work
 * on the tabs that the page deck keeps. A palette change starts a check on a watcher thread, and
 * its answer comes back on the GUI thread to update the theme flags, icons and palette.
 */
#pragma once
// The studio's one top-level window: tab holder, menus, main toolbar and
// status bar; the shared runtime context, the page deck and the organisation
// configuration; the commands on the current tab, the tab-bar clicks, the
// modifier keys, run-time theme changes and the clean-up at shutdown.
#include <QFont>
#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QSizePolicy>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "halvoracore/base/core_def.h"
#include "main_frame/app_theme.h"
#include "runtime_context/runtime_context.h"

class QAction;
class QHBoxLayout;
class QMenu;
class QMenuBar;
class QShortcut;
class QTabWidget;
class QToolBar;
class DarkModeChangeThread;
class GlyphStore;
class HLVStatusBar;
class OrgPolicy;
class PageDeck;
namespace halvoracore {
class Logger;
}

// QMainWindow has to stay the first base, because moc expects the QObject-derived class ahead of
// plain interfaces.
class MainWin : public QMainWindow, public IMainFrame {
    Q_OBJECT
public:
    MainWin(AppTheme* app, bool is_dark_mode);
    // Declared here without a body because the unique_ptr members point to types that are only
    // forward-declared, and deleting them needs the full definitions.
    ~MainWin() override;

    // What the runtime context copies and reads.
    QToolBar* frame_toolbar() const override { return toolbar; }
    QMenuBar* frame_menubar() const override { return menubar; }
    // Not inline like its neighbours: turning an HLVStatusBar into an IStatusBar needs the full
    // class, which this header only forward-declares. The same holds for the page deck's getter.
    IStatusBar* frame_statusbar() const override;
    QTabWidget* frame_tab_holder() const override { return tab_holder; }
    bool frame_is_dark_mode() const override { return is_dark_mode; }
    IPageDeck* frame_page_deck() const override;

    void _on_open();
    void _on_copy();
    void _on_paste();
    void _on_save();
    void _on_save_as();
    void _on_export_data();
    void _on_apply_steps();
    void _on_close();
    // Leaving the argument out asks for the local-file kind, whereas std::nullopt names no kind,
    // as in the task the Explore tab holds after construction.
    void _on_explore(std::optional<halvoracore::HLVConn> default_conn_type = halvoracore::HLVConn::LOCAL_FILE);
    void _on_cloud();
    std::pair<QAction*, QAction*> _create_action_duo(const QString& name, const QString& title, const QIcon& icon,
                                                     std::function<void()> on_action,
                                                     const QString& tooltip = QString(),
                                                     const QString& shortcut = QString());
    void _add_toolbar_action(QAction* action);
    void _create_actions_menus();
    void _register_signals_shortcuts();
    void _create_widgets();
    void _dev_open();
    void _cosmetics();
    void _main_win_default_size();
    // Default size and place on a screen of that size: centred across, a third
    // of the free height from the top.
    static QRect default_geometry(int screen_width, int screen_height);
    void _on_tab_middle_click(int tab_holder_index);
    void _on_tab_right_click(int tab_holder_index);
    void _on_test();
    void _on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible = true);
    void _on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible = true);
    void _on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible = true);
    // A timeout of -1 or 0 lets the window choose the time, which gives 450 ms for "hello"; a
    // value such as 2000 is used as given.
    void _on_show_status_bar(const QString& msg, int timeout_msec = -1);
    void _on_main_frame_toggle_toolbar_action_visibility(bool is_visible = true);
    void _connect_keyboard_shortcuts();
    // A step that fails is logged and the following steps still run, so one broken service does
    // not leave worker threads running.
    void run_shutdown_cleanup_tasks();
    static void print_top_memory_trace();
    void _display_local_file_in_explore();
    void _delayed_start_tasks();
    void _on_settings();
    void _on_welcome();
    void _on_help();
    void _on_about();

    // The theme check's second half, on the GUI thread: the watcher's answer.
    void _on_dark_mode_detected(bool is_dark_mode);

    // Held as a plain pointer, so the theme source has to outlive the window and its watcher.
    AppTheme* app;
    // The same flag also lives in the runtime context and in icons_glbl; a theme switch has to
    // change all three together.
    bool is_dark_mode;
    GlyphStore* icons = nullptr;
    halvoracore::Logger* logger = nullptr;
    // Declared ahead of the page deck: members are destroyed in reverse order, so the context is
    // still there when the deck goes.
    std::unique_ptr<RuntimeContext> runtime_context;
    std::unique_ptr<PageDeck> page_deck;
    std::unique_ptr<OrgPolicy> org_policy;
    // Holds the window's own toolbar items in display order, separators and the hidden placeholder
    // included; items that tabs add to the toolbar stay out.
    QList<QAction*> _toolbar_action_list;

    QSizePolicy main_size_policy;
    QWidget* central_widget = nullptr;
    QHBoxLayout* central_widget_h_layout = nullptr;
    QTabWidget* tab_holder = nullptr;
    HLVStatusBar* statusbar = nullptr;
    QFont statusbar_font;
    QToolBar* toolbar = nullptr;
    QMenuBar* menubar = nullptr;
    // Null until the first palette change, then kept and started again for later checks.
    std::unique_ptr<DarkModeChangeThread> dark_mode_change_thread;

    QMenu* menu_file = nullptr;
    QMenu* menu_placeholder_for_tabs = nullptr;
    QMenu* menu_help = nullptr;
    QMenu* popup_menu_save = nullptr;
    // Emptied and refilled at each right click on a tab, with actions borrowed from the File menu
    // and the toolbar.
    QMenu* popup_menu_tab_widget = nullptr;
    QAction* action_open_menu = nullptr;
    QAction* action_open = nullptr;
    QAction* action_copy_menu = nullptr;
    QAction* action_paste_menu = nullptr;
    QAction* action_save_menu = nullptr;
    QAction* action_save = nullptr;
    QAction* action_save_as_menu = nullptr;
    QAction* action_save_as = nullptr;
    QAction* action_export_data_menu = nullptr;
    QAction* action_export_data = nullptr;
    QAction* action_apply_steps_menu = nullptr;
    QAction* action_apply_steps = nullptr;
    QAction* action_close_menu = nullptr;
    QAction* action_close = nullptr;
    QAction* toolbar_separator_file = nullptr;
    QAction* action_explore_menu = nullptr;
    QAction* action_explore = nullptr;
    QAction* action_cloud_menu = nullptr;
    QAction* action_cloud = nullptr;
    QAction* toolbar_separator_cloud = nullptr;
    QAction* action_placeholder_for_tabs = nullptr;
    QAction* toolbar_separator_tabs = nullptr;
    QAction* action_settings_menu = nullptr;
    QAction* action_settings = nullptr;
    QAction* action_help_menu = nullptr;
    QAction* action_help = nullptr;
    QAction* action_about_menu = nullptr;
    QAction* action_about = nullptr;
    QShortcut* shortcut_test = nullptr;

protected:
    void resizeEvent(QResizeEvent* q_resize_event) override;
    void changeEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    // Returning true consumes a tab-bar mouse event, so the tab bar itself does not see it.
    bool eventFilter(QObject* event_object, QEvent* event) override;

private:
    // Waits a bounded time for the theme watcher; one still running is left to
    // end on its own.
    void stop_dark_mode_watcher_();
};
