#pragma once
// Model builds, the node's registry and its searches.
#include "halvoracore/models/model_config.h"
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// status_check false starts the build of model_config (once per build_id);
// true asks for the state of the build with that build_id.
class CreateModelRequest : public APIRequest {
public:
    HLV_API_REQUEST(CreateModelRequest, CreateModelResponse);
    ModelConfig model_config;
    bool status_check = false;
    bool is_read_only() const override { return status_check; }
};

class CreateModelResponse : public APIResponse {
public:
    HLV_API_RECORD(CreateModelResponse);
    std::optional<ModelConfig> model_config;  // the node's record of the build
};

// model_dir is looked up among the node's builds, never opened.
class RegisterModelRequest : public APIRequest {
public:
    HLV_API_REQUEST(RegisterModelRequest, RegisterModelResponse);
    QString model_dir;
};

class RegisterModelResponse : public APIResponse {
public:
    HLV_API_RECORD(RegisterModelResponse);
    QString model_uri;  // "models:/<name>/<version>" of the registered version
};

class ModelSearchResult {
public:
    QString model_name;
    std::optional<qint64> latest_v;
    std::optional<qint64> latest_v_timestamp;  // ms since 1970
    std::optional<qint64> latest_staging_v;
    std::optional<qint64> latest_staging_timestamp;
    std::optional<qint64> latest_prod_v;
    std::optional<qint64> latest_prod_timestamp;

    QJsonObject to_json() const;
    static ModelSearchResult from_json(const QJsonObject& o);
};

class ModelSearchResults {
public:
    QList<ModelSearchResult> results;  // newest first
};

// filter_string_b64: Base64 of the UTF-8 text the names are to hold, "" for
// every model.
class SearchModelsRequest : public APIRequest {
public:
    HLV_API_REQUEST(SearchModelsRequest, SearchModelsResponse);
    QString mlflow_tracking_uri;
    QString filter_string_b64;
    qint64 max_results = 100;
    bool is_read_only() const override { return true; }
};

class SearchModelsResponse : public APIResponse {
public:
    HLV_API_RECORD(SearchModelsResponse);
    std::optional<ModelSearchResults> model_search_results;
};

// model_uri: a ModelAddress.
class GetModelMetaRequest : public APIRequest {
public:
    HLV_API_REQUEST(GetModelMetaRequest, GetModelMetaResponse);
    QString mlflow_tracking_uri;
    QString model_uri;
    bool is_read_only() const override { return true; }
};

class GetModelMetaResponse : public APIResponse {
public:
    HLV_API_RECORD(GetModelMetaResponse);
    QString model_config_json;  // ModelConfig::from_json's input
    QString prepare_ws_b64;     // the build's preparation worksheet file, Base64
    // The worksheet file shows only as its size.
    QString to_text() const override;
};

}  // namespace halvoracore
