#include "halvoracore/node_api/api_def.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <functional>

#include "halvoracore/pybridge/pyconv.h"

namespace halvoracore {

StepDictList StepDictList::from_text(QByteArray json_text) {
    StepDictList l;
    l.text_ = std::move(json_text);
    return l;
}

StepDictList StepDictList::from_dicts(const QVariantList& dicts) {
    Gil gil;
    py::object text = py::module_::import("hlv_engine.node_wire").attr("steps_to_wire")(variant_list_to_py(dicts));
    return from_text(QByteArray::fromStdString(text.cast<std::string>()));
}

StepDictList StepDictList::from_steps(const StepList& steps) { return from_dicts(steps_to_dict_list(steps, false)); }

QVariantList StepDictList::to_dicts() const {
    if (text_.isEmpty()) return {};
    Gil gil;
    try {
        py::object dicts = py::module_::import("hlv_engine.node_wire")
                               .attr("steps_from_wire")(py::str(text_.constData(), size_t(text_.size())));
        PyConvOptions opt;
        opt.ordered_dicts = true;
        return py_to_variant_list(dicts, opt);
    } catch (py::error_already_set& e) {
        throw ValueError(QStringLiteral("The step list is not readable: ") + QString::fromUtf8(e.what()));
    }
}

StepList StepDictList::to_steps() const { return steps_from_dict_list(to_dicts()); }

namespace {

QJsonValue opt_text(const QString& s) { return s.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }
QString text_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}
bool flag_of(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toBool(false); }
qint64 int_of(const QJsonObject& o, const char* key) {
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble(0));
}
std::optional<qint64> opt_int_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble()) return std::nullopt;
    return static_cast<qint64>(v.toDouble());
}
QJsonValue opt_int(const std::optional<qint64>& v) {
    return v ? QJsonValue(static_cast<double>(*v)) : QJsonValue(QJsonValue::Null);
}
QJsonArray texts(const QStringList& l) { return QJsonArray::fromStringList(l); }
QStringList texts_of(const QJsonObject& o, const char* key) {
    QStringList out;
    for (const QJsonValue& v : o.value(QLatin1String(key)).toArray()) out << v.toString();
    return out;
}
QVariantMap map_of(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toObject().toVariantMap();
}
std::optional<QVariantMap> opt_map_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject()) return std::nullopt;
    return v.toObject().toVariantMap();
}
QJsonValue opt_map(const std::optional<QVariantMap>& m) {
    return m ? QJsonValue(QJsonObject::fromVariantMap(*m)) : QJsonValue(QJsonValue::Null);
}
// The list as a JSON string; a JSON array from an older writer is read too
// (its mappings' order is already gone).
QJsonValue steps_value(const StepDictList& l) {
    return QString::fromUtf8(l.text().isEmpty() ? QByteArray("[]") : l.text());
}
StepDictList steps_of(const QJsonObject& o) {
    const QJsonValue v = o.value(QLatin1String("step_dict_list"));
    if (v.isString()) return StepDictList::from_text(v.toString().toUtf8());
    if (v.isArray()) return StepDictList::from_text(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return {};
}
QJsonObject with_result(const APIResponse& r, QJsonObject o) {
    o.insert(QStringLiteral("op_result"), r.op_result.to_json_object());
    return o;
}
OPResult result_of(const QJsonObject& o) {
    const QJsonValue v = o.value(QLatin1String("op_result"));
    return v.isObject() ? OPResult::from_json(v.toObject()) : OPResult();
}

}  // namespace

QJsonObject FileStatus::to_json() const {
    return {{"file_path", file_path}, {"file_size", double(file_size)}, {"file_epoch", file_epoch}};
}
FileStatus FileStatus::from_json(const QJsonObject& o) {
    FileStatus f;
    f.file_path = text_of(o, "file_path");
    f.file_size = int_of(o, "file_size");
    f.file_epoch = o.value(QLatin1String("file_epoch")).toDouble(0);
    return f;
}

// ---- worksheet records ----

