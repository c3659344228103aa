#pragma once
// Requests to a node and its answers. Each record has one JSON form, written
// and read by the pair below, on the studio's side and on the node's; frames
// and file contents travel beside the record as binary attachments.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/sources/local_file_meta_tree.h"

namespace halvoracore {

class APIRecord {
public:
    virtual ~APIRecord() = default;
    virtual QString type_name() const = 0;
    virtual QJsonObject to_json() const = 0;
    // Parquet bytes of frames, or a file's bytes, in the order the record names them.
    QList<QByteArray> attachments;
};

class APIRequest : public APIRecord {
public:
    // The type name of the answer.
    virtual QString response_type() const = 0;
    // True for requests that change nothing on the node, so that one whose
    // answer was lost may be sent again.
    virtual bool is_read_only() const { return false; }
};
using APIRequestPtr = std::shared_ptr<APIRequest>;

class APIResponse : public APIRecord {
public:
    OPResult op_result;
};
using APIResponsePtr = std::shared_ptr<APIResponse>;

// A file as a node lists it.
struct FileStatus {
    QString file_path;
    qint64 file_size = 0;
    double file_epoch = 0;  // modification time, seconds since 1970

    QJsonObject to_json() const;
    static FileStatus from_json(const QJsonObject& o);
    bool operator==(const FileStatus& o) const {
        return file_path == o.file_path && file_size == o.file_size && file_epoch == o.file_epoch;
    }
};

// A list of step dicts as JSON text. The mappings inside a step keep their
// order (a group-by applies and names its aggregations in it), which
// QJsonObject would sort away on every hop between studio, node and worker,
// so the list travels as one JSON string and is written and read by the
// engine's order-keeping conversion. Converting needs the Python runtime.
class StepDictList {
public:
    StepDictList() = default;
    static StepDictList from_text(QByteArray json_text);
    // Dicts whose mappings are OrderedVariantMap (or QVariantMap).
    static StepDictList from_dicts(const QVariantList& dicts);
    static StepDictList from_steps(const QVector<Step>& steps);
    // Mappings as OrderedVariantMap; empty for an empty text. ValueError for
    // text that is not a JSON list.
    QVariantList to_dicts() const;
    QVector<Step> to_steps() const;
    const QByteArray& text() const { return text_; }
    bool is_empty() const { return text_.isEmpty() || text_ == "[]"; }

private:
    QByteArray text_;
};

#define HLV_API_RECORD(Name)                                        \
    static inline const QString TYPE = QStringLiteral(#Name);       \
    QString type_name() const override { return TYPE; }             \
    QJsonObject to_json() const override;                           \
    static Name from_json(const QJsonObject& o)

#define HLV_API_REQUEST(Name, Response)                                      \
    HLV_API_RECORD(Name);                                                    \
    QString response_type() const override { return QStringLiteral(#Response); }

// ---- the worksheet on a worker ----

// Loads data into the worker's worksheet. conn_conf and eng_conf are their
// dictionary forms; credentials holds secrets the source needs, resolved by
// the studio, and is kept in memory only. The answer carries the studio's
// copy (sample_size_app rows) as its one attachment.
class LoadDataRequest : public APIRequest {
public:
    HLV_API_REQUEST(LoadDataRequest, LoadDataResponse);
    QVariantMap conn_conf;
    QVariantMap eng_conf;
    QVariantMap credentials;
};

class LoadDataResponse : public APIResponse {
public:
    HLV_API_RECORD(LoadDataResponse);
    qint64 row_count = 0;  // rows held on the node
};

// A batch of steps. reset_steps: the batch replaces the steps after the load.
// Accepted at once; the worksheet is busy until the batch has run. In-memory
// frames that steps refer to travel as attachments, in order of
// frame_ws_uuid_list.
class RunStepsRequest : public APIRequest {
public:
    HLV_API_REQUEST(RunStepsRequest, RunStepsResponse);
    StepDictList step_dict_list;
    bool reset_steps = false;
    QStringList frame_ws_uuid_list;
};

class RunStepsResponse : public APIResponse {
public:
    HLV_API_RECORD(RunStepsResponse);
};

class GetWSStateRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetWSStateRequest, GetWSStateResponse);
    bool is_read_only() const override { return true; }
};

class GetWSStateResponse : public APIResponse {
public:
    HLV_API_RECORD(GetWSStateResponse);
    bool busy = false;
    StepDictList step_dict_list;
    // OPResult records in JSON form, each reported once; none when there are none.
    std::optional<QStringList> async_op_issues_json_list;
};

class GetDFRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetDFRequest, GetDFResponse);
    bool is_read_only() const override { return true; }
};

// The frame is the one attachment.
class GetDFResponse : public APIResponse {
public:
    HLV_API_RECORD(GetDFResponse);
};

