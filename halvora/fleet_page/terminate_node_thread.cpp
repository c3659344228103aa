/*
 * Closes the tunnels to a node and then asks the core to terminate it, off the GUI thread. Both
 * steps go by the same instance id.
 */
#include "fleet_page/terminate_node_thread.h"

#include <halvoracore/node_api/api_manager.h>
#include <halvoracore/tunnel/tcp_tunnel.h>

#include "runtime_context/runtime_context.h"

// Takes its strings and pointers by value and moves them in, so the job owns what it needs after
// the caller has returned.
TerminateNodeThread::TerminateNodeThread(QObject* parent, RuntimeContext* runtime_context,
                                         std::shared_ptr<halvoracore::APIManager> api_manager,
                                         halvoracore::CloudRegionDef region, halvoracore::CloudAuthPtr cloud_auth,
                                         QString instance_id, FinishHandler on_finished, const QString& success_msg,
                                         const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager)),
      region(std::move(region)),
      cloud_auth(std::move(cloud_auth)),
      instance_id(std::move(instance_id)) {}

void TerminateNodeThread::_run() {
    // Comes first so that no tunnel is still open when the request goes out.
    runtime_context->tcp_tunnel_manager->disconnect_all_tcp_tunnels(instance_id);
    api_manager->terminate_node(region, cloud_auth, instance_id);
}
