// Every request and answer survives its JSON form on both sides: a payload
// with every field set comes back field for field.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/node_api/records/services.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/steps.h"

using namespace halvoracore;

namespace {

// Text that is no JSON object gives an empty object without an error, the same as "{}" does.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// A failed result instead of a plain success, so that the message, details, code and exception
// type all hold a value that would be missed if a record dropped it. The three forms of the
// outcome agree: status is error, success is false, error is true.
const char* kResult =
    R"({"status":"error","success":false,"error":true,"msg":"m","details":"d","error_code":"ACCESS_DENIED","exc_type":"ValueError"})";

// Adds the shared failed result to a response's own fields. For "{}" the payload is then op_result
// alone, which is the whole of a response without fields of its own.
QJsonObject with_result(const char* json) {
    QJsonObject o = obj(json);
    o.insert("op_result", obj(kResult));
    return o;
}

// Every field of a build's configuration set, the signature as the node
// writes it: JSON text whose "inputs" is JSON text again.
const char* kModelConfig =
    R"({"model_name":"Iris.csv Target","model_desc":null,"target":"species","re_sample_size":5000,
        "problem_type":"CLASSIFICATION","limit_to_models":"linear, decision_tree","use_gpu":false,"user_name":"ann",
        "node_name":"n1","node_instance_id":"local-test-node","build_full_fledged":true,"build_for_excel":true,
        "excel_rows_to_export":null,"log_experiments":true,"log_exp_name":"iris","log_db_conn_str":null,
        "log_artifacts_url":"file:///home/ubuntu/art","build_id":"3f1c","state":"FAILED","state_msg":"why",
        "model_dir":"/home/ubuntu/models/iris_csv_target/v1","short_model_name":"iris_csv_target","version_name":"v1",
        "score":0.95,"excel_score":null,"log_exp_id":"1","log_exp_full_final_run_id":"0123456789abcdef0123456789abcdef",
        "log_exp_excel_final_run_id":null,
        "model_signature_json":"{\"inputs\": \"[{\\\"name\\\": \\\"sepal length\\\", \\\"type\\\": \\\"double\\\"}]\"}",
        "features_list":["sepal length","petal width"]})";

// The object is taken by value, so the caller's payload stays as it was. The same configuration
// goes into the request and the response of a build, which holds both records to the same set of
// fields.
QJsonObject with_model_config(QJsonObject o, const char* key = "model_config") {
    o.insert(key, obj(kModelConfig));
    return o;
}

