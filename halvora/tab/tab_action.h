#pragma once
// One declared command of a tab and the Qt objects made for it.
#include <QIcon>
#include <QPointer>
#include <QString>
#include <functional>

class QAction;
class QMenu;
class RuntimeContext;

class TabAction {
public:
    using Handler = std::function<void()>;

    // Throws AssertionError for a location other than "both", "toolbar",
    // "main_menu" and "popup". Empty texts count as absent.
    TabAction(RuntimeContext* runtime_context, int tab_id, const QString& name, const QString& text,
              const QIcon& icon, Handler on_action, const QString& location,
              const QString& tooltip = QString(), const QString& shortcut = QString(),
              const QString& menu_parent_name = QString(), const QString& toolbar_parent_name = QString(),
              const QString& popup_parent_name = QString());
    // The Qt objects go with the record, so no handler outlives its tab.
    ~TabAction();
    TabAction(const TabAction&) = delete;
    TabAction& operator=(const TabAction&) = delete;

    RuntimeContext* runtime_context;
    int tab_id;
    QString name;
    QString text;
    QIcon icon;
    Handler on_action;
    QString location;
    QString tooltip;
    QString shortcut;
    QString menu_parent_name;
    QString toolbar_parent_name;
    QString popup_parent_name;

    QPointer<QAction> toolbar_action;
    QPointer<QAction> popup_action;
    QPointer<QMenu> main_menu;
    QPointer<QMenu> popup_menu;
};
