// JSON forms of the model records.
#include "halvoracore/node_api/records/models.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// model_config is a plain member here and is always written, while CreateModelResponse may have
// none.
QJsonObject CreateModelRequest::to_json() const {
    return {{"model_config", model_config.to_json_object()}, {"status_check", status_check}};
}
CreateModelRequest CreateModelRequest::from_json(const QJsonObject& o) {
    CreateModelRequest r;
    // An absent model_config reaches ModelConfig::from_json_object as an empty object, so what
    // that means is decided there.
    r.model_config = ModelConfig::from_json_object(o.value(QLatin1String("model_config")).toObject());
    r.status_check = flag_of(o, "status_check");
    return r;
}
// An unset model_config is written as null. That is also the state make_failed_response leaves it
// in, since an empty payload holds no object to read.
QJsonObject CreateModelResponse::to_json() const {
    return with_result(*this, {{"model_config", model_config ? QJsonValue(model_config->to_json_object())
                                                             : QJsonValue(QJsonValue::Null)}});
}
CreateModelResponse CreateModelResponse::from_json(const QJsonObject& o) {
    CreateModelResponse r;
    r.op_result = result_of(o);
    const QJsonValue c = o.value(QLatin1String("model_config"));
    // Only an object sets the member; null and an absent key both leave it unset, so writing and
    // reading again keeps the difference.
    if (c.isObject()) r.model_config = ModelConfig::from_json_object(c.toObject());
    return r;
}

// Sends the directory, not the model's contents.
QJsonObject RegisterModelRequest::to_json() const { return {{"model_dir", opt_text(model_dir)}}; }
RegisterModelRequest RegisterModelRequest::from_json(const QJsonObject& o) {
    RegisterModelRequest r;
    r.model_dir = text_of(o, "model_dir");
    return r;
}
QJsonObject RegisterModelResponse::to_json() const { return with_result(*this, {{"model_uri", opt_text(model_uri)}}); }
RegisterModelResponse RegisterModelResponse::from_json(const QJsonObject& o) {
    RegisterModelResponse r;
    r.op_result = result_of(o);
    r.model_uri = text_of(o, "model_uri");
    return r;
}

// The latest, staging and production entries each have a version and a timestamp, and all of them
// are optional. A model with nothing in staging keeps those two fields unset, which a plain 0
// could not express.
QJsonObject ModelSearchResult::to_json() const {
    return {{"model_name", opt_text(model_name)},
            {"latest_v", opt_int(latest_v)},
            {"latest_v_timestamp", opt_int(latest_v_timestamp)},
            {"latest_staging_v", opt_int(latest_staging_v)},
            {"latest_staging_timestamp", opt_int(latest_staging_timestamp)},
            {"latest_prod_v", opt_int(latest_prod_v)},
            {"latest_prod_timestamp", opt_int(latest_prod_timestamp)}};
}
// Each number is read on its own, so a version can be present without its timestamp. Code that
// uses the pair has to test both.
ModelSearchResult ModelSearchResult::from_json(const QJsonObject& o) {
    ModelSearchResult r;
    r.model_name = text_of(o, "model_name");
    r.latest_v = opt_int_of(o, "latest_v");
    r.latest_v_timestamp = opt_int_of(o, "latest_v_timestamp");
    r.latest_staging_v = opt_int_of(o, "latest_staging_v");
    r.latest_staging_timestamp = opt_int_of(o, "latest_staging_timestamp");
    r.latest_prod_v = opt_int_of(o, "latest_prod_v");
    r.latest_prod_timestamp = opt_int_of(o, "latest_prod_timestamp");
    return r;
}

// The filter text is passed on as it stands; nothing is encoded or decoded on this side of the
// JSON.
QJsonObject SearchModelsRequest::to_json() const {
    return {{"mlflow_tracking_uri", opt_text(mlflow_tracking_uri)},
            {"filter_string_b64", opt_text(filter_string_b64)},
            {"max_results", double(max_results)}};
}
SearchModelsRequest SearchModelsRequest::from_json(const QJsonObject& o) {
    SearchModelsRequest r;
    r.mlflow_tracking_uri = text_of(o, "mlflow_tracking_uri");
    r.filter_string_b64 = text_of(o, "filter_string_b64");
    // Only an absent value becomes 100. A number that is sent is kept, so a request for 5 stays 5,
    // and no upper limit is applied here.
    r.max_results = opt_int_of(o, "max_results").value_or(100);
    return r;
}
QJsonObject SearchModelsResponse::to_json() const {
    // Starts as null and is replaced only if a search result exists. No result at all is written
    // as null, and a search that found nothing as an object with an empty results array.
    QJsonValue found(QJsonValue::Null);
    if (model_search_results) {
        QJsonArray a;
        for (const ModelSearchResult& m : model_search_results->results) a.append(m.to_json());
        found = QJsonObject{{"results", a}};
    }
    return with_result(*this, {{"model_search_results", found}});
}
SearchModelsResponse SearchModelsResponse::from_json(const QJsonObject& o) {
    SearchModelsResponse r;
    r.op_result = result_of(o);
    const QJsonValue found = o.value(QLatin1String("model_search_results"));
    // Mirrors the two cases of to_json: null leaves the member unset, while an object sets it even
    // if its results array is missing or empty.
    if (found.isObject()) {
        ModelSearchResults l;
        for (const QJsonValue& m : found.toObject().value(QLatin1String("results")).toArray())
            l.results << ModelSearchResult::from_json(m.toObject());
        r.model_search_results = l;
    }
    return r;
}

// Both values are needed to find a model: the tracking server to ask and the model's own address
// on it.
QJsonObject GetModelMetaRequest::to_json() const {
    return {{"mlflow_tracking_uri", opt_text(mlflow_tracking_uri)}, {"model_uri", opt_text(model_uri)}};
}
GetModelMetaRequest GetModelMetaRequest::from_json(const QJsonObject& o) {
    GetModelMetaRequest r;
    r.mlflow_tracking_uri = text_of(o, "mlflow_tracking_uri");
    r.model_uri = text_of(o, "model_uri");
    return r;
}
// Writes prepare_ws_b64 in full, however long it is; to_text is the short form for printing.
QJsonObject GetModelMetaResponse::to_json() const {
    return with_result(*this, {{"model_config_json", opt_text(model_config_json)},
                               {"prepare_ws_b64", opt_text(prepare_ws_b64)}});
}
// Both texts are stored unparsed, so a broken model_config_json is not noticed here.
GetModelMetaResponse GetModelMetaResponse::from_json(const QJsonObject& o) {
    GetModelMetaResponse r;
    r.op_result = result_of(o);
    r.model_config_json = text_of(o, "model_config_json");
    r.prepare_ws_b64 = text_of(o, "prepare_ws_b64");
    return r;
}
// Replaces the base version, which would print the whole of prepare_ws_b64. A text of 5000
// characters is shown as <5000 characters>. The base version's step for credentials is not
// repeated, as this record writes no such key.
QString GetModelMetaResponse::to_text() const {
    QJsonObject o = to_json();
    // A null text keeps what to_json wrote for it, so it is not shown as <0 characters>, which is
    // left for a text that is present but empty.
    if (!prepare_ws_b64.isNull())
        o.insert(QStringLiteral("prepare_ws_b64"), QStringLiteral("<%1 characters>").arg(prepare_ws_b64.size()));
    return type_name() + QStringLiteral(" ") + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

}  // namespace halvoracore
