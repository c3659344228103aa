/*
 * Builds the main window and turns what the user does there into calls on the page deck, the event
 * hub and two modal dialogs. Menu entries, toolbar buttons and shortcuts end in small command
 * methods, and hub events come back the other way to show or hide toolbar groups and status
 * messages. A palette change starts a worker thread whose answer is queued back to the GUI thread,
 * where the flags, icons and theme are switched. Clean-up at shutdown is a separate call that uses
 * the runtime context, so it must run before the destructor releases that context.
 */
#include "main_frame/main_win.h"

#include <QCursor>
#include <QDir>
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
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <cstdio>

#include "browse_page/explore_tab.h"
#include "runtime_context/dialog_seam.h"
#include "common_widgets/hlv_status_bar.h"
#include "runtime_context/context_services.h"
#include "fleet_common/node_clean_up.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/tunnel/tcp_tunnel.h"
#include "main_frame/dark_mode_change_thread.h"
#include "model_forms/save_mode.h"
#include "options_store/options_store.h"
#include "org_policy/org_policy.h"
#include "page_deck/page_deck.h"
#include "preferences_window/settings_dialog.h"
#include "prep_forms/about_dialog.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

namespace py = halvoracore::py;

namespace {

// Thrown by print_top_memory_trace when memory tracing is switched off.
HLV_EXCEPTION(SystemError)

void print_line(const QString& text) {
    // Written in the local 8-bit encoding and flushed at once, so a line isn't held back in the
    // buffer when stdout goes to a pipe or file.
    const QByteArray bytes = (text + '\n').toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Turns an empty pointer into an exception that names what is absent, as in "There is no tunnel
// manager", so that a shutdown step fails with a readable message instead of dereferencing null.
template <class T>
T& present(const std::unique_ptr<T>& p, const char* what) {
    if (!p) throw halvoracore::RuntimeError(QStringLiteral("There is no %1").arg(QLatin1String(what)));
    return *p;
}

// Spells the flag as Python does, for the debug line of a theme change.
QString py_bool(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

// The order of the calls matters. _create_widgets makes the toolbar, menu bar and tab holder that
// _create_actions_menus fills, the runtime context must exist before the page deck that is built
// on it, and _register_signals_shortcuts takes the event hub from that context.
MainWin::MainWin(AppTheme* app, bool is_dark_mode) : QMainWindow(nullptr), app(app), is_dark_mode(is_dark_mode) {
    // Every icon taken from here on is the variant for the current theme.
    icons_glbl.is_dark_mode = is_dark_mode;
    icons_glbl.reset_icons();
    icons = &icons_glbl;
    logger = halvoracore::log_manager_glbl.get_logger();
    _create_widgets();
    runtime_context = std::make_unique<RuntimeContext>(this);
    // Read at each help request, as the development flag is.
    runtime_context->help_docs_url = [] { return options_store.help__docs_url(); };
    page_deck = std::make_unique<PageDeck>(runtime_context.get());
    org_policy = halvoracore::ConfigCenter::create<OrgPolicy>();
    org_policy->configure_async();
    _toolbar_action_list.clear();
    _create_actions_menus();
    _register_signals_shortcuts();
    _cosmetics();
    _connect_keyboard_shortcuts();
    // An empty connection type asks for no particular kind. This comes before the delayed tasks
    // because _display_local_file_in_explore throws when the deck has no Explore tab.
    _on_explore(std::nullopt);
    // Runs once from the event loop, after the constructor has returned. With this window as the
    // timer's context object, nothing is called if the window is destroyed within the 400 ms.
    QTimer::singleShot(400, this, halvoracore::guard([this] { _delayed_start_tasks(); }));
}

IStatusBar* MainWin::frame_statusbar() const { return statusbar; }

IPageDeck* MainWin::frame_page_deck() const { return page_deck.get(); }

MainWin::~MainWin() {
    // Comes first because a running check reads the window through its main_frame pointer; the
    // wait is limited to three seconds.
    stop_dark_mode_watcher_();
    // Tabs go before the context they were handed.
    page_deck.reset();
    org_policy.reset();
    runtime_context.reset();
}

// ---- commands

void MainWin::_on_open() {
    // The files are announced one by one in the order chosen. An exception on one of them ends the
    // loop, so later files aren't opened while earlier ones stay announced; the original error
    // travels on as the nested cause of "Couldn't open file".
    try {
        const QStringList files =
            DialogSeam::get_open_file_names(this, QStringLiteral("Open File"), runtime_context->last_used_folder,
                                            QStringLiteral("Data and Halvora AI files (*.csv *.ws *.xlsx)"));
        // The list is empty when the dialog is cancelled, which is no error.
        if (files.isEmpty()) return;
        for (const QString& file_path : files) runtime_context->signals->on_open_sheet_view(file_path);
    } catch (...) {
        std::throw_with_nested(halvoracore::RuntimeError(QStringLiteral("Couldn't open file")));
    }
}

void MainWin::_on_copy() { page_deck->on_copy(); }

void MainWin::_on_paste() { page_deck->on_paste(); }

void MainWin::_on_save() { page_deck->on_save(SaveMode::SAVE); }

void MainWin::_on_save_as() { page_deck->on_save(SaveMode::SAVE_AS); }

void MainWin::_on_export_data() { page_deck->on_save(SaveMode::EXPORT_DATA); }

void MainWin::_on_apply_steps() { page_deck->on_save(SaveMode::APPLY_STEPS); }

void MainWin::_on_close() { page_deck->close_tab(); }

void MainWin::_on_explore(std::optional<halvoracore::HLVConn> default_conn_type) {
    page_deck->on_explore(nullptr, default_conn_type);
}

void MainWin::_on_cloud() { page_deck->on_cloud(); }

void MainWin::_dev_open() {
    const QString path = QDir::homePath() + QStringLiteral("/halvora/samples/data/boston.csv");
    // The sample is optional: without it under the home folder the command does nothing.
    if (!QFileInfo::exists(path)) return;
    auto conn_conf = std::make_shared<halvoracore::LocalFileConnConf>(path);
    auto sheet_view = page_deck->create_sheet_view(conn_conf, QStringLiteral("boston"));
    if (!sheet_view) return;  // the open-tab limit; the deck has said so
    page_deck->open_and_add_tab(sheet_view);
}

void MainWin::_on_settings() {
    std::optional<halvoracore::CloudRegionDef> region;
    if (page_deck->single_fleet_page) region = page_deck->fleet_page_region();
    // Still empty when there is no fleet page or when that page gave no region. The first listed
    // region then stands in, so the list must hold at least one.
    if (!region) region = halvoracore::CloudRegions::region_list().first();
    std::unique_ptr<SettingsDialog> dialog(
        HLVDialog::create<SettingsDialog>(runtime_context->main_frame, runtime_context.get(), *region));
    // exec() blocks until the dialog is closed; the unique_ptr then deletes it, rather than
    // leaving it to live as long as its window.
    dialog->exec();
}

void MainWin::_on_welcome() {}

void MainWin::_on_help() { runtime_context->signals->on_open_help(options_store.help__development_mode()); }

void MainWin::_on_about() {
    std::unique_ptr<AboutDialog> dialog(
        HLVDialog::create<AboutDialog>(runtime_context->main_frame, runtime_context.get()));
    dialog->exec();
}

// ---- actions, menus and toolbar

std::pair<QAction*, QAction*> MainWin::_create_action_duo(const QString& name, const QString& title,
                                                          const QIcon& icon, std::function<void()> on_action,
                                                          const QString& tooltip, const QString& shortcut) {
    // Slot 0 becomes the menu entry and slot 1 the toolbar button; callers unpack them in that
    // order with std::tie. As they are two objects, a toolbar button can be hidden while its menu
    // entry stays visible and keeps its shortcut.
    QAction* pair[2];
    for (int index = 0; index < 2; ++index) {
        QAction* action = new QAction(this);
        // The index keeps the two object names apart: "save" gives action_main_save_0 for the menu
        // and action_main_save_1 for the toolbar.
        action->setObjectName(QStringLiteral("action_main_%1_%2").arg(name).arg(index));
        action->setIcon(icon);
        action->setText(title);
        if (!tooltip.isEmpty()) action->setToolTip(tooltip);
        // One shortcut on two actions would be ambiguous: the menu entry has it.
        if (!shortcut.isEmpty() && index == 0) action->setShortcut(QKeySequence(shortcut));
        // The lambda holds its own copy of on_action, since the parameter is gone by the time the
        // action is triggered. The checked flag that Qt passes has no use here.
        connect(action, &QAction::triggered, this, halvoracore::guard([on_action](bool) { on_action(); }));
        pair[index] = action;
    }
    return {pair[0], pair[1]};
}

// Records the action as well as placing it, because the whole-toolbar toggle walks this list.
// Separators are appended to the list by hand, as addSeparator() has already put them on the
// toolbar.
void MainWin::_add_toolbar_action(QAction* action) {
    _toolbar_action_list.append(action);
    toolbar->addAction(action);
}

// Fills the menus and the toolbar in display order, so moving a block moves its entry on screen.
// It needs the icons, menu bar, toolbar and tab holder to be in place.
void MainWin::_create_actions_menus() {
    menu_file = new QMenu(menubar);
    menu_file->setObjectName(QStringLiteral("menu_file"));
    menu_file->setTitle(QStringLiteral("File"));
    menubar->addAction(menu_file->menuAction());

    // An untitled menu whose action holds a position between File and Help.
    menu_placeholder_for_tabs = new QMenu(menubar);
    menu_placeholder_for_tabs->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
    menu_placeholder_for_tabs->setTitle(QString());
    menu_placeholder_for_tabs->setVisible(false);
    menubar->addAction(menu_placeholder_for_tabs->menuAction());

    menu_help = new QMenu(menubar);
    menu_help->setObjectName(QStringLiteral("menu_help"));
    menu_help->setTitle(QStringLiteral("Help"));
    menubar->addAction(menu_help->menuAction());

    std::tie(action_open_menu, action_open) = _create_action_duo(
        "open", "Open", icons->open_icon, [this] { _on_open(); }, QString(), "Ctrl+O");
    menu_file->addAction(action_open_menu);
    _add_toolbar_action(action_open);

    // Copy has no toolbar button, so it is a single action and not a duo; Paste below is made the
    // same way.
    action_copy_menu = new QAction(this);
    action_copy_menu->setObjectName(QStringLiteral("action_main_copy"));
    action_copy_menu->setIcon(icons->copy_icon());
    action_copy_menu->setText(QStringLiteral("Copy"));
    action_copy_menu->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
    connect(action_copy_menu, &QAction::triggered, this, halvoracore::guard([this](bool) { _on_copy(); }));
    menu_file->addAction(action_copy_menu);

    action_paste_menu = new QAction(this);
    action_paste_menu->setObjectName(QStringLiteral("action_main_paste"));
    action_paste_menu->setIcon(icons->copy_icon());
    action_paste_menu->setText(QStringLiteral("Paste"));
    action_paste_menu->setShortcut(QKeySequence(QStringLiteral("Ctrl+V")));
    connect(action_paste_menu, &QAction::triggered, this, halvoracore::guard([this](bool) { _on_paste(); }));
    menu_file->addAction(action_paste_menu);

    std::tie(action_save_menu, action_save) = _create_action_duo(
        "save", "Save", icons->save_icon, [this] { _on_save(); }, QString(), "Ctrl+S");
    menu_file->addAction(action_save_menu);
    std::tie(action_save_as_menu, action_save_as) =
        _create_action_duo("save_as", "Save As", icons->save_icon, [this] { _on_save_as(); });
    menu_file->addAction(action_save_as_menu);
    std::tie(action_export_data_menu, action_export_data) =
        _create_action_duo("export_data", "Export Data", icons->export_data_icon, [this] { _on_export_data(); });
    menu_file->addAction(action_export_data_menu);
    std::tie(action_apply_steps_menu, action_apply_steps) = _create_action_duo(
        "apply_steps", "Apply Steps to Other Data", icons->export_data_icon, [this] { _on_apply_steps(); });
    menu_file->addAction(action_apply_steps_menu);

    // The toolbar halves of Save As, Export Data and Apply Steps live in this drop-down. They
    // aren't added to _toolbar_action_list, so the visibility toggles don't touch them directly.
    popup_menu_save = new QMenu(QStringLiteral("PopupMenuSave"), toolbar);
    // A QMenu shows no tooltips of its actions unless this is set.
    popup_menu_save->setToolTipsVisible(true);
    popup_menu_save->addAction(action_save_as);
    popup_menu_save->addAction(action_export_data);
    popup_menu_save->addAction(action_apply_steps);
    // Attached before the action enters the toolbar: Save gets a drop-down arrow.
    action_save->setMenu(popup_menu_save);
    _add_toolbar_action(action_save);

    std::tie(action_close_menu, action_close) = _create_action_duo(
        "close", "Close", icons->close_icon, [this] { _on_close(); }, "Close Tab", "Ctrl+W");
    menu_file->addAction(action_close_menu);
    _add_toolbar_action(action_close);

    toolbar_separator_file = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_file);

    std::tie(action_explore_menu, action_explore) =
        _create_action_duo("explore", "Explore", icons->explore_icon, [this] { _on_explore(); },
                           "Explore files, databases, data warehouses and data lakes", "Ctrl+E");
    menu_file->addAction(action_explore_menu);
    _add_toolbar_action(action_explore);

    std::tie(action_cloud_menu, action_cloud) = _create_action_duo(
        "cloud", "Cloud", icons->cloud_icon, [this] { _on_cloud(); }, "Manage cloud nodes", "Ctrl+N");
    // Only the menu entry gets the longer text; the toolbar button keeps "Cloud".
    action_cloud_menu->setText(QStringLiteral("Cloud Nodes"));
    menu_file->addAction(action_cloud_menu);
    _add_toolbar_action(action_cloud);

    toolbar_separator_cloud = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_cloud);

    action_placeholder_for_tabs = new QAction(this);
    // The word "placeholder" in the object name is significant: the whole-toolbar toggle skips
    // actions that contain it, so showing the toolbar again doesn't reveal this hidden one.
    action_placeholder_for_tabs->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
    action_placeholder_for_tabs->setVisible(false);
    _add_toolbar_action(action_placeholder_for_tabs);

    toolbar_separator_tabs = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_tabs);