QJsonObject LoadDataRequest::to_json() const {
    return {{"conn_conf", QJsonObject::fromVariantMap(conn_conf)},
            {"eng_conf", QJsonObject::fromVariantMap(eng_conf)},
            {"credentials", QJsonObject::fromVariantMap(credentials)}};
}
LoadDataRequest LoadDataRequest::from_json(const QJsonObject& o) {
    LoadDataRequest r;
    r.conn_conf = map_of(o, "conn_conf");
    r.eng_conf = map_of(o, "eng_conf");
    r.credentials = map_of(o, "credentials");
    return r;
}
QJsonObject LoadDataResponse::to_json() const { return with_result(*this, {{"row_count", double(row_count)}}); }
LoadDataResponse LoadDataResponse::from_json(const QJsonObject& o) {
    LoadDataResponse r;
    r.op_result = result_of(o);
    r.row_count = int_of(o, "row_count");
    return r;
}

QJsonObject RunStepsRequest::to_json() const {
    return {{"step_dict_list", steps_value(step_dict_list)},
            {"reset_steps", reset_steps},
            {"frame_ws_uuid_list", texts(frame_ws_uuid_list)}};
}
RunStepsRequest RunStepsRequest::from_json(const QJsonObject& o) {
    RunStepsRequest r;
    r.step_dict_list = steps_of(o);
    r.reset_steps = flag_of(o, "reset_steps");
    r.frame_ws_uuid_list = texts_of(o, "frame_ws_uuid_list");
    return r;
}
QJsonObject RunStepsResponse::to_json() const { return with_result(*this, {}); }
RunStepsResponse RunStepsResponse::from_json(const QJsonObject& o) {
    RunStepsResponse r;
    r.op_result = result_of(o);
    return r;
}

QJsonObject GetWSStateRequest::to_json() const { return {}; }
GetWSStateRequest GetWSStateRequest::from_json(const QJsonObject&) { return {}; }
QJsonObject GetWSStateResponse::to_json() const {
    return with_result(*this, {{"busy", busy},
                               {"step_dict_list", steps_value(step_dict_list)},
                               {"async_op_issues_json_list", async_op_issues_json_list
                                                                 ? QJsonValue(texts(*async_op_issues_json_list))
                                                                 : QJsonValue(QJsonValue::Null)}});
}
GetWSStateResponse GetWSStateResponse::from_json(const QJsonObject& o) {
    GetWSStateResponse r;
    r.op_result = result_of(o);
    r.busy = flag_of(o, "busy");
    r.step_dict_list = steps_of(o);
    if (o.value(QLatin1String("async_op_issues_json_list")).isArray())
        r.async_op_issues_json_list = texts_of(o, "async_op_issues_json_list");
    return r;
}

QJsonObject GetDFRequest::to_json() const { return {}; }
GetDFRequest GetDFRequest::from_json(const QJsonObject&) { return {}; }
QJsonObject GetDFResponse::to_json() const { return with_result(*this, {}); }
GetDFResponse GetDFResponse::from_json(const QJsonObject& o) {
    GetDFResponse r;
    r.op_result = result_of(o);
    return r;
}

ExportDataRequest::ExportDataRequest(std::optional<QVariantMap> source, QVariantMap conn,
                                     std::optional<QVariantMap> eng, std::optional<StepDictList> steps)
    : source_conn_conf(std::move(source)), conn_conf(std::move(conn)), eng_conf(std::move(eng)),
      step_dict_list(std::move(steps)) {}
QJsonObject ExportDataRequest::to_json() const {
    return {{"source_conn_conf", opt_map(source_conn_conf)},
            {"conn_conf", QJsonObject::fromVariantMap(conn_conf)},
            {"eng_conf", opt_map(eng_conf)},
            {"step_dict_list", step_dict_list ? steps_value(*step_dict_list) : QJsonValue(QJsonValue::Null)},
            {"credentials", QJsonObject::fromVariantMap(credentials)}};
}
ExportDataRequest ExportDataRequest::from_json(const QJsonObject& o) {
    ExportDataRequest r;
    r.source_conn_conf = opt_map_of(o, "source_conn_conf");
    r.conn_conf = map_of(o, "conn_conf");
    r.eng_conf = opt_map_of(o, "eng_conf");
    if (!o.value(QLatin1String("step_dict_list")).isNull() && !o.value(QLatin1String("step_dict_list")).isUndefined())
        r.step_dict_list = steps_of(o);
    r.credentials = map_of(o, "credentials");
    return r;
}
QJsonObject ExportDataResponse::to_json() const { return with_result(*this, {}); }
ExportDataResponse ExportDataResponse::from_json(const QJsonObject& o) {
    ExportDataResponse r;
    r.op_result = result_of(o);
    return r;
}

