/*
 * Builds typed request and response records from JSON payloads by type name, and holds pieces
 * those records share. Two private lists pair a type name with a maker that calls the record's own
 * from_json; the lookups and the type listings read only these lists. A failed response is made
 * through the same lookup and falls back to a bare record that carries just the name and the
 * result. Step lists are kept as JSON text and turned into dicts and back by hlv_engine.api, with
 * the Python lock held for the conversion.
 */
#include "halvoracore/node_api/api_def.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <functional>

#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/node_api/records/services.h"
#include "records/json_fields.h"

namespace halvoracore {

using namespace record_json;

// The text is taken as it is, without parsing, so malformed JSON shows up only later, when
// to_dicts hands it to the Python reader.
StepDictList StepDictList::from_text(QByteArray json_text) {
    StepDictList l;
    l.text_ = std::move(json_text);
    return l;
}

// Python writes the text, so steps_to_wire alone decides its form. A Python error leaves here as
// py::error_already_set, while to_dicts turns its own into a ValueError.
StepDictList StepDictList::from_dicts(const QVariantList& dicts) {
    // Declared first so that it is destroyed last: text is a Python reference and has to be
    // released while the lock is still held.
    Gil gil;
    py::object text = py::module_::import("hlv_engine.api").attr("steps_to_wire")(variant_list_to_py(dicts));
    return from_text(QByteArray::fromStdString(text.cast<std::string>()));
}

QVariantList StepDictList::to_dicts() const {
    // An empty text means no steps and is answered before the Python lock is taken.
    if (text_.isEmpty()) return {};
    // Stands outside the try so that the handler still holds the lock, since the caught exception
    // refers to Python objects that are read by what() and released after it.
    Gil gil;
    try {
        py::object dicts = py::module_::import("hlv_engine.api")
                               .attr("steps_from_wire")(py::str(text_.constData(), size_t(text_.size())));
        PyConvOptions opt;
        // A QVariantMap sorts its keys, so a step mapping written as b, a would come back as a, b.
        // Ordered dicts are asked for to keep the order in the text.
        opt.ordered_dicts = true;
        return py_to_variant_list(dicts, opt);
    } catch (py::error_already_set& e) {
        throw ValueError(QStringLiteral("The step list is not readable: ") + QString::fromUtf8(e.what()));
    }
}


// file_size goes out as a double, which is exact for whole numbers up to 2^53 (9007199254740992);
// a larger one may be rounded.
QJsonObject FileStatus::to_json() const {
    return {{"file_path", file_path}, {"file_size", double(file_size)}, {"file_epoch", file_epoch}};
}
// Missing fields do not fail. An absent file_epoch reads as 0, so that field alone does not tell
// an absent time from a real 0.
FileStatus FileStatus::from_json(const QJsonObject& o) {
    FileStatus f;
    f.file_path = text_of(o, "file_path");
    f.file_size = int_of(o, "file_size");
    f.file_epoch = o.value(QLatin1String("file_epoch")).toDouble(0);
    return f;
}

// Works on its own copy of the JSON, so what to_json gives for sending stays whole. Credentials
// with the keys c1 and c2 are printed as the array ["c1","c2"]; a record without a credentials
// object is printed unchanged.
QString APIRecord::to_text() const {
    QJsonObject o = to_json();
    // Only the ids of the secrets, never the secrets.
    const QJsonValue c = o.value(QLatin1String("credentials"));
    if (c.isObject()) o.insert(QStringLiteral("credentials"), QJsonArray::fromStringList(c.toObject().keys()));
    return type_name() + QStringLiteral(" ") + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// ---- registry ----

namespace {

using ReqMaker = std::function<APIRequestPtr(const QJsonObject&)>;
using RespMaker = std::function<APIResponsePtr(const QJsonObject&)>;

// R needs a static from_json taking a QJsonObject, and its shared pointer must convert to
// APIRequestPtr. The lambda captures nothing, so one maker serves repeated calls and gives a new
// record each time.
template <class R>
ReqMaker req() {
    return [](const QJsonObject& o) { return std::make_shared<R>(R::from_json(o)); };
}
template <class R>
RespMaker resp() {
    return [](const QJsonObject& o) { return std::make_shared<R>(R::from_json(o)); };
}

// A request type needs an entry here, or request_from_json gives null for it. The search stops at
// the first equal name, so a second entry with the same TYPE would never be reached.
const QList<QPair<QString, ReqMaker>>& requests() {
    // Built on the first call and shared from then on. C++ makes other threads wait while a
    // function's static is being set up, and the list is const afterwards, so lookups need no
    // lock.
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
        {ListBucketsRequest::TYPE, req<ListBucketsRequest>()},
        {TestRelationalConnRequest::TYPE, req<TestRelationalConnRequest>()},
        {S3FileStatusRequest::TYPE, req<S3FileStatusRequest>()},
        {S3RangeRequest::TYPE, req<S3RangeRequest>()},
        {S3UploadStartRequest::TYPE, req<S3UploadStartRequest>()},
        {S3UploadPartRequest::TYPE, req<S3UploadPartRequest>()},
        {S3UploadCommitRequest::TYPE, req<S3UploadCommitRequest>()},
        {S3UploadAbortRequest::TYPE, req<S3UploadAbortRequest>()},
        {RunScriptRequest::TYPE, req<RunScriptRequest>()},
        {CreateModelRequest::TYPE, req<CreateModelRequest>()},
        {RegisterModelRequest::TYPE, req<RegisterModelRequest>()},
        {SearchModelsRequest::TYPE, req<SearchModelsRequest>()},
        {GetModelMetaRequest::TYPE, req<GetModelMetaRequest>()},
        {CreateWorkerRequest::TYPE, req<CreateWorkerRequest>()},
        {KillWorkersRequest::TYPE, req<KillWorkersRequest>()},
        {ViewLogsRequest::TYPE, req<ViewLogsRequest>()},
        {RestartSvcRequest::TYPE, req<RestartSvcRequest>()},
        {NodeStatusRequest::TYPE, req<NodeStatusRequest>()},
        {StartKnownServiceRequest::TYPE, req<StartKnownServiceRequest>()},
        {KnownServiceStatusRequest::TYPE, req<KnownServiceStatusRequest>()},
        {NodeFileStatusRequest::TYPE, req<NodeFileStatusRequest>()},
        {UploadStartRequest::TYPE, req<UploadStartRequest>()},
        {UploadChunkRequest::TYPE, req<UploadChunkRequest>()},
        {UploadCommitRequest::TYPE, req<UploadCommitRequest>()},
        {UploadAbortRequest::TYPE, req<UploadAbortRequest>()},
        {FileRangeRequest::TYPE, req<FileRangeRequest>()},
        {CopyRangeRequest::TYPE, req<CopyRangeRequest>()},
        {DeleteFileRequest::TYPE, req<DeleteFileRequest>()},
        {FreeRoomRequest::TYPE, req<FreeRoomRequest>()},
    };
    return l;
}

// Runs in the same order as requests(), a response for each request, which makes a forgotten entry
// easy to spot. Lookups go by name, so nothing here relies on the positions.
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
        {ListBucketsResponse::TYPE, resp<ListBucketsResponse>()},
        {TestRelationalConnResponse::TYPE, resp<TestRelationalConnResponse>()},
        {S3FileStatusResponse::TYPE, resp<S3FileStatusResponse>()},
        {S3RangeResponse::TYPE, resp<S3RangeResponse>()},
        {S3UploadStartResponse::TYPE, resp<S3UploadStartResponse>()},
        {S3UploadPartResponse::TYPE, resp<S3UploadPartResponse>()},
        {S3UploadCommitResponse::TYPE, resp<S3UploadCommitResponse>()},
        {S3UploadAbortResponse::TYPE, resp<S3UploadAbortResponse>()},
        {RunScriptResponse::TYPE, resp<RunScriptResponse>()},
        {CreateModelResponse::TYPE, resp<CreateModelResponse>()},
        {RegisterModelResponse::TYPE, resp<RegisterModelResponse>()},
        {SearchModelsResponse::TYPE, resp<SearchModelsResponse>()},
        {GetModelMetaResponse::TYPE, resp<GetModelMetaResponse>()},
        {CreateWorkerResponse::TYPE, resp<CreateWorkerResponse>()},
        {KillWorkersResponse::TYPE, resp<KillWorkersResponse>()},
        {ViewLogsResponse::TYPE, resp<ViewLogsResponse>()},
        {RestartSvcResponse::TYPE, resp<RestartSvcResponse>()},
        {NodeStatusResponse::TYPE, resp<NodeStatusResponse>()},
        {StartKnownServiceResponse::TYPE, resp<StartKnownServiceResponse>()},
        {KnownServiceStatusResponse::TYPE, resp<KnownServiceStatusResponse>()},
        {NodeFileStatusResponse::TYPE, resp<NodeFileStatusResponse>()},
        {UploadStartResponse::TYPE, resp<UploadStartResponse>()},
        {UploadChunkResponse::TYPE, resp<UploadChunkResponse>()},
        {UploadCommitResponse::TYPE, resp<UploadCommitResponse>()},
        {UploadAbortResponse::TYPE, resp<UploadAbortResponse>()},
        {FileRangeResponse::TYPE, resp<FileRangeResponse>()},
        {CopyRangeResponse::TYPE, resp<CopyRangeResponse>()},
        {DeleteFileResponse::TYPE, resp<DeleteFileResponse>()},
        {FreeRoomResponse::TYPE, resp<FreeRoomResponse>()},
    };
    return l;
}

}  // namespace