// Every request with every field set: the table of what each record writes.
const QList<QPair<QString, QJsonObject>>& full_requests() {
    // A list of pairs and not a map, because a type may appear more than once: GetWSStateRequest
    // stands here bare and with wait_ms. The bare entry must come back as an empty object, so an
    // unset wait_ms has to be left out, not written as null. Where a type is repeated, its fullest
    // payload belongs last, since the check of the handlers' fields keeps the last one. The list
    // is built on the first call and lives to the end of the run, so the reference stays valid.
    static const QList<QPair<QString, QJsonObject>> requests = {
        {"LoadDataRequest", obj(R"({"conn_conf":{"conn_conf_type":"NodeFileConnConf","file_path":"/home/ubuntu/a.csv","sample_size":10},
                                    "eng_conf":{"eng_conf_type":"DaskEngConf"},"credentials":{"c1":"s"}})")},
        {"RunStepsRequest", obj(R"({"step_dict_list":"[{\"step_type\":\"SORT\",\"step_params\":{\"COLUMN_LIST\":[\"a\"]}}]",
                                    "reset_steps":true,"frame_ws_uuid_list":["u1"],"credentials":{"cred-1":{"password":"x"}},
                                    "model_conf_texts":{"/tmp/m.conf":"{\"name\": \"m\"}"}})")},
        {"GetWSStateRequest", {}},
        {"GetWSStateRequest", obj(R"({"wait_ms":250})")},
        {"GetDFRequest", {}},
        {"ExportDataRequest", obj(R"({"source_conn_conf":{"conn_conf_type":"NodeFileConnConf","file_path":"x.csv"},
                                      "conn_conf":{"conn_conf_type":"NodeFileConnConf","file_path":"y.parquet"},
                                      "eng_conf":{"eng_conf_type":"PandasEngConf"},"step_dict_list":"[]","credentials":{}})")},
        {"GenerateCodeRequest", obj(R"({"engine":"DASK","template_list":["JUPYTER","AIRFLOW"],"worksheet_name":"w",
                                        "user_name":"u","params":{"disk_size":10,"region_name":"eu-west-1"},
                                        "file_prefix":"p","dag_id":"d"})")},
        {"TestCodeRequest", obj(R"({"sampling_method":"TOP","sample_size":-3,"code_block_encoded":"ZGY="})")},
        {"CreateProfileRequest", obj(R"({"profile_uuid":"6f1c6a2e-3f0b-4c55-8f3e-0d7a1b2c3d4e","profile_title":"T",
                                         "compare_to_original":true})")},
        {"GetFileStatusRequest", obj(R"({"node_path_list":["/home/ubuntu/a","/home/ubuntu/b"],"recursive":true})")},
        {"GetFileRequest", obj(R"({"node_path":"/home/ubuntu/a"})")},
        {"ImportFromXLRequest", obj(R"({"import_file_name":"book.xlsx"})")},
        {"ExportXLModelRequest", obj(R"({"model_conf_path":"m.conf","model_conf_text":"{}","xl_path":"x.xlsx","num_rows":5})")},
        {"CreateModelRequest", with_model_config(obj(R"({"status_check":true})"))},
        {"RegisterModelRequest", obj(R"({"model_dir":"/home/ubuntu/models/iris_csv_target/v1"})")},
        {"SearchModelsRequest", obj(R"({"mlflow_tracking_uri":"sqlite:///models/other.db","filter_string_b64":"aXJpcw==","max_results":1000})")},
        {"GetModelMetaRequest", obj(R"({"mlflow_tracking_uri":null,"model_uri":"models:/Iris.csv Target/latest"})")},
        {"CreateWorkerRequest", {}},
        {"KillWorkersRequest", obj(R"({"worker_id_list":["a","b"]})")},
        {"ViewLogsRequest", obj(R"({"worker_id":"w1"})")},
        {"RestartSvcRequest", obj(R"({"reason_text":"Uploaded User conf files. So the service needs to be restarted.","keep_workers":true})")},
        {"NodeStatusRequest", {}},
        {"PreviewRequest", obj(R"({"conn_conf":{"conn_conf_type":"NodeFileConnConf","file_path":"/home/ubuntu/a.csv",
                                   "sampling_method":"TOP","sample_size":1000},"credentials":{}})")},
        {"GetObjectStorageMetaRequest", obj(R"({"conn_conf":{"conn_conf_type":"NodeFileConnConf","file_path":""},
                                                "prefix":"/home/ubuntu/d","max_size":1000,"starting_token":"1000",
                                                "element_uuid":"u1","credentials":{}})")},
        {"CreateFolderRequest", obj(R"({"full_path":"/home/ubuntu/n","conn_conf":null,"credentials":{}})")},
        {"NodeFileStatusRequest", obj(R"({"node_path_list":["/home/ubuntu/a"],"recursive":true})")},
        {"UploadStartRequest", obj(R"({"upload_id":"a1b2c3d4e5","node_path":"/home/ubuntu/a b.csv","file_size":209715200,"file_epoch":1700000000.25})")},
        {"UploadChunkRequest", obj(R"({"upload_id":"u1","offset":4194304})")},
        {"UploadCommitRequest", obj(R"({"upload_id":"u1"})")},
        {"UploadAbortRequest", obj(R"({"upload_id":"u1"})")},
        {"FileRangeRequest", obj(R"({"node_path":"/home/ubuntu/a","offset":8388608,"length":8388608})")},
        {"CopyRangeRequest", obj(R"({"upload_id":"u1","source_node_path":"/home/ubuntu/a","source_offset":5,
                                     "length":7,"offset":9})")},
        {"DeleteFileRequest", obj(R"({"node_path":"/home/ubuntu/.halvora/udf/f.py"})")},
        {"FreeRoomRequest", {}},
        {"ListBucketsRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},
                                       "credentials":{"cred-2":{"aws_access_key_id":"S3RVER","aws_secret_access_key":"k"}}})")},
        {"S3FileStatusRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},"credentials":{},"key_list":["in/","a.csv"]})")},
        {"S3RangeRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},"credentials":{},"key":"a.csv","offset":8,"length":4})")},
        {"S3UploadStartRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},"credentials":{},"key":"a.csv"})")},
        {"S3UploadPartRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},"credentials":{},"key":"a.csv","upload_id":"m1","part_number":2})")},
        {"S3UploadCommitRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},"credentials":{},"key":"a.csv","upload_id":"m1","etag_list":["e1","e2"],"file_size":12})")},
        {"S3UploadAbortRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","s3_bucket":"b","credential_ref":"cred-2"},"credentials":{},"key":"a.csv","upload_id":"m1"})")},
        {"TestRelationalConnRequest", obj(R"({"conn_conf":{"conn_conf_type":"PostgreSQLConnConf","host":"127.0.0.1",
                                              "port":"5432","credential_ref":"cred-3"},"credentials":{"cred-3":{"password":"p"}}})")},
        {"RunScriptRequest", obj(R"({"script_path":"/home/ubuntu/hello.sh","run_as_sudo":true,"wait_for_end":false})")},
        {"StartKnownServiceRequest", obj(R"({"svc_name":"mlflow","singleton_service_per_node":true,
            "start_args":[["--backend-store-uri","sqlite:///models/a b;$(x).db"],["--default-artifact-root","s3://b/p"]],
            "credential_ref":"cred-9","credentials":{"cred-9":{"password":"p"}}})")},
        {"KnownServiceStatusRequest", obj(R"({"svc_name":"jupyter_lab"})")},
    };
    return requests;
}

