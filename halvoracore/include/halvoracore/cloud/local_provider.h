#pragma once
// The provider for nodes on this machine: each node is a folder under
// ~/.halvora/nodes standing for its home, plus a halvora-node process that
// writes "<folder>.json" ({"pid", "port"}) once it listens.
#include <QJsonObject>
#include <QString>
#include <optional>
#include <utility>

#include "halvoracore/cloud/cloud_def.h"

namespace halvoracore {

class LocalProvider {
public:
    static CloudRegionDef region();
    static bool is_region(const CloudRegionDef& region);
    // ~/.halvora/nodes, where nodes on this machine keep their folders.
    static QString nodes_dir();
    static QString node_dir(const CloudNodePtr& node);

    // A new record for a node to launch; not started.
    static CloudNodePtr make_node(const CloudInstanceTypeDef& instance_type_def,
                                  const CloudInstanceConfig& instance_config);
    // The stored form kept in the core configuration, and back (null when
    // the entry has no uuid).
    static QJsonObject node_to_json(const CloudNodePtr& node);
    static CloudNodePtr node_from_json(const QJsonObject& o);

    // pid and port of the node's process when one serves its folder.
    static std::optional<std::pair<qint64, quint16>> running(const CloudNodePtr& node);
    // Starts the process and waits until it listens; raises CloudError.
    static void start_process(const CloudNodePtr& node);
    // Ends the process (SIGTERM, then SIGKILL after a grace period);
    // meanwhile runs while the process is ending.
    static void stop_process(const CloudNodePtr& node, const std::function<void()>& meanwhile = {});
    // Removes the node's folder and token, only inside nodes_dir().
    static void remove_folder(const CloudNodePtr& node);
};

}  // namespace halvoracore