    std::tie(action_settings_menu, action_settings) =
        _create_action_duo("settings", "Settings", icons->settings_icon, [this] { _on_settings(); });
    menu_help->addAction(action_settings_menu);
    _add_toolbar_action(action_settings);
    std::tie(action_help_menu, action_help) =
        _create_action_duo("help", "Help", icons->help_icon, [this] { _on_help(); });
    menu_help->addAction(action_help_menu);
    _add_toolbar_action(action_help);
    std::tie(action_about_menu, action_about) =
        _create_action_duo("about", "About", icons->halvora_icon, [this] { _on_about(); });
    menu_help->addAction(action_about_menu);
    _add_toolbar_action(action_about);

    // Made once and left empty here; _on_tab_right_click refills it for each click.
    popup_menu_tab_widget = new QMenu(QStringLiteral("MenuTabHolderWidget"), tab_holder);
    popup_menu_tab_widget->setToolTipsVisible(true);
}

// ---- hub events and the test shortcut

void MainWin::_register_signals_shortcuts() {
    // One sequence of three chords: Ctrl+Shift+T has to be pressed three times in a row before
    // _on_test runs.
    shortcut_test = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T,Ctrl+Shift+T,Ctrl+Shift+T")), this);
    connect(shortcut_test, &QShortcut::activated, this, halvoracore::guard([this] { _on_test(); }));
    // The context must exist by now, as the hub belongs to it. Through these handlers other code
    // can change the toolbar and the status bar without holding a pointer to the window.
    EventHub* hub = runtime_context->signals.get();
    hub->connect_to_on_main_frame_toggle_toolbar_action_visibility(
        [this](bool is_visible) { _on_main_frame_toggle_toolbar_action_visibility(is_visible); }, this);
    hub->connect_to_on_main_frame_toggle_toolbar_open_action_visibility(
        [this](bool is_visible) { _on_main_frame_toggle_toolbar_open_action_visibility(is_visible); }, this);
    hub->connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(
        [this](bool is_visible) { _on_main_frame_toggle_toolbar_cloud_action_visibility(is_visible); }, this);
    hub->connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(
        [this](bool is_visible) { _on_main_frame_toggle_toolbar_settings_action_visibility(is_visible); }, this);
    hub->connect_to_on_show_status_bar(
        [this](const QString& msg, int timeout_msec) { _on_show_status_bar(msg, timeout_msec); }, this);
}

