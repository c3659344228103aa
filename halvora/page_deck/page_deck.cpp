// Construction, event wiring, showing tabs and the focus change, closing and
// deleting tabs.
#include "page_deck/page_deck.h"

#include <QAction>
#include <QMainWindow>
#include <QObject>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QToolBar>

#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/transfer/file_transfer_mgr.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>

#include "browse_page/explore_tab.h"
#include "runtime_context/context_services.h"
#include "fleet_common/cloud_node_select.h"
#include "fleet_page/fleet_page.h"
#include "runtime_context/runtime_context.h"
#include "script_page/script_page.h"
#include "shared/app_def.h"
#include "sheet_view/sheet_view.h"
#include "tab/deleted_tab.h"
#include "tab/tab.h"

using halvoracore::Err;

// The context must already hold its main frame, cloud manager, tab holder and signals, since all
// are used here. An id of -1 stands for no tab, so the first tab change finds no previous tab to
// notify. Events are connected last, when the members their handlers use exist.
PageDeck::PageDeck(RuntimeContext* runtime_context)
    : logger(halvoracore::log_manager_glbl.get_logger()),
      runtime_context(runtime_context),
      api_manager(std::make_unique<halvoracore::APIManager>(runtime_context->cloud_manager.get())),
      msg_box(std::make_unique<MsgBox>(runtime_context->main_frame)),
      last_tab_id(1),
      active_tab_id(-1),
      previous_tab_id(-1),
      single_explore_tab(nullptr),
      single_fleet_page(nullptr),
      receiver_(std::make_unique<QObject>()) {
    _connect_actions();
    _connect_to_global_signals();
}

PageDeck::~PageDeck() {
    // No event may reach a deck that is being taken apart.
    receiver_.reset();
    // Emptied by hand so that the tabs go while the message box and the API manager still exist.
    tab_list.clear();
}

QMainWindow* PageDeck::main_frame() const { return runtime_context->main_frame; }

QTabWidget* PageDeck::tab_holder() const { return runtime_context->tab_holder; }

void PageDeck::_connect_actions() {
    // The index from the signal is ignored; the handler asks for the current tab itself. With
    // receiver_ as context object, the connection ends when that object is deleted.
    QObject::connect(tab_holder(), &QTabWidget::currentChanged, receiver_.get(),
                     halvoracore::guard([this](int) { _on_tab_holder_changed(); }));
}

// Each handler is tied to receiver_, so resetting it in the destructor cuts them all at once.
// QVariant::value() gives a default-constructed value when the payload has another type, so
// handlers that take a pointer must be ready for null.
void PageDeck::_connect_to_global_signals() {
    EventHub* hub = runtime_context->signals.get();
    QObject* r = receiver_.get();
    hub->connect_to_on_close_current_tab([this]() { close_tab(); }, r);
    hub->connect_to_on_display_tab([this](int tab_id) { _on_display_tab(tab_id); }, r);
    hub->connect_to_on_remove_tab([this](int tab_id) { _on_remove_tab(tab_id); }, r);
    hub->connect_to_on_file_transfer_request(
        [this](const QVariant& def) {
            // The job is a value record; the tab keeps its own copy.
            _on_file_transfer_request(def.canConvert<halvoracore::FileTransferDef>()
                                          ? std::make_shared<halvoracore::FileTransferDef>(
                                                def.value<halvoracore::FileTransferDef>())
                                          : nullptr);
        },
        r);
    hub->connect_to_on_start_explore_task(
        [this](const QVariant& task) { _on_start_explore_task(task.value<ExploreTaskPtr>()); }, r);
    hub->connect_to_on_explore_task_finished(
        [this](const QVariant& task, const QVariant& result) {
            _on_explore_task_finished(task.value<ExploreTaskPtr>(), result.value<ExploreResultPtr>());
        },
        r);
    hub->connect_to_on_create_chart_page([this](const QVariant& sv) { create_chart_page(sv.value<SheetView*>()); }, r);
    hub->connect_to_on_create_script_page([this](const QVariant& sv) { create_script_page(sv.value<SheetView*>()); }, r);
    hub->connect_to_on_apply_code([this](int sv_id, int sp_id, const QString& code) { _on_apply_code(sv_id, sp_id, code); },
                                  r);
    hub->connect_to_on_create_report_page(
        [this](const NodePtr& node, const QString& profile_name, const QString& profile_uuid) {
            create_report_page(node, profile_name, profile_uuid);
        },
        r);
    hub->connect_to_on_display_in_memory_conn(
        [this](const halvoracore::DataFrameHandle& df, const QString& tab_name, const QString& activity_log) {
            _display_in_memory_conn(df, tab_name, activity_log);
        },
        r);
    hub->connect_to_on_create_new_node([this]() { _on_create_new_node(); }, r);
    hub->connect_to_on_open_web_page([this](const QString& tab_name, const QString& url) { _on_open_web_page(tab_name, url); },
                                     r);
    hub->connect_to_on_open_ext_svc_web_page(
        [this](const QString& svc, const QString& url, const NodePtr& node, const QString& tab_name, const QString& tool_tip) {
            _on_open_ext_svc_web_page(svc, url, node, tab_name, tool_tip);
        },
        r);
    hub->connect_to_on_open_help([this](bool dev) { _on_open_help(dev); }, r);
    hub->connect_to_on_open_sheet_view(
        [this](const QString& path, const QString& tab_name, bool del) { _on_open_sheet_view(path, tab_name, del); }, r);
    hub->connect_to_on_open_sheet_view_from_node(
        [this](const NodePtr& node, const QString& path, const QString& tab_name, bool del) {
            _on_open_sheet_view_from_node(node, path, tab_name, del);
        },
        r);
    hub->connect_to_on_cloud_nodes_changed([this]() { _on_cloud_nodes_changed(); }, r);
}

