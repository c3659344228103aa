// JSON forms of the node's file records.
#include "halvoracore/node_api/records/files.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// Paths are sent as one list, so a single request can ask about several.
QJsonObject NodeFileStatusRequest::to_json() const {
    return {{"node_path_list", texts(node_path_list)}, {"recursive", recursive}};
}
NodeFileStatusRequest NodeFileStatusRequest::from_json(const QJsonObject& o) {
    NodeFileStatusRequest r;
    r.node_path_list = texts_of(o, "node_path_list");
    r.recursive = flag_of(o, "recursive");
    return r;
}
// Files, missing paths and folders travel in three separate lists. Positions do not line up with
// node_path_list, so a caller has to match the answers by path.
QJsonObject NodeFileStatusResponse::to_json() const {
    return with_result(*this, {{"file_status_list", statuses(file_status_list)},
                               {"missing_path_list", texts(missing_path_list)},
                               {"folder_path_list", texts(folder_path_list)}});
}
NodeFileStatusResponse NodeFileStatusResponse::from_json(const QJsonObject& o) {
    NodeFileStatusResponse r;
    r.op_result = result_of(o);
    r.file_status_list = statuses_of(o, "file_status_list");
    r.missing_path_list = texts_of(o, "missing_path_list");
    r.folder_path_list = texts_of(o, "folder_path_list");
    return r;
}

// Shares file_size and file_epoch with FileStatus, but the path is under node_path here and
// file_path there, so the two JSON forms cannot be swapped. The size is exact as a double up to
// 2^53.
QJsonObject UploadStartRequest::to_json() const {
    return {{"upload_id", opt_text(upload_id)},
            {"node_path", node_path},
            {"file_size", double(file_size)},
            {"file_epoch", file_epoch}};
}
UploadStartRequest UploadStartRequest::from_json(const QJsonObject& o) {
    UploadStartRequest r;
    r.upload_id = text_of(o, "upload_id");
    r.node_path = text_of(o, "node_path");
    // An absent size becomes -1, because 0 is the real size of an empty file and must stay
    // distinct from it.
    r.file_size = opt_int_of(o, "file_size").value_or(-1);
    r.file_epoch = o.value(QLatin1String("file_epoch")).toDouble(0);
    return r;
}
// The same upload_id key runs through the start, chunk, copy, commit and abort records and ties
// them to one upload.
QJsonObject UploadStartResponse::to_json() const { return with_result(*this, {{"upload_id", opt_text(upload_id)}}); }
UploadStartResponse UploadStartResponse::from_json(const QJsonObject& o) {
    UploadStartResponse r;
    r.op_result = result_of(o);
    r.upload_id = text_of(o, "upload_id");
    return r;
}

// Holds only the upload and the position. The bytes of the chunk are no part of this JSON.
QJsonObject UploadChunkRequest::to_json() const { return {{"upload_id", upload_id}, {"offset", double(offset)}}; }
UploadChunkRequest UploadChunkRequest::from_json(const QJsonObject& o) {
    UploadChunkRequest r;
    r.upload_id = text_of(o, "upload_id");
    // Offset 0 is the valid start of a file, so a missing offset is marked with -1 and cannot pass
    // for the first chunk.
    r.offset = opt_int_of(o, "offset").value_or(-1);
    return r;
}
// Tells a size, not just success, so the sender can compare it with its own count.
QJsonObject UploadChunkResponse::to_json() const {
    return with_result(*this, {{"received_size", double(received_size)}});
}
UploadChunkResponse UploadChunkResponse::from_json(const QJsonObject& o) {
    UploadChunkResponse r;
    r.op_result = result_of(o);
    r.received_size = int_of(o, "received_size");
    return r;
}

// The id is all that is sent: path, size and time were given by UploadStartRequest and are not
// repeated.
QJsonObject UploadCommitRequest::to_json() const { return {{"upload_id", upload_id}}; }
UploadCommitRequest UploadCommitRequest::from_json(const QJsonObject& o) {
    UploadCommitRequest r;
    r.upload_id = text_of(o, "upload_id");
    return r;
}
// file_status is written even when op_result reports a failure, so its values mean something only
// after op_result has been checked.
QJsonObject UploadCommitResponse::to_json() const {
    return with_result(*this, {{"file_status", file_status.to_json()}});
}
UploadCommitResponse UploadCommitResponse::from_json(const QJsonObject& o) {
    UploadCommitResponse r;
    r.op_result = result_of(o);
    // A missing file_status turns into an empty object, and FileStatus::from_json then gives a
    // record with a file_epoch of 0, not an error.
    r.file_status = FileStatus::from_json(o.value(QLatin1String("file_status")).toObject());
    return r;
}

