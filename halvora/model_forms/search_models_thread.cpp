#include "model_forms/search_models_thread.h"

#include "halvoracore/node_api/api_def.h"
#include "model_forms/registry_answer.h"

using namespace halvoracore;

SearchModelsThread::SearchModelsThread(QObject* parent, RuntimeContext* runtime_context,
                                       std::shared_ptr<WorksheetManager> wsm, const QString& mlflow_tracking_uri,
                                       const QString& filter_string_b64, qint64 max_results,
                                       FinishHandler on_finished, const QString& success_msg,
                                       const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      wsm(std::move(wsm)),
      mlflow_tracking_uri(mlflow_tracking_uri),
      filter_string_b64(filter_string_b64),
      max_results(max_results) {}

void SearchModelsThread::_run() {
    SearchModelsRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri;
    request.filter_string_b64 = filter_string_b64;
    request.max_results = max_results;
    const auto response = registry_answer<SearchModelsResponse>(wsm, request, op_result);
    if (response && op_result.success) model_search_results = response->model_search_results;
}
