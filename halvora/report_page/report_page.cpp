#include "report_page/report_page.h"

ReportPage::ReportPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                       std::shared_ptr<halvoracore::CloudNode> cloud_node, const QString& profile_uuid, TabState state,
                       const QString& tool_tip)
    : HtmlView(tab_id, tab_name, runtime_context, QString(), tool_tip, state),
      cloud_node(std::move(cloud_node)),
      profile_uuid(profile_uuid) {}

void ReportPage::_create_widgets() {
    HtmlView::_create_widgets();
    show_text(QStringLiteral("Generating Profile"));
}

// The report download job comes with the node's worker service; the page
// keeps saying it is generating until then.
bool ReportPage::open(const QVariantMap&) { return true; }
