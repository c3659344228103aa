/*
 * Turns one declared command into Qt objects. The location and the parent names decide which of
 * them the constructor makes: a toolbar action, an action for a parent's menu, a top-level menu,
 * or a mix. Both actions run the same handler, and the destructor frees whatever still exists.
 */
#include "tab/tab_action.h"

#include <QAction>
#include <QMenu>
#include <QMainWindow>
#include <QMenuBar>
#include <QToolBar>

#include <halvoracore/base/err.h>

#include "runtime_context/runtime_context.h"
#include "tab/tab.h"

namespace {

QAction* make_action(QObject* parent, const QString& text, const QString& object_name) {
    auto* action = new QAction(text, parent);
    action->setObjectName(object_name);
    return action;
}

}  // namespace

TabAction::TabAction(RuntimeContext* runtime_context, int tab_id, const QString& name, const QString& text,
                     const QIcon& icon, Handler on_action, const QString& location, const QString& tooltip,
                     const QString& shortcut, const QString& menu_parent_name,
                     const QString& toolbar_parent_name, const QString& popup_parent_name)
    : runtime_context(runtime_context),
      tab_id(tab_id),
      name(name),
      text(text),
      icon(icon),
      on_action(std::move(on_action)),
      location(location),
      tooltip(tooltip),
      shortcut(shortcut),
      menu_parent_name(menu_parent_name),
      toolbar_parent_name(toolbar_parent_name),
      popup_parent_name(popup_parent_name) {
    // Checked before any Qt object is made, because the destructor does not run when the
    // constructor throws.
    static const QStringList locations{"both", "toolbar", "main_menu", "popup"};
    if (!locations.contains(location))
        throw AssertionError(QString());

    // The parent settles ownership, not where the action appears: "both" and "popup" belong to the
    // main window.
    QObject* parent = nullptr;
    if (location == QLatin1String("toolbar"))
        parent = runtime_context->toolbar;
    else if (location == QLatin1String("main_menu"))
        parent = runtime_context->menubar;
    else
        parent = runtime_context->main_frame;

    // The prefixes pile up. For tab 3, name "run" and location "both", the toolbar action is
    // "both_action_tab_3_both__run" and the popup action "popup_both_action_tab_3_both__run".
    QString object_name = QStringLiteral("action_tab_%1_%2__%3").arg(tab_id).arg(location, name);
    if (location == QLatin1String("toolbar") || location == QLatin1String("both")) {
        object_name = location + "_" + object_name;
        toolbar_action = make_action(parent, text, object_name);
    }
    if (!menu_parent_name.isEmpty() || !popup_parent_name.isEmpty()) {
        object_name = "popup_" + object_name;
        popup_action = make_action(parent, text, object_name);
    }
    for (QAction* action : {toolbar_action.data(), popup_action.data()}) {
        if (!action)
            continue;
        if (!icon.isNull())
            action->setIcon(icon);
        if (!tooltip.isEmpty())
            action->setToolTip(tooltip);
    }
    // Only the item in a parent's menu carries the key binding.
    if (!shortcut.isEmpty() && popup_action)
        popup_action->setShortcut(QKeySequence(shortcut));
    for (QAction* action : {toolbar_action.data(), popup_action.data()}) {
        // The member is tested, not the parameter of the same name, which was moved from in the
        // initializer list. An empty handler is left unconnected, as calling it would throw.
        if (!action || !this->on_action)
            continue;
        // The lambda keeps its own copy of the handler, so it does not depend on this record.
        Handler handler = this->on_action;
        QObject::connect(action, &QAction::triggered, action,
                         [handler]() { halvoracore::run_guarded([&] { handler(); }); });
    }
    // Only a command without a menu parent becomes a top-level menu; it starts hidden.
    if ((location == QLatin1String("main_menu") || location == QLatin1String("both")) &&
        menu_parent_name.isEmpty()) {
        main_menu = new QMenu(runtime_context->menubar);
        main_menu->setObjectName(QStringLiteral("main_menu_tab_%1__%2").arg(tab_id).arg(name));
        main_menu->setToolTipsVisible(true);
        main_menu->setTitle(text);
        main_menu->setVisible(false);
    }
}

// An object already destroyed by its Qt parent reads as null here, and deleting null does nothing.
TabAction::~TabAction() {
    // Children's popup actions leave the menus as they go.
    delete popup_menu.data();
    delete main_menu.data();
    delete popup_action.data();
    delete toolbar_action.data();
}
