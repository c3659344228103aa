#pragma once
// What the page deck keeps in place of a deleted tab: no content, no actions.
#include "tab/tab.h"

class DeletedTab : public Tab {
public:
    bool open(const QVariantMap& open_dict = QVariantMap()) override;

protected:
    friend class Tab;
    DeletedTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context);
    void _create_actions() override;
    void _create_widgets() override;
};