void MainWin::_on_test() { print_line(QStringLiteral("Ask to test. and then run ui tests")); }

// Open, Close and the separator are switched as one group, so no stray separator is left behind.
// The next two methods do the same for Cloud with Explore and for Settings with Help and About.
// Save is in none of these groups and changes only with the whole toolbar; the menu entries aren't
// affected.
void MainWin::_on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible) {
    for (QAction* a : {action_open, action_close, toolbar_separator_file}) a->setVisible(is_visible);
}

void MainWin::_on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible) {
    for (QAction* a : {action_cloud, action_explore, toolbar_separator_cloud}) a->setVisible(is_visible);
}

void MainWin::_on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible) {
    for (QAction* a : {toolbar_separator_tabs, action_settings, action_help, action_about}) a->setVisible(is_visible);
}

void MainWin::_on_show_status_bar(const QString& msg, int timeout_msec) {
    // Without a positive timeout the display time grows with the text: a message of 20 characters
    // stays for 20 times the constant. toUcs4() counts code points, so a character stored as a
    // surrogate pair counts once, not twice.
    if (timeout_msec <= 0) timeout_msec = AppDef::STATUS_DISPLAY_LETTER_PER_MSEC * msg.toUcs4().size();
    statusbar->showMessage(msg, timeout_msec);
}