// Turns a plain pointer into shared ownership, so that a caller can keep a tab alive while its
// list entry is replaced. Gives null for a tab that is not in the list.
PageDeck::TabPtr PageDeck::find_shared_(Tab* tab) const {
    for (const auto& t : tab_list)
        if (t.get() == tab) return t;
    return nullptr;
}

// ---- adding and showing ----

void PageDeck::add_tab(TabPtr tab, bool display_immediately) {
    // A tab already listed keeps its entry and its name, so a hidden singleton can be added again
    // without becoming a duplicate.
    if (!find_shared_(tab.get())) {
        tab_list.push_back(tab);
        _update_tab_name_to_be_session_unique(tab.get());
    }
    // The fleet and explore tabs have fixed places at the front and become current whatever
    // display_immediately says; other tabs are appended at the end.
    if (dynamic_cast<FleetPage*>(tab.get()) || dynamic_cast<ExploreTab*>(tab.get())) {
        _display_singleton_tab(tab.get());
    } else {
        const QIcon icon = tab->icon();
        if (!icon.isNull())
            tab_holder()->addTab(tab->tab_widget, icon, tab->tab_name());
        else
            tab_holder()->addTab(tab->tab_widget, tab->tab_name());
        tab->is_hidden_tab = false;
    }
    // The tooltip is set by index, so the widget has to be in the holder by now.
    tab_holder()->setTabToolTip(tab_holder()->indexOf(tab->tab_widget), tab->tool_tip);
    if (display_immediately) tab_holder()->setCurrentWidget(tab->tab_widget);
}

void PageDeck::_display_singleton_tab(Tab* tab) {
    // A singleton that is already shown is not inserted again, only made current.
    if (tab->is_hidden_tab) {
        tab->is_hidden_tab = false;
        if (dynamic_cast<ExploreTab*>(tab)) {
            tab_holder()->insertTab(0, tab->tab_widget, QIcon(runtime_context->icons->explore_icon), tab->tab_name());
        } else if (dynamic_cast<FleetPage*>(tab)) {
            // The explore tab takes index 0. The fleet page goes to index 1 while the explore tab
            // is shown, and to 0 when it is absent or hidden.
            const bool explore_shown = single_explore_tab && !single_explore_tab->is_hidden_tab;
            tab_holder()->insertTab(explore_shown ? 1 : 0, tab->tab_widget, QIcon(runtime_context->icons->cloud_icon),
                                    tab->tab_name());
        } else {
            throw halvoracore::RuntimeError("Unknown singleton tab type");
        }
    }
    tab_holder()->setCurrentWidget(tab->tab_widget);
}

void PageDeck::_display_tab(Tab* tab) { tab_holder()->setCurrentWidget(tab->tab_widget); }

void PageDeck::_on_display_tab(int tab_id) {
    if (Tab* tab = get_tab(tab_id)) _display_tab(tab);
}

