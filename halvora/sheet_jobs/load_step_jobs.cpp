/*
 * Three jobs for one worksheet: a load, a timed wait and a run of steps. Each constructor hands
 * its finish handler to the base thread through bind_job_handler and moves the inputs into fields,
 * which _run later reads. The load leaves its outcome in op_result and the step run in
 * op_result_list, while the wait leaves none.
 */
#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"
#include "shared/app_def.h"
#include "sheet_jobs/load_step_jobs.h"

#include <QDeadlineTimer>

using namespace halvoracore;

LoaderThread::LoaderThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                           ConnConfPtr conn_conf_arg, EngConfPtr node_eng_conf_arg, DataFrameHandle instant_df_arg,
                           Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      conn_conf(std::move(conn_conf_arg)),
      node_eng_conf(std::move(node_eng_conf_arg)),
      instant_df(std::move(instant_df_arg)) {
    // Reads the fields, not the _arg parameters: those were moved from above and may be empty by
    // now.
    if (!conn_conf && instant_df.is_null()) throw AssertionError(QString());
}

void LoaderThread::_run() { op_result = wsm->load(conn_conf, node_eng_conf); }

BusyNotificationThread::BusyNotificationThread(QObject* parent, RuntimeContext* runtime_context,
                                               Handler on_finished, const QString& success_msg,
                                               const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg) {}

void BusyNotificationThread::_run() {
    // In short naps: a tab closed meanwhile has its kill answered at once,
    // not after the window waited for the whole of it.
    const QDeadlineTimer until(AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC * 1000);
    while (!until.hasExpired() && !isInterruptionRequested()) QThread::msleep(20);
}

StepThread::StepThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg, StepList step_list_arg,
                       bool reset_steps_arg, Handler on_finished, const QString& success_msg,
                       const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      step_list(std::move(step_list_arg)),
      reset_steps(reset_steps_arg) {}

void StepThread::_run() {
    // An exception out of run_step_list becomes one more entry in the results, so a failed run is
    // read the same way as a finished one.
    try {
        op_result_list = wsm->run_step_list(step_list, reset_steps);
    } catch (...) {
        // When the call throws, the assignment never happens, so the optional may still be unset
        // and needs an empty list before the append.
        if (!op_result_list) op_result_list = QVector<OPResult>();
        // Takes the exception being handled, so it must stay inside the catch block.
        op_result_list->append(OPResult::from_current_exception(QStringLiteral("Could not run step")));
    }
}