void MainWin::_on_main_frame_toggle_toolbar_action_visibility(bool is_visible) {
    // Acts on the recorded buttons and separators alike and overrides the group toggles: after a
    // call with true, a group hidden earlier is visible again.
    for (QAction* a : _toolbar_action_list)
        if (!a->objectName().contains(QLatin1String("placeholder"))) a->setVisible(is_visible);
}

// ---- widgets, look and geometry

void MainWin::_create_widgets() {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("MainWindow"));
    main_size_policy = QSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    main_size_policy.setHorizontalStretch(0);
    main_size_policy.setVerticalStretch(0);
    // Carries the height-for-width flag over from the policy now in force; it has to be read
    // before setSizePolicy replaces that policy.
    main_size_policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(main_size_policy);
    setWindowTitle(QStringLiteral("Halvora AI"));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

    central_widget = new QWidget(this);
    central_widget->setObjectName(QStringLiteral("central_widget"));
    central_widget_h_layout = new QHBoxLayout(central_widget);
    central_widget_h_layout->setSpacing(0);
    central_widget_h_layout->setObjectName(QStringLiteral("central_widget_h_layout"));
    central_widget_h_layout->setContentsMargins(0, 0, 0, 0);

    tab_holder = new QTabWidget(central_widget);
    tab_holder->setObjectName(QStringLiteral("tab_holder"));
    tab_holder->setTabPosition(QTabWidget::South);
    tab_holder->setDocumentMode(true);
    // Lets eventFilter see the mouse events of the tab bar before the bar handles them.
    tab_holder->tabBar()->installEventFilter(this);
    // -1 means that no press is pending. It is also what tabAt() returns for a point on no tab.
    tab_holder->tabBar()->setProperty("previous_index", -1);
    central_widget_h_layout->addWidget(tab_holder);
    setCentralWidget(central_widget);

    statusbar = new HLVStatusBar(this);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    statusbar_font = QFont();
    statusbar_font.setBold(true);
    statusbar_font.setWeight(75);
    statusbar->setFont(statusbar_font);
    statusbar->setAutoFillBackground(false);
    statusbar->hide();
    setStatusBar(statusbar);

    toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("main_toolbar"));
    toolbar->setMouseTracking(false);
    toolbar->setAutoFillBackground(false);
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, toolbar);

    menubar = new QMenuBar(this);
    menubar->setObjectName(QStringLiteral("menubar"));
    menubar->setGeometry(QRect(0, 0, 720, 22));
    setMenuBar(menubar);

    // There is no watcher until the first palette change; changeEvent makes it then.
    dark_mode_change_thread.reset();
}

