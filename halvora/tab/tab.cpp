/*
 * Runs a tab's life from build to clean-up. The constructor only fills fields; init() then makes
 * the page, the Back action and the message box, calls the subclass hooks and places the declared
 * actions. While the tab lives, its methods reach the main window's widgets, status bar and
 * signals through the shared runtime context. At the end delete_tab() has to stop the workers
 * before the destructor frees the Qt objects, because the destructor stops none.
 */
#include "tab/tab.h"

#include <QAction>
#include <QFont>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolBar>
#include <QWidget>

#include <halvoracore/base/log_manager.h>

#include "common_widgets/hlv_status_bar.h"
#include "common_widgets/hlv_thread.h"
#include "event_hub/event_hub.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "shared/text_util.h"

namespace {

// A timeout of zero or less counts as not given, so the time then grows with the length of the
// message; an empty message gives 0.
int default_timeout(const QString& msg, std::optional<int> timeout_msec) {
    if (timeout_msec && *timeout_msec > 0)
        return *timeout_msec;
    // Characters as the user sees them, not UTF-16 units.
    return AppDef::STATUS_DISPLAY_LETTER_PER_MSEC * msg.toUcs4().size();
}

}  // namespace

Tab::Tab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
         TabState state)
    : logger(halvoracore::log_manager_glbl.get_logger()),
      tab_id(tab_id),
      runtime_context(runtime_context),
      _tab_name(tab_name),
      tool_tip(tool_tip),
      state(state),
      is_hidden_tab(true) {}

// The order matters: the page and message box exist before the subclass hooks run, and the actions
// must be declared before _setup_actions() can link children to parents. It is kept out of the
// constructor because virtual calls made there would not reach the subclass.
void Tab::init() {
    create_widgets_();
    _create_widgets();
    _create_actions();
    _setup_actions();
    insert_actions();
    _init_done();
}

Tab::~Tab() {
    // The slots belong to the subclass, already gone here: running workers
    // were taken from the page by delete_tab() (or by HLVThread itself).
    tab_action_list.clear();
    // The QPointers turn null when a Qt parent has already destroyed the object, so each delete
    // here either frees a live object or does nothing.
    delete back_toolbar_action.data();
    // Goes before the page it was built on.
    msg_box.reset();
    if (own_page_ && own_page_ != tab_widget)
        delete own_page_.data();
    // When a subclass has put another widget in tab_widget, the page made by create_widgets_() was
    // deleted just above. If the replacement was a child of that page, it went with it and this
    // pointer is now null.
    delete tab_widget.data();
}

// --- properties ---------------------------------------------------------

QMainWindow* Tab::main_frame() const { return runtime_context->main_frame; }
QToolBar* Tab::toolbar() const { return runtime_context->toolbar; }
QMenuBar* Tab::menubar() const { return runtime_context->menubar; }
// Throws TypeError both for a missing status bar and for one of another class, so callers never
// get null.
HLVStatusBar* Tab::statusbar() const {
    auto* bar = dynamic_cast<HLVStatusBar*>(runtime_context->statusbar);
    if (!bar)
        throw halvoracore::TypeError(QStringLiteral("The main window's status bar is not an HLVStatusBar"));
    return bar;
}
GlyphStore* Tab::icons() const { return runtime_context->icons; }
EventHub* Tab::signals() const { return &*runtime_context->signals; }

// --- abstract bodies and default hooks ----------------------------------

bool Tab::open(const QVariantMap&) { throw NotImplementedError(QString()); }
void Tab::_create_actions() { throw NotImplementedError(QString()); }
void Tab::_create_widgets() { throw NotImplementedError(QString()); }
void Tab::save(const QVariant&) {}
void Tab::copy() {}
void Tab::paste() {}
void Tab::lost_focus() {}

std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> Tab::get_tab_name_right_click_actions() {
    return {std::nullopt, std::nullopt};
}

QString Tab::tab_name() const { return _tab_name; }
// Shortening happens only here; the constructor stores the name as given. The text shown on the
// tab does not change until update_tab_text() is called.
void Tab::set_tab_name(const QString& value) { _tab_name = TextUtil::shorten_tab_name(value); }
QIcon Tab::icon() const { return QIcon(); }

// --- page widget and Back action -----------------------------------------

