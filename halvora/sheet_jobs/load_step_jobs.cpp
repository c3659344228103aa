#include <QMutexLocker>

#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"
#include "shared/app_def.h"
#include "sheet_jobs/load_step_jobs.h"

using namespace halvoracore;

LoaderThread::LoaderThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                           ConnConfPtr conn_conf_arg, EngConfPtr node_eng_conf_arg, DataFrameHandle instant_df_arg,
                           Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      conn_conf(std::move(conn_conf_arg)),
      node_eng_conf(std::move(node_eng_conf_arg)),
      instant_df(std::move(instant_df_arg)) {
    if (!conn_conf && instant_df.is_null()) throw AssertionError(QString());
}

void LoaderThread::_run() { op_result = wsm->load(conn_conf, node_eng_conf); }

BusyNotificationThread::BusyNotificationThread(QObject* parent, RuntimeContext* runtime_context,
                                               Handler on_finished, const QString& success_msg,
                                               const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg) {}

void BusyNotificationThread::_run() { QThread::sleep(AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC); }

StepThread::StepThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg, StepList step_list_arg,
                       bool reset_steps_arg, Handler on_finished, const QString& success_msg,
                       const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      step_list(std::move(step_list_arg)),
      reset_steps(reset_steps_arg) {}

void StepThread::_run() {
    try {
        op_result_list = wsm->run_step_list(step_list, reset_steps);
    } catch (...) {
        if (!op_result_list) op_result_list = QVector<OPResult>();
        op_result_list->append(OPResult::from_current_exception(QStringLiteral("Could not run step")));
    }
}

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
    {
        QMutexLocker lock(&step_mutex);
        if (resync_pending) {
            // After a failed batch the node's steps are unknown: send the
            // worksheet's whole recorded list (what the studio shows) as one
            // reset batch; what was pending is part of it or comes after it.
            batch.clear();
            for (const Step& s : wsm->ws->step_list())
                if (!is_load_step(s.step_type)) batch.append(s);
            reset = true;
        } else {
            if (step_list.isEmpty() && !reset_steps) return false;
            batch = step_list;
            reset = reset_steps;
        }
        generation = generation_;
    }
    const OPResult result = wsm->run_step_list_on_node(batch, reset);
    QMutexLocker lock(&step_mutex);
    // The first failure of the run is the one reported.
    if (op_result.is_unknown() || op_result.success) op_result = result;
    if (!result.success) {
        // The batch stays pending (it was never taken off), and the next run
        // starts with a resync instead of resending it as an append.
        resync_pending = true;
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

void StepOnNodeThread::_run() {
    op_result = OPResult();
    while (!isInterruptionRequested() && _run_steps()) {
    }
}