void MainWin::_cosmetics() {
    _main_win_default_size();
    central_widget->setContentsMargins(0, 0, 0, 0);
    tab_holder->setContentsMargins(0, 0, 0, 0);
    statusbar->setStyleSheet(QStringLiteral("padding: 2px;"));
    // Hides the entry that QMainWindow would otherwise offer in its context menu for switching the
    // toolbar off.
    toolbar->toggleViewAction()->setVisible(false);
}

// Caps the default size at 90% of the screen's width and 80% of its height, centres it across and
// leaves a third of the spare height above it. On a 1000 x 800 screen with larger defaults this
// gives w = 900, h = 640, x = 100 / 2 = 50 and y = 160 / 3 = 53, the fraction being cut off.
QRect MainWin::default_geometry(int screen_width, int screen_height) {
    int w = AppDef::MAIN_WIN_DEF_WIDTH;
    int h = AppDef::MAIN_WIN_DEF_HEIGHT;
    if (screen_width * 0.9 < w) w = static_cast<int>(screen_width * 0.9);
    if (screen_height * 0.8 < h) h = static_cast<int>(screen_height * 0.8);
    const int x = static_cast<int>((screen_width - w) / 2.0);
    const int y = static_cast<int>((screen_height - h) / 3.0);
    return QRect(x, y, w, h);
}

