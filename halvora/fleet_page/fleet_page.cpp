#include "fleet_page/fleet_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

using halvoracore::CloudRegionDef;
using halvoracore::CloudRegions;

FleetPage::FleetPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state) {}

void FleetPage::_create_widgets() {
    auto* layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(QStringLiteral("Region"), tab_widget));
    region_combo = new QComboBox(tab_widget);
    region_combo->setObjectName(QStringLiteral("region_combo"));
    top->addWidget(region_combo);
    top->addStretch();
    layout->addLayout(top);
    node_table = new QTableWidget(0, 4, tab_widget);
    node_table->setObjectName(QStringLiteral("node_table"));
    node_table->setHorizontalHeaderLabels({"Name", "State", "Instance Type", "Instance Id"});
    node_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(node_table);
}

void FleetPage::_create_actions() {
    create_action(QStringLiteral("launch"), QStringLiteral("Launch"), QIcon(), [this]() { on_launch(); },
                  QStringLiteral("toolbar"), QStringLiteral("Launch a new cloud node"));
}

void FleetPage::fill_regions_() {
    const QSignalBlocker blocker(region_combo);
    region_combo->clear();
    region_combo->addItem(QStringLiteral("Please select"));
    for (const CloudRegionDef& region : CloudRegions::region_list())
        region_combo->addItem(region.long_name + " (" + region.name + ")", QVariant::fromValue(region));
}

bool FleetPage::open(const QVariantMap&) {
    fill_regions_();
    return true;
}

std::optional<CloudRegionDef> FleetPage::selected_cloud_region_def() const {
    const QVariant data = region_combo->currentData();
    if (!data.canConvert<CloudRegionDef>() || !data.isValid()) return std::nullopt;
    return data.value<CloudRegionDef>();
}

// Launching needs the cloud accounts and the launch dialog, which come with
// the node work; until then the user is told so.
void FleetPage::on_launch() {
    msg_box->information(QStringLiteral("Launching cloud nodes is not available yet."), QStringLiteral("Cloud setup"));
}