// The node answers these itself, without a worker.
const QStringList kNodeAnswers = {
    "CreateWorkerRequest", "KillWorkersRequest", "ViewLogsRequest", "StartKnownServiceRequest",
    "KnownServiceStatusRequest", "RestartSvcRequest", "NodeStatusRequest", "NodeFileStatusRequest",
    "UploadStartRequest", "UploadChunkRequest", "UploadCommitRequest", "UploadAbortRequest",
    "FileRangeRequest", "CopyRangeRequest", "DeleteFileRequest", "FreeRoomRequest",
};

// {request type: the fields its worker handler reads}.
QMap<QString, QStringList> handler_fields() {
    // Held for the whole function, because each step below works on Python objects. What is
    // returned consists of Qt strings, so the caller needs no lock to read it.
    Gil gil;
    py::module_ util = py::module_::import("importlib.util");
    const QString path = QStringLiteral(HALVORA_PYTHON_SRC_DIR) + "/tests/node/request_fields_support.py";
    // The helper is loaded from its path in the source tree, so it need not be on Python's module
    // search path.
    py::object spec = util.attr("spec_from_file_location")("request_fields_support", path.toStdString());
    py::object mod = util.attr("module_from_spec")(spec);
    // module_from_spec makes an empty module; its functions exist only after exec_module has run
    // the code. Asking for handler_fields before this line would fail.
    spec.attr("loader").attr("exec_module")(mod);
    QMap<QString, QStringList> out;
    // Wrapping the result in py::dict allows walking it as key and value pairs. The names are
    // copied into Qt strings while the Python objects are still alive.
    for (auto item : py::dict(mod.attr("handler_fields")())) {
        QStringList fields;
        for (auto f : item.second) fields << to_qstring(f);
        out.insert(to_qstring(item.first), fields);
    }
    return out;
}

}  // namespace

