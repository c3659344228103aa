#pragma once
// Requests of the explorers: previews, storage levels, folders.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// A sample of a source with statistics of the whole. conn_conf is the
// dictionary form of a node file, S3 or relational configuration carrying
// sampling_method and sample_size. credentials: the secrets of the refs the
// conf names, {ref: secrets}, filled by the APIManager.
class PreviewRequest : public APIRequest {
public:
    HLV_API_REQUEST(PreviewRequest, PreviewResponse);
    QVariantMap conn_conf;
    QVariantMap credentials;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
    bool is_read_only() const override { return true; }
};

struct SelectionStats {
    qint64 sample_size_in_bytes = 0;
    double size_per_row = 0;  // bytes per row of the source; 0 when it has none
    qint64 total_size_in_bytes = 0;
    std::optional<qint64> total_rows;  // estimate for the whole source

    QJsonObject to_json() const;
    static SelectionStats from_json(const QJsonObject& o);
};

class PreviewResponse : public APIResponse {
public:
    HLV_API_RECORD(PreviewResponse);
    QString csv_str;  // header line first; null when none
    std::optional<SelectionStats> selection_stats;
};

// One level of a storage tree. prefix null: the top level. A level holds at
// most max_size entries; the answer's next_token continues it.
class GetObjectStorageMetaRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetObjectStorageMetaRequest, GetObjectStorageMetaResponse);
    QVariantMap conn_conf;
    QString prefix;
    int max_size = 1000;
    QString starting_token;
    QString element_uuid;
    QVariantMap credentials;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
    bool is_read_only() const override { return true; }
};

class GetObjectStorageMetaResponse : public APIResponse {
public:
    HLV_API_RECORD(GetObjectStorageMetaResponse);
    QVector<ObjectStorageMetaPtr> meta_list;
    // Set when the level has more entries than this answer holds.
    QString next_token;
    QString element_uuid;
};

QJsonObject object_storage_meta_to_json(const ObjectStorageMeta& m);
ObjectStorageMetaPtr object_storage_meta_from_json(const QJsonObject& o);

// conn_conf may be absent; full_path is checked on the node.
class CreateFolderRequest : public APIRequest {
public:
    HLV_API_REQUEST(CreateFolderRequest, CreateFolderResponse);
    QString full_path;
    std::optional<QVariantMap> conn_conf;
    QVariantMap credentials;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
};

class CreateFolderResponse : public APIResponse {
public:
    HLV_API_RECORD(CreateFolderResponse);
};

}  // namespace halvoracore
