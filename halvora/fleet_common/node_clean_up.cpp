#include "fleet_common/node_clean_up.h"

#include <QElapsedTimer>

#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

using namespace halvoracore;

NodeCleanUp::NodeCleanUp(CloudManager* cloud_manager)
    : cloud_manager(cloud_manager), logger(log_manager_glbl.get_logger()) {}

void NodeCleanUp::clean_up_workers() {
    // A hung node must not hold the exit: each kill waits at most the node's
    // time limit, and all together at most the exit's wait, shared among the
    // nodes still to do, so one hung node leaves the others their turn.
    QList<CloudNodePtr> nodes;
    for (const CloudNodePtr& node : cloud_manager->node_list())
        if (node && node->ready && !node->worker_id_list.isEmpty()) nodes << node;
    QElapsedTimer spent;
    spent.start();
    const qint64 exit_wait_ms = qint64(core_conf_glbl.exit_wait_sec()) * 1000;
    const qint64 node_limit_ms = qint64(core_conf_glbl.node__request_time_limit_sec()) * 1000;
    for (int i = 0; i < nodes.size(); ++i) {
        const CloudNodePtr& node = nodes[i];
        const QString failed = "Could not kill workers of " + node->name + ". Consider resetting cloud node";
        try {
            const QStringList ids = node->worker_id_list;
            logger->debug(QStringLiteral("Killing %1 workers of %2").arg(ids.size()).arg(node->name));
            APIManager api_manager(cloud_manager);
            const qint64 share = (exit_wait_ms - spent.elapsed()) / (nodes.size() - i);
            const OPResult result = api_manager.kill_workers(node, ids, int(qBound<qint64>(0, share, node_limit_ms)));
            if (!result.success) logger->info(failed);
        } catch (...) {
            logger->info(failed, true);
        }
    }
}