void PageDeck::_on_tab_holder_changed() {
    try {
        const int current_id = get_current_tab_id();
        // Updated before any hook runs, so the hooks see the new state. Going from tab 3 to tab 5
        // gives previous 3 and active 5: tab 3 gets lost_focus(), then tab 5 gets gained_focus().
        previous_tab_id = active_tab_id;
        active_tab_id = current_id;
        runtime_context->active_tab_id = active_tab_id;
        runtime_context->statusbar->clearMessage();
        // Index walks with a local reference: a hook may replace entries.
        for (size_t i = 0; i < tab_list.size(); ++i) {
            TabPtr t = tab_list[i];
            if (!t) continue;
            // Done for every tab, not just the previous one, and finished before the second loop
            // inserts actions, so the new tab's actions never mix with those of another.
            t->remove_actions();
            if (t->tab_id == previous_tab_id) t->lost_focus();
        }
        for (size_t i = 0; i < tab_list.size(); ++i) {
            TabPtr t = tab_list[i];
            if (!t || t->tab_id != active_tab_id) continue;
            t->insert_actions();
            t->reset_toolbar_actions();
            t->gained_focus();
        }
        _prepare_cloud_node_select_tool_bar();
    } catch (...) {
        // A failing hook is reported here and goes no further. The ids above stay changed, while
        // the remaining hooks and the toolbar step are skipped.
        const QString traceback = Err::get_err_traceback();
        logger->error("Could not handle tab change", true);
        msg_box->error("Could not handle tab change", traceback);
    }
}

void PageDeck::_prepare_cloud_node_select_tool_bar() {
    // Built on the first tab change and then reused. It fills itself once here; later changes
    // arrive through _on_cloud_nodes_changed().
    if (!single_cloud_node_select) {
        single_cloud_node_select = new CloudNodeSelect(main_frame(), api_manager->cloud_manager, runtime_context);
        single_cloud_node_select_action = runtime_context->toolbar->addWidget(single_cloud_node_select);
        single_cloud_node_select->refresh_cloud_nodes();
    }
    _prepare_cloud_node_select_tool_bar_visibility();
}

void PageDeck::_prepare_cloud_node_select_tool_bar_visibility() {
    // A widget added to a QToolBar is shown and hidden through its action, which is why the action
    // is kept beside the widget.
    if (single_cloud_node_select_action)
        single_cloud_node_select_action->setVisible(dynamic_cast<ExploreTab*>(get_current_tab()) != nullptr);
}

