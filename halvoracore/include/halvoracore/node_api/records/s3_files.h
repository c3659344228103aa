#pragma once
// Files in S3, moved by a worker on a node with the S3 client of the
// request's keys: listings, ranged reads, and multipart uploads that make
// the object appear only when whole.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// The fields every S3 file request shares: the configuration (its bucket)
// and the secrets it names, filled in at sending.
class S3FileRequest : public APIRequest {
public:
    QVariantMap conn_conf;
    QVariantMap credentials;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }

protected:
    QJsonObject s3_json(QJsonObject o) const;
    void read_s3_json(const QJsonObject& o);
};

// Keys in the configuration's bucket; a key ending "/", or a prefix with
// objects under it, stands for every object below.
class S3FileStatusRequest : public S3FileRequest {
public:
    HLV_API_REQUEST(S3FileStatusRequest, S3FileStatusResponse);
    QStringList key_list;
    bool is_read_only() const override { return true; }
};

class S3FileStatusResponse : public APIResponse {
public:
    HLV_API_RECORD(S3FileStatusResponse);
    // file_path is the key.
    QList<FileStatus> file_status_list;
    QStringList missing_path_list;
};

// Bytes [offset, offset + length) of one object, as the one attachment.
class S3RangeRequest : public S3FileRequest {
public:
    HLV_API_REQUEST(S3RangeRequest, S3RangeResponse);
    QString key;
    qint64 offset = 0;
    qint64 length = 0;
    bool is_read_only() const override { return true; }
};

class S3RangeResponse : public APIResponse {
public:
    HLV_API_RECORD(S3RangeResponse);
    // The object as it stands at the read, so a change shows.
    FileStatus file_status;
};

class S3UploadStartRequest : public S3FileRequest {
public:
    HLV_API_REQUEST(S3UploadStartRequest, S3UploadStartResponse);
    QString key;
};

class S3UploadStartResponse : public APIResponse {
public:
    HLV_API_RECORD(S3UploadStartResponse);
    QString upload_id;
};

// One part (numbered from 1) as the one attachment; every part but the last
// holds at least 5 MB, as S3 requires.
class S3UploadPartRequest : public S3FileRequest {
public:
    HLV_API_REQUEST(S3UploadPartRequest, S3UploadPartResponse);
    QString key;
    QString upload_id;
    int part_number = 1;
};

class S3UploadPartResponse : public APIResponse {
public:
    HLV_API_RECORD(S3UploadPartResponse);
    QString etag;
};

// The parts in order; none (and no upload id) makes an empty object.
class S3UploadCommitRequest : public S3FileRequest {
public:
    HLV_API_REQUEST(S3UploadCommitRequest, S3UploadCommitResponse);
    QString key;
    QString upload_id;
    QStringList etag_list;
    qint64 file_size = 0;  // checked against the object made
};

class S3UploadCommitResponse : public APIResponse {
public:
    HLV_API_RECORD(S3UploadCommitResponse);
};

class S3UploadAbortRequest : public S3FileRequest {
public:
    HLV_API_REQUEST(S3UploadAbortRequest, S3UploadAbortResponse);
    QString key;
    QString upload_id;
};

class S3UploadAbortResponse : public APIResponse {
public:
    HLV_API_RECORD(S3UploadAbortResponse);
};

}  // namespace halvoracore