void Tab::create_widgets_() {
    tab_widget = new QWidget(runtime_context->tab_holder);
    // Remembered separately so that the destructor can still free this page after a subclass has
    // replaced tab_widget.
    own_page_ = tab_widget;
    tab_widget->setContentsMargins(0, 0, 0, 0);
    tab_widget->setObjectName(AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(tab_id));
    // Until the page deck adds it as a page it must not paint over the tabs.
    tab_widget->hide();

    back_toolbar_action = new QAction(icons()->back_icon(), QStringLiteral("Back"), toolbar());
    back_toolbar_action->setObjectName(QStringLiteral("action_tab_%1__back").arg(tab_id));
    back_toolbar_action->setToolTip(QStringLiteral("Return to main menu (Cmd + B)"));
    // Qt maps "Ctrl" to the Command key on macOS, which is why the tool tip speaks of Cmd.
    back_toolbar_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+B")));
    // The action is also the context object, so the connection ends when the destructor deletes
    // the action and the captured this is not used after that.
    QObject::connect(back_toolbar_action, &QAction::triggered, back_toolbar_action,
                     [this]() { halvoracore::run_guarded([this] { reset_toolbar_actions(); }); });
    back_toolbar_action->setVisible(false);

    msg_box = std::make_unique<MsgBox>(tab_widget);
}

// --- focus, title, fonts and deletion ------------------------------------

void Tab::gained_focus() {
    if (!toolbar()->isVisible())
        toolbar()->setVisible(true);
}

// Does nothing while the page is not in the tab holder, where indexOf() gives -1. The stored tab
// name is left alone.
void Tab::update_tab_text(const QString& new_text) {
    QTabWidget* holder = runtime_context->tab_holder;
    const int index = holder->indexOf(tab_widget);
    if (index >= 0)
        holder->setTabText(index, new_text);
}

// Each change is rounded before the next one starts, so giving both an increment and a decrement
// is not the same as giving their difference. From 10 points, an increment of 0.5 gives 11, and a
// decrement of 0.5 then gives 10.5, which rounds back to 11.
void Tab::change_font_size(QWidget* widget, std::optional<double> increment_size,
                           std::optional<double> decrement_size, std::optional<bool> is_bold) {
    QFont font = widget->font();
    if (is_bold)
        font.setBold(*is_bold);
    // Whole points; Qt keeps the size when asked for less than 1.
    auto resize = [&font](double delta) {
        const int size = qRound(font.pointSize() + delta);
        if (size >= 1)
            font.setPointSize(size);
    };
    if (increment_size)
        resize(*increment_size);
    if (decrement_size)
        resize(-*decrement_size);
    widget->setFont(font);
}

void Tab::add_thread_slot_(const QString& name, std::function<QThread*()> read) {
    if (!name.endsWith(QLatin1String("thread")))
        throw AssertionError(name + " is not a thread slot name");
    // A second registration under the same name replaces the first. The reader refers to the slot
    // itself, so it sees whatever thread is there when it is called, and the slot must live as
    // long as the tab uses it.
    thread_slots_[name] = std::move(read);
}

std::vector<std::pair<QString, QThread*>> Tab::thread_slots() const {
    std::vector<std::pair<QString, QThread*>> out;
    for (const auto& [name, read] : thread_slots_)
        out.emplace_back(name, read());
    return out;
}

// Empty slots are skipped. The actions are only hidden here; their objects last until the tab is
// destroyed, so the tab can still be used in between.
void Tab::delete_tab() {
    // std::map keeps the slot names in order.
    for (const auto& slot : thread_slots())
        if (slot.second)
            runtime_context->thread_manager->kill_thread(slot.second);
    for (const auto& action : tab_action_list) {
        if (action->toolbar_action)
            action->toolbar_action->setVisible(false);
        if (action->popup_action)
            action->popup_action->setVisible(false);
        if (action->main_menu)
            action->main_menu->setVisible(false);
        if (action->popup_menu)
            action->popup_menu->setVisible(false);
    }
}

// --- status bar -----------------------------------------------------------

void Tab::show_status_bar(const QString& msg, std::optional<int> timeout_msec) {
    statusbar()->showMessage(msg, default_timeout(msg, timeout_msec));
}

void Tab::show_status_bar2(const QString& msg, std::optional<int> timeout_msec) {
    statusbar()->showMessage2(msg, default_timeout(msg, timeout_msec));
}

// --- main-toolbar requests -------------------------------------------------

void Tab::set_main_frame_toolbar_action_visibility(bool is_visible) {
    // This and the three methods below go through the event hub, so a tab needs no pointer to the
    // main window's own toolbar actions.
    signals()->on_main_frame_toggle_toolbar_action_visibility(is_visible);
}

void Tab::set_main_frame_toolbar_open_action_visibility(bool is_visible) {
    signals()->on_main_frame_toggle_toolbar_open_action_visibility(is_visible);
}

void Tab::set_main_frame_toolbar_cloud_action_visibility(bool is_visible) {
    signals()->on_main_frame_toggle_toolbar_cloud_action_visibility(is_visible);
}

void Tab::set_main_frame_toolbar_settings_action_visibility(bool is_visible) {
    signals()->on_main_frame_toggle_toolbar_settings_action_visibility(is_visible);
}