// Called while the window is being constructed, so a failure is logged and not passed on: the
// window keeps the size it has and start-up continues.
void MainWin::_main_win_default_size() {
    try {
        QScreen* s = screen();
        if (!s) throw halvoracore::RuntimeError(QStringLiteral("The window is on no screen"));
        // Measured from the desktop origin, not from the screen's own corner.
        const QRect g = default_geometry(s->geometry().width(), s->geometry().height());
        resize(g.size());
        move(g.topLeft());
    } catch (...) {
        logger->error(QStringLiteral("Can't resize main window"), true);
    }
}

void MainWin::resizeEvent(QResizeEvent*) {
    // The check covers a resize event that arrives before the status bar exists.
    if (statusbar) statusbar->clear_messages_and_hide();
}

// ---- run-time theme change

void MainWin::changeEvent(QEvent* e) {
    try {
        // This event says only that colours changed, not which theme is on, so the desktop is
        // asked again. If the window's own theme switch causes another palette change, that round
        // ends at the equality test in _on_dark_mode_detected.
        if (e->type() != QEvent::PaletteChange) return;
        if (AppDef::DEBUG) logger->debug(QStringLiteral("Palette change (dark/light mode?) detected"));
        // The thread object is made once and started again for later checks, which QThread allows
        // after a run has ended. Connecting only here keeps one answer from being handled twice,
        // and the queued connection makes the handler run on the GUI thread although the signal is
        // emitted by the worker.
        if (!dark_mode_change_thread) {
            dark_mode_change_thread = std::make_unique<DarkModeChangeThread>(this);
            connect(dark_mode_change_thread.get(), &DarkModeChangeThread::dark_mode_detected, this,
                    halvoracore::guard([this](bool flag) { _on_dark_mode_detected(flag); }), Qt::QueuedConnection);
        }
        // A change that comes while a check runs is dropped, not queued.
        if (!dark_mode_change_thread->isRunning()) dark_mode_change_thread->start();
    } catch (...) {
        if (AppDef::DEBUG) logger->error(QStringLiteral("Could not process main window change event"), true);
    }
}

void MainWin::_on_dark_mode_detected(bool new_is_dark_mode) {
    try {
        const bool prev_is_dark_mode = is_dark_mode;
        is_dark_mode = new_is_dark_mode;
        // Most of the work is skipped when the theme is the same, so a palette change for another
        // reason doesn't reset the icons or restyle the application.
        if (new_is_dark_mode == prev_is_dark_mode) return;
        if (AppDef::DEBUG)
            print_line(QStringLiteral("Dark mode change detected. prev is dark: %1 current is dark: %2")
                           .arg(py_bool(prev_is_dark_mode), py_bool(new_is_dark_mode)));
        // The context flag and the icons are switched before the theme is applied, so code that
        // reacts to the new palette already finds the matching variant.
        if (runtime_context) runtime_context->is_dark_mode = new_is_dark_mode;
        if (icons) {
            icons->is_dark_mode = new_is_dark_mode;
            icons->reset_icons();
        }
        if (new_is_dark_mode)
            app->set_dark_theme();
        else
            app->set_light_theme();
    } catch (...) {
        report_dark_mode_change_failure();
    }
}

// Called by the shutdown clean-up and again by the destructor. The second call returns at once if
// the check has ended or the pointer was released. After a normal end the unique_ptr still owns
// the thread object; only a check that outlasts the three seconds is given up.
void MainWin::stop_dark_mode_watcher_() {
    if (!dark_mode_change_thread || !dark_mode_change_thread->isRunning()) return;
    if (dark_mode_change_thread->wait(3000)) return;
    logger->warning(QStringLiteral("The dark mode check did not end; it is left to finish on its own"));
    // Destroying a running QThread aborts the process: let it delete itself.
    DarkModeChangeThread* t = dark_mode_change_thread.release();
    // An answer emitted after this no longer reaches the window, which may be gone by then.
    t->disconnect(this);
    connect(t, &QThread::finished, t, &QObject::deleteLater);
}

// ---- tab bar and keyboard

