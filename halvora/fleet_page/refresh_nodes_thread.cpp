/*
 * Refreshes the core's node list off the GUI thread. The job keeps no list of its own: the outcome
 * is read from the cloud manager afterwards.
 */
#include "fleet_page/refresh_nodes_thread.h"

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>

RefreshNodesThread::RefreshNodesThread(QObject* parent, RuntimeContext* runtime_context,
                                       std::shared_ptr<halvoracore::APIManager> api_manager,
                                       std::optional<halvoracore::CloudRegionDef> region,
                                       halvoracore::CloudAuthPtr cloud_auth, FinishHandler on_finished,
                                       const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager)),
      region(std::move(region)),
      cloud_auth(std::move(cloud_auth)) {}

// Passes the region on as it came, empty included, so the choice between one region and this
// machine alone is left to the cloud manager. The node list is not copied into the job.
void RefreshNodesThread::_run() { api_manager->cloud_manager->refresh_node_list(region, cloud_auth); }
