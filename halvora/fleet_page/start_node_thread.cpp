/*
 * Sends a start or a reboot to the core off the GUI thread. Both take the same path, with the
 * reboot flag telling them apart.
 */
#include "fleet_page/start_node_thread.h"

#include <halvoracore/cloud/api_manager.h>

// The arguments common to node jobs go to NodeOpThread, and the three kept here are those a start
// adds.
StartNodeThread::StartNodeThread(QObject* parent, RuntimeContext* runtime_context,
                                 std::shared_ptr<halvoracore::APIManager> api_manager,
                                 halvoracore::CloudRegionDef region, halvoracore::CloudAuthPtr cloud_auth,
                                 QString instance_id, QString node_name, bool wait_until_cloud_provider_ready,
                                 bool reboot, FinishHandler on_finished, const QString& success_msg,
                                 const QString& error_msg)
    : NodeOpThread(parent, runtime_context, std::move(api_manager), std::move(region), std::move(cloud_auth),
                   std::move(instance_id), std::move(on_finished), success_msg, error_msg),
      node_name(std::move(node_name)),
      wait_until_cloud_provider_ready(wait_until_cloud_provider_ready),
      reboot(reboot) {}

void StartNodeThread::_run() {
    // Uses the region and account stored at construction, so a later change of the default account
    // does not affect a job already made.
    api_manager->start_node(region, cloud_auth, instance_id, wait_until_cloud_provider_ready, reboot);
}