// Sends each payload through its record and back and asks for an equal object. A field the record
// does not read, or writes under another name, makes the two differ, and so does a key it adds.
TEST(ApiRecords, EveryRecordKeepsEveryField) {
    const QList<QPair<QString, QJsonObject>>& requests = full_requests();
    // LoadDataResponse comes twice: without reopen_note, where the key must not turn up in the
    // output, and with it, where the text must come back unchanged.
    const QList<QPair<QString, QJsonObject>> responses = {
        {"LoadDataResponse", with_result(R"({"row_count":12})")},
        {"LoadDataResponse", with_result(R"({"row_count":2,"reopen_note":"Reopened with 2 of the 5 loaded rows it was saved from"})")},
        {"RunStepsResponse", with_result("{}")},
        {"GetWSStateResponse", with_result(R"({"busy":true,"step_dict_list":"[{\"step_type\":\"LOAD\",\"step_params\":{}}]",
                                               "async_op_issues_json_list":["{\"status\":\"error\"}"]})")},
        {"GetDFResponse", with_result("{}")},
        {"ExportDataResponse", with_result("{}")},
        {"GenerateCodeResponse", with_result(R"({"generated_file_paths":["/home/ubuntu/a.ipynb"]})")},
        {"TestCodeResponse", with_result(R"({"test_result_csv_b":"YSxi"})")},
        {"CreateProfileResponse", with_result("{}")},
        {"GetFileStatusResponse", with_result(R"({"file_status_list":[{"file_path":"/home/ubuntu/a","file_size":3,"file_epoch":1.5}]})")},
        {"GetFileResponse", with_result(R"({"file_status":{"file_path":"/home/ubuntu/a","file_size":3,"file_epoch":2}})")},
        {"ImportFromXLResponse", with_result(R"({"dp_content":"SORT a","dp_err_warning":"w"})")},
        {"ExportXLModelResponse", with_result(R"({"node_xl_path":"/home/ubuntu/m.xlsx"})")},
        {"CreateWorkerResponse", with_result(R"({"worker_id":"w1"})")},
        {"KillWorkersResponse", with_result(R"({"killed_worker_id_list":["w1"]})")},
        {"ViewLogsResponse", with_result(R"({"core_log":"a\\nb","audit_log":"c"})")},
        {"RestartSvcResponse", with_result("{}")},
        {"NodeStatusResponse", with_result(R"({"worker_id_list":["w1"],"free_mem_bytes":1024})")},
        {"PreviewResponse", with_result(R"({"csv_str":"a\n1\n","selection_stats":{"sample_size_in_bytes":4,
                                            "size_per_row":2.5,"total_size_in_bytes":10,"total_rows":4}})")},
        {"GetObjectStorageMetaResponse", with_result(R"({"meta_list":[{"name":"d","key":"/home/ubuntu/d",
            "prefix":"/home/ubuntu","size":0,"is_folder":true,"last_modified":"2024-05-01T10:00:00.000Z",
            "children":[{"name":"a.csv","key":"/home/ubuntu/d/a.csv","prefix":"/home/ubuntu/d","size":3,
                         "is_folder":false,"last_modified":null,"children":[],"children_loaded":"NOT_LOADED"}],
            "children_loaded":"LOADED"}],"next_token":"2000","element_uuid":"u1"})")},
        {"CreateFolderResponse", with_result("{}")},
        {"NodeFileStatusResponse", with_result(R"({"file_status_list":[{"file_path":"/home/ubuntu/a","file_size":3,"file_epoch":1.5}],
                                                   "missing_path_list":["/home/ubuntu/b"],"folder_path_list":["/home/ubuntu/c"]})")},
        {"UploadStartResponse", with_result(R"({"upload_id":"u1"})")},
        {"UploadChunkResponse", with_result(R"({"received_size":4194304})")},
        {"UploadCommitResponse", with_result(R"({"file_status":{"file_path":"/home/ubuntu/a","file_size":3,"file_epoch":2}})")},
        {"UploadAbortResponse", with_result("{}")},
        {"FileRangeResponse", with_result(R"({"file_status":{"file_path":"/home/ubuntu/a","file_size":3,"file_epoch":2}})")},
        {"CopyRangeResponse", with_result(R"({"received_size":7})")},
        {"DeleteFileResponse", with_result("{}")},
        {"FreeRoomResponse", with_result(R"({"free_bytes":10,"budget_bytes":0,"used_bytes":4})")},
        {"ListBucketsResponse", with_result(R"({"buckets":["b2","a1"]})")},
        {"TestRelationalConnResponse", with_result("{}")},
        {"S3FileStatusResponse", with_result(R"({"file_status_list":[{"file_path":"in/a.csv","file_size":3,"file_epoch":1.5}],"missing_path_list":["b"]})")},
        {"S3RangeResponse", with_result(R"({"file_status":{"file_path":"a.csv","file_size":12,"file_epoch":2}})")},
        {"S3UploadStartResponse", with_result(R"({"upload_id":"m1"})")},
        {"S3UploadPartResponse", with_result(R"({"etag":"\"e1\""})")},
        {"S3UploadCommitResponse", with_result(R"({})")},
        {"S3UploadAbortResponse", with_result(R"({})")},
        {"RunScriptResponse", with_result(R"({"exit_code":3,"output_tail":"line 1\nline 2"})")},
        {"CreateModelResponse", with_model_config(with_result("{}"))},
        {"RegisterModelResponse", with_result(R"({"model_uri":"models:/Iris.csv Target/1"})")},
        {"SearchModelsResponse", with_result(R"({"model_search_results":{"results":[
            {"model_name":"b","latest_v":10,"latest_v_timestamp":1700000000123,"latest_staging_v":null,
             "latest_staging_timestamp":null,"latest_prod_v":2,"latest_prod_timestamp":1600000000000},
            {"model_name":"a","latest_v":1,"latest_v_timestamp":1,"latest_staging_v":1,"latest_staging_timestamp":1,
             "latest_prod_v":null,"latest_prod_timestamp":null}]}})")},
        {"GetModelMetaResponse", with_result(R"({"model_config_json":"{\"model_name\": \"m\"}","prepare_ws_b64":"UEsD"})")},
        {"StartKnownServiceResponse", with_result(R"({"svc_name":"jupyter_lab","login_token":"t0k3n"})")},
        {"KnownServiceStatusResponse", with_result(R"({"running":true})")},
    };
    QStringList seen;
    for (const auto& [type, payload] : requests) {
        // The record is chosen by its type name. Null would mean that the name is unknown to the
        // factory, and the assertion stops the test before the pointer is used.
        APIRequestPtr r = request_from_json(type, payload);
        ASSERT_TRUE(r) << type.toStdString();
        EXPECT_EQ(r->type_name(), type);
        // Objects are compared by keys and values; the order of keys plays no part. A key that
        // holds null is not the same as a missing key, so "excel_score":null has to be written
        // back as null.
        EXPECT_EQ(r->to_json(), payload) << type.toStdString();
        // Proves that the response type a request names really exists and can be built from an
        // empty object, with its fields left out.
        EXPECT_TRUE(response_from_json(r->response_type(), {})) << type.toStdString();
        seen << type;
    }
    for (const auto& [type, payload] : responses) {
        APIResponsePtr r = response_from_json(type, payload);
        ASSERT_TRUE(r) << type.toStdString();
        EXPECT_EQ(r->type_name(), type);
        EXPECT_EQ(r->to_json(), payload) << type.toStdString();
        // Comparing JSON shows that the code's name survives; this shows that it was also
        // understood as the enum value that callers test.
        EXPECT_EQ(r->op_result.error_code, OPResultErrorCode::ACCESS_DENIED);
        seen << type;
    }
    // Closes the gap that the two loops leave open: they check the payloads listed, this checks
    // that the lists are complete. A request or response type added to the API without a payload
    // above fails here by name.
    for (const QString& t : api_request_types() + api_response_types()) EXPECT_TRUE(seen.contains(t)) << t.toStdString();
}

