#pragma once
// Requests to the node itself: workers, logs, restart, status.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

class CreateWorkerRequest : public APIRequest {
public:
    HLV_API_REQUEST(CreateWorkerRequest, CreateWorkerResponse);
};

class CreateWorkerResponse : public APIResponse {
public:
    HLV_API_RECORD(CreateWorkerResponse);
    QString worker_id;
};

class KillWorkersRequest : public APIRequest {
public:
    HLV_API_REQUEST(KillWorkersRequest, KillWorkersResponse);
    QStringList worker_id_list;
};

class KillWorkersResponse : public APIResponse {
public:
    HLV_API_RECORD(KillWorkersResponse);
    QStringList killed_worker_id_list;
};

class ViewLogsRequest : public APIRequest {
public:
    HLV_API_REQUEST(ViewLogsRequest, ViewLogsResponse);
    QString worker_id;  // null or "0": the node's own log
    bool is_read_only() const override { return true; }
};

class ViewLogsResponse : public APIResponse {
public:
    HLV_API_RECORD(ViewLogsResponse);
    QString core_log;
    QString audit_log;
};

// Ends every worker, the service going on with none; with keep_workers the
// workers stay (they read the user's configuration afresh).
class RestartSvcRequest : public APIRequest {
public:
    HLV_API_REQUEST(RestartSvcRequest, RestartSvcResponse);
    QString reason_text;
    bool keep_workers = false;
};

class RestartSvcResponse : public APIResponse {
public:
    HLV_API_RECORD(RestartSvcResponse);
};

// Health of the node: answered by the service, never by a worker.
class NodeStatusRequest : public APIRequest {
public:
    HLV_API_REQUEST(NodeStatusRequest, NodeStatusResponse);
    bool is_read_only() const override { return true; }
};

class NodeStatusResponse : public APIResponse {
public:
    HLV_API_RECORD(NodeStatusResponse);
    QStringList worker_id_list;
    std::optional<qint64> free_mem_bytes;
};

}  // namespace halvoracore
