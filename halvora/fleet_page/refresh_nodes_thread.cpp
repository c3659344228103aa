#include "fleet_page/refresh_nodes_thread.h"

#include <halvoracore/cloud/cloud_manager.h>

#include "runtime_context/runtime_context.h"

RefreshNodesThread::RefreshNodesThread(QObject* parent, RuntimeContext* runtime_context,
                                       std::optional<halvoracore::CloudRegionDef> region,
                                       halvoracore::CloudAuthPtr cloud_auth, FinishHandler on_finished,
                                       const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      region(std::move(region)),
      cloud_auth(std::move(cloud_auth)) {}

void RefreshNodesThread::_run() { runtime_context->cloud_manager->refresh_node_list(region, cloud_auth); }
