// JSON forms of the worksheet records.
#include "halvoracore/node_api/records/worksheet.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// conn_conf and eng_conf are both written as nested objects under their own keys, so equal setting
// names in the two maps do not collide.
QJsonObject LoadDataRequest::to_json() const {
    return {{"conn_conf", QJsonObject::fromVariantMap(conn_conf)},
            {"eng_conf", QJsonObject::fromVariantMap(eng_conf)},
            {"credentials", creds(credentials)}};
}
LoadDataRequest LoadDataRequest::from_json(const QJsonObject& o) {
    LoadDataRequest r;
    r.conn_conf = map_of(o, "conn_conf");
    r.eng_conf = map_of(o, "eng_conf");
    r.credentials = map_of(o, "credentials");
    return r;
}
// Only conn_conf is searched. A reference placed in eng_conf would not be reported.
QStringList LoadDataRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
QJsonObject LoadDataResponse::to_json() const {
    QJsonObject o{{"row_count", double(row_count)}};
    // The note is written only when there is one, so a reader must accept an answer without this
    // key. The field has to be added before with_result() is called, since that call builds the
    // final object from o.
    if (!reopen_note.isEmpty()) o.insert("reopen_note", reopen_note);
    return with_result(*this, o);
}
LoadDataResponse LoadDataResponse::from_json(const QJsonObject& o) {
    LoadDataResponse r;
    r.op_result = result_of(o);
    // row_count was written as a double, the only number type JSON has, and int_of() turns it back
    // into a whole number.
    r.row_count = int_of(o, "row_count");
    r.reopen_note = text_of(o, "reopen_note");
    return r;
}

// step_dict_list goes through steps_value() and comes back through steps_of(), which is given the
// whole object and no key. Renaming the key here would therefore also mean changing that helper.
QJsonObject RunStepsRequest::to_json() const {
    return {{"step_dict_list", steps_value(step_dict_list)},
            {"reset_steps", reset_steps},
            {"frame_ws_uuid_list", texts(frame_ws_uuid_list)},
            {"credentials", creds(credentials)},
            {"model_conf_texts", text_map(model_conf_texts)}};
}
RunStepsRequest RunStepsRequest::from_json(const QJsonObject& o) {
    RunStepsRequest r;
    r.step_dict_list = steps_of(o);
    r.reset_steps = flag_of(o, "reset_steps");
    r.frame_ws_uuid_list = texts_of(o, "frame_ws_uuid_list");
    r.credentials = map_of(o, "credentials");
    // model_conf_texts needs its own text_map() and text_map_of() pair; map_of() is for the
    // variant maps such as credentials.
    r.model_conf_texts = text_map_of(o, "model_conf_texts");
    return r;
}
// The request has no conn_conf of its own, so the references come out of the steps. New fields
// that can hold a reference have to be added here as well.
QStringList RunStepsRequest::credential_refs() const {
    QStringList refs;
    add_step_refs(refs, step_dict_list);
    return refs;
}
QJsonObject RunStepsResponse::to_json() const { return with_result(*this, {}); }
RunStepsResponse RunStepsResponse::from_json(const QJsonObject& o) {
    RunStepsResponse r;
    r.op_result = result_of(o);
    return r;
}

QJsonObject GetWSStateRequest::to_json() const {
    // The test is for presence, not for zero: an unset wait_ms gives {}, while a wait of 0 gives
    // {"wait_ms": 0}.
    if (!wait_ms) return {};
    return {{"wait_ms", *wait_ms}};
}
GetWSStateRequest GetWSStateRequest::from_json(const QJsonObject& o) {
    GetWSStateRequest r;
    const QJsonValue w = o.value(QLatin1String("wait_ms"));
    // Anything but a number leaves wait_ms unset, so null and a missing key read the same.
    if (w.isDouble()) r.wait_ms = w.toInt();
    return r;
}
QJsonObject GetWSStateResponse::to_json() const {
    // The issue list is null when unset and [] when it is set but empty. step_dict_list has no
    // such unset state and is written in either case.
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
    // Only an array sets the optional. Calling texts_of() without this check would turn "no list
    // given" into "an empty list".
    if (o.value(QLatin1String("async_op_issues_json_list")).isArray())
        r.async_op_issues_json_list = texts_of(o, "async_op_issues_json_list");
    return r;
}

QJsonObject GetDFRequest::to_json() const { return {}; }
GetDFRequest GetDFRequest::from_json(const QJsonObject&) { return {}; }
// Only op_result is in the JSON. Attachments of an answer are appended by on_binary_() in
// webs_client.cpp after from_json() has run, so they cannot be read here.
QJsonObject GetDFResponse::to_json() const { return with_result(*this, {}); }
GetDFResponse GetDFResponse::from_json(const QJsonObject& o) {
    GetDFResponse r;
    r.op_result = result_of(o);
    return r;
}

// Takes its arguments by value and moves them into the members, so a caller can hand over large
// maps without a copy. credentials is not a parameter and has to be set afterwards.
ExportDataRequest::ExportDataRequest(std::optional<QVariantMap> source, QVariantMap conn,
                                     std::optional<QVariantMap> eng, std::optional<StepDictList> steps)
    : source_conn_conf(std::move(source)), conn_conf(std::move(conn)), eng_conf(std::move(eng)),
      step_dict_list(std::move(steps)) {}
