#pragma once
// The list of cloud nodes known to the studio. Requests go to the node's
// provider: this machine's ("local" region, local_provider.h) or AWS
// (cloud_aws.h).
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QReadWriteLock>
#include <QString>
#include <memory>
#include <optional>

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/cloud/local_provider.h"

namespace halvoracore {

class WebSocketClient;
class PendingAnswer;
using WebSocketClientPtr = std::shared_ptr<WebSocketClient>;
class APIRequest;
class APIResponse;
using APIResponsePtr = std::shared_ptr<APIResponse>;

// The node list is replaced whole under a lock; readers get a snapshot, so a
// lookup never sees half of an old list and half of a new one.
class CloudManager {
public:
    CloudManager();
    ~CloudManager();
    CloudManager(const CloudManager&) = delete;
    CloudManager& operator=(const CloudManager&) = delete;

    QList<CloudNodePtr> node_list() const;
    void set_node_list(QList<CloudNodePtr> nodes);
    // Adds a node, or replaces the one with the same uuid.
    void add_node(const CloudNodePtr& node);

    CloudNodePtr find_node_by_instance_id(const QString& instance_id) const;
    // A null or empty uuid finds none.
    CloudNodePtr find_node_by_uuid(const QString& uuid) const;
    // The first ready node in list order, or none.
    CloudNodePtr get_ready_node_next_in_line() const;

    // ---- providers ----

    static CloudRegionDef local_region();
    static bool is_local_region(const CloudRegionDef& region);
    // "local-…": a node of this machine, whatever region it is given with.
    static bool is_local_instance_id(const QString& instance_id);
    // ~/.halvora/nodes, where nodes on this machine keep their folders.
    static QString local_nodes_dir();
    // What an AWS region under another default account says.
    static QString no_aws_account_text();

    // Brings the list up to date: the nodes on this machine always (asked in
    // parallel, each within the node's time limit; one past it counts not
    // ready), and, for an AWS region, that region's nodes in place of the AWS
    // nodes listed before. Raises CloudError.
    void refresh_node_list(const std::optional<CloudRegionDef>& region, const CloudAuthPtr& auth);
    // The new node, listed and running; ready once
    // wait_until_node_to_be_ready says so. Here the type is the node's
    // budget (LocalProvider::make_node) and the disk size its home's; a
    // launch that fails leaves no node, folder or session file. On AWS,
    // wait_until_cloud_provider_ready waits for EC2's status checks. Raises
    // CloudError.
    CloudNodePtr launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth,
                             const CloudInstanceTypeDef& instance_type_def, const CloudInstanceConfig& instance_config,
                             const QString& username, bool wait_until_cloud_provider_ready = false);
    // Operations on one node run one at a time, each on the state the one
    // before left; they raise CloudError. A reboot is a stop and a start.
    void start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                    bool reboot = false);
    void stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
    // Ends the node; its folder goes only when it lies inside
    // local_nodes_dir(), and its saved certificates go with it.
    void terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
    // The machine images a node of the region may be launched from: none
    // without a region; here the one halvora-node build; on AWS the
    // account's images of the public channel (and the development one when
    // is_public is false).
    QList<InstanceTemplate> list_current_instance_templates(const std::optional<CloudRegionDef>& region,
                                                            const CloudAuthPtr& auth, bool is_public);
    // Waits until the node's service answers, at most timeout_secs; a node of
    // this machine waits for its service itself and ignores the initial wait.
    bool wait_until_node_to_be_ready(const std::optional<CloudRegionDef>& region, const CloudAuthPtr& auth,
                                     const QString& instance_id, int initial_wait_secs = 0, int timeout_secs = 60);

    // One shared connection per node to its own endpoint.
    WebSocketClientPtr node_client(const CloudNodePtr& node);
    // A request to the node's own endpoint within a time limit (ms; below
    // zero: the node__request_time_limit_sec setting). Past it the answer is a
    // failed one and the connection is made anew for the next request.
    APIResponsePtr node_request(const CloudNodePtr& node, const APIRequest& request, int time_limit_ms = -1);
    // A new connection to a worker.
    WebSocketClientPtr make_worker_client(const CloudNodePtr& node, const QString& worker_id);
    // Whether the node's process runs (nodes on this machine); ready and
    // state follow it. Other nodes: their ready flag.
    bool check_node_alive(const CloudNodePtr& node);
    // Kills the listed workers of every ready node (shutdown).
    void clean_up_workers();

    // Nodes on this machine, kept in the core configuration.
    void load_stored_nodes();
    // stopping: a node whose process is being ended, stored as stopped.
    void save_stored_nodes(const CloudNodePtr& stopping = nullptr) const;

private:
    CloudNodePtr local_node_or_raise_(const QString& instance_id) const;
    void stop_local_process_(const CloudNodePtr& node, const std::function<void()>& meanwhile = {});
    void drop_client_(const CloudNodePtr& node);
    // The lock that puts one node's operations in a row.
    std::shared_ptr<QMutex> op_mutex_(const QString& instance_id);
    // After a stop or terminate on AWS: the record takes EC2's state until it is `until`.
    void follow_aws_state_(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                           NodeState until);
    // Asks one node of this machine how it is; what it finds is kept only
    // when nobody changed the node meanwhile. False when its process is gone.
    bool probe_local_node_(const CloudNodePtr& node);
    // The same in two halves, so that many nodes are asked at once from one
    // thread: the status request sent (none when the process is gone), then
    // its answer taken.
    struct LocalProbe;
    std::shared_ptr<LocalProbe> send_local_probe_(const CloudNodePtr& node);
    void take_local_probe_(LocalProbe& probe);
    // The answer to a request, within the time limit from its send.
    APIResponsePtr node_answer_(const CloudNodePtr& node, const APIRequest& request, const WebSocketClientPtr& client,
                                const std::shared_ptr<PendingAnswer>& pending, const QElapsedTimer& sent,
                                int time_limit_ms);

    mutable QReadWriteLock lock_;
    QList<CloudNodePtr> nodes_;
    QMutex clients_mutex_;
    QHash<QString, WebSocketClientPtr> clients_;
    QMutex stored_mutex_;
    bool stored_loaded_ = false;
    QMutex op_mutexes_mutex_;
    QHash<QString, std::shared_ptr<QMutex>> op_mutexes_;
};

}  // namespace halvoracore