// Tells "not given" apart from real values such as 0, an empty text or an empty list, both for a
// key left out and for a key set to null.
TEST(ApiRecords, AbsentValuesStayAbsent) {
    auto buckets = std::static_pointer_cast<ListBucketsResponse>(response_from_json("ListBucketsResponse", obj("{}")));
    EXPECT_FALSE(buckets->buckets.has_value());
    // For a missing key value() gives undefined, and isNull() is false for that. So the check
    // holds only if the key is written, with null as its value.
    EXPECT_TRUE(buckets->to_json().value("buckets").isNull());
    auto ran = std::static_pointer_cast<RunScriptResponse>(response_from_json("RunScriptResponse", obj("{}")));
    // An exit code that defaulted to 0 would read as a script that ended well.
    EXPECT_FALSE(ran->exit_code.has_value());
    // A request that does not say otherwise waits for the end.
    EXPECT_TRUE(std::static_pointer_cast<RunScriptRequest>(request_from_json("RunScriptRequest", obj("{}")))->wait_for_end);
    // none for "no value", never an empty list or text in its place.
    auto state = std::static_pointer_cast<GetWSStateResponse>(response_from_json("GetWSStateResponse",
                                                                                obj(R"({"async_op_issues_json_list":null})")));
    // The payload says null outright here, unlike the empty objects above; reading it must give
    // the same empty optional.
    EXPECT_FALSE(state->async_op_issues_json_list.has_value());
    auto code = std::static_pointer_cast<TestCodeRequest>(request_from_json("TestCodeRequest", obj(R"({"sample_size":null})")));
    // A negative size is a real value, as the -3 in the table of requests shows, so no number
    // could stand for "not given".
    EXPECT_FALSE(code->sample_size.has_value());
    auto gen = std::static_pointer_cast<GenerateCodeRequest>(request_from_json("GenerateCodeRequest", obj(R"({"params":null})")));
    EXPECT_FALSE(gen->params.has_value());
    // A null QString differs from an empty one, and only isNull() can tell; isEmpty() is true for
    // both. The next check follows the same difference into the JSON, where it must be null and
    // not "".
    EXPECT_TRUE(gen->dag_id.isNull());
    EXPECT_TRUE(gen->to_json().value("dag_id").isNull());
    auto exp = std::static_pointer_cast<ExportDataRequest>(request_from_json("ExportDataRequest", obj("{}")));
    // Both fields are optional in an export: without them there is neither a source configuration
    // nor a list of steps, which is not the same as an empty list.
    EXPECT_FALSE(exp->source_conn_conf.has_value());
    EXPECT_FALSE(exp->step_dict_list.has_value());
    // A size, offset or length left out is none of the valid values.
    auto start = std::static_pointer_cast<UploadStartRequest>(request_from_json("UploadStartRequest", obj("{}")));
    // Zero would not do as the default, since an empty file has a valid size of 0.
    EXPECT_EQ(start->file_size, -1);
    auto range = std::static_pointer_cast<FileRangeRequest>(request_from_json("FileRangeRequest", obj("{}")));
    // Offset 0 is the start of the file, so a default of 0 would turn a forgotten offset into a
    // valid request.
    EXPECT_EQ(range->offset, -1);
    EXPECT_EQ(range->length, -1);
    auto room = std::static_pointer_cast<FreeRoomResponse>(response_from_json("FreeRoomResponse", obj(R"({"budget_bytes":null})")));
    // The table of responses carries a budget of 0 as a value of its own, so null must not be read
    // as 0.
    EXPECT_FALSE(room->budget_bytes.has_value());
}

