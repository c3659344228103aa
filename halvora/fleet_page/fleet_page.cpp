#include "fleet_page/fleet_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "event_hub/event_hub.h"
#include "fleet_page/refresh_nodes_thread.h"
#include "runtime_context/runtime_context.h"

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
    _refresh_nodes_async();
    return true;
}

// The nodes on this machine need no cloud account: without one the refresh
// still runs, for them alone, so nodes launched earlier come back.
void FleetPage::_refresh_nodes_async() {
    if (refresh_nodes_thread && refresh_nodes_thread->isRunning()) return;
    halvoracore::CloudAuthPtr auth;
    std::optional<CloudRegionDef> region;
    if (const auto conf = halvoracore::core_conf_glbl.get_default_cloud_conf()) {
        auth = conf->cloud_auth();
        region = selected_cloud_region_def();
    }
    refresh_nodes_thread = new RefreshNodesThread(
        tab_widget, runtime_context, region, auth, [this] { _on_refresh_nodes_finished(); }, QString(),
        QStringLiteral("Could not refresh nodes"));
    refresh_nodes_thread->start();
}

void FleetPage::_on_refresh_nodes_finished() {
    if (refresh_nodes_thread) notify_thread_result(refresh_nodes_thread);
    _cloud_nodes_changed();
}

void FleetPage::_cloud_nodes_changed() {
    _refresh_nodes_tree_view();
    signals()->on_cloud_nodes_changed();
}

void FleetPage::_refresh_nodes_tree_view() {
    const QList<halvoracore::CloudNodePtr> nodes = runtime_context->cloud_manager->node_list();
    node_table->setRowCount(nodes.size());
    for (int row = 0; row < nodes.size(); ++row) {
        const halvoracore::CloudNodePtr& n = nodes.at(row);
        const QStringList texts{n->name, halvoracore::node_state_name(n->state.load()),
                                n->instance_type_def.instance_type, n->instance_id};
        for (int col = 0; col < texts.size(); ++col) node_table->setItem(row, col, new QTableWidgetItem(texts.at(col)));
    }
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