void PageDeck::_on_cloud_nodes_changed() {
    // Before the first tab change there is no box to refresh, and nothing is lost, as creating it
    // loads the nodes.
    if (single_cloud_node_select) single_cloud_node_select->refresh_cloud_nodes();
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> PageDeck::get_get_tab_name_right_click_actions(
    int tab_holder_index) {
    Tab* tab = get_tab(get_tab_id(tab_holder_index));
    if (!tab) return {std::nullopt, std::nullopt};
    return tab->get_tab_name_right_click_actions();
}

// ---- closing, removing, deleting ----

void PageDeck::close_tab(Tab* tab, int tab_id, int tab_holder_index, bool /*ask_close_confirmation*/) {
    // An explicit tab comes first, then the holder index, which replaces tab_id, then tab_id; if
    // none of them finds a tab, the current one is taken. The signal for closing the current tab
    // relies on this by passing nothing.
    if (!tab) {
        if (tab_holder_index >= 0) tab_id = get_tab_id(tab_holder_index);
        if (tab_id >= 0) tab = get_tab(tab_id);
        if (!tab) tab = get_current_tab();
        if (!tab) return;
    }
    QString title;
    QString msg;
    auto* sheet_view = dynamic_cast<SheetView*>(tab);
    auto* script_page = dynamic_cast<ScriptPage*>(tab);
    // The worksheet question depends on the application setting, whereas a script page asks
    // whenever its editor holds text.
    if (sheet_view && sheet_view->changed && AppDef::WARN_WHILE_GUI_CLOSING) {
        title = "Not Saved";
        msg = "Worksheet is not saved.\nDo you still want to close it?";
    } else if (script_page && script_page->code_text_edit && !script_page->code_text_edit->toPlainText().isEmpty()) {
        title = "Not Applied";
        msg = "Your code is not applied to the worksheet.\nDo you want to close it?";
    }
    // An empty title means there is nothing to ask about. Any answer other than Yes leaves the tab
    // as it was.
    if (!title.isEmpty() && msg_box->question(msg, title, MsgBox::Yes | MsgBox::No, MsgBox::Yes) != MsgBox::Yes)
        return;
    // The singletons are only hidden, so they keep their state and can be shown again; other tabs
    // are destroyed.
    if (dynamic_cast<ExploreTab*>(tab) || dynamic_cast<FleetPage*>(tab))
        remove_tab(tab);
    else
        delete_tab(tab);
    // With no tab left, no tab's hook would bring back a toolbar that the last one had hidden.
    if (tab_holder()->count() == 0) runtime_context->toolbar->setVisible(true);
}

void PageDeck::remove_tab(Tab* tab) {
    if (!tab) tab = get_current_tab();
    if (!tab) return;
    const TabPtr keep = find_shared_(tab);  // alive through the focus change
    const int index = tab_holder()->indexOf(tab->tab_widget);
    // QTabWidget does not delete the page it removes, so the widget can be inserted again.
    // Removing the current page fires the focus change at once, inside this call. A tab that is
    // already hidden has index -1 and only gets its flags set.
    if (index > -1) tab_holder()->removeTab(index);
    tab->is_hidden_tab = true;
    runtime_context->shift_pressed = false;
    runtime_context->ctl_pressed = false;
}

// Needs a real tab, which close_tab() has found beforehand. The tab leaves the holder first, so
// its lost_focus() runs while it is still whole; only then does it clean up and give its list
// entry away.
void PageDeck::delete_tab(Tab* tab) {
    // Replacing the list entry may drop the last other reference, so this one keeps the tab valid
    // to the end of the method.
    const TabPtr keep = find_shared_(tab);
    remove_tab(tab);
    tab->remove_actions();
    tab->delete_tab();
    _replace_with_deleted_tab(tab);
    runtime_context->shift_pressed = false;
    runtime_context->ctl_pressed = false;
}

void PageDeck::_replace_with_deleted_tab(Tab* tab) {
    // Id and name are copied first, because the assignment in the loop releases the list's hold on
    // the tab.
    const int tab_id = tab->tab_id;
    const QString name = tab->tab_name() + "_deleted";
    const size_t n = tab_list.size();
    for (size_t i = 0; i < n; ++i) {
        // The entry is replaced, not erased, so the positions of the other tabs do not shift under
        // a loop that is walking the list. The placeholder keeps the id, and a tab named "sales"
        // becomes "sales_deleted".
        if (tab_list[i] && tab_list[i]->tab_id == tab_id)
            tab_list[i] = TabPtr(Tab::create<DeletedTab>(tab_id, name, runtime_context));
    }
}

void PageDeck::_on_remove_tab(int tab_id) {
    if (Tab* tab = get_tab(tab_id)) remove_tab(tab);
}

void PageDeck::close_all_tabs() {
    const size_t n = tab_list.size();
    // Closing keeps the length of the list, so counting upwards skips nothing. Tabs added
    // meanwhile lie beyond n and are left alone, and a tab the user declines to close does not
    // stop the rest.
    for (size_t i = 0; i < n && i < tab_list.size(); ++i) {
        TabPtr t = tab_list[i];
        if (t) close_tab(t.get());
    }
}

// ---- the creation sequence ----

bool PageDeck::limit_reached_() const {
    // Placeholders of deleted tabs do not count, but hidden singletons do. With a maximum of 10, a
    // list of 12 entries of which 3 are deleted counts 9, and one more may be opened.
    int count = 0;
    for (const auto& t : tab_list)
        if (t && !dynamic_cast<DeletedTab*>(t.get())) ++count;
    return count >= AppDef::MAX_OPEN_WS;
}

std::optional<int> PageDeck::next_limited_tab_id_() {
    // The id is taken before the limit is checked, so a refused request takes one too. The user
    // has been told by the time nullopt is returned; the caller only has to stop.
    const int tab_id = next_tab_id_();
    if (limit_reached_()) {
        msg_box->error(QStringLiteral("You can have a maximum of %1 number of worksheets.").arg(AppDef::MAX_OPEN_WS));
        return std::nullopt;
    }
    return tab_id;
}

bool PageDeck::open_and_add_(const TabPtr& tab, bool make_current_again) {
    // Opening comes before adding, so a tab that fails to open cleans up after itself and never
    // enters the list or the holder.
    if (!tab->open()) {
        tab->delete_tab();
        return false;
    }
    add_tab(tab);
    if (make_current_again) tab_holder()->setCurrentWidget(tab->tab_widget);
    return true;
}