// Follows one group-by step from the step list into a request, through JSON bytes and back, and
// checks the order at two levels: the columns, and the aggregations within a column.
TEST(ApiRecords, StepParametersKeepTheirOrderThroughTheRecords) {
    // A group-by's aggregations, in the order the user chose them (not sorted).
    OrderedVariantMap agg;
    // The order price, city, amount is chosen to show any sorting, which would give amount, city,
    // price. In the same way "sum" before "min" is not alphabetical.
    agg.insert("price", QVariantList{"sum", "min"});
    agg.insert("city", QVariantList{"count"});
    agg.insert("amount", QVariantList{"max", "mean"});
    const StepList steps{Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"region"}},
                                                   {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(agg)}})};
    RunStepsRequest req;
    // The steps travel as JSON text inside a string field. QJsonObject keeps its keys sorted, so a
    // nested object would lose the user's order on the first hop, while a string passes through
    // untouched.
    req.step_dict_list = StepDictList::from_dicts(steps_to_dict_list(steps));
    // Every hop reads and rewrites the record through QJsonObject.
    const QByteArray wire = QJsonDocument(req.to_json()).toJson();
    // The bytes are parsed into a new object and a new record, so nothing of the original request
    // can help the result.
    auto back = std::static_pointer_cast<RunStepsRequest>(
        request_from_json("RunStepsRequest", QJsonDocument::fromJson(wire).object()));
    const StepList got = steps_from_dict_list(back->step_dict_list.to_dicts());
    // Asserted and not just expected, because the lines below read got[0].
    ASSERT_EQ(got.size(), 1);
    const OrderedVariantMap got_agg = to_ordered_map(got[0].step_params.value(StepParam::GROUP_BY_AGG_DICT));
    // The lists are compared element by element, so this checks the order and not only which
    // columns are there.
    EXPECT_EQ(got_agg.keys(), QStringList({"price", "city", "amount"}));
    EXPECT_EQ(got_agg.value("amount").toStringList(), QStringList({"max", "mean"}));
    // The parameters themselves must be the same set, with none lost or added on the way.
    EXPECT_EQ(got[0].step_params.keys(), steps[0].step_params.keys());

    // An older writer's JSON array is still read; a text that is no list is refused.
    auto arr = std::static_pointer_cast<GetWSStateResponse>(response_from_json(
        "GetWSStateResponse", obj(R"({"step_dict_list":[{"step_type":"LOAD","step_params":{}}]})")));
    // Here step_dict_list is an array in the payload instead of text, and it must still give its
    // one step.
    EXPECT_EQ(arr->step_dict_list.to_dicts().size(), 1);
    // Valid JSON, but an object. Taking it for an empty list would look like a worksheet without
    // steps and hide the damage, so reading it throws.
    EXPECT_THROW(StepDictList::from_text("{\"a\": 1}").to_dicts(), ValueError);
    // Broken JSON ends in the same exception as JSON of the wrong shape, so a caller has one type
    // to catch.
    EXPECT_THROW(StepDictList::from_text("[1").to_dicts(), ValueError);
    // A list that was never set is not an error: it has no steps and does not throw.
    EXPECT_TRUE(StepDictList().to_dicts().isEmpty());
}

TEST(ApiRecords, ReadOnlyRequestsAreTheOnesThatChangeNothing) {
    for (const QString& t : api_request_types()) {
        // Built from an empty payload, so the answer is the one a request gives with its default
        // fields. CreateModelRequest therefore counts as changing something in this loop, as its
        // status check is off.
        const bool read_only = request_from_json(t, {})->is_read_only();
        // The list is written out by hand, so that a change of a record's answer has to be made
        // here too. A new request that calls itself read-only fails until it is added.
        const bool expected = QStringList{"GetWSStateRequest", "GetDFRequest", "GetFileStatusRequest", "GetFileRequest",
                                          "ViewLogsRequest", "NodeStatusRequest", "PreviewRequest",
                                          "GetObjectStorageMetaRequest", "NodeFileStatusRequest", "FileRangeRequest",
                                          "FreeRoomRequest", "ListBucketsRequest", "TestRelationalConnRequest",
                                          "S3FileStatusRequest", "S3RangeRequest", "SearchModelsRequest",
                                          "GetModelMetaRequest", "KnownServiceStatusRequest"}
                                  .contains(t);
        EXPECT_EQ(read_only, expected) << t.toStdString();
    }
    // A build's status check may be asked again; its start may not.
    CreateModelRequest build;
    // The answer depends on a field and not on the type alone, so is_read_only() has to be asked
    // of the request that is about to be sent.
    EXPECT_FALSE(build.is_read_only());
    build.status_check = true;
    EXPECT_TRUE(build.is_read_only());
    const OPResult lost = OPResult::make_error("x", {}, OPResultErrorCode::SERVICE_UNREACHABLE);
    // A call that got no answer still has to hand its caller a response. It is made from the
    // type's name and the result that tells what went wrong.
    auto r = make_failed_response("GenerateCodeResponse", lost);
    // The object must be of the real type and not a bare base response, or a caller that casts it
    // would get null and lose the error.
    EXPECT_TRUE(std::dynamic_pointer_cast<GenerateCodeResponse>(r));
    EXPECT_EQ(r->op_result, lost);
}