// Gives null for a type that is not in the list, so the caller must test the pointer. The name has
// to match exactly, case included.
APIRequestPtr request_from_json(const QString& type, const QJsonObject& payload) {
    for (const auto& e : requests())
        if (e.first == type) return e.second(payload);
    return nullptr;
}

// The null for an unknown type is also what tells make_failed_response to use its fallback.
APIResponsePtr response_from_json(const QString& type, const QJsonObject& payload) {
    for (const auto& e : responses())
        if (e.first == type) return e.second(payload);
    return nullptr;
}

namespace {
// Carries a failure whose response type is not in responses(). The name is held per object instead
// of per class, and only op_result is written. It is not in the list itself, so response_from_json
// cannot rebuild it.
class PlainResponse : public APIResponse {
public:
    explicit PlainResponse(QString t) : type_(std::move(t)) {}
    QString type_name() const override { return type_; }
    QJsonObject to_json() const override { return {{"op_result", op_result.to_json_object()}}; }

private:
    QString type_;
};
}  // namespace

// An empty payload gives the class that belongs to the name, with its fields at their fallbacks,
// so a caller that expects that class gets it on failure too. This needs the from_json of a listed
// response to accept an empty object.
APIResponsePtr make_failed_response(const QString& response_type, const OPResult& op_result) {
    APIResponsePtr r = response_from_json(response_type, QJsonObject());
    if (!r) r = std::make_shared<PlainResponse>(response_type);
    // Set last, because from_json fills op_result as well and finds none in the empty payload.
    r->op_result = op_result;
    return r;
}

// Names come in list order, not sorted.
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
