#pragma once
// Abstract base of every tab: its page widget, Back action, declared actions
// placed in the main window while it is current, status messages, result
// notification, focus hooks and clean-up.
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <halvoracore/base/core_def.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>

#include "msg_box/msg_box.h"
#include "tab/tab_action.h"
#include "tab/tab_state.h"

class QAction;
class QMainWindow;
class QMenuBar;
class QToolBar;
class QWidget;
class EventHub;
class GlyphStore;
class HLVStatusBar;
class HLVThread;
class RuntimeContext;

using halvoracore::AssertionError;
using halvoracore::NotImplementedError;

class Tab {
public:
    // Constructs a tab and runs its build order before anyone sees it.
    template <class T, class... Args>
    static std::unique_ptr<T> create(Args&&... args) {
        std::unique_ptr<T> tab(new T(std::forward<Args>(args)...));
        tab->init();
        return tab;
    }

    virtual ~Tab();
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    QMainWindow* main_frame() const;
    QToolBar* toolbar() const;
    QMenuBar* menubar() const;
    HLVStatusBar* statusbar() const;
    GlyphStore* icons() const;
    EventHub* signals() const;

    virtual bool open(const QVariantMap& open_dict = QVariantMap()) = 0;
    // The page deck passes its save mode; the base ignores it.
    virtual void save(const QVariant& mode = QStringLiteral("save"));
    virtual void copy();
    virtual void paste();
    // (main-window action names to offer, the tab's own actions); absent = none.
    virtual std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>>
    get_tab_name_right_click_actions();
    // Stops the tab's worker threads and hides its actions.
    virtual void delete_tab();
    virtual void lost_focus();
    virtual void gained_focus();
    virtual QString tab_name() const;
    virtual void set_tab_name(const QString& value);
    // A null icon means none.
    virtual QIcon icon() const;

    void update_tab_text(const QString& new_text);
    virtual void reset_toolbar_actions();
    void change_actions_visibility(bool is_visible);
    static void _change_action_visibility(TabAction* tab_action, bool is_visible);
    static void change_font_size(QWidget* widget, std::optional<double> increment_size = std::nullopt,
                                 std::optional<double> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt);
    virtual void remove_actions();
    // Empty texts count as absent.
    void create_action(const QString& name, const QString& text = QString(), const QIcon& icon = QIcon(),
                       TabAction::Handler on_action = nullptr, const QString& location = QStringLiteral("both"),
                       const QString& tooltip = QString(), const QString& shortcut = QString(),
                       const QString& menu_parent_name = QString(),
                       const QString& toolbar_parent_name = QString(),
                       const QString& popup_parent_name = QString());
    void show_toolbar_sub_menu(const QString& parent_name);
    virtual void insert_actions();

    // Texts: a null QString is absent ("None" where written out), null and
    // empty both count as empty.
    void popup_result(bool success, const QString& msg = QString(), const QString& details = QString(),
                      const QString& title = QString(), const QString& intro_msg = QString(),
                      bool user_error = false);
    void popup_success(const QString& msg, const QString& details = QString(), const QString& title = QString(),
                       const QString& intro_msg = QString());
    void popup_error(const QString& msg, const QString& details = QString(), const QString& title = QString(),
                     const QString& intro_msg = QString(), bool user_error = false);
    void popup_op_result(const std::optional<halvoracore::OPResult>& op_result, const QString& intro_msg = QString());
    void show_status_bar(const QString& msg, std::optional<int> timeout_msec = std::nullopt);
    void show_status_bar2(const QString& msg, std::optional<int> timeout_msec = std::nullopt);
    void show_status_bar_op_result(const std::optional<halvoracore::OPResult>& op_result,
                                   std::optional<int> timeout_msec = std::nullopt,
                                   const QString& intro_msg = QString());
    void show_status_bar_warning(const QString& msg, const QString& details = QString(), bool log = true);
    void notify_op_result(const std::optional<halvoracore::OPResult>& op_result = std::nullopt, bool force_popup = false,
                          bool force_status_bar = false, const QString& intro_msg = QString());
    void notify_op_result_list(const QList<halvoracore::OPResult>& op_result_list = {}, bool force_popup = false,
                               bool force_status_bar = false, const QString& intro_msg = QString());
    // A ValueError without a thread: there is no result to report.
    void notify_thread_result(HLVThread* thread = nullptr, bool force_popup = false, bool force_status_bar = false,
                              const QString& intro_msg = QString());
    void set_main_frame_toolbar_action_visibility(bool is_visible);
    void set_main_frame_toolbar_open_action_visibility(bool is_visible);
    void set_main_frame_toolbar_cloud_action_visibility(bool is_visible);
    void set_main_frame_toolbar_settings_action_visibility(bool is_visible);
    TabAction* _find_action(const QString& name) const;
    void set_actions_enabled(bool is_enabled);

    halvoracore::Logger* logger;
    int tab_id;
    RuntimeContext* runtime_context;
    std::vector<std::unique_ptr<TabAction>> tab_action_list;
    QString _tab_name;
    QString tool_tip;
    TabState state;
    bool is_hidden_tab;
    QPointer<QWidget> tab_widget;
    QPointer<QAction> back_toolbar_action;
    std::unique_ptr<MsgBox> msg_box;

    // Expires when the tab is destroyed. A modal box or dialog runs an event
    // loop in which the tab may be closed: code that showed one checks this
    // before it touches the tab again.
    std::weak_ptr<bool> alive_token() const { return tab_alive_; }

protected:
    // Sets the fields only; the build order runs in init(), through create().
    Tab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip = QString(),
        TabState state = TabState::UNKNOWN);

    virtual void _create_actions() = 0;
    virtual void _create_widgets() = 0;
    // Last step of the build order: a subclass's own construction steps that
    // come after the hooks.
    virtual void _init_done() {}
    // Hangs each child under its parent; run once, by the build order.
    void _setup_actions();

    // A worker-thread slot of the tab; delete_tab() stops whatever thread the
    // slots hold, in the order of their names. Names must end with "thread".
    template <class T>
    void add_thread_slot(const QString& name, QPointer<T>& slot) {
        add_thread_slot_(name, [&slot]() -> QThread* { return slot.data(); });
    }
    template <class T>
    void add_thread_slot(const QString& name, T*& slot) {
        add_thread_slot_(name, [&slot]() -> QThread* { return slot; });
    }
    // The threads the slots hold now, by slot name.
    std::vector<std::pair<QString, QThread*>> thread_slots() const;

private:
    void init();
    void create_widgets_();
    void add_action_to_parent_main_menu_(const QString& parent_name, TabAction* tab_action);
    void add_action_to_parent_popup_(const QString& location, const QString& parent_name, TabAction* tab_action);
    void add_thread_slot_(const QString& name, std::function<QThread*()> read);
    QAction* placeholder_action_() const;
    QAction* placeholder_menu_action_() const;

    std::map<QString, std::function<QThread*()>> thread_slots_;
    QPointer<QWidget> own_page_;
    std::shared_ptr<bool> tab_alive_ = std::make_shared<bool>(true);
};
