#include "fleet_common/node_clean_up.h"

#include <halvoracore/node_api/api_manager.h>
#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>

using namespace halvoracore;

NodeCleanUp::NodeCleanUp(CloudManager* cloud_manager)
    : cloud_manager(cloud_manager), logger(log_manager_glbl.get_logger()) {}

void NodeCleanUp::clean_up_workers() {
    for (const CloudNodePtr& node : cloud_manager->node_list()) {
        if (!node || !node->ready || node->worker_id_list.isEmpty()) continue;
        const QString failed = "Could not kill workers of " + node->name + ". Consider resetting cloud node";
        try {
            logger->debug(QStringLiteral("Killing %1 workers of %2").arg(node->worker_id_list.size()).arg(node->name));
            APIManager api_manager(cloud_manager);
            const OPResult result = api_manager.kill_workers(node, node->worker_id_list);
            if (!result.success) logger->info(failed);
        } catch (...) {
            logger->info(failed, true);
        }
    }
}
