// Declaring a tab's actions, attaching children to their parents and placing
// them in the main window.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "tab/tab.h"

namespace {

// The location "both" passes this check and the menu check below, so such an action is handled by
// both branches wherever the two are tested in turn; "popup" passes neither.
bool is_toolbar_location(const QString& location) {
    return location == QLatin1String("toolbar") || location == QLatin1String("both");
}

bool is_menu_location(const QString& location) {
    return location == QLatin1String("main_menu") || location == QLatin1String("both");
}

}  // namespace

// Only adds a row to the action table. Parents are given by name and looked up later, in
// _setup_actions, so a child may be declared before its parent. A refused declaration throws
// before the row is added and leaves the table as it was.
void Tab::create_action(const QString& name, const QString& text, const QIcon& icon, TabAction::Handler on_action,
                        const QString& location, const QString& tooltip, const QString& shortcut,
                        const QString& menu_parent_name, const QString& toolbar_parent_name,
                        const QString& popup_parent_name) {
    if (!on_action) {
        // A missing handler is accepted only for something that just opens a menu. "main_menu"
        // without parents passes; "popup" with popup parent "cell" doesn't, nor does any "toolbar"
        // or "both" action.
        const bool parent_only = (location == QLatin1String("main_menu") || location == QLatin1String("popup")) &&
                                 menu_parent_name.isEmpty() && popup_parent_name.isEmpty();
        if (!parent_only)
            throw AssertionError(QStringLiteral(
                "No event handler provided for action. Only main menu and parent popup actions with no parents "
                "can have no event handler"));
    }
    tab_action_list.push_back(std::make_unique<TabAction>(runtime_context, tab_id, name, text, icon,
                                                          std::move(on_action), location, tooltip, shortcut,
                                                          menu_parent_name, toolbar_parent_name,
                                                          popup_parent_name));
}

// Picks the first entry that has both the name and a main menu; an entry with the right name but
// no main menu is passed over. A missing parent is only logged, while a child without a
// popup_action throws.
void Tab::add_action_to_parent_main_menu_(const QString& parent_name, TabAction* tab_action) {
    if (!tab_action->popup_action)
        throw AssertionError(QString());
    for (const auto& parent : tab_action_list) {
        if (parent->name == parent_name && parent->main_menu) {
            parent->main_menu->addAction(tab_action->popup_action);
            return;
        }
    }
    logger->error(QStringLiteral("Could not find parent main menu. parent_name: ") + parent_name +
                  QStringLiteral(". tab_action.name: ") + tab_action->name);
}

// Here location says which kind of parent is wanted, not where the child itself stands: a "both"
// child arrives with "toolbar". As above, a missing parent is logged and a missing popup_action
// throws.
void Tab::add_action_to_parent_popup_(const QString& location, const QString& parent_name,
                                      TabAction* tab_action) {
    if (!tab_action->popup_action)
        throw AssertionError(tab_action->name + QStringLiteral(" doesn't have popup_action"));
    const bool popup = location == QLatin1String("popup");
    for (const auto& parent : tab_action_list) {
        if (parent->name != parent_name)
            continue;
        // A popup child needs a parent whose location is exactly "popup"; a toolbar child accepts
        // "toolbar" or "both". A namesake of the wrong kind is skipped and the search goes on.
        if (popup ? parent->location != QLatin1String("popup") : !is_toolbar_location(parent->location))
            continue;
        // The menu is made for the first child and shared by the later ones, so a parent without
        // children keeps a null popup_menu.
        if (!parent->popup_menu) {
            QWidget* qt_parent = popup ? static_cast<QWidget*>(main_frame()) : static_cast<QWidget*>(toolbar());
            auto* menu = new QMenu(qt_parent);
            menu->setObjectName(QStringLiteral("popup_tab_%1__%2").arg(tab_id).arg(parent_name));
            menu->setToolTipsVisible(true);
            parent->popup_menu = menu;
            // setMenu turns the toolbar button into a drop-down but doesn't take ownership; the
            // menu belongs to the toolbar. For a popup parent the menu is only kept in popup_menu.
            if (!popup)
                parent->toolbar_action->setMenu(menu);
        }
        parent->popup_menu->addAction(tab_action->popup_action);
        return;
    }
    logger->error(QStringLiteral("Could not find popup for parent ") + location + QStringLiteral(" menu. Parent: ") +
                  parent_name);
}

