#include <QElapsedTimer>
#include <QMutexLocker>
#include <QUuid>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/node_jobs.h"
#include "shared/app_def.h"

using namespace halvoracore;

namespace {

// Asks the node for its worksheet's state, and while wait_until_free and the
// node is busy asks again, each question held up to a quarter second for the
// end of its batches; on_answer takes every successful answer. Ends at the
// first failure, when stopped() says so, or when the node went away.
OPResult poll_ws_state(const WsmPtr& wsm, bool wait_until_free, const std::function<bool()>& stopped,
                       const std::function<void(const GetWSStateResponse&)>& on_answer) {
    constexpr int kHeldMs = 250;
    for (;;) {
        QElapsedTimer asked;
        asked.start();
        GetWSStateRequest request;
        if (wait_until_free) request.wait_ms = kHeldMs;
        const APIResponsePtr answer = wsm->api_manager->get_response(wsm->webs_client.get(), request);
        if (!answer->op_result.success) return answer->op_result;
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(answer);
        if (!state)
            return OPResult::make_error(QStringLiteral("The node answered the state request with %1")
                                            .arg(answer->type_name()));
        on_answer(*state);
        if (!(state->busy && wait_until_free)) return answer->op_result;
        // A node that answered straight away while busy (one that does not
        // hold questions) is asked again after the poll period, not in a loop.
        const int pause = asked.elapsed() >= kHeldMs * 3 / 4 ? 0 : AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC;
        // A killed job, or a node that went away, ends the wait: never busy for ever.
        for (int waited = 0;; waited += 50) {
            if (stopped()) return OPResult::make_error(QStringLiteral("Stopped waiting for the cloud node"));
            if (waited >= pause) break;
            QThread::msleep(50);
        }
        if (!wsm->node || !wsm->node->ready)
            return OPResult::make_error(QStringLiteral("The cloud node is no longer ready"));
    }
}

}  // namespace

StepOnNodeThread::StepOnNodeThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)) {}

void StepOnNodeThread::append_steps(const StepList& steps, bool replacing, bool node_only) {
    QMutexLocker lock(&step_mutex);
    // Raised by an append only: a replacing append never lowers a pending reset.
    has_node_only_step = has_node_only_step || node_only;
    if (replacing) {
        reset_steps = true;
        step_list.clear();
        ++generation_;
    }
    step_list += steps;
}

bool StepOnNodeThread::_run_steps() {
    StepList batch;
    bool reset = false;
    int generation = 0;
    int taken = 0;            // pending steps the batch carries
    bool took_reset = false;  // and whether it carries the pending reset
    {
        QMutexLocker lock(&step_mutex);
        taken = step_list.size();
        took_reset = reset_steps;
        if (resync_pending) {
            // After a failed batch the node's steps are unknown: send the
            // worksheet's whole recorded list (what the studio shows) as one
            // reset batch; what was pending is part of it or comes after it.
            // A pending replacing list is whole by itself, and a node-only
            // step is recorded only once the node has run it, so it follows.
            batch.clear();
            if (reset_steps) {
                batch = step_list;
            } else {
                for (const Step& s : wsm->ws->step_list())
                    if (!is_load_step(s.step_type)) batch.append(s);
                for (const Step& s : step_list)
                    if (WorksheetManager::has_node_only_step({s})) batch.append(s);
            }
            reset = true;
        } else {
            if (step_list.isEmpty() && !reset_steps) return false;
            batch = step_list;
            reset = reset_steps;
        }
        generation = generation_;
    }
    OPResult result = wsm->run_step_list_on_node(batch, reset);
    // The node only accepted the batch. A node-only step has no local run to
    // tell its failure, so its batch counts once the node has run it.
    if (result.success && WorksheetManager::has_node_only_step(batch)) result = _wait_for_batch();
    QMutexLocker lock(&step_mutex);
    // The first failure of the run is the one reported.
    if (op_result.is_unknown() || op_result.success) op_result = result;
    if (!result.success) {
        // The batch stays pending (it was never taken off), and the next run
        // starts with a resync instead of resending it as an append.
        resync_pending = true;
        // A batch with a node-only step failed on the node, which kept the
        // steps it had: told once, it is not sent again.
        if (WorksheetManager::has_node_only_step(batch) && generation == generation_) {
            step_list.erase(step_list.begin(), step_list.begin() + qMin(taken, int(step_list.size())));
            if (took_reset) reset_steps = false;
        }
        return false;
    }
    if (resync_pending) {
        // The recorded list holds every step the studio has run, so what was
        // pending went with it.
        resync_pending = false;
        step_list.clear();
        reset_steps = false;
    } else if (generation == generation_) {
        // Only what this batch carried leaves the list; later appends stay.
        step_list.erase(step_list.begin(), step_list.begin() + qMin(batch.size(), step_list.size()));
        if (reset) reset_steps = false;
    }
    // A replacing append during the call superseded the batch: its list and
    // reset flag stay for the next batch.
    return true;
}