// Writes data to a node file (".csv" or ".parquet"). Without source and
// steps the worker's own frame is written; otherwise the source is loaded
// and the steps run first.
class ExportDataRequest : public APIRequest {
public:
    HLV_API_REQUEST(ExportDataRequest, ExportDataResponse);
    ExportDataRequest() = default;
    ExportDataRequest(std::optional<QVariantMap> source_conn_conf, QVariantMap conn_conf,
                      std::optional<QVariantMap> eng_conf, std::optional<StepDictList> step_dict_list);
    std::optional<QVariantMap> source_conn_conf;
    QVariantMap conn_conf;
    std::optional<QVariantMap> eng_conf;
    std::optional<StepDictList> step_dict_list;
    QVariantMap credentials;
};

class ExportDataResponse : public APIResponse {
public:
    HLV_API_RECORD(ExportDataResponse);
};

class GenerateCodeRequest : public APIRequest {
public:
    HLV_API_REQUEST(GenerateCodeRequest, GenerateCodeResponse);
    QString engine;  // an HLVEng member name
    QStringList template_list;
    QString worksheet_name;
    QString user_name;
    std::optional<QVariantMap> params;
    QString file_prefix;
    QString dag_id;  // null: none
};

class GenerateCodeResponse : public APIResponse {
public:
    HLV_API_RECORD(GenerateCodeResponse);
    QStringList generated_file_paths;
};

class TestCodeRequest : public APIRequest {
public:
    HLV_API_REQUEST(TestCodeRequest, TestCodeResponse);
    QString sampling_method;
    std::optional<qint64> sample_size;
    QString code_block_encoded;  // Base64 of the UTF-8 code
};

class TestCodeResponse : public APIResponse {
public:
    HLV_API_RECORD(TestCodeResponse);
    QString test_result_csv_b;  // Base64 of UTF-8 CSV
};

// Starts the report "<profile_uuid>.html"; answered at once.
class CreateProfileRequest : public APIRequest {
public:
    HLV_API_REQUEST(CreateProfileRequest, CreateProfileResponse);
    QString profile_uuid;
    QString profile_title;
    bool compare_to_original = false;
};

class CreateProfileResponse : public APIResponse {
public:
    HLV_API_RECORD(CreateProfileResponse);
};

class GetFileStatusRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetFileStatusRequest, GetFileStatusResponse);
    QStringList node_path_list;
    bool recursive = false;
    bool is_read_only() const override { return true; }
};

class GetFileStatusResponse : public APIResponse {
public:
    HLV_API_RECORD(GetFileStatusResponse);
    QList<FileStatus> file_status_list;
};

// One node file; its bytes are the answer's attachment.
class GetFileRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetFileRequest, GetFileResponse);
    QString node_path;
    bool is_read_only() const override { return true; }
};

class GetFileResponse : public APIResponse {
public:
    HLV_API_RECORD(GetFileResponse);
    FileStatus file_status;
};

// The workbook's bytes are the request's attachment.
class ImportFromXLRequest : public APIRequest {
public:
    HLV_API_REQUEST(ImportFromXLRequest, ImportFromXLResponse);
    QString import_file_name;
};

class ImportFromXLResponse : public APIResponse {
public:
    HLV_API_RECORD(ImportFromXLResponse);
    QString dp_content;
    QString dp_err_warning;
};

class ExportXLModelRequest : public APIRequest {
public:
    HLV_API_REQUEST(ExportXLModelRequest, ExportXLModelResponse);
    QString model_conf_path;
    QString xl_path;
    qint64 num_rows = 0;
};

class ExportXLModelResponse : public APIResponse {
public:
    HLV_API_RECORD(ExportXLModelResponse);
    QString node_xl_path;
};

// ---- the node itself ----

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

// Ends every worker; the service goes on with none.
class RestartSvcRequest : public APIRequest {
public:
    HLV_API_REQUEST(RestartSvcRequest, RestartSvcResponse);
    QString reason_text;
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

// ---- the explorers ----

// A sample of a source with statistics of the whole. conn_conf is the
// dictionary form of a node file, S3 or relational configuration carrying
// sampling_method and sample_size.
class PreviewRequest : public APIRequest {
public:
    HLV_API_REQUEST(PreviewRequest, PreviewResponse);
    QVariantMap conn_conf;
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
};

class CreateFolderResponse : public APIResponse {
public:
    HLV_API_RECORD(CreateFolderResponse);
};

#undef HLV_API_REQUEST
#undef HLV_API_RECORD

// By type name; null for a name no record has.
APIRequestPtr request_from_json(const QString& type, const QJsonObject& payload);
APIResponsePtr response_from_json(const QString& type, const QJsonObject& payload);
// An answer of the given type with only op_result set, for failures that
// happen before any answer arrives; a plain APIResponse for unknown types.
APIResponsePtr make_failed_response(const QString& response_type, const OPResult& op_result);

// Every request and response type name.
QStringList api_request_types();
QStringList api_response_types();

}  // namespace halvoracore
