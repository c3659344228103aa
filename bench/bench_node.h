#pragma once
// A node launched on this machine for a benchmark run; the run cannot go on
// without it.
#include <QtGlobal>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"

namespace bench_node {

inline halvoracore::CloudNodePtr launch_ready(halvoracore::APIManager& api) {
    using halvoracore::CloudManager;
    auto [n, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, halvoracore::CloudInstanceConfig(), "bench");
    if (!r.success || !api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, n->instance_id))
        qFatal("no node: %s", qPrintable(r.msg));
    return n;
}

}  // namespace bench_node
