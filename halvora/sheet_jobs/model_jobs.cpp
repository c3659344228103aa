/*
 * Uses the worksheet's api_manager to have a cloud node build a model, to register a built model
 * and to download node files. The build job is made to run repeatedly: the first run sends the
 * configuration, and runs with status_check set wait first and then send the configuration as the
 * last good answer left it. Its flags tell a lost node, a good answer and a build that is over
 * apart. The other two jobs make a single call from their fields.
 */
#include <QDeadlineTimer>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/model_jobs.h"

using namespace halvoracore;

CreateModelThread::CreateModelThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                     ModelConfig model_config_arg, bool status_check_arg, Handler on_finished,
                                     const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      model_config(std::move(model_config_arg)),
      status_check(status_check_arg),
      start_time(QDateTime::currentDateTime()) {}

void CreateModelThread::_run() {
    // Cleared first, so a run that returns early, from the wait or for want of a ready node, does
    // not show the success of the run before it.
    answered = false;
    if (status_check) {
        // A closed tab must not wait out the pause, nor ask the node after it.
        QDeadlineTimer until(qint64(check_if_model_completed_sec) * 1000);
        // With 120 ms left this naps 50, 50 and then about 20 ms, so a stop is noticed within
        // about 50 ms. The lower bound of 1 covers a deadline that passes between the loop's test
        // and the nap.
        while (!until.hasExpired()) {
            if (isInterruptionRequested()) return;
            msleep(ulong(qBound<qint64>(1, until.remainingTime(), 50)));
        }
        // A stop during the last nap is caught here, since the loop may end on the deadline
        // without asking again.
        if (isInterruptionRequested()) return;
    } else {
        // A build request restarts the clock set in the constructor. Polls leave it alone, so it
        // keeps the time of the request.
        start_time = QDateTime::currentDateTime();
    }
    if (!wsm->node) throw RuntimeError(QStringLiteral("The worksheet is not on a cloud node"));
    // Looked up afresh by instance id, so readiness is judged on the cloud manager's entry and not
    // on the worksheet's own pointer. Having no cloud manager is handled like a node that was not
    // found.
    const CloudNodePtr node = wsm->api_manager->cloud_manager
                                  ? wsm->api_manager->cloud_manager->find_node_by_instance_id(wsm->node->instance_id)
                                  : nullptr;
    if (!node || !node->ready) {
        // A poll reports the lost node through this flag alone and leaves op_result as it was.
        node_is_active = false;
        logger->info(QStringLiteral("Node is no longer active. wil not check "));
        // A build that was never asked for must not read as started.
        if (!status_check)
            op_result = OPResult::make_error(QStringLiteral("The cloud node %1 is no longer ready; the model build was not started")
                                                 .arg(wsm->node->name));
        return;
    }
    CreateModelRequest request;
    request.model_config = model_config;
    request.status_check = status_check;
    const APIResponsePtr answer = wsm->api_manager->get_response(wsm->webs_client.get(), request);
    // The cast gives null both for a missing answer and for a reply of another type; the test
    // below covers both.
    const auto response = std::dynamic_pointer_cast<CreateModelResponse>(answer);
    const OPResult result = answer ? answer->op_result : OPResult::make_error(QStringLiteral("The node sent no answer"));
    if (result.success && response && response->model_config) {
        // Replaces the job's copy, so the next poll sends the configuration the node last
        // returned.
        model_config = *response->model_config;
        answered = true;
        // The call worked but the build did not: answered stays true while op_result becomes an
        // error, so a reader of this job has to look at both.
        if (model_config.state == CoreDef::MODEL_STATE_FAILED) {
            // Final: polling again would only repeat it.
            build_failed = true;
            op_result = OPResult::make_error(model_config.state_msg.isEmpty()
                                                 ? QStringLiteral("The build failed on the cloud node")
                                                 : model_config.state_msg);
        }
        return;
    }
    // A successful reply without a usable configuration is turned into an error, or it would pass
    // for a started build.
    op_result = result.success ? OPResult::make_error(QStringLiteral("The node answered without a model configuration"))
                               : result;
    if (op_result.error_code == OPResultErrorCode::MODEL_NOT_FOUND) build_failed = true;
    if (wsm->api_manager->is_webs_error(op_result))
        ++subsequent_webs_error_count;
    else
        subsequent_webs_error_count = 0;
}

RegisterModelThread::RegisterModelThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                         ModelConfig model_config_arg, Handler on_finished,
                                         const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      model_config(std::move(model_config_arg)) {}

void RegisterModelThread::_run() {
    RegisterModelRequest request;
    // Only the model's directory goes to the node; the rest of model_config is not sent.
    request.model_dir = model_config.model_dir;
    op_result = wsm->api_manager->get_op_result(wsm->webs_client.get(), request);
}

DownloadFilesThread::DownloadFilesThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                         QStringList node_path_list_arg, QString client_dir_arg,
                                         QString node_path_to_cut_arg, bool recursive_arg,
                                         bool skip_unmodified_files_arg, QVariantMap dynamic_args_arg,
                                         Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      node_path_list(std::move(node_path_list_arg)),
      client_dir(std::move(client_dir_arg)),
      node_path_to_cut(std::move(node_path_to_cut_arg)),
      recursive(recursive_arg),
      skip_unmodified_files(skip_unmodified_files_arg),
      dynamic_args(std::move(dynamic_args_arg)) {}

// Nothing is caught here, so an exception from the download leaves _run and reaches the base
// class.
void DownloadFilesThread::_run() {
    wsm->api_manager->download_files(node_path_list, client_dir, node_path_to_cut, recursive, skip_unmodified_files,
                                     wsm->webs_client.get());
}