// Checks which credential references a request reports, looking at its own configurations and at
// those inside its steps.
TEST(ApiRecords, EachRequestNamesTheCredentialsOfItsConfigurations) {
    const char* s3 = R"({"conn_conf_type":"S3ConnConf","credential_ref":"cred-s3"})";
    const char* pg = R"({"conn_conf_type":"PostgreSQLConnConf","credential_ref":"cred-pg"})";
    // The steps name cred-s3, cred-pg and cred-s3 again, so the expected list is cred-s3, cred-pg:
    // each once, in the order first met. The sort has a column called credential_ref, which is a
    // value and not a key, and must not be taken for a reference. Passing both texts to one arg()
    // call fills the places in a single pass, so the inserted JSON is not searched for place
    // marks.
    const QString join_steps =
        QString(R"([{"step_type":"LOAD","step_params":{"CONN_CONF":%1}},)"
                R"({"step_type":"JOIN","step_params":{"CONN_CONF":%2,"COLUMN_LIST":["a"]}},)"
                R"({"step_type":"JOIN","step_params":{"CONN_CONF":%1}},)"
                R"({"step_type":"SORT","step_params":{"COLUMN_LIST":["credential_ref"]}}])")
            .arg(s3, pg);
    QJsonObject steps_payload{{"step_dict_list", join_steps}};
    // Three places can name credentials in an export. The source gives cred-my, the target
    // cred-s3, and the steps add only cred-pg, because cred-s3 is already listed.
    QJsonObject export_payload = obj(R"({"source_conn_conf":{"conn_conf_type":"MYSQLConnConf","credential_ref":"cred-my"},
                                         "conn_conf":{"conn_conf_type":"S3ConnConf","credential_ref":"cred-s3"}})");
    export_payload.insert("step_dict_list", join_steps);
    // Type, payload and the references expected. Cases with an empty list matter as much as the
    // others: a file on the node, a null configuration, a script and a state request must name
    // none.
    const QList<std::tuple<QString, QJsonObject, QStringList>> cases = {
        {"PreviewRequest", obj(R"({"conn_conf":{"conn_conf_type":"S3ConnConf","credential_ref":"cred-s3"}})"), {"cred-s3"}},
        {"PreviewRequest", obj(R"({"conn_conf":{"conn_conf_type":"NodeFileConnConf","file_path":"a.csv"}})"), {}},
        {"GetObjectStorageMetaRequest", obj(R"({"conn_conf":{"credential_ref":"cred-s3"},"prefix":""})"), {"cred-s3"}},
        {"CreateFolderRequest", obj(R"({"full_path":"f","conn_conf":{"credential_ref":"cred-s3"}})"), {"cred-s3"}},
        {"CreateFolderRequest", obj(R"({"full_path":"f","conn_conf":null})"), {}},
        {"ListBucketsRequest", obj(R"({"conn_conf":{"credential_ref":"cred-s3"}})"), {"cred-s3"}},
        {"TestRelationalConnRequest", obj(R"({"conn_conf":{"credential_ref":"cred-pg"}})"), {"cred-pg"}},
        {"S3RangeRequest", obj(R"({"conn_conf":{"credential_ref":"cred-s3"}})"), {"cred-s3"}},
        {"LoadDataRequest", obj(R"({"conn_conf":{"credential_ref":"cred-pg"}})"), {"cred-pg"}},
        {"RunStepsRequest", steps_payload, {"cred-s3", "cred-pg"}},
        {"ExportDataRequest", export_payload, {"cred-my", "cred-s3", "cred-pg"}},
        {"RunScriptRequest", obj(R"({"script_path":"a.sh"})"), {}},
        {"GetWSStateRequest", {}, {}},
    };
    for (const auto& [type, payload, refs] : cases) {
        APIRequestPtr r = request_from_json(type, payload);
        // The lists are compared with their order, so a reference that comes twice or in another
        // place fails as well.
        EXPECT_EQ(r->credential_refs(), refs) << type.toStdString();
        // Whatever names credentials has a field to carry them.
        if (!refs.isEmpty()) EXPECT_TRUE(r->credentials_field()) << type.toStdString();
    }
}

// Holds the two forms of a record apart: to_json() carries what the receiver needs, to_text() is
// for reading and leaves out passwords and script output.
TEST(ApiRecords, TextFormsHoldNoSecretNorScriptOutput) {
    auto r = request_from_json("TestRelationalConnRequest",
                               obj(R"({"conn_conf":{"conn_conf_type":"PostgreSQLConnConf","credential_ref":"cred-pg"},
                                       "credentials":{"cred-pg":{"password":"p@ss/w:rd%40"}}})"));
    // The password must be in the JSON, or the worker could not connect. This also shows that the
    // record did take it in, without which the next checks would pass for nothing.
    EXPECT_TRUE(QJsonDocument(r->to_json()).toJson().contains("p@ss/w:rd%40"));
    const QString text = r->to_text();
    // Looking for the first characters only means that a shortened password is caught as well as a
    // whole one.
    EXPECT_FALSE(text.contains("p@ss")) << text.toStdString();
    // The reference stays readable, so the text still tells which credential was used.
    EXPECT_TRUE(text.contains("cred-pg"));
    EXPECT_TRUE(text.startsWith("TestRelationalConnRequest"));

    RunScriptResponse ran;
    // The script's output is put in two places, the details of the result and output_tail. The
    // text form has to leave out both, so hiding only the field would not be enough.
    ran.op_result = OPResult::make_error("The script ended with exit code 3", "TOKEN=abc\nlast line");
    ran.exit_code = 3;
    ran.output_tail = "TOKEN=abc\nlast line";
    EXPECT_FALSE(ran.to_text().contains("TOKEN")) << ran.to_text().toStdString();
    // The exit code is kept, so the text still says how the script ended.
    EXPECT_TRUE(ran.to_text().contains("exit_code=3"));
}

