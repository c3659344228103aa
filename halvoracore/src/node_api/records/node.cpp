// JSON forms of the node's own records.
#include "halvoracore/node_api/records/node.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// The record has no fields, so the payload is an empty object and from_json() ignores its
// argument. What identifies the request is the type name that WebSocketClient::send() writes
// beside the payload.
QJsonObject CreateWorkerRequest::to_json() const { return {}; }
CreateWorkerRequest CreateWorkerRequest::from_json(const QJsonObject&) { return {}; }
// op_result is not listed among the record's own fields: it reaches with_result() through *this,
// and from_json() has to take it back with result_of(). The other responses here keep the same
// split.
QJsonObject CreateWorkerResponse::to_json() const { return with_result(*this, {{"worker_id", opt_text(worker_id)}}); }
CreateWorkerResponse CreateWorkerResponse::from_json(const QJsonObject& o) {
    CreateWorkerResponse r;
    r.op_result = result_of(o);
    r.worker_id = text_of(o, "worker_id");
    return r;
}

// The key is a plain string on both sides, so a rename must be made in to_json() and from_json()
// together. Changing one alone still compiles but loses the list.
QJsonObject KillWorkersRequest::to_json() const { return {{"worker_id_list", texts(worker_id_list)}}; }
KillWorkersRequest KillWorkersRequest::from_json(const QJsonObject& o) {
    KillWorkersRequest r;
    r.worker_id_list = texts_of(o, "worker_id_list");
    return r;
}
QJsonObject KillWorkersResponse::to_json() const {
    return with_result(*this, {{"killed_worker_id_list", texts(killed_worker_id_list)}});
}
KillWorkersResponse KillWorkersResponse::from_json(const QJsonObject& o) {
    KillWorkersResponse r;
    r.op_result = result_of(o);
    r.killed_worker_id_list = texts_of(o, "killed_worker_id_list");
    return r;
}

QJsonObject ViewLogsRequest::to_json() const { return {{"worker_id", opt_text(worker_id)}}; }
ViewLogsRequest ViewLogsRequest::from_json(const QJsonObject& o) {
    ViewLogsRequest r;
    r.worker_id = text_of(o, "worker_id");
    return r;
}
// Both logs go in as plain strings rather than through opt_text(), so each key holds a JSON string
// even when its log is empty.
QJsonObject ViewLogsResponse::to_json() const {
    return with_result(*this, {{"core_log", core_log}, {"audit_log", audit_log}});
}
ViewLogsResponse ViewLogsResponse::from_json(const QJsonObject& o) {
    ViewLogsResponse r;
    r.op_result = result_of(o);
    r.core_log = text_of(o, "core_log");
    r.audit_log = text_of(o, "audit_log");
    return r;
}

// keep_workers is a JSON bool and is read back with flag_of(), while reason_text is plain text.
QJsonObject RestartSvcRequest::to_json() const { return {{"reason_text", reason_text}, {"keep_workers", keep_workers}}; }
RestartSvcRequest RestartSvcRequest::from_json(const QJsonObject& o) {
    RestartSvcRequest r;
    r.reason_text = text_of(o, "reason_text");
    r.keep_workers = flag_of(o, "keep_workers");
    return r;
}
// An empty field list means the answer says nothing beyond its op_result.
QJsonObject RestartSvcResponse::to_json() const { return with_result(*this, {}); }
RestartSvcResponse RestartSvcResponse::from_json(const QJsonObject& o) {
    RestartSvcResponse r;
    r.op_result = result_of(o);
    return r;
}

QJsonObject NodeStatusRequest::to_json() const { return {}; }
NodeStatusRequest NodeStatusRequest::from_json(const QJsonObject&) { return {}; }
QJsonObject NodeStatusResponse::to_json() const {
    // free_mem_bytes is optional, so it needs the opt_int() and opt_int_of() pair; the plain
    // int_of() used for other records has no optional result to assign.
    return with_result(*this, {{"worker_id_list", texts(worker_id_list)}, {"free_mem_bytes", opt_int(free_mem_bytes)}});
}
NodeStatusResponse NodeStatusResponse::from_json(const QJsonObject& o) {
    NodeStatusResponse r;
    r.op_result = result_of(o);
    r.worker_id_list = texts_of(o, "worker_id_list");
    r.free_mem_bytes = opt_int_of(o, "free_mem_bytes");
    return r;
}

}  // namespace halvoracore
