/*
 * Carries out a worksheet's work on its node worker: sending steps, polling its state, fetching
 * the frame, making a profile, stopping the worker and exporting code. Inputs come in through the
 * constructors, and each _run calls the node through wsm or its api_manager and puts the outcome
 * in op_result. Only the step job is built to take input while it runs: append_steps fills a queue
 * under step_mutex, and _run empties it batch by batch. The step job and the state poll also pass
 * on a callback that tells whether a stop was requested.
 */
#include <QMutexLocker>
#include <QUuid>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/node_jobs.h"
#include "shared/app_def.h"

using namespace halvoracore;

StepOnNodeThread::StepOnNodeThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)) {}

// Only queues; it does not start the thread. Steps appended after _run has found the queue empty
// stay there until the job is run again. Several appends before the next take go out as one batch.
void StepOnNodeThread::append_steps(const StepList& steps, bool replacing, bool node_only) {
    QMutexLocker lock(&step_mutex);
    // Raised by an append only: a replacing append never lowers a pending reset.
    has_node_only_step = has_node_only_step || node_only;
    // A complete list makes whatever is still queued obsolete. With A and B queued, a replacing
    // append of C leaves just C with the reset pending; a plain append of D then makes it C, D,
    // still with the reset.
    if (replacing) {
        reset_steps = true;
        step_list.clear();
    }
    step_list += steps;
}

bool StepOnNodeThread::_run_steps() {
    StepList batch;
    bool reset = false;
    {
        QMutexLocker lock(&step_mutex);
        // An empty list with a reset pending is still work: replacing the steps with none has to
        // reach the node.
        if (step_list.isEmpty() && !reset_steps) return false;
        // What goes now leaves the list: a failed batch is never sent again.
        batch = step_list;
        // List and flag are taken and cleared under one lock, so an append made during the send
        // belongs whole to the next batch, along with its own reset.
        reset = reset_steps;
        step_list.clear();
        reset_steps = false;
    }
    // A batch the studio also runs is judged by the check once both sides
    // are done; a node-only one has no local run to tell its outcome, so it
    // counts once the node has run it.
    const bool wait = WorksheetManager::has_node_only_step(batch);
    // The wait flag above comes from the batch itself, not from the field has_node_only_step,
    // which an append for a later batch may already have raised.
    const OPResult result = wsm->run_node_batch(batch, reset, wait, AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC,
                                                [this] { return isInterruptionRequested(); });
    // Outcomes of success, failure, success leave the failure in op_result: the third batch finds
    // it neither unknown nor a success.
    QMutexLocker lock(&step_mutex);
    // The first failure of the run is the one reported; the steps queued
    // behind it still go, on what the node kept.
    if (op_result.is_unknown() || op_result.success) op_result = result;
    return true;
}

void StepOnNodeThread::_run() {
    // Cleared for each run, or a failure left from an earlier run of this object would hide the
    // outcome of this one.
    op_result = OPResult();
    // A stop between batches leaves the steps not yet taken in step_list.
    while (!isInterruptionRequested() && _run_steps()) {
    }
}

GetWSStateThread::GetWSStateThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   bool wait_until_free_arg, Handler on_finished, const QString& success_msg,
                                   const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      wait_until_free(wait_until_free_arg) {}

// Folds one answer into the job's fields, and may be called several times in a poll. The busy flag
// is that of the latest answer, issues pile up over the answers, and the two difference flags stay
// raised once set.
void GetWSStateThread::_take_state(const GetWSStateResponse& state) {
    node_ws_is_busy = state.busy;
    QVector<OPResult> issues;
    if (state.async_op_issues_json_list)
        for (const QString& entry : *state.async_op_issues_json_list) issues.append(OPResult::from_json(entry));
    async_op_issue_list += issues;
    const StepList node_steps = WorksheetManager::get_steps_from_dict(state.step_dict_list.to_dicts());
    // The empty test must come first, as back() on an empty list is undefined.
    auto grouped = [](const StepList& steps) {
        return !steps.isEmpty() && steps.back().step_type == StepType::GROUP_BY;
    };
    // The studio's steps are copied before take_node_steps, which may replace them; read
    // afterwards, they could already be the node's. Without a worksheet the studio's side counts
    // as empty.
    const WorksheetPtr w = wsm->ws.get();
    const StepList mine = w ? w->step_list() : StepList();
    // Once taken, an answer's steps are the studio's: a later answer that
    // matches them does not undo that the studio's steps (and frame) differed.
    const bool differed = wsm->take_node_steps(node_steps);
    steps_differed = steps_differed || differed;
    // One side is enough: a studio list ending in a group-by against a node list ending in another
    // kind raises the flag, and so does the reverse. Equal lists never do, whatever they end in.
    if (differed && (grouped(mine) || grouped(node_steps))) group_by_changed = true;
}

