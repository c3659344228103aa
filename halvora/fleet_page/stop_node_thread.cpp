/*
 * Closes the tunnels to a node before asking for its stop, while the node is still up.
 */
#include "fleet_page/stop_node_thread.h"

#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/tunnel/tcp_tunnel.h>

#include "runtime_context/runtime_context.h"

void StopNodeThread::_run() {
    runtime_context->tcp_tunnel_manager->disconnect_all_tcp_tunnels(instance_id);
    api_manager->stop_node(region, cloud_auth, instance_id);
}