QJsonObject ExportDataRequest::to_json() const {
    // Three of the fields are optional, and an unset step list is written as null. conn_conf is
    // the one settings map that has to be present.
    return {{"source_conn_conf", opt_map(source_conn_conf)},
            {"conn_conf", QJsonObject::fromVariantMap(conn_conf)},
            {"eng_conf", opt_map(eng_conf)},
            {"step_dict_list", step_dict_list ? steps_value(*step_dict_list) : QJsonValue(QJsonValue::Null)},
            {"credentials", creds(credentials)}};
}
ExportDataRequest ExportDataRequest::from_json(const QJsonObject& o) {
    ExportDataRequest r;
    r.source_conn_conf = opt_map_of(o, "source_conn_conf");
    r.conn_conf = map_of(o, "conn_conf");
    r.eng_conf = opt_map_of(o, "eng_conf");
    // Null and a missing key both leave the step list unset. The check has to come first, because
    // assigning the result of steps_of() would set the optional even when there was nothing to
    // read.
    if (!o.value(QLatin1String("step_dict_list")).isNull() && !o.value(QLatin1String("step_dict_list")).isUndefined())
        r.step_dict_list = steps_of(o);
    r.credentials = map_of(o, "credentials");
    return r;
}
// References come from the source connection, then the target connection, then the steps. The
// steps are added only if the list is set, as reading an unset optional is undefined behaviour.
QStringList ExportDataRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, source_conn_conf);
    add_ref(refs, conn_conf);
    if (step_dict_list) add_step_refs(refs, *step_dict_list);
    return refs;
}
QJsonObject ExportDataResponse::to_json() const { return with_result(*this, {}); }
ExportDataResponse ExportDataResponse::from_json(const QJsonObject& o) {
    ExportDataResponse r;
    r.op_result = result_of(o);
    return r;
}

// params goes through opt_map() and dag_id through opt_text(), while the other texts are written
// directly, so those are JSON strings even when empty.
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
    // Has to be opt_map_of() and not map_of(), so that unset params do not come back as a present,
    // empty map.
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

// code_block_encoded is carried as it stands: encoding is up to the sender and decoding up to the
// receiver. sample_size is optional and uses the matching opt_int() and opt_int_of() pair.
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
    // Stored as received, with no decoding at this point.
    r.test_result_csv_b = text_of(o, "test_result_csv_b");
    return r;
}

// The profile is identified by a uuid chosen on the requesting side; the answer carries only
// op_result and sends no identifier back.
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
    // recursive applies to the request as a whole, so paths that need different settings have to
    // go in separate requests.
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
    // Each entry is written by FileStatus itself, so a new field there reaches this answer without
    // a change here. The order of the list is kept.
    for (const auto& f : file_status_list) a.append(f.to_json());
    return with_result(*this, {{"file_status_list", a}});
}
GetFileStatusResponse GetFileStatusResponse::from_json(const QJsonObject& o) {
    GetFileStatusResponse r;
    r.op_result = result_of(o);
    // If the value is missing or not an array, toArray() gives an empty array and the list stays
    // empty. An item that is not an object still adds an entry, read from an empty object.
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
// Unlike GetFileStatusResponse this holds a single status object, under file_status and not
// file_status_list.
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
    // The content and the warning are separate optional texts, so an answer can carry both, and a
    // warning does not replace the content.
    return with_result(*this, {{"dp_content", opt_text(dp_content)}, {"dp_err_warning", opt_text(dp_err_warning)}});
}
ImportFromXLResponse ImportFromXLResponse::from_json(const QJsonObject& o) {
    ImportFromXLResponse r;
    r.op_result = result_of(o);
    r.dp_content = text_of(o, "dp_content");
    r.dp_err_warning = text_of(o, "dp_err_warning");
    return r;
}

// Carries the model as a path and, optionally, as text. Both are passed on as given; nothing at
// this level picks one over the other.
QJsonObject ExportXLModelRequest::to_json() const {
    return {{"model_conf_path", model_conf_path},
            {"model_conf_text", opt_text(model_conf_text)},
            {"xl_path", xl_path},
            {"num_rows", double(num_rows)}};
}
ExportXLModelRequest ExportXLModelRequest::from_json(const QJsonObject& o) {
    ExportXLModelRequest r;
    r.model_conf_path = text_of(o, "model_conf_path");
    r.model_conf_text = text_of(o, "model_conf_text");
    r.xl_path = text_of(o, "xl_path");
    r.num_rows = int_of(o, "num_rows");
    return r;
}
QJsonObject ExportXLModelResponse::to_json() const { return with_result(*this, {{"node_xl_path", opt_text(node_xl_path)}}); }
ExportXLModelResponse ExportXLModelResponse::from_json(const QJsonObject& o) {
    ExportXLModelResponse r;
    r.op_result = result_of(o);
    // node_xl_path belongs to the answer and is kept apart from the xl_path of the request, so the
    // caller should use the returned value.
    r.node_xl_path = text_of(o, "node_xl_path");
    return r;
}

}  // namespace halvoracore