OPResult StepOnNodeThread::_wait_for_batch() {
    QStringList failed, details;
    const OPResult asked = poll_ws_state(wsm, true, [this] { return isInterruptionRequested(); },
                                         [&](const GetWSStateResponse& state) {
                                             if (!state.async_op_issues_json_list) return;
                                             for (const QString& entry : *state.async_op_issues_json_list) {
                                                 const OPResult issue = OPResult::from_json(entry);
                                                 if (issue.success) continue;
                                                 failed << issue.msg;
                                                 if (!issue.details.isEmpty()) details << issue.details;
                                             }
                                         });
    if (!asked.success) return asked;
    if (failed.isEmpty()) return asked;
    // The first failure in the user's words, the rest and the details below it.
    return OPResult::make_error(failed.front(), (failed.mid(1) + details).join(QLatin1Char('\n')));
}

void StepOnNodeThread::_run() {
    op_result = OPResult();
    while (!isInterruptionRequested() && _run_steps()) {
    }
}

GetWSStateThread::GetWSStateThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   bool wait_until_free_arg, Handler on_finished, const QString& success_msg,
                                   const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      wait_until_free(wait_until_free_arg) {}

void GetWSStateThread::_take_state(const GetWSStateResponse& state) {
    node_ws_is_busy = state.busy;
    const StepList node_steps = WorksheetManager::get_steps_from_dict(state.step_dict_list.to_dicts());
    const WorksheetPtr w = wsm->ws.get();
    const StepList mine = w ? w->step_list() : StepList();
    steps_differed = mine.size() != node_steps.size();
    for (int i = 0; !steps_differed && i < mine.size(); ++i)
        steps_differed = mine[i].step_type != node_steps[i].step_type;
    wsm->update_steps(node_steps);
    if (state.async_op_issues_json_list)
        for (const QString& entry : *state.async_op_issues_json_list)
            async_op_issue_list.append(OPResult::from_json(entry));
}

void GetWSStateThread::_run() {
    op_result = poll_ws_state(wsm, wait_until_free, [this] { return isInterruptionRequested(); },
                              [this](const GetWSStateResponse& state) { _take_state(state); });
}

GetDFThread::GetDFThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg, Handler on_finished,
                         const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)) {}

void GetDFThread::_run() {
    auto [df, result] = wsm->api_manager->get_df(wsm->webs_client.get(), GetDFRequest());
    op_result = result;
    // A failed fetch keeps the frame the studio has.
    if (result.success && !df.is_null()) wsm->update_df(df);
}

CreateProfileThread::CreateProfileThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                         QString ws_to_report_page_name_arg, QString profile_title_arg,
                                         bool compare_to_original_arg, Handler on_finished,
                                         const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      profile_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      ws_to_report_page_name(std::move(ws_to_report_page_name_arg)),
      profile_title(std::move(profile_title_arg)),
      compare_to_original(compare_to_original_arg) {}

