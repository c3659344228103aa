#include "halvoracore/api_manager.h"

namespace halvoracore {

APIManager::APIManager(CloudManager* cm) : cloud_manager(cm) {}

OPResult APIManager::kill_workers(const CloudNodePtr& node, const QStringList& worker_ids) {
    // No worker protocol is spoken yet: say so rather than claim the workers stopped.
    const QString where = node ? node->short_desc() : QStringLiteral("no node");
    return OPResult::make_error(
        QStringLiteral("Could not stop %1 worker(s): no worker service is reachable on %2")
            .arg(worker_ids.size())
            .arg(where),
        QString(), OPResultErrorCode::SERVICE_UNREACHABLE);
}

}  // namespace halvoracore