void MainWin::keyPressEvent(QKeyEvent* event) {
    // Key events can only be recorded once the runtime context exists, as the modifier flags are
    // kept there.
    if (!runtime_context) return;
    runtime_context->shift_pressed = event->key() == Qt::Key_Shift;
    // Both keys count as control because on macOS Qt reports Command as Key_Control and the
    // Control key as Key_Meta.
    if (event->key() == Qt::Key_Control || event->key() == Qt::Key_Meta) runtime_context->ctl_pressed = true;
}

void MainWin::keyReleaseEvent(QKeyEvent* event) {
    if (!runtime_context) return;
    if (event->key() == Qt::Key_Shift) runtime_context->shift_pressed = false;
    if (event->key() == Qt::Key_Control || event->key() == Qt::Key_Meta) runtime_context->ctl_pressed = false;
}

// Turns middle and right clicks on a tab into close and context menu. A click needs press and
// release on the same tab: press on 2 and release on 2 acts on tab 2, while press on 2 and release
// on 3 does nothing. Returning true consumes the event; returning false lets the tab bar handle
// it.
bool MainWin::eventFilter(QObject* event_object, QEvent* event) {
    QTabBar* tab_bar = tab_holder ? tab_holder->tabBar() : nullptr;
    if (!tab_bar || event_object != tab_bar) return false;
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Left clicks pass through, so selecting a tab works as usual.
    if (mouse->button() == Qt::LeftButton) return false;
    const int tab_holder_index = tab_bar->tabAt(mouse->pos());
    if (event->type() == QEvent::MouseButtonPress) {
        tab_bar->setProperty("previous_index", tab_holder_index);
        return true;
    }
    bool ok = false;
    int previous_index = tab_bar->property("previous_index").toInt(&ok);
    // With no readable record of the press, the release alone counts as the click.
    if (!ok) {
        logger->debug(QStringLiteral("Cannot read previous_index"));
        previous_index = tab_holder_index;
    }
    // The test against -1 is needed because a press and release beside the tabs give equal values,
    // -1 and -1, yet name no tab.
    if (tab_holder_index != -1 && tab_holder_index == previous_index) {
        if (mouse->button() == Qt::MiddleButton)
            _on_tab_middle_click(tab_holder_index);
        else if (mouse->button() == Qt::RightButton)
            _on_tab_right_click(tab_holder_index);
    }
    // Forgets the press, so a later release without a press of its own matches no tab.
    tab_bar->setProperty("previous_index", -1);
    return true;
}

// The clicked tab needn't be the current one, so its index is passed along, unlike in _on_close.
void MainWin::_on_tab_middle_click(int tab_holder_index) { page_deck->close_tab(nullptr, -1, tab_holder_index); }

void MainWin::_on_tab_right_click(int tab_holder_index) {
    const auto [main_win_actions, tab_actions] = page_deck->get_get_tab_name_right_click_actions(tab_holder_index);
    // clear() deletes only actions that the menu itself owns. The Save, Save As and Close actions
    // belong to the window, so they survive and can be added again.
    popup_menu_tab_widget->clear();
    // Either part of the answer may be absent, so both are tested before use; Close is added in
    // every case.
    if (tab_actions && !tab_actions->isEmpty())
        for (QAction* a : *tab_actions) popup_menu_tab_widget->addAction(a);
    if (main_win_actions) {
        if (main_win_actions->contains(QStringLiteral("save"))) popup_menu_tab_widget->addAction(action_save_menu);
        if (main_win_actions->contains(QStringLiteral("save_as")))
            popup_menu_tab_widget->addAction(action_save_as_menu);
    }
    popup_menu_tab_widget->addAction(action_close);
    // Save, Save As and Close act on the current tab: make it the clicked one.
    tab_holder->setCurrentIndex(tab_holder_index);
    // popup() returns at once, unlike exec(), so the mouse event that led here can finish. The
    // offset opens the menu slightly to the right of and below the pointer.
    popup_menu_tab_widget->popup(QCursor::pos() + QPoint(7, 7));
}

// Backspace and Delete lead to the same call on the deck. An editable Qt text field that has the
// focus claims these keys for itself, so typing there doesn't trigger the shortcuts.
void MainWin::_connect_keyboard_shortcuts() {
    auto* shortcut_del1 = new QShortcut(QKeySequence(Qt::Key_Backspace), tab_holder);
    auto* shortcut_del2 = new QShortcut(QKeySequence::Delete, tab_holder);
    for (QShortcut* s : {shortcut_del1, shortcut_del2})
        connect(s, &QShortcut::activated, this, halvoracore::guard([this] { page_deck->on_delete_key_pressed(); }));
}

