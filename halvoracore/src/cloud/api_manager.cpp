/*
 * Turns the program's wishes into requests to nodes and their workers, and the answers into
 * results. Calls to a node's own service go through CloudManager::node_request, while work for a
 * worker goes through get_response on that worker's client. get_response adds stored secrets,
 * picks the time limit and rejects answers that decide nothing. When a service proves unreachable,
 * CloudManager is asked to look at the node again. Starting, stopping and terminating machines is
 * passed straight to CloudManager, whose exceptions reach the caller except in launch_node.
 */
#include "halvoracore/cloud/api_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <limits>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/credential_store.h"

namespace halvoracore {

namespace {

// Accepts a null node. The error code matters as much as the text: is_webs_error recognises it, so
// callers treat this like a lost connection.
OPResult unreachable(const CloudNodePtr& node, const QString& what) {
    const QString where = node ? node->short_desc() : QStringLiteral("no node");
    return OPResult::make_error(QStringLiteral("%1: no worker service is reachable on %2").arg(what, where), QString(),
                                OPResultErrorCode::SERVICE_UNREACHABLE);
}

// Port 0 means that no service is known on the node; CloudManager sets it so when the process is
// gone.
bool has_service(const CloudNodePtr& node) { return node && node->ws_port.load() != 0; }

// The node's own --step-time-limit-sec by default: the longest any work of a
// worker runs before the worker stops it.
constexpr double kNodeWorkLimitSec = 3600;

// These requests make the worker talk to a store or database, so deadline_ms gives them the limit
// set for sources rather than the long one for work.
bool reaches_source(const QString& type) {
    static const QStringList kinds = {
        PreviewRequest::TYPE,           GetObjectStorageMetaRequest::TYPE, CreateFolderRequest::TYPE,
        ListBucketsRequest::TYPE,       TestRelationalConnRequest::TYPE,   GetFileStatusRequest::TYPE,
        S3FileStatusRequest::TYPE,      S3RangeRequest::TYPE,              S3UploadStartRequest::TYPE,
        S3UploadPartRequest::TYPE,      S3UploadCommitRequest::TYPE,       S3UploadAbortRequest::TYPE,
    };
    return kinds.contains(type);
}

// Seconds to whole milliseconds, clamped before the cast: 0.5 gives 500, 0 gives 1, and a huge
// setting gives the largest int instead of overflowing.
int ms(double sec) { return int(qBound(1.0, sec * 1000, double(std::numeric_limits<int>::max()))); }

}  // namespace

// Picks how long to wait by who is asked and for what. The node's own endpoint has the general
// request limit, except for starting a service. On a worker, a state query gets the short poll
// limit and a source request its own limit.
int APIManager::deadline_ms(const APIRequest& request, bool node_endpoint) {
    const CoreConf& conf = core_conf_glbl;
    const QString type = request.type_name();
    if (node_endpoint) {
        if (type == QLatin1String("StartKnownServiceRequest")) return service_start_limit_ms();
        return ms(conf.node__request_time_limit_sec());
    }
    const double poll = conf.limit(QStringLiteral("node_poll_timeout_sec"));
    if (type == QLatin1String("GetWSStateRequest")) return ms(poll);
    if (reaches_source(type)) return ms(conf.limit(QStringLiteral("node__source_request_time_limit_sec")));
    // The client must outlast the worker's own limit, or it would give up on work that is about to
    // be stopped and reported. With a grace of 10 s and a poll of 5 s this is 3615 s.
    return ms(kNodeWorkLimitSec + conf.limit(QStringLiteral("step_stop_grace_sec")) + poll);
}

int APIManager::service_start_limit_ms() {
    // Makes sure the settings are loaded before one is read, as this may be called on its own.
    core_conf_glbl.init();
    return core_conf_glbl.services__start_limit_sec() * 1000;
}

// Null until set_download_files installs a function; download_files throws until then. It is
// static, so one function serves every APIManager.
APIManager::DownloadFilesFn APIManager::download_files_ = nullptr;

APIManager::APIManager(CloudManager* cm) : cloud_manager(cm) {}

// Tells "nobody answered" from a failure the node itself reported. Just the former is a reason to
// doubt the node.
bool APIManager::is_webs_error(const OPResult& r) {
    return !r.success && r.error_code == OPResultErrorCode::SERVICE_UNREACHABLE;
}

// Asks the node for a worker and builds a client for it. The client is null on failure, yet the id
// may still be filled in when the node named a worker in a failed answer.
std::tuple<WebSocketClientPtr, QString, OPResult> APIManager::create_worker(const CloudNodePtr& node) {
    if (!cloud_manager || !has_service(node)) return {nullptr, QString(), unreachable(node, QStringLiteral("Could not create a worker"))};
    CreateWorkerRequest req;
    auto resp = std::dynamic_pointer_cast<CreateWorkerResponse>(cloud_manager->node_request(node, req));
    if (!resp) return {nullptr, QString(), OPResult::make_error(QStringLiteral("The node answered no worker"))};
    // Recorded before the result is checked, so that a worker named in a failed answer is still
    // known and can be stopped later.
    if (!resp->worker_id.isEmpty()) node->worker_id_list.append(resp->worker_id);
    if (!resp->op_result.success) {
        if (is_webs_error(resp->op_result)) cloud_manager->check_node_alive(node);
        return {nullptr, resp->worker_id, resp->op_result};
    }
    node->workers_count = node->worker_id_list.size();
    return {cloud_manager->make_worker_client(node, resp->worker_id), resp->worker_id, resp->op_result};
}

OPResult APIManager::kill_worker(const CloudNodePtr& node, const QString& worker_id) {
    return kill_workers(node, {worker_id});
}

// The ids leave the node's record after the node confirms. On failure they stay, so that another
// attempt can name them again.
OPResult APIManager::kill_workers(const CloudNodePtr& node, const QStringList& worker_id_list, int time_limit_ms) {
    if (!cloud_manager || !has_service(node))
        return unreachable(node, QStringLiteral("Could not stop %1 worker(s)").arg(worker_id_list.size()));
    KillWorkersRequest req;
    req.worker_id_list = worker_id_list;
    APIResponsePtr resp = cloud_manager->node_request(node, req, time_limit_ms);
    if (resp->op_result.success) {
        node->worker_id_list.removeAll(worker_id_list);
        node->workers_count = node->worker_id_list.size();
    } else if (is_webs_error(resp->op_result)) {
        cloud_manager->check_node_alive(node);
    }
    return resp->op_result;
}

// Returns a copy of the request with its secrets filled in, or null when there is nothing to fill
// in, in which case get_response sends the caller's request itself. The copy is made through JSON,
// because the concrete type is known here by name alone.
APIRequestPtr APIManager::with_credentials(const APIRequest& request) {
    const QStringList refs = request.credential_refs();
    const QJsonObject json = request.to_json();
    // Secrets a caller put in travel only when the request names them.
    if (refs.isEmpty() && json.value(QLatin1String("credentials")).toObject().isEmpty()) return nullptr;
    APIRequestPtr copy = request_from_json(request.type_name(), json);
    if (!copy || !copy->credentials_field()) return nullptr;
    // Carried over separately from the JSON that built the copy.
    copy->attachments = request.attachments;
    // Replaces the whole field further down, so secrets a caller put in are dropped when the
    // request names no reference.
    QVariantMap secrets;
    // An id the store no longer knows travels without secrets; the worker names it.
    for (const QString& ref : refs)
        if (const auto s = CredentialStore::instance().get(ref)) secrets.insert(ref, *s);
    *copy->credentials_field() = secrets;
    return copy;
}

// Sends one request to a node or worker and gives back an answer of the expected type. No client,
// a missing answer, another type, an unknown result, or one whose success and error flags agree
// all become a failed response, so callers can read op_result at once.
APIResponsePtr APIManager::get_response(const WebSocketClientPtr& webs_client, const APIRequest& request,
                                        std::optional<int> timeout_ms) {
    if (!webs_client)
        return make_failed_response(request.response_type(),
                                    OPResult::make_error(QStringLiteral("No connection to a worker"), QString(),
                                                         OPResultErrorCode::SERVICE_UNREACHABLE));
    // The secrets are added to a copy at the last moment, so that the
    // caller's record never holds them.
    const APIRequestPtr filled = with_credentials(request);
    // An empty worker id marks a client of the node's own endpoint, as CloudManager::node_client
    // makes it.
    if (!timeout_ms) timeout_ms = deadline_ms(request, webs_client->worker_id.isEmpty());
    APIResponsePtr r = webs_client->request(filled ? *filled : request, timeout_ms);
    if (r && is_webs_error(r->op_result) && cloud_manager && webs_client->node)
        cloud_manager->check_node_alive(webs_client->node);
    // An answer that decides nothing is no success.
    if (!r || r->type_name() != request.response_type() || r->op_result.is_unknown() ||
        r->op_result.success == r->op_result.error)
        return make_failed_response(request.response_type(),
                                    OPResult::make_error(QStringLiteral("The node answered without a result"),
                                                         r ? r->type_name() + QStringLiteral(": ") + r->op_result.to_json()
                                                           : QString()));
    return r;
}

// Needs no null check, because get_response puts a failed response in the place of a missing one.
OPResult APIManager::get_op_result(const WebSocketClientPtr& webs_client, const APIRequest& request) {
    return get_response(webs_client, request)->op_result;
}

DataFrameHandle APIManager::frame_from_node(const QByteArray& b) {
    // Declared first so that it is destroyed last: the Python objects below must drop their
    // references while the lock is held.
    Gil gil;
    // The memoryview points into the byte array without copying, so those bytes must stay alive
    // and unchanged during the call.
    py::object df = py::module_::import("hlv_engine.api")
                        .attr("frame_from_wire")(py::memoryview::from_memory(b.constData(), py::ssize_t(b.size())));
    return DataFrameHandle::from_borrowed(df.ptr());
}

// Yields a filled handle only with a successful result. The frame travels as the one attachment,
// so any other number is refused rather than guessed at.
std::pair<DataFrameHandle, OPResult> APIManager::get_df(const WebSocketClientPtr& webs_client, const GetDFRequest& request) {
    APIResponsePtr r = get_response(webs_client, request);
    if (!r->op_result.success) return {DataFrameHandle(), r->op_result};
    if (r->attachments.size() != 1)
        return {DataFrameHandle(), OPResult::make_error(QStringLiteral("The node sent no data frame"))};
    // Decoding runs Python code that may throw; the caller gets a failed result instead of an
    // exception.
    try {
        return {frame_from_node(r->attachments.first()), r->op_result};
    } catch (...) {
        return {DataFrameHandle(), OPResult::from_current_exception(QStringLiteral("Could not read the node's data frame"))};
    }
}

// Hands over to the installed transfer function. Without one it throws, unlike most failures here,
// which come back as an OPResult.
OPResult APIManager::download_files(const QStringList& node_path_list, const QString& client_dir_path,
                                    const QString& node_path_to_cut, bool recursive, bool skip_unmodified_files,
                                    const WebSocketClientPtr& webs_client) {
    if (!download_files_)
        throw RuntimeError(QStringLiteral("No file transfer is available to download with"));
    return download_files_(*this, node_path_list, client_dir_path, node_path_to_cut, recursive, skip_unmodified_files,
                           webs_client);
}

void APIManager::set_download_files(DownloadFilesFn fn) { download_files_ = fn; }

// Needs a CloudManager, like the machine operations below. The last flag is accepted but has no
// effect.
bool APIManager::wait_until_node_to_be_ready(const std::optional<CloudRegionDef>& region, const CloudAuthPtr& auth,
                                             const QString& instance_id, int initial_wait_secs, bool) {
    return cloud_manager->wait_until_node_to_be_ready(region, auth, instance_id, initial_wait_secs);
}

// Turns the exceptions of CloudManager::launch_node into a failed result. CloudError is caught
// first, so that its own message is shown rather than the general one.
std::pair<CloudNodePtr, OPResult> APIManager::launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                          const CloudInstanceTypeDef& instance_type_def,
                                                          const CloudInstanceConfig& instance_config,
                                                          const QString& username,
                                                          bool wait_until_cloud_provider_ready) {
    try {
        CloudNodePtr n = cloud_manager->launch_node(region, auth, instance_type_def, instance_config, username,
                                                    wait_until_cloud_provider_ready);
        // A success always carries its node.
        if (!n) return {nullptr, OPResult::make_error(QStringLiteral("The launch gave no node"))};
        return {n, OPResult::make_success(QStringLiteral("Node %1 launched").arg(n->short_desc()))};
    } catch (const CloudError& e) {
        // The provider's own words say why ("This machine has no GPU").
        return {nullptr, OPResult::from_current_exception(e.message())};
    } catch (...) {
        return {nullptr, OPResult::from_current_exception(QStringLiteral("Could not launch the node"))};
    }
}

