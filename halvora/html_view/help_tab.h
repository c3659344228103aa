#pragma once
// The documentation tab.
#include "html_view/html_view.h"

class HelpTab : public HtmlView {
public:
    // The development server, else the context's docs address (the product
    // site when the context names none).
    static QString docs_url(bool use_development_server, const RuntimeContext* runtime_context = nullptr);
    QString page_name() const override;
    QString loading_msg() const override;
    QIcon icon() const override;

    bool use_development_server;

protected:
    friend class Tab;
    HelpTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip = QString(),
            TabState state = TabState::UNKNOWN, bool use_development_server = false);
};