// Needs the complete table, since parents are searched by name over all rows. The checks are
// independent: a "both" child with two parents gets the same popup_action into a drop-down and a
// main menu.
void Tab::_setup_actions() {
    for (const auto& action : tab_action_list) {
        TabAction* a = action.get();
        if (is_toolbar_location(a->location) && !a->toolbar_parent_name.isEmpty()) {
            add_action_to_parent_popup_(QStringLiteral("toolbar"), a->toolbar_parent_name, a);
            // The button stays in the toolbar but hidden, until show_toolbar_sub_menu reveals it.
            // This happens even when no parent was found.
            a->toolbar_action->setVisible(false);
        }
        if (is_menu_location(a->location) && !a->menu_parent_name.isEmpty())
            add_action_to_parent_main_menu_(a->menu_parent_name, a);
        if (a->location == QLatin1String("popup") && !a->popup_parent_name.isEmpty())
            add_action_to_parent_popup_(QStringLiteral("popup"), a->popup_parent_name, a);
        // Both loops scan the whole table, so a clash between two actions is logged twice, once
        // from each side. Rows with equal names are not compared.
        if (AppDef::DEBUG && !a->shortcut.isEmpty()) {
            for (const auto& other : tab_action_list) {
                if (other->name != a->name && other->shortcut == a->shortcut)
                    logger->error(a->name + QStringLiteral(" and ") + other->name +
                                  QStringLiteral(" actions share the same shortcut ") + a->shortcut);
            }
        }
    }
}

// The main window's anchors are found by their fixed object names; without
// one, actions are appended.
QAction* Tab::placeholder_action_() const {
    for (QAction* action : toolbar()->actions())
        if (action->objectName() == QLatin1String("action_placeholder_for_tabs"))
            return action;
    return nullptr;
}

QAction* Tab::placeholder_menu_action_() const {
    // The object name is on the menu, not on the action that stands for it in the bar, so entries
    // without a menu are ruled out first.
    for (QAction* action : menubar()->actions())
        if (action->menu() && action->menu()->objectName() == QLatin1String("menu_placeholder_for_tabs"))
            return action;
    return nullptr;
}

// Toolbar children go in next to their parents, in table order, because opening a sub menu only
// switches visibility. Menu children are left out: they already sit inside their parent's menu.
void Tab::insert_actions() {
    QAction* before = placeholder_action_();
    QList<QAction*> toolbar_actions;
    QList<QAction*> menu_actions;
    toolbar_actions << back_toolbar_action;
    for (const auto& a : tab_action_list) {
        if (is_toolbar_location(a->location) && a->toolbar_action)
            toolbar_actions << a->toolbar_action;
        if (is_menu_location(a->location) && a->menu_parent_name.isEmpty() && a->main_menu)
            menu_actions << a->main_menu->menuAction();
    }
    // Inserting an action the bar already holds moves it, so this only re-orders.
    toolbar()->insertActions(before, toolbar_actions);
    menubar()->insertActions(placeholder_menu_action_(), menu_actions);
}

// Takes actions out without destroying them, so insert_actions can put them back. Removing an
// action the bar doesn't hold does nothing in Qt, which makes a second call harmless.
void Tab::remove_actions() {
    toolbar()->removeAction(back_toolbar_action);
    for (const auto& a : tab_action_list) {
        if (is_toolbar_location(a->location) && a->toolbar_action)
            toolbar()->removeAction(a->toolbar_action);
        if (is_menu_location(a->location) && a->main_menu)
            menubar()->removeAction(a->main_menu->menuAction());
    }
}

// Returns to the top level: actions without a toolbar parent are shown, children and the back
// button hidden. It also undoes an earlier change_actions_visibility on toolbar buttons.
void Tab::reset_toolbar_actions() {
    set_main_frame_toolbar_action_visibility(true);
    back_toolbar_action->setVisible(false);
    for (const auto& a : tab_action_list)
        if (a->toolbar_action)
            a->toolbar_action->setVisible(a->toolbar_parent_name.isEmpty());
}

// Shows just the children of the named parent. An unknown name hides every toolbar action of the
// table, and the back button remains as the way out.
void Tab::show_toolbar_sub_menu(const QString& parent_name) {
    for (const auto& a : tab_action_list)
        if (a->toolbar_action)
            a->toolbar_action->setVisible(a->toolbar_parent_name == parent_name);
    back_toolbar_action->setVisible(true);
}

// Ignores parents: passing true also shows toolbar children that are normally hidden, until
// reset_toolbar_actions sorts them out again.
void Tab::change_actions_visibility(bool is_visible) {
    for (const auto& a : tab_action_list)
        _change_action_visibility(a.get(), is_visible);
}

// Accepts null, so the result of _find_action can be passed on unchecked. Menus are not touched.
void Tab::_change_action_visibility(TabAction* tab_action, bool is_visible) {
    if (!tab_action)
        return;
    if (tab_action->toolbar_action)
        tab_action->toolbar_action->setVisible(is_visible);
    if (tab_action->popup_action)
        tab_action->popup_action->setVisible(is_visible);
}

void Tab::set_actions_enabled(bool is_enabled) {
    for (const auto& a : tab_action_list) {
        if (a->toolbar_action)
            a->toolbar_action->setEnabled(is_enabled);
        if (a->popup_action)
            a->popup_action->setEnabled(is_enabled);
    }
}

// With repeated names the first row wins. The table keeps ownership of the returned action.
TabAction* Tab::_find_action(const QString& name) const {
    for (const auto& a : tab_action_list)
        if (a->name == name)
            return a.get();
    return nullptr;
}
