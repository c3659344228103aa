/*
 * Satisfies the base's build order with empty hooks, since the base versions throw; opening such a
 * tab succeeds at once.
 */
#include "tab/deleted_tab.h"

DeletedTab::DeletedTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context)
    : Tab(tab_id, tab_name, runtime_context, QString(), TabState::DELETED) {}

bool DeletedTab::open(const QVariantMap&) { return true; }
void DeletedTab::_create_actions() {}
void DeletedTab::_create_widgets() {}
