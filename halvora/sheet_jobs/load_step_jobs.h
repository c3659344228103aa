/*
 * Declares three jobs on top of HLVThread: the worksheet's load, a short wait and a step run.
 * Inputs are given once, to the constructor, and the work is done in the protected _run. The
 * finish handler gets the job itself, so inputs and results are read from that one pointer.
 */
#pragma once
// The worksheet's load and its step runs on this machine.
#include <QVector>
#include <optional>

#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/steps.h"
#include "sheet_jobs/sheet_job.h"

class LoaderThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(LoaderThread*)>;
    // AssertionError when neither a configuration nor a frame is given.
    LoaderThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm,
                 halvoracore::ConnConfPtr conn_conf = nullptr, halvoracore::EngConfPtr node_eng_conf = nullptr,
                 halvoracore::DataFrameHandle instant_df = {}, Handler on_finished = {},
                 const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    halvoracore::ConnConfPtr conn_conf;
    halvoracore::EngConfPtr node_eng_conf;
    // May be null only when conn_conf is set; the constructor throws if both are missing.
    halvoracore::DataFrameHandle instant_df;

protected:
    void _run() override;
};

// Sleeps before the tab may show its busy message, so quick loads never do.
class BusyNotificationThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(BusyNotificationThread*)>;
    BusyNotificationThread(QObject* parent, RuntimeContext* runtime_context, Handler on_finished = {},
                           const QString& success_msg = QString(), const QString& error_msg = QString());

protected:
    void _run() override;
};

// Runs step_list through the worksheet; an exception from the run ends up as a failed result, not
// as a throw out of _run.
class StepThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(StepThread*)>;
    StepThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, halvoracore::StepList step_list,
               bool reset_steps = false, Handler on_finished = {}, const QString& success_msg = QString(),
               const QString& error_msg = QString());
    WsmPtr wsm;
    halvoracore::StepList step_list;
    bool reset_steps;
    // Unset until the first run ends. After a run that threw it has at least one entry, the last
    // being the failure.
    std::optional<QVector<halvoracore::OPResult>> op_result_list;

protected:
    void _run() override;
};