QJsonObject GenerateCodeRequest::to_json() const {
    return {{"engine", engine},           {"template_list", texts(template_list)},
            {"worksheet_name", worksheet_name}, {"user_name", user_name},
            {"params", opt_map(params)},  {"file_prefix", file_prefix},
            {"dag_id", opt_text(dag_id)}};
}
GenerateCodeRequest GenerateCodeRequest::from_json(const QJsonObject& o) {
    GenerateCodeRequest r;
    r.engine = text_of(o, "engine");
    r.template_list = texts_of(o, "template_list");
    r.worksheet_name = text_of(o, "worksheet_name");
    r.user_name = text_of(o, "user_name");
    r.params = opt_map_of(o, "params");
    r.file_prefix = text_of(o, "file_prefix");
    r.dag_id = text_of(o, "dag_id");
    return r;
}
QJsonObject GenerateCodeResponse::to_json() const {
    return with_result(*this, {{"generated_file_paths", texts(generated_file_paths)}});
}
GenerateCodeResponse GenerateCodeResponse::from_json(const QJsonObject& o) {
    GenerateCodeResponse r;
    r.op_result = result_of(o);
    r.generated_file_paths = texts_of(o, "generated_file_paths");
    return r;
}

QJsonObject TestCodeRequest::to_json() const {
    return {{"sampling_method", sampling_method},
            {"sample_size", opt_int(sample_size)},
            {"code_block_encoded", code_block_encoded}};
}
TestCodeRequest TestCodeRequest::from_json(const QJsonObject& o) {
    TestCodeRequest r;
    r.sampling_method = text_of(o, "sampling_method");
    r.sample_size = opt_int_of(o, "sample_size");
    r.code_block_encoded = text_of(o, "code_block_encoded");
    return r;
}
QJsonObject TestCodeResponse::to_json() const {
    return with_result(*this, {{"test_result_csv_b", test_result_csv_b}});
}
TestCodeResponse TestCodeResponse::from_json(const QJsonObject& o) {
    TestCodeResponse r;
    r.op_result = result_of(o);
    r.test_result_csv_b = text_of(o, "test_result_csv_b");
    return r;
}

QJsonObject CreateProfileRequest::to_json() const {
    return {{"profile_uuid", profile_uuid},
            {"profile_title", profile_title},
            {"compare_to_original", compare_to_original}};
}
CreateProfileRequest CreateProfileRequest::from_json(const QJsonObject& o) {
    CreateProfileRequest r;
    r.profile_uuid = text_of(o, "profile_uuid");
    r.profile_title = text_of(o, "profile_title");
    r.compare_to_original = flag_of(o, "compare_to_original");
    return r;
}
QJsonObject CreateProfileResponse::to_json() const { return with_result(*this, {}); }
CreateProfileResponse CreateProfileResponse::from_json(const QJsonObject& o) {
    CreateProfileResponse r;
    r.op_result = result_of(o);
    return r;
}

QJsonObject GetFileStatusRequest::to_json() const {
    return {{"node_path_list", texts(node_path_list)}, {"recursive", recursive}};
}
GetFileStatusRequest GetFileStatusRequest::from_json(const QJsonObject& o) {
    GetFileStatusRequest r;
    r.node_path_list = texts_of(o, "node_path_list");
    r.recursive = flag_of(o, "recursive");
    return r;
}
QJsonObject GetFileStatusResponse::to_json() const {
    QJsonArray a;
    for (const auto& f : file_status_list) a.append(f.to_json());
    return with_result(*this, {{"file_status_list", a}});
}
GetFileStatusResponse GetFileStatusResponse::from_json(const QJsonObject& o) {
    GetFileStatusResponse r;
    r.op_result = result_of(o);
    for (const QJsonValue& v : o.value(QLatin1String("file_status_list")).toArray())
        r.file_status_list << FileStatus::from_json(v.toObject());
    return r;
}

QJsonObject GetFileRequest::to_json() const { return {{"node_path", node_path}}; }
GetFileRequest GetFileRequest::from_json(const QJsonObject& o) {
    GetFileRequest r;
    r.node_path = text_of(o, "node_path");
    return r;
}
QJsonObject GetFileResponse::to_json() const { return with_result(*this, {{"file_status", file_status.to_json()}}); }
GetFileResponse GetFileResponse::from_json(const QJsonObject& o) {
    GetFileResponse r;
    r.op_result = result_of(o);
    r.file_status = FileStatus::from_json(o.value(QLatin1String("file_status")).toObject());
    return r;
}

