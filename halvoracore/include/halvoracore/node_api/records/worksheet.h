#pragma once
// Requests to a worksheet on a worker: load, steps, state, frames, exports,
// code, profiles, files and the spreadsheet round trip.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// Loads data into the worker's worksheet. conn_conf and eng_conf are their
// dictionary forms; credentials holds the secrets of the refs they name,
// {ref: secrets}, filled by the APIManager, and kept in memory only. The answer carries the studio's
// copy (sample_size_app rows) as its one attachment.
class LoadDataRequest : public APIRequest {
public:
    HLV_API_REQUEST(LoadDataRequest, LoadDataResponse);
    QVariantMap conn_conf;
    QVariantMap eng_conf;
    QVariantMap credentials;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
};

class LoadDataResponse : public APIResponse {
public:
    HLV_API_RECORD(LoadDataResponse);
    qint64 row_count = 0;  // rows held on the node
    QString reopen_note;   // a ".ws" saved as a sample: what it left out (empty otherwise)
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
    QVariantMap credentials;
    // Local model configurations the steps name (path -> UTF-8 text); a path
    // not in it is a node path.
    QMap<QString, QString> model_conf_texts;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
};

class RunStepsResponse : public APIResponse {
public:
    HLV_API_RECORD(RunStepsResponse);
};

class GetWSStateRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetWSStateRequest, GetWSStateResponse);
    bool is_read_only() const override { return true; }
    // While the worksheet is busy the node holds the answer until it is free
    // or this long has passed (at most a second): a waiting studio hears of
    // the end of a batch at once. None: answered at once.
    std::optional<int> wait_ms;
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
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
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
    QString model_conf_text;  // a local configuration's text; null: model_conf_path is a node path
    QString xl_path;
    qint64 num_rows = 0;
};

class ExportXLModelResponse : public APIResponse {
public:
    HLV_API_RECORD(ExportXLModelResponse);
    QString node_xl_path;
};

}  // namespace halvoracore