void GetWSStateThread::_run() {
    // The last callback feeds the answers to _take_state, so steps_differed and the issue list are
    // filled in when the poll returns and the lines below read them.
    op_result = wsm->poll_node_ws_state(wait_until_free, AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC,
                                        [this] { return isInterruptionRequested(); },
                                        [this](const GetWSStateResponse& state) { _take_state(state); });
    // The node ran the studio's last steps otherwise: its failures are its own.
    // (An answer while busy may bring them before the steps they changed.)
    if (op_result.success) wsm->log_node_failures(steps_differed ? async_op_issue_list : QVector<OPResult>());
}

GetDFThread::GetDFThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg, Handler on_finished,
                         const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)) {}

void GetDFThread::_run() {
    auto [df, result] = wsm->api_manager->get_df(wsm->webs_client.get(), GetDFRequest());
    // Stored whatever the fetch brought. A success with a null frame still reads as a success
    // here, though the studio's frame is left as it is.
    op_result = result;
    // A failed fetch keeps the frame the studio has.
    if (result.success && !df.is_null()) wsm->update_df(df);
}

// The profile's id is made here and not in _run, so it can be read before the job starts and stays
// the same if the object is run again.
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
    // Held in a local, so the checks and the kill below use the same client even if the worksheet
    // gets another one meanwhile.
    const WebSocketClientPtr client = wsm->webs_client.get();
    if (!client || !client->node) return;
    // An empty id and "0" both count as having no worker to stop: no request is sent and op_result
    // stays untouched.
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

// Describes the worksheet's node for the code request. Without a node it gives nullopt, and the
// request goes out with no settings.
std::optional<QVariantMap> ExportCodeThread::_get_instance_settings() const {
    const CloudNodePtr node = wsm->node;
    if (!node) return std::nullopt;
    // Four entries in this order; QVariantMap sorts keys, which the node ignores.
    QVariantMap settings;
    settings.insert(QStringLiteral("region_name"), node->region.name);
    settings.insert(QStringLiteral("instance_type_name"), node->instance_type_def.instance_type);
    // A fixed value, unlike the other three entries, which are read from the node.
    settings.insert(QStringLiteral("disk_size"), 10);
    settings.insert(QStringLiteral("instance_name"), node->name);
    return settings;
}

// Sends one request per engine, in list order, and folds the answers into a single op_result. One
// success makes the whole export a success: if one of two engines fails, the message lists the
// saved files first and the failure after them.
void ExportCodeThread::_run() {
    // LOGNAME is used only when USER is not set at all; a USER that is set but empty is kept as it
    // is.
    const QString user_name = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
    bool any_success = false;
    QString errors;
    // The same failures are kept twice: reasons holds the short text for the message, errors the
    // message and details of each.
    QStringList reasons;
    // Starts each run with an empty list, which also gives the appends below something to write
    // to.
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
        // Holds the outcome of the engine at hand only; the value for the whole export is set
        // after the loop.
        op_result = answer->op_result;
        if (op_result.success) {
            QStringList paths;
            // A successful reply of another type adds no paths but still counts as a success.
            if (auto code = std::dynamic_pointer_cast<GenerateCodeResponse>(answer)) paths = code->generated_file_paths;
            *result_file_list += paths;
            logger->debug(QStringLiteral("Response : ") + paths.join(QStringLiteral(", ")));
            any_success = true;
        } else {
            const QString reason = op_result.msg.isEmpty() ? QStringLiteral("the node gave no reason") : op_result.msg;
            // The engine's name goes in front only when several were asked for, to tell the lines
            // apart; a single engine's reason stands bare.
            reasons << (engine_list.size() > 1 ? hlv_eng_name(engine) + QStringLiteral(": ") + reason : reason);
            // Tests for null, not empty: an unset string prints as None, an empty one as nothing.
            // A message "bad" without details gives the line "bad None".
            errors += (op_result.msg.isNull() ? QStringLiteral("None") : op_result.msg) + QLatin1Char(' ') +
                      (op_result.details.isNull() ? QStringLiteral("None") : op_result.details) +
                      QLatin1Char('\n');
        }
    }
    // Each failure adds a reason, so reasons is empty without a success only when engine_list was
    // empty; that is when the general message below is used.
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
