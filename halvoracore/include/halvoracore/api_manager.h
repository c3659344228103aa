#pragma once
// Requests to the worker service of cloud nodes.
#include <QStringList>

#include "halvoracore/cloud_def.h"
#include "halvoracore/core_def.h"

namespace halvoracore {

class CloudManager;

class APIManager {
public:
    explicit APIManager(CloudManager* cloud_manager);

    CloudManager* cloud_manager;

    // Stops the given workers on the node.
    OPResult kill_workers(const CloudNodePtr& node, const QStringList& worker_ids);
};

}  // namespace halvoracore
