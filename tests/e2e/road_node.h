#pragma once
// The node a road works with: launched through the core library on this
// machine before the studio starts, terminated after it quits.
#include <QString>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/node_api/api_manager.h"

namespace e2e {

// Launches a node called name and waits until it is ready; node is set as
// soon as it exists. Why the node is not ready, or an empty string.
inline QString launch_road_node(halvoracore::APIManager& api, const QString& name, halvoracore::CloudNodePtr& node) {
    using halvoracore::CloudManager;
    halvoracore::CloudInstanceConfig conf;
    conf.name = name;
    auto [n, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, conf, QStringLiteral("walker"));
    if (!r.success) return "the node did not launch: " + r.msg + "\n" + r.details;
    node = n;
    if (!api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id))
        return QStringLiteral("the node did not become ready");
    return QString();
}

// A node that does not go away is left to the next run's clean-up.
inline void terminate_road_node(halvoracore::CloudManager* cm, const halvoracore::CloudNodePtr& node) {
    if (!cm || !node) return;
    try {
        cm->terminate_node(halvoracore::CloudManager::local_region(), nullptr, node->instance_id);
    } catch (...) {
    }
}

}  // namespace e2e
