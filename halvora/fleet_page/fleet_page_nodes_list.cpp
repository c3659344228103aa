// The region selector, the node table and the template warm-up.
#include <QComboBox>
#include <QTreeView>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "runtime_context/context_services.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/refresh_nodes_thread.h"
#include "fleet_page/warm_up_thread.h"
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"
#include "runtime_context/runtime_context.h"

using halvoracore::CloudNodePtr;
using halvoracore::CloudRegionDef;
using halvoracore::CloudRegions;

// The "Please select" item was added without data, so its variant is invalid; an empty combo gives
// the same result.
std::optional<CloudRegionDef> FleetPage::selected_cloud_region_def() const {
    const QVariant data = cloud_region_combo->currentData();
    if (!data.isValid() || !data.canConvert<CloudRegionDef>()) return std::nullopt;
    return data.value<CloudRegionDef>();
}

// A region the selector does not list leaves the selection as it is. Choosing the current index
// again emits no signal, so only a real change leads to a refresh.
void FleetPage::_set_current_region(const CloudRegionDef& cloud_region_def) {
    const int index = cloud_region_combo->findData(QVariant::fromValue(cloud_region_def));
    if (index >= 0) cloud_region_combo->setCurrentIndex(index);
}

void FleetPage::_region_changed() {
    // Index 0 is "Please select". Adding that first item to the empty combo also moves the index
    // from -1 to 0 and lands here, which must not start a refresh without a region.
    if (cloud_region_combo->currentIndex() == 0) return;
    // Stored before the refresh is asked for, and kept even if that request is turned away because
    // a job is running.
    if (const auto region = selected_cloud_region_def()) core_conf->set_cloud_config_region(*region);
    _refresh_nodes_async();
}

// Filled only once, so later calls just move the selection. Each item carries the whole region
// record, which selected_cloud_region_def and findData rely on.
void FleetPage::_load_regions() {
    if (cloud_region_combo->count() == 0) {
        cloud_region_combo->addItem(QStringLiteral("Please select"));
        for (const CloudRegionDef& region : CloudRegions::region_list())
            cloud_region_combo->addItem(region.long_name + QStringLiteral("  [") + region.name + QStringLiteral("] "),
                                        QVariant::fromValue(region));
    }
    if (const auto conf = core_conf->get_default_cloud_conf()) _set_current_region(conf->cloud_region_def());
    logger->debug(QStringLiteral("Loading regions finished"));
}

void FleetPage::_refresh_nodes_async() {
    // A flag is used because the pointer still holds the last job after it has ended and so cannot
    // tell whether one is running.
    if (refresh_running_) return;
    const auto conf = core_conf->get_default_cloud_conf();
    if (!conf) return;
    refresh_nodes_thread = new RefreshNodesThread(
        tab_widget, runtime_context, api_manager, selected_cloud_region_def(), conf->cloud_auth(),
        [this] { _on_refresh_nodes_finished(); }, QString(), QStringLiteral("Could not refresh nodes"));
    refresh_running_ = true;
    refresh_nodes_thread->start();
}

void FleetPage::_on_refresh_nodes_finished() {
    // Cleared first, or the follow-up refresh at the end of this handler would be turned away as a
    // duplicate.
    refresh_running_ = false;
    // One refresh at a time: the slot holds the job that ended.
    const QPointer<RefreshNodesThread> job = refresh_nodes_thread;
    if (job) notify_thread_result(job);
    _cloud_nodes_changed();
    // A region chosen while the job ran was stored but not refreshed: the
    // table would show the old region's nodes under the new name.
    const auto now = selected_cloud_region_def();
    // Example: a job started for region A, then the user picked B and _refresh_nodes_async
    // returned early. A differs from B here, so a second job loads B; with the selector on "Please
    // select" nothing follows.
    if (job && now && job->region != now) _refresh_nodes_async();
}

// The table is rebuilt before the signal goes out, so a listener that looks at it finds the new
// rows.
void FleetPage::_cloud_nodes_changed() {
    _refresh_nodes_tree_view();
    signals()->on_cloud_nodes_changed();
}

// Each call replaces the whole model. The view then starts with a fresh selection, so
// _get_selected_node gives null until a row is current again.
void FleetPage::_refresh_nodes_tree_view() {
    QList<HLVCloudNodeTreeElementPtr> elements;
    for (const CloudNodePtr& node : api_manager->cloud_manager->node_list()) {
        // A refresh may be writing the record meanwhile: read it once, whole.
        const halvoracore::CloudNodeSnapshot n = node->snapshot();
        elements << std::make_shared<HLVCloudNodeTreeElement>(
            n.state, n.ready, n.name, n.instance_id, n.instance_type_def.instance_type, n.instance_type_def.cpu_cores,
            n.instance_type_def.gpu_cores, n.instance_type_def.memory_gb, n.free_mem_bytes, n.workers_count);
    }
    QAbstractItemModel* old = nodes_tree_view->model();
    auto* model = new HLVCloudNodeHierarchyModel(elements);
    // A view does not own its model: the parent makes the new one go with the view. The old one is
    // deleted only after the switch, and only if it was parented the same way.
    model->setParent(nodes_tree_view);
    nodes_tree_view->setModel(model);
    if (old && old->parent() == nodes_tree_view) old->deleteLater();
    nodes_tree_view->resizeColumnToContents(HLVCloudNodeHierarchyModel::COLUMN_INDEX_STATE);
}

// The row holds values copied when the table was built, so only its instance id is used to find
// the live record. No model, no current row or a tree node without an element gives null.
CloudNodePtr FleetPage::_get_selected_node() const {
    auto* model = qobject_cast<HLVCloudNodeHierarchyModel*>(nodes_tree_view->model());
    const QModelIndex index = nodes_tree_view->currentIndex();
    if (!model || !index.isValid()) return nullptr;
    auto* tree_node = dynamic_cast<HLVCloudNodeTreeNode*>(model->get_node(index));
    if (!tree_node || !tree_node->ref) return nullptr;
    return api_manager->cloud_manager->find_node_by_instance_id(tree_node->ref->instance_id);
}

// Runs beside the page with no slot and no finish handler, so nothing here waits for it. The last
// argument is the negated setting: with the development AMI in use the job gets false.
void FleetPage::_start_warmup_thread() {
    const auto conf = core_conf->get_default_cloud_conf();
    if (!conf) return;
    auto* job = new WarmUpThread(tab_widget, runtime_context, selected_cloud_region_def(), conf->cloud_auth(),
                                 !core_conf->development_settings__use_development_ami());
    job->start();
}