QJsonObject ImportFromXLRequest::to_json() const { return {{"import_file_name", import_file_name}}; }
ImportFromXLRequest ImportFromXLRequest::from_json(const QJsonObject& o) {
    ImportFromXLRequest r;
    r.import_file_name = text_of(o, "import_file_name");
    return r;
}
QJsonObject ImportFromXLResponse::to_json() const {
    return with_result(*this, {{"dp_content", opt_text(dp_content)}, {"dp_err_warning", opt_text(dp_err_warning)}});
}
ImportFromXLResponse ImportFromXLResponse::from_json(const QJsonObject& o) {
    ImportFromXLResponse r;
    r.op_result = result_of(o);
    r.dp_content = text_of(o, "dp_content");
    r.dp_err_warning = text_of(o, "dp_err_warning");
    return r;
}

QJsonObject ExportXLModelRequest::to_json() const {
    return {{"model_conf_path", model_conf_path}, {"xl_path", xl_path}, {"num_rows", double(num_rows)}};
}
ExportXLModelRequest ExportXLModelRequest::from_json(const QJsonObject& o) {
    ExportXLModelRequest r;
    r.model_conf_path = text_of(o, "model_conf_path");
    r.xl_path = text_of(o, "xl_path");
    r.num_rows = int_of(o, "num_rows");
    return r;
}
QJsonObject ExportXLModelResponse::to_json() const { return with_result(*this, {{"node_xl_path", opt_text(node_xl_path)}}); }
ExportXLModelResponse ExportXLModelResponse::from_json(const QJsonObject& o) {
    ExportXLModelResponse r;
    r.op_result = result_of(o);
    r.node_xl_path = text_of(o, "node_xl_path");
    return r;
}

// ---- node records ----

QJsonObject CreateWorkerRequest::to_json() const { return {}; }
CreateWorkerRequest CreateWorkerRequest::from_json(const QJsonObject&) { return {}; }
QJsonObject CreateWorkerResponse::to_json() const { return with_result(*this, {{"worker_id", opt_text(worker_id)}}); }
CreateWorkerResponse CreateWorkerResponse::from_json(const QJsonObject& o) {
    CreateWorkerResponse r;
    r.op_result = result_of(o);
    r.worker_id = text_of(o, "worker_id");
    return r;
}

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

QJsonObject RestartSvcRequest::to_json() const { return {{"reason_text", reason_text}}; }
RestartSvcRequest RestartSvcRequest::from_json(const QJsonObject& o) {
    RestartSvcRequest r;
    r.reason_text = text_of(o, "reason_text");
    return r;
}
QJsonObject RestartSvcResponse::to_json() const { return with_result(*this, {}); }
RestartSvcResponse RestartSvcResponse::from_json(const QJsonObject& o) {
    RestartSvcResponse r;
    r.op_result = result_of(o);
    return r;
}

QJsonObject NodeStatusRequest::to_json() const { return {}; }
NodeStatusRequest NodeStatusRequest::from_json(const QJsonObject&) { return {}; }
QJsonObject NodeStatusResponse::to_json() const {
    return with_result(*this, {{"worker_id_list", texts(worker_id_list)}, {"free_mem_bytes", opt_int(free_mem_bytes)}});
}
NodeStatusResponse NodeStatusResponse::from_json(const QJsonObject& o) {
    NodeStatusResponse r;
    r.op_result = result_of(o);
    r.worker_id_list = texts_of(o, "worker_id_list");
    r.free_mem_bytes = opt_int_of(o, "free_mem_bytes");
    return r;
}

// ---- registry ----