void CreateProfileThread::_run() {
    op_result = wsm->create_profile(wsm->webs_client.get(), profile_uuid, profile_title, compare_to_original);
}

CleanUpThread::CleanUpThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                             Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)) {}

void CleanUpThread::_run() {
    const WebSocketClientPtr client = wsm->webs_client.get();
    if (!client || !client->node) return;
    if (client->worker_id.isEmpty() || client->worker_id == QLatin1String("0")) return;
    op_result = wsm->api_manager->kill_worker(client->node, client->worker_id);
}

ExportCodeThread::ExportCodeThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   QList<HLVEng> engine_list_arg, QStringList template_list_arg,
                                   QString worksheet_name_arg, QString file_prefix_arg,
                                   std::optional<QString> airflow_dag_id_arg, Handler on_finished,
                                   const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      engine_list(std::move(engine_list_arg)),
      template_list(std::move(template_list_arg)),
      worksheet_name(std::move(worksheet_name_arg)),
      file_prefix(std::move(file_prefix_arg)),
      airflow_dag_id(std::move(airflow_dag_id_arg)) {}

std::optional<QVariantMap> ExportCodeThread::_get_instance_settings() const {
    const CloudNodePtr node = wsm->node;
    if (!node) return std::nullopt;
    // Four entries in this order; QVariantMap sorts keys, which the node ignores.
    QVariantMap settings;
    settings.insert(QStringLiteral("region_name"), node->region.name);
    settings.insert(QStringLiteral("instance_type_name"), node->instance_type_def.instance_type);
    settings.insert(QStringLiteral("disk_size"), 10);
    settings.insert(QStringLiteral("instance_name"), node->name);
    return settings;
}

void ExportCodeThread::_run() {
    const QString user_name = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
    bool any_success = false;
    QString errors;
    QStringList reasons;
    result_file_list = QStringList();
    for (HLVEng engine : engine_list) {
        GenerateCodeRequest request;
        request.engine = hlv_eng_name(engine);
        request.template_list = template_list;
        request.worksheet_name = worksheet_name;
        request.user_name = user_name;
        request.params = _get_instance_settings();
        request.file_prefix = file_prefix;
        request.dag_id = airflow_dag_id.value_or(QString());
        const APIResponsePtr answer = wsm->api_manager->get_response(wsm->webs_client.get(), request);
        op_result = answer->op_result;
        if (op_result.success) {
            QStringList paths;
            if (auto code = std::dynamic_pointer_cast<GenerateCodeResponse>(answer)) paths = code->generated_file_paths;
            *result_file_list += paths;
            logger->debug(QStringLiteral("Response : ") + paths.join(QStringLiteral(", ")));
            any_success = true;
        } else {
            const QString reason = op_result.msg.isEmpty() ? QStringLiteral("the node gave no reason") : op_result.msg;
            reasons << (engine_list.size() > 1 ? hlv_eng_name(engine) + QStringLiteral(": ") + reason : reason);
            errors += (op_result.msg.isNull() ? QStringLiteral("None") : op_result.msg) + QLatin1Char(' ') +
                      (op_result.details.isNull() ? QStringLiteral("None") : op_result.details) +
                      QLatin1Char('\n');
        }
    }
    QString files;
    for (const QString& p : *result_file_list) files += p + QLatin1Char('\n');
    // The node's reasons, in the user's words, with their details below.
    if (!any_success)
        op_result = OPResult::make_error(reasons.isEmpty() ? QStringLiteral("Could not export code")
                                                           : reasons.join(QLatin1Char('\n')),
                                         errors);
    else if (!errors.isEmpty())
        op_result = OPResult::make_success(QStringLiteral("Exported code saved in node : \n") + files +
                                           QStringLiteral("\nSome parts of exporting the code failed\n") + errors);
    else
        op_result = OPResult::make_success(QStringLiteral("Exported code saved in node: \n") + files);
}
