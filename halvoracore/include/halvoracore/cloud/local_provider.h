#pragma once
// The provider for nodes on this machine: each node is a folder under
// ~/.halvora/nodes standing for its home, plus a halvora-node process that
// writes "<folder>.json" ({"pid", "port"}) once it listens.
#include <QJsonObject>
#include <QString>
#include <optional>
#include <utility>

#include "halvoracore/base/cloud_def.h"

namespace halvoracore {

class LocalProvider {
public:
    static CloudRegionDef region();
    static bool is_region(const CloudRegionDef& region);
    // ~/.halvora/nodes, where nodes on this machine keep their folders.
    static QString nodes_dir();
    static QString node_dir(const CloudNodePtr& node);
    // The halvora-node executable: HALVORA_NODE_EXE, else beside this program.
    static QString node_exe();

    // A new record for a node to launch; not started. A machine type is the
    // node's budget: that many of this machine's CPUs and that much memory,
    // each capped to what this machine has (memory to 0.1 GB); no type: the
    // whole machine, unbound. Raises CloudError for a type with GPUs.
    static CloudNodePtr make_node(const CloudInstanceTypeDef& instance_type_def,
                                  const CloudInstanceConfig& instance_config);
    // The node's part of its secure session, in the 0600 file beside its
    // folder that the node reads its token from at every start.
    static void save_session(const CloudNodePtr& node, const QString& cert_pkg_str);
    static QString session_path(const CloudNodePtr& node);
    // The CPUs this process may run on, and this machine's memory in bytes.
    static QList<int> usable_cpus();
    static qint64 total_memory_bytes();
    // count of the usable CPUs that the running nodes among others use
    // least, lowest numbers first among equals.
    static QList<int> least_used_cpus(int count, const QList<CloudNodePtr>& others);
    // The stored form kept in the core configuration, and back (null when
    // the entry has no uuid).
    static QJsonObject node_to_json(const CloudNodePtr& node);
    static CloudNodePtr node_from_json(const QJsonObject& o);

    // pid and port of the node's process when one serves its folder.
    static std::optional<std::pair<qint64, quint16>> running(const CloudNodePtr& node);
    // Starts the process and waits until it listens, a budgeted node bound
    // to the CPUs that the other nodes use least; raises CloudError.
    static void start_process(const CloudNodePtr& node, const QList<CloudNodePtr>& others = {});
    // Ends the process (SIGTERM, then SIGKILL after a grace period);
    // meanwhile runs while the process is ending.
    static void stop_process(const CloudNodePtr& node, const std::function<void()>& meanwhile = {});
    // Removes the node's folder, token and session file, only inside nodes_dir().
    static void remove_folder(const CloudNodePtr& node);
};

}  // namespace halvoracore
