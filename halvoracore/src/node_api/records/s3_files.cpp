// JSON forms of the S3 file records.
#include "halvoracore/node_api/records/s3_files.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// References are gathered from conn_conf alone; the credentials map is not searched. The S3
// requests below declare no credential_refs() of their own here, so a reference held in a new
// field would have to be added in this method.
QStringList S3FileRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
// Adds the two connection fields shared by the S3 requests to the fields the caller has already
// filled in. The object is taken by value, so the caller's copy stays as it was. insert() replaces
// an existing key, so a request must not use conn_conf or credentials as names for its own fields.
QJsonObject S3FileRequest::s3_json(QJsonObject o) const {
    o.insert(QStringLiteral("conn_conf"), QJsonObject::fromVariantMap(conn_conf));
    o.insert(QStringLiteral("credentials"), creds(credentials));
    return o;
}
// Counterpart of s3_json(). Each S3 request's from_json() has to call it, or the request comes
// back without its connection settings.
void S3FileRequest::read_s3_json(const QJsonObject& o) {
    conn_conf = map_of(o, "conn_conf");
    credentials = map_of(o, "credentials");
}

QJsonObject S3FileStatusRequest::to_json() const { return s3_json({{"key_list", texts(key_list)}}); }
S3FileStatusRequest S3FileStatusRequest::from_json(const QJsonObject& o) {
    S3FileStatusRequest r;
    r.read_s3_json(o);
    r.key_list = texts_of(o, "key_list");
    return r;
}
// Paths that were not found have a list of their own, apart from the statuses, so a reader has to
// look at both.
QJsonObject S3FileStatusResponse::to_json() const {
    return with_result(*this, {{"file_status_list", statuses(file_status_list)},
                               {"missing_path_list", texts(missing_path_list)}});
}
S3FileStatusResponse S3FileStatusResponse::from_json(const QJsonObject& o) {
    S3FileStatusResponse r;
    r.op_result = result_of(o);
    r.file_status_list = statuses_of(o, "file_status_list");
    r.missing_path_list = texts_of(o, "missing_path_list");
    return r;
}

QJsonObject S3RangeRequest::to_json() const {
    // JSON numbers are doubles, hence the casts. Whole numbers survive exactly up to 2^53
    // (9007199254740992); beyond that, neighbouring offsets could become the same number.
    return s3_json({{"key", key}, {"offset", double(offset)}, {"length", double(length)}});
}
S3RangeRequest S3RangeRequest::from_json(const QJsonObject& o) {
    S3RangeRequest r;
    r.read_s3_json(o);
    r.key = text_of(o, "key");
    r.offset = int_of(o, "offset");
    r.length = int_of(o, "length");
    return r;
}
QJsonObject S3RangeResponse::to_json() const { return with_result(*this, {{"file_status", file_status.to_json()}}); }
S3RangeResponse S3RangeResponse::from_json(const QJsonObject& o) {
    S3RangeResponse r;
    r.op_result = result_of(o);
    // A missing or non-object value turns into an empty object here, so FileStatus::from_json()
    // runs in either case.
    r.file_status = FileStatus::from_json(o.value(QLatin1String("file_status")).toObject());
    return r;
}

// First step of a multipart upload: the upload_id in its answer has to be copied into each later
// part, commit or abort request for the same key.
QJsonObject S3UploadStartRequest::to_json() const { return s3_json({{"key", key}}); }
S3UploadStartRequest S3UploadStartRequest::from_json(const QJsonObject& o) {
    S3UploadStartRequest r;
    r.read_s3_json(o);
    r.key = text_of(o, "key");
    return r;
}
QJsonObject S3UploadStartResponse::to_json() const { return with_result(*this, {{"upload_id", upload_id}}); }
S3UploadStartResponse S3UploadStartResponse::from_json(const QJsonObject& o) {
    S3UploadStartResponse r;
    r.op_result = result_of(o);
    r.upload_id = text_of(o, "upload_id");
    return r;
}

// These fields say which part of which upload is meant; the bytes of the part are not among them.
QJsonObject S3UploadPartRequest::to_json() const {
    return s3_json({{"key", key}, {"upload_id", upload_id}, {"part_number", part_number}});
}
S3UploadPartRequest S3UploadPartRequest::from_json(const QJsonObject& o) {
    S3UploadPartRequest r;
    r.read_s3_json(o);
    r.key = text_of(o, "key");
    r.upload_id = text_of(o, "upload_id");
    // int_of() serves the file offsets and sizes too, so its result is narrowed here to the plain
    // int of part_number.
    r.part_number = int(int_of(o, "part_number"));
    return r;
}
// The caller has to keep this etag, because the commit request needs the etags of the uploaded
// parts.
QJsonObject S3UploadPartResponse::to_json() const { return with_result(*this, {{"etag", etag}}); }
S3UploadPartResponse S3UploadPartResponse::from_json(const QJsonObject& o) {
    S3UploadPartResponse r;
    r.op_result = result_of(o);
    r.etag = text_of(o, "etag");
    return r;
}

// etag_list holds etags without part numbers, so an etag's position is its only link to a part. S3
// completes an upload from pairs of part number and ETag, which makes the order of this list
// matter.
QJsonObject S3UploadCommitRequest::to_json() const {
    return s3_json({{"key", key}, {"upload_id", upload_id}, {"etag_list", texts(etag_list)},
                    {"file_size", double(file_size)}});
}
S3UploadCommitRequest S3UploadCommitRequest::from_json(const QJsonObject& o) {
    S3UploadCommitRequest r;
    r.read_s3_json(o);
    r.key = text_of(o, "key");
    r.upload_id = text_of(o, "upload_id");
    r.etag_list = texts_of(o, "etag_list");
    r.file_size = int_of(o, "file_size");
    return r;
}
QJsonObject S3UploadCommitResponse::to_json() const { return with_result(*this, {}); }
S3UploadCommitResponse S3UploadCommitResponse::from_json(const QJsonObject& o) {
    S3UploadCommitResponse r;
    r.op_result = result_of(o);
    return r;
}

// Needs the same key and upload_id as the parts, but no etags, as nothing is put together.
QJsonObject S3UploadAbortRequest::to_json() const { return s3_json({{"key", key}, {"upload_id", upload_id}}); }
S3UploadAbortRequest S3UploadAbortRequest::from_json(const QJsonObject& o) {
    S3UploadAbortRequest r;
    r.read_s3_json(o);
    r.key = text_of(o, "key");
    r.upload_id = text_of(o, "upload_id");
    return r;
}
QJsonObject S3UploadAbortResponse::to_json() const { return with_result(*this, {}); }
S3UploadAbortResponse S3UploadAbortResponse::from_json(const QJsonObject& o) {
    S3UploadAbortResponse r;
    r.op_result = result_of(o);
    return r;
}

}  // namespace halvoracore