namespace {

using ReqMaker = std::function<APIRequestPtr(const QJsonObject&)>;
using RespMaker = std::function<APIResponsePtr(const QJsonObject&)>;

template <class R>
ReqMaker req() {
    return [](const QJsonObject& o) { return std::make_shared<R>(R::from_json(o)); };
}
template <class R>
RespMaker resp() {
    return [](const QJsonObject& o) { return std::make_shared<R>(R::from_json(o)); };
}

const QList<QPair<QString, ReqMaker>>& requests() {
    static const QList<QPair<QString, ReqMaker>> l = {
        {LoadDataRequest::TYPE, req<LoadDataRequest>()},
        {RunStepsRequest::TYPE, req<RunStepsRequest>()},
        {GetWSStateRequest::TYPE, req<GetWSStateRequest>()},
        {GetDFRequest::TYPE, req<GetDFRequest>()},
        {ExportDataRequest::TYPE, req<ExportDataRequest>()},
        {GenerateCodeRequest::TYPE, req<GenerateCodeRequest>()},
        {TestCodeRequest::TYPE, req<TestCodeRequest>()},
        {CreateProfileRequest::TYPE, req<CreateProfileRequest>()},
        {GetFileStatusRequest::TYPE, req<GetFileStatusRequest>()},
        {GetFileRequest::TYPE, req<GetFileRequest>()},
        {ImportFromXLRequest::TYPE, req<ImportFromXLRequest>()},
        {ExportXLModelRequest::TYPE, req<ExportXLModelRequest>()},
        {PreviewRequest::TYPE, req<PreviewRequest>()},
        {GetObjectStorageMetaRequest::TYPE, req<GetObjectStorageMetaRequest>()},
        {CreateFolderRequest::TYPE, req<CreateFolderRequest>()},
        {CreateWorkerRequest::TYPE, req<CreateWorkerRequest>()},
        {KillWorkersRequest::TYPE, req<KillWorkersRequest>()},
        {ViewLogsRequest::TYPE, req<ViewLogsRequest>()},
        {RestartSvcRequest::TYPE, req<RestartSvcRequest>()},
        {NodeStatusRequest::TYPE, req<NodeStatusRequest>()},
    };
    return l;
}

const QList<QPair<QString, RespMaker>>& responses() {
    static const QList<QPair<QString, RespMaker>> l = {
        {LoadDataResponse::TYPE, resp<LoadDataResponse>()},
        {RunStepsResponse::TYPE, resp<RunStepsResponse>()},
        {GetWSStateResponse::TYPE, resp<GetWSStateResponse>()},
        {GetDFResponse::TYPE, resp<GetDFResponse>()},
        {ExportDataResponse::TYPE, resp<ExportDataResponse>()},
        {GenerateCodeResponse::TYPE, resp<GenerateCodeResponse>()},
        {TestCodeResponse::TYPE, resp<TestCodeResponse>()},
        {CreateProfileResponse::TYPE, resp<CreateProfileResponse>()},
        {GetFileStatusResponse::TYPE, resp<GetFileStatusResponse>()},
        {GetFileResponse::TYPE, resp<GetFileResponse>()},
        {ImportFromXLResponse::TYPE, resp<ImportFromXLResponse>()},
        {ExportXLModelResponse::TYPE, resp<ExportXLModelResponse>()},
        {PreviewResponse::TYPE, resp<PreviewResponse>()},
        {GetObjectStorageMetaResponse::TYPE, resp<GetObjectStorageMetaResponse>()},
        {CreateFolderResponse::TYPE, resp<CreateFolderResponse>()},
        {CreateWorkerResponse::TYPE, resp<CreateWorkerResponse>()},
        {KillWorkersResponse::TYPE, resp<KillWorkersResponse>()},
        {ViewLogsResponse::TYPE, resp<ViewLogsResponse>()},
        {RestartSvcResponse::TYPE, resp<RestartSvcResponse>()},
        {NodeStatusResponse::TYPE, resp<NodeStatusResponse>()},
    };
    return l;
}

}  // namespace

APIRequestPtr request_from_json(const QString& type, const QJsonObject& payload) {
    for (const auto& e : requests())
        if (e.first == type) return e.second(payload);
    return nullptr;
}

APIResponsePtr response_from_json(const QString& type, const QJsonObject& payload) {
    for (const auto& e : responses())
        if (e.first == type) return e.second(payload);
    return nullptr;
}

namespace {
class PlainResponse : public APIResponse {
public:
    explicit PlainResponse(QString t) : type_(std::move(t)) {}
    QString type_name() const override { return type_; }
    QJsonObject to_json() const override { return {{"op_result", op_result.to_json_object()}}; }

private:
    QString type_;
};
}  // namespace

APIResponsePtr make_failed_response(const QString& response_type, const OPResult& op_result) {
    APIResponsePtr r = response_from_json(response_type, QJsonObject());
    if (!r) r = std::make_shared<PlainResponse>(response_type);
    r->op_result = op_result;
    return r;
}

QStringList api_request_types() {
    QStringList l;
    for (const auto& e : requests()) l << e.first;
    return l;
}

QStringList api_response_types() {
    QStringList l;
    for (const auto& e : responses()) l << e.first;
    return l;
}

}  // namespace halvoracore