// The same rule for known services, where a secret can go either way: the request carries a
// password to the node, and the response brings a login token back.
TEST(ApiRecords, ServiceRecordsKeepTheirSecretsOutOfTextForms) {
    StartKnownServiceRequest req;
    req.svc_name = "mlflow";
    req.credential_ref = "cred-9";
    // Keyed by reference, then by field: cred-9 holds a map with the password. The reference in
    // credential_ref is what credential_refs() reports below.
    req.credentials = {{"cred-9", QVariantMap{{"password", "s3cr3t-pw"}}}};
    EXPECT_EQ(req.credential_refs(), QStringList{"cred-9"});
    EXPECT_FALSE(req.to_text().contains("s3cr3t-pw"));
    StartKnownServiceResponse resp;
    resp.op_result = OPResult::make_success();
    resp.login_token = "t0k3n-value";
    EXPECT_FALSE(resp.to_text().contains("t0k3n-value"));
    // The token is hidden in the text but must stay in the JSON, since that is how it reaches the
    // caller.
    EXPECT_TRUE(resp.to_json().value("login_token").toString() == "t0k3n-value");
}

// Writes each code into a result's JSON and reads it back. A code whose name is written but not
// recognised on reading would come back as another value, and callers that branch on it would take
// the wrong path.
TEST(ApiRecords, ErrorCodesKeepTheirNames) {
    for (const auto code : {OPResultErrorCode::ACCESS_DENIED, OPResultErrorCode::SERVICE_UNREACHABLE,
                            OPResultErrorCode::MODEL_NOT_FOUND, OPResultErrorCode::SERVICE_NOT_INSTALLED,
                            OPResultErrorCode::SERVICE_START_FAILED}) {
        const OPResult r = OPResult::make_error("m", "d", code);
        // The name is printed on failure because the loop runs over several codes and the line
        // alone would not say which one broke.
        EXPECT_EQ(OPResult::from_json(r.to_json()).error_code, code) << error_code_name(code).toStdString();
    }
}

// The worker's handlers held to the records: each request goes to one
// handler (the worker's or the node's own), each handler answers a request,
// and every field a handler reads is one its record writes.
TEST(RequestTable, EveryRequestHasOneHandlerAndEveryHandlerARecord) {
    // Read once for both loops, as the call loads and runs the Python helper each time.
    const QMap<QString, QStringList> handlers = handler_fields();
    for (const QString& t : api_request_types()) {
        const bool worker = handlers.contains(t), node = kNodeAnswers.contains(t);
        // Two booleans that differ mean exactly one handler. Both true means that the worker and
        // the node claim the request, both false that nobody answers it; the message picks its
        // wording from the worker's side.
        EXPECT_TRUE(worker != node) << t.toStdString() << (worker ? " has two handlers" : " has no handler");
    }
    // The other direction: a handler left behind after its request was renamed or removed has no
    // record to read, and its name is found here.
    for (const QString& t : handlers.keys() + kNodeAnswers)
        EXPECT_TRUE(api_request_types().contains(t)) << t.toStdString() << " has no record";
}

// Compares the names a handler reads with the keys in the full payloads. The check runs one way: a
// field that is written but not read is allowed, a field that is read but not written fails.
TEST(RequestTable, HandlersReadOnlyTheFieldsTheRecordsWrite) {
    QMap<QString, QStringList> written;
    // Inserting a key again replaces its value, so for GetWSStateRequest the later entry counts
    // and the keys are wait_ms, not the empty list of the bare one. These payloads can stand for
    // what the records write because the round trip above holds the two equal.
    for (const auto& [type, payload] : full_requests()) written.insert(type, payload.keys());
    const QMap<QString, QStringList> handlers = handler_fields();
    for (auto it = handlers.begin(); it != handlers.end(); ++it) {
        // Stops at a handler without a payload, because operator[] below would quietly add an
        // empty list and then blame each field in turn.
        ASSERT_TRUE(written.contains(it.key())) << it.key().toStdString();
        for (const QString& f : it.value())
            EXPECT_TRUE(written[it.key()].contains(f)) << it.key().toStdString() << " reads \"" << f.toStdString()
                                                       << "\", which its record does not write";
    }
}