// The unnamed flag is ignored. This and the two methods below return nothing, so a caller learns
// of a failure by exception.
void APIManager::start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id, bool,
                            bool reboot) {
    cloud_manager->start_node(region, auth, instance_id, reboot);
}

void APIManager::stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    cloud_manager->stop_node(region, auth, instance_id);
}

void APIManager::terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    cloud_manager->terminate_node(region, auth, instance_id);
}

// Asks the service on the node to restart. With keep_workers false, a successful restart also
// empties the record of workers, whose ids would otherwise be sent in later requests.
OPResult APIManager::restart_node_svc(const CloudNodePtr& node, const QString& reason_text, bool keep_workers) {
    if (!cloud_manager || !has_service(node)) return unreachable(node, QStringLiteral("Could not restart the service"));
    RestartSvcRequest req;
    req.reason_text = reason_text;
    req.keep_workers = keep_workers;
    APIResponsePtr r = cloud_manager->node_request(node, req);
    if (r->op_result.success) {
        if (!keep_workers) {
            node->worker_id_list = QStringList();
            node->workers_count = 0;
        }
    } else {
        // Any failure leads here, not just an unreachable service, because a restart that went
        // wrong leaves the service's state in doubt.
        cloud_manager->check_node_alive(node);
    }
    return r->op_result;
}

std::tuple<QString, QString, OPResult> APIManager::view_logs(const CloudNodePtr& node, const QString& worker_id) {
    if (!cloud_manager || !has_service(node)) return {QString(), QString(), unreachable(node, QStringLiteral("Could not read the logs"))};
    ViewLogsRequest req;
    req.worker_id = worker_id;
    auto r = std::dynamic_pointer_cast<ViewLogsResponse>(cloud_manager->node_request(node, req));
    // A missing answer or one of another type. A failed ViewLogsResponse still passes through
    // below with whatever logs it holds.
    if (!r) return {QString(), QString(), OPResult::make_error(QStringLiteral("The node sent no logs"))};
    return {r->core_log, r->audit_log, r->op_result};
}

}  // namespace halvoracore
