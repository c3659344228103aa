#pragma once
// The node a road works with: launched through the core library on this
// machine before the studio starts, terminated after it quits.
#include <QString>
#include <memory>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"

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

// The node a road's suite launches in its set-up and terminates in its
// tear-down, with the managers that launched it.
template <class Road>
class RoadNode {
protected:
    // Launches the node called name from this build; why it is not ready,
    // or an empty string.
    static QString launch_node(const QString& name) {
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        cm = std::make_unique<halvoracore::CloudManager>();
        api = std::make_unique<halvoracore::APIManager>(cm.get());
        return launch_road_node(*api, name, node);
    }
    static void terminate_node() {
        terminate_road_node(cm.get(), node);
        node = nullptr;
        api.reset();
        cm.reset();
    }
    static QString node_dir() { return halvoracore::CloudManager::local_nodes_dir() + "/" + node->uuid; }
    static QString node_home() { return node_dir() + "/home"; }

    static inline std::unique_ptr<halvoracore::CloudManager> cm;
    static inline std::unique_ptr<halvoracore::APIManager> api;
    static inline halvoracore::CloudNodePtr node;
};

}  // namespace e2e
