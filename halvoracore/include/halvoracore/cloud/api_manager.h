#pragma once
// Requests to the worker service of cloud nodes, and the node operations,
// which it hands to the CloudManager. Many APIManager objects share one
// CloudManager; whatever they share lives there or in the node records.
#include <QStringList>
#include <optional>
#include <tuple>
#include <utility>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/node_api/webs_client.h"

namespace halvoracore {

class CloudManager;

class APIManager {
public:
    explicit APIManager(CloudManager* cloud_manager);
    virtual ~APIManager() = default;

    CloudManager* cloud_manager;

    // ---- workers and requests ----

    // A new worker on the node and a connection to it. A failed creation may
    // still name an id, which the caller kills.
    std::tuple<WebSocketClientPtr, QString, OPResult> create_worker(const CloudNodePtr& node);
    OPResult kill_worker(const CloudNodePtr& node, const QString& worker_id);
    // Within the node's time limit, or time_limit_ms when that is 0 or more.
    OPResult kill_workers(const CloudNodePtr& node, const QStringList& worker_id_list, int time_limit_ms = -1);

    // Blocks until answered. A lost connection gives the expected type with a
    // failed op_result that is_webs_error recognises; a null client too. An
    // answer missing, of another type or undecided fails: "The node answered
    // without a result". The secrets of the ids the request names are sent
    // in its credentials, whatever the caller put there. No call waits for
    // ever: an answer not come within timeout_ms (by default deadline_ms of
    // the request) fails as a lost connection does, "The node did not answer
    // within N s".
    APIResponsePtr get_response(const WebSocketClientPtr& webs_client, const APIRequest& request,
                                std::optional<int> timeout_ms = std::nullopt);
    // The longest wait for an answer to request, by its kind, from core.conf
    // [limits]: the node's own endpoint node__request_time_limit_sec (a
    // service start the service start limit), worksheet state polls
    // node_poll_timeout_sec, a request that reaches a source
    // node__source_request_time_limit_sec, and work (loads, steps, exports,
    // scripts, frames) the node's step time limit with its stop grace and
    // node_poll_timeout_sec on top, so that the node's own reason comes first.
    static int deadline_ms(const APIRequest& request, bool node_endpoint = false);
    // The most a service start may take, the node's own wait included
    // (core.conf [services] start_limit_sec).
    static int service_start_limit_ms();
    // A copy of the request with credentials filled from the credential
    // store; null when it names no stored secret.
    static APIRequestPtr with_credentials(const APIRequest& request);
    OPResult get_op_result(const WebSocketClientPtr& webs_client, const APIRequest& request);
    // The worker's frame and the outcome; a null frame when there is none.
    std::pair<DataFrameHandle, OPResult> get_df(const WebSocketClientPtr& webs_client, const GetDFRequest& request);
    // Each file lands at client_dir_path + (node path less node_path_to_cut);
    // a target that would leave client_dir_path is refused. The files come
    // in ranged reads of download_chunk_mb from the node of webs_client.
    OPResult download_files(const QStringList& node_path_list, const QString& client_dir_path,
                            const QString& node_path_to_cut, bool recursive, bool skip_unmodified_files,
                            const WebSocketClientPtr& webs_client);
    // The copy is the transfer layer's, which does every copy and hands its
    // function over when the library loads.
    using DownloadFilesFn = OPResult (*)(APIManager&, const QStringList&, const QString&, const QString&, bool, bool,
                                         const WebSocketClientPtr&);
    static void set_download_files(DownloadFilesFn fn);
    static bool is_webs_error(const OPResult& op_result);
    // A frame the node sent as an attachment; takes the GIL and raises when
    // the bytes are no frame.
    static DataFrameHandle frame_from_node(const QByteArray& bytes);

    // ---- nodes ----

    bool wait_until_node_to_be_ready(const std::optional<CloudRegionDef>& region, const CloudAuthPtr& auth,
                                     const QString& instance_id, int initial_wait_secs = 0,
                                     bool wait_until_cloud_provider_ready = true);
    // A success always carries the node. Virtual for tests that stand in a core answering otherwise.
    virtual std::pair<CloudNodePtr, OPResult> launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                          const CloudInstanceTypeDef& instance_type_def,
                                                          const CloudInstanceConfig& instance_config,
                                                          const QString& username,
                                                          bool wait_until_cloud_provider_ready = true);
    // These raise on failure.
    void start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                    bool wait_until_cloud_provider_ready = true, bool reboot = false);
    void stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
    void terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
    // Ends the node's workers, unless keep_workers: then they stay and read
    // the user's configuration afresh. Leaves the ready flag as it is.
    OPResult restart_node_svc(const CloudNodePtr& node, const QString& reason_text, bool keep_workers = false);
    // (core_log, audit_log, outcome); worker 0 or empty: the node's own log.
    std::tuple<QString, QString, OPResult> view_logs(const CloudNodePtr& node, const QString& worker_id = QStringLiteral("0"));

private:
    static DownloadFilesFn download_files_;
};

}  // namespace halvoracore
