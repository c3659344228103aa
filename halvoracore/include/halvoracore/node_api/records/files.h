#pragma once
// The node's own file records, answered by the node service itself (never by
// a worker): status, chunked uploads, ranged reads, copies within the node,
// deletion and free room. No record carries a whole file: bytes travel as
// one attachment of at most kMaxFilePieceBytes per request or answer.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// The largest chunk, range or copy one request may carry or ask for.
constexpr qint64 kMaxFilePieceBytes = qint64(64) << 20;

// Files under the given node paths (folders walked when recursive).
class NodeFileStatusRequest : public APIRequest {
public:
    HLV_API_REQUEST(NodeFileStatusRequest, NodeFileStatusResponse);
    QStringList node_path_list;
    bool recursive = false;
    bool is_read_only() const override { return true; }
};

class NodeFileStatusResponse : public APIResponse {
public:
    HLV_API_RECORD(NodeFileStatusResponse);
    QList<FileStatus> file_status_list;
    // Asked-for paths that are neither a file nor a folder.
    QStringList missing_path_list;
    // Asked-for paths that are folders.
    QStringList folder_path_list;
};

// Announces a file: its bytes follow in chunks into a staged file that the
// commit renames into place. A client that names the upload itself (8 to 64
// of A-Z a-z 0-9 _ -, not in use) may send its chunks and commit right
// behind the start, without waiting; null: the node names it.
class UploadStartRequest : public APIRequest {
public:
    HLV_API_REQUEST(UploadStartRequest, UploadStartResponse);
    QString upload_id;
    QString node_path;
    qint64 file_size = 0;
    double file_epoch = 0;  // kept as the file's modification time
};

class UploadStartResponse : public APIResponse {
public:
    HLV_API_RECORD(UploadStartResponse);
    QString upload_id;
};

// One chunk: the attachment's bytes at offset.
class UploadChunkRequest : public APIRequest {
public:
    HLV_API_REQUEST(UploadChunkRequest, UploadChunkResponse);
    QString upload_id;
    qint64 offset = 0;
};

class UploadChunkResponse : public APIResponse {
public:
    HLV_API_RECORD(UploadChunkResponse);
    qint64 received_size = 0;  // bytes of the upload received so far
};

// Renames the staged file into place once every byte arrived exactly once.
class UploadCommitRequest : public APIRequest {
public:
    HLV_API_REQUEST(UploadCommitRequest, UploadCommitResponse);
    QString upload_id;
};

class UploadCommitResponse : public APIResponse {
public:
    HLV_API_RECORD(UploadCommitResponse);
    FileStatus file_status;
};

class UploadAbortRequest : public APIRequest {
public:
    HLV_API_REQUEST(UploadAbortRequest, UploadAbortResponse);
    QString upload_id;
};

class UploadAbortResponse : public APIResponse {
public:
    HLV_API_RECORD(UploadAbortResponse);
};

// length bytes of a file from offset; fewer only at the end of the file.
class FileRangeRequest : public APIRequest {
public:
    HLV_API_REQUEST(FileRangeRequest, FileRangeResponse);
    QString node_path;
    qint64 offset = 0;
    qint64 length = 0;
    bool is_read_only() const override { return true; }
};

// The bytes are the attachment; file_status is the file as read.
class FileRangeResponse : public APIResponse {
public:
    HLV_API_RECORD(FileRangeResponse);
    FileStatus file_status;
};

// Copies a range of a node file into an upload at offset; the bytes never
// leave the node.
class CopyRangeRequest : public APIRequest {
public:
    HLV_API_REQUEST(CopyRangeRequest, CopyRangeResponse);
    QString upload_id;
    QString source_node_path;
    qint64 source_offset = 0;
    qint64 length = 0;
    qint64 offset = 0;
};

class CopyRangeResponse : public APIResponse {
public:
    HLV_API_RECORD(CopyRangeResponse);
    qint64 received_size = 0;
};

// One file; folders are refused.
class DeleteFileRequest : public APIRequest {
public:
    HLV_API_REQUEST(DeleteFileRequest, DeleteFileResponse);
    QString node_path;
};

class DeleteFileResponse : public APIResponse {
public:
    HLV_API_RECORD(DeleteFileResponse);
};

class FreeRoomRequest : public APIRequest {
public:
    HLV_API_REQUEST(FreeRoomRequest, FreeRoomResponse);
    bool is_read_only() const override { return true; }
};

// free_bytes: the smaller of the budget left and the file system's free space.
class FreeRoomResponse : public APIResponse {
public:
    HLV_API_RECORD(FreeRoomResponse);
    qint64 free_bytes = 0;
    std::optional<qint64> budget_bytes;  // none: the node has no budget
    qint64 used_bytes = 0;               // held in the home and in uploads under way
};

}  // namespace halvoracore