// Has the same JSON form as UploadCommitRequest, so the payload alone does not tell the two apart;
// the type name passed to request_from_json does.
QJsonObject UploadAbortRequest::to_json() const { return {{"upload_id", upload_id}}; }
UploadAbortRequest UploadAbortRequest::from_json(const QJsonObject& o) {
    UploadAbortRequest r;
    r.upload_id = text_of(o, "upload_id");
    return r;
}
QJsonObject UploadAbortResponse::to_json() const { return with_result(*this, {}); }
UploadAbortResponse UploadAbortResponse::from_json(const QJsonObject& o) {
    UploadAbortResponse r;
    r.op_result = result_of(o);
    return r;
}

// Offset and length are both byte counts sent as doubles: an offset of 4096 with a length of 1024
// covers bytes 4096 to 5119.
QJsonObject FileRangeRequest::to_json() const {
    return {{"node_path", node_path}, {"offset", double(offset)}, {"length", double(length)}};
}
FileRangeRequest FileRangeRequest::from_json(const QJsonObject& o) {
    FileRangeRequest r;
    r.node_path = text_of(o, "node_path");
    // Either number becomes -1 on its own when it is missing, which keeps an absent value apart
    // from a real 0.
    r.offset = opt_int_of(o, "offset").value_or(-1);
    r.length = opt_int_of(o, "length").value_or(-1);
    return r;
}
// Describes the file only; the bytes of the range are not a field of this JSON.
QJsonObject FileRangeResponse::to_json() const { return with_result(*this, {{"file_status", file_status.to_json()}}); }
FileRangeResponse FileRangeResponse::from_json(const QJsonObject& o) {
    FileRangeResponse r;
    r.op_result = result_of(o);
    r.file_status = FileStatus::from_json(o.value(QLatin1String("file_status")).toObject());
    return r;
}

// Names a source file and a range in it, with offset as a separate position. A source_offset of 0
// with an offset of 4096 is therefore a normal request, and the two must not be mixed up.
QJsonObject CopyRangeRequest::to_json() const {
    return {{"upload_id", upload_id},
            {"source_node_path", source_node_path},
            {"source_offset", double(source_offset)},
            {"length", double(length)},
            {"offset", double(offset)}};
}
CopyRangeRequest CopyRangeRequest::from_json(const QJsonObject& o) {
    CopyRangeRequest r;
    r.upload_id = text_of(o, "upload_id");
    r.source_node_path = text_of(o, "source_node_path");
    // Each of the three numbers has its own -1 for a missing value, as in UploadChunkRequest.
    r.source_offset = opt_int_of(o, "source_offset").value_or(-1);
    r.length = opt_int_of(o, "length").value_or(-1);
    r.offset = opt_int_of(o, "offset").value_or(-1);
    return r;
}
// Same payload as UploadChunkResponse, so a piece that was copied and one that was sent are
// reported alike.
QJsonObject CopyRangeResponse::to_json() const { return with_result(*this, {{"received_size", double(received_size)}}); }
CopyRangeResponse CopyRangeResponse::from_json(const QJsonObject& o) {
    CopyRangeResponse r;
    r.op_result = result_of(o);
    r.received_size = int_of(o, "received_size");
    return r;
}

QJsonObject DeleteFileRequest::to_json() const { return {{"node_path", node_path}}; }
DeleteFileRequest DeleteFileRequest::from_json(const QJsonObject& o) {
    DeleteFileRequest r;
    r.node_path = text_of(o, "node_path");
    return r;
}
// Carries op_result alone; nothing about the deleted file is returned.
QJsonObject DeleteFileResponse::to_json() const { return with_result(*this, {}); }
DeleteFileResponse DeleteFileResponse::from_json(const QJsonObject& o) {
    DeleteFileResponse r;
    r.op_result = result_of(o);
    return r;
}

// There is nothing to ask for, so the payload is an empty object and from_json ignores whatever it
// is given.
QJsonObject FreeRoomRequest::to_json() const { return {}; }
FreeRoomRequest FreeRoomRequest::from_json(const QJsonObject&) { return {}; }
QJsonObject FreeRoomResponse::to_json() const {
    return with_result(*this, {{"free_bytes", double(free_bytes)},
                               {"budget_bytes", opt_int(budget_bytes)},
                               {"used_bytes", double(used_bytes)}});
}
FreeRoomResponse FreeRoomResponse::from_json(const QJsonObject& o) {
    FreeRoomResponse r;
    r.op_result = result_of(o);
    r.free_bytes = int_of(o, "free_bytes");
    // Stays optional, unlike the two sizes beside it, so that having no budget is not read as a
    // budget of 0 bytes.
    r.budget_bytes = opt_int_of(o, "budget_bytes");
    r.used_bytes = int_of(o, "used_bytes");
    return r;
}

}  // namespace halvoracore