// ---- start-up tasks, shutdown clean-up and the memory report

void MainWin::_delayed_start_tasks() {
    // If this throws, the welcome step below is not reached.
    _display_local_file_in_explore();
    const std::optional<bool> welcome = options_store.display_welcome_dialog();
    // An option that isn't set counts as yes; only an explicit false skips the welcome step.
    if (welcome.has_value() && !*welcome) return;
    _on_welcome();
}

// Needs the Explore tab that the constructor opened. Each thing that is absent raises its own
// error, so the message tells which link of the chain was broken.
void MainWin::_display_local_file_in_explore() {
    ExploreTab* explore_tab = page_deck->single_explore_tab;
    if (!explore_tab) throw halvoracore::RuntimeError(QStringLiteral("There is no Explore tab"));
    QListWidget* kinds = explore_tab->conn_type_list_widget;
    if (!kinds || kinds->count() == 0)
        throw halvoracore::RuntimeError(QStringLiteral("The Explore tab lists no connection kind"));
    // The row is selected first, so handlers connected directly to the list's change signal have
    // run by the time the active explorer is asked for.
    kinds->setCurrentRow(0);
    IExploreConnections* explorer = explore_tab->active_conn_explorer();
    if (!explorer) throw halvoracore::RuntimeError(QStringLiteral("The Explore tab shows no explorer"));
    explorer->display_default_data();
}

void MainWin::run_shutdown_cleanup_tasks() {
    // Each step on its own: one failure must not leave tunnels, node workers
    // or threads running.
    const auto step = [this](const char* what, const std::function<void()>& f) {
        // Errors thrown by present() land here too, so an absent manager is logged like any failed
        // step, for example "Shutdown clean-up: could not close the tunnels", and the next step
        // still runs.
        try {
            f();
        } catch (...) {
            logger->error(QStringLiteral("Shutdown clean-up: could not %1").arg(QLatin1String(what)), true);
        }
    };
    // The node workers are dealt with while the tunnels are still open.
    step("kill the workers on cloud nodes",
         [this] { NodeCleanUp(&present(runtime_context->cloud_manager, "cloud manager")).clean_up_workers(); });
    step("close the tunnels",
         [this] { present(runtime_context->tcp_tunnel_manager, "tunnel manager").disconnect_all_tcp_tunnels(); });
    // Blocks the calling thread for one second, which leaves the worker threads time to end by
    // themselves after the tunnels close and before they are killed.
    QThread::msleep(1000);
    step("stop the worker threads",
         [this] { present(runtime_context->thread_manager, "thread registry").kill_running_threads(); });
    step("stop the dark mode check", [this] { stop_dark_mode_watcher_(); });
}

void MainWin::print_top_memory_trace() {
    // Python's tracemalloc refuses to take a snapshot unless it is already tracing, so the switch
    // is tested before Python is touched.
    if (!AppDef::TRACE_MEMORY) throw SystemError(QStringLiteral("Memory trace not enabled"));
    // Held to the end of the method. Declared before the Python objects, it is destroyed after
    // them, so their reference counts also drop under the lock.
    halvoracore::Gil gil;
    py::object snapshot = py::module_::import("tracemalloc").attr("take_snapshot")();
    // Groups the memory by source file and line, largest total first, so stats[0] is the top
    // consumer used below.
    py::list stats = snapshot.attr("statistics")("lineno");
    print_line(QStringLiteral("[ Top 10 memory consumers ]"));
    // Stops early when there are fewer than ten entries.
    for (size_t i = 0; i < std::min<size_t>(10, stats.size()); ++i)
        print_line(halvoracore::to_qstring(py::str(stats[i])));
    print_line(QStringLiteral("[ Top Traceback ]"));
    if (stats.empty()) return;
    py::object top = stats[0];
    // The size is in bytes: 1536 is printed as 1.5 KiB.
    print_line(QStringLiteral("%1 memory blocks: %2 KiB")
                   .arg(top.attr("count").cast<long long>())
                   .arg(QString::number(top.attr("size").cast<double>() / 1024.0, 'f', 1)));
    for (py::handle line : top.attr("traceback").attr("format")()) print_line(halvoracore::to_qstring(line));
}
