// Start, reboot and the service reset of the selected node.
#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "runtime_context/context_services.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/start_node_thread.h"

using halvoracore::CloudNodePtr;

void FleetPage::_on_start_or_reboot(bool reboot) {
    const QString verb = reboot ? QStringLiteral("reboot") : QStringLiteral("start");
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        msg_box->information(QStringLiteral("Node is not selected, please select a node to ") + verb +
                             QStringLiteral("."));
        return;
    }
    if (reboot) {
        node->ready = false;
        node->worker_id_list = QStringList();
        signals()->on_cloud_nodes_changed();
    }
    const QString instance_id = node->instance_id;
    // Without a default account a node of this machine still starts; an AWS
    // node's request then says that no AWS account is the default.
    const halvoracore::CloudAuthPtr auth = default_auth_();
    show_status_bar((reboot ? QStringLiteral("Rebooting ") : QStringLiteral("Starting ")) + node->name);
    const bool wait_until_cloud_provider_ready = _wait_until_cloud_provider_ready(node->instance_type_def.gpu_cores);
    // The node's own region: one of this machine listed under an AWS region
    // must not go to AWS.
    auto* job = new StartNodeThread(tab_widget, runtime_context, api_manager, node->region, auth, instance_id,
                                    node->name, wait_until_cloud_provider_ready, reboot, {}, QString(),
                                    QStringLiteral("Could not ") + verb + QStringLiteral(" node"));
    start_dynamic_(job, [this](HLVThread* t) { _on_start_node_finished(static_cast<StartNodeThread*>(t)); });
}

void FleetPage::_on_start() { _on_start_or_reboot(false); }

void FleetPage::_on_reboot() { _on_start_or_reboot(true); }

void FleetPage::_on_start_node_finished(StartNodeThread* start_node_thread) {
    notify_thread_result(start_node_thread);
    if (!start_node_thread->op_result.success) return;
    _cloud_nodes_changed();
    start_wait_node_until_ready_thread(start_node_thread->region, start_node_thread->cloud_auth,
                                       start_node_thread->instance_id, start_node_thread->node_name,
                                       halvoracore::CoreDef::STARTING_NODE_INITIAL_SLEEP_SEC);
}

void FleetPage::_on_reset() {
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        msg_box->information(QStringLiteral("Node is not selected, please select a node to reset"));
        return;
    }
    show_status_bar(QStringLiteral("Resetting cloud node service .."));
    node->ready = false;
    signals()->on_cloud_nodes_changed();
    // On this thread, within the node's time limit.
    const halvoracore::OPResult result =
        api_manager->restart_node_svc(node, QStringLiteral("Service restart requested by the user"));
    if (!result.success) {
        popup_error(QStringLiteral("Could not reset cloud node service"), result.details);
        return;
    }
    _cloud_nodes_changed();
    start_wait_node_until_ready_thread(node->region, default_auth_(), node->instance_id, node->name, 0);
}
