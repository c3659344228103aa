/*
 * Asks the registry for one model's metadata on the job's thread and leaves the parts that came
 * back in the optional members, which stay unset on failure.
 */
#include "model_forms/get_model_meta_thread.h"

#include "halvoracore/node_api/api_def.h"
#include "model_forms/registry_answer.h"

using namespace halvoracore;

GetModelMetaThread::GetModelMetaThread(QObject* parent, RuntimeContext* runtime_context,
                                       std::shared_ptr<WorksheetManager> wsm, const QString& model_uri,
                                       const QString& mlflow_tracking_uri, FinishHandler on_finished,
                                       const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      wsm(std::move(wsm)),
      model_uri(model_uri),
      mlflow_tracking_uri(mlflow_tracking_uri) {}

void GetModelMetaThread::_run() {
    GetModelMetaRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri;
    request.model_uri = model_uri;
    const auto response = registry_answer<GetModelMetaResponse>(wsm, request, op_result);
    // Both tests are needed before the response is used: there must be an answer, and op_result
    // must not report an error.
    if (!response || !op_result.success) return;
    if (!response->model_config_json.isEmpty()) model_conf = ModelConfig::from_json(response->model_config_json);
    // Tests for null, not empty, so an empty text still sets the member.
    if (!response->prepare_ws_b64.isNull()) prepare_ws_binary = response->prepare_ws_b64.toUtf8();
}
