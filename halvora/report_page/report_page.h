#pragma once
// The data-profile report of a worksheet, produced on a cloud node.
#include "html_view/html_view.h"

class ReportPage : public HtmlView {
public:
    bool open(const QVariantMap& open_dict = QVariantMap()) override;

    std::shared_ptr<halvoracore::CloudNode> cloud_node;
    QString profile_uuid;

protected:
    friend class Tab;
    ReportPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
               std::shared_ptr<halvoracore::CloudNode> cloud_node, const QString& profile_uuid,
               TabState state = TabState::UNKNOWN, const QString& tool_tip = QString());
    void _create_widgets() override;
};
