/*
 * Waits in the background until the API manager reports a node ready or gives up. The base class
 * holds what identifies the node, this class the waiting options and the name to show. Either
 * answer ends the job normally; only the message differs.
 */
#include "fleet_page/wait_node_until_ready_thread.h"

#include <halvoracore/cloud/api_manager.h>

// The manager, region, credentials and id are moved into the base, and _run reads them from there.
WaitNodeUntilReadyThread::WaitNodeUntilReadyThread(QObject* parent, RuntimeContext* runtime_context,
                                                   std::shared_ptr<halvoracore::APIManager> api_manager,
                                                   halvoracore::CloudRegionDef region,
                                                   halvoracore::CloudAuthPtr cloud_auth, QString instance_id,
                                                   QString node_name, std::optional<int> initial_wait_secs,
                                                   bool wait_until_cloud_provider_ready, FinishHandler on_finished,
                                                   const QString& success_msg, const QString& error_msg)
    : NodeOpThread(parent, runtime_context, std::move(api_manager), std::move(region), std::move(cloud_auth),
                   std::move(instance_id), std::move(on_finished), success_msg, error_msg),
      node_name(std::move(node_name)),
      initial_wait_secs(initial_wait_secs),
      wait_until_cloud_provider_ready(wait_until_cloud_provider_ready) {}

void WaitNodeUntilReadyThread::_run() {
    // Without an initial wait, 0 seconds is passed.
    const bool ready = api_manager->wait_until_node_to_be_ready(
        region, cloud_auth, instance_id, initial_wait_secs.value_or(0), wait_until_cloud_provider_ready);
    // Replaces the caller's success text, which therefore survives only when the node got ready.
    if (!ready) success_msg = QStringLiteral("Cloud node did not get ready, please try again: ") + node_name;
}
