#pragma once
// The worksheet's load and its step runs, on this machine and on its node.
#include <QMutex>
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
    std::optional<QVector<halvoracore::OPResult>> op_result_list;

protected:
    void _run() override;
};

// Sends the worksheet's new steps to its node, batch by batch. The tab
// appends under step_mutex on the GUI thread; the job takes batches under it.
// The lock is held only for the field reads and writes, never during the call
// to the node, and each side releases what it took.
class StepOnNodeThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(StepOnNodeThread*)>;
    StepOnNodeThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, Handler on_finished = {},
                     const QString& success_msg = QString(), const QString& error_msg = QString());

    QMutex step_mutex;
    WsmPtr wsm;
    halvoracore::StepList step_list;
    bool reset_steps = false;
    // Raised by the tab's append, lowered by its finish handler; never read here.
    bool has_node_only_step = false;
    // Set when a batch failed: the next run first sends the worksheet's whole
    // recorded step list (load steps left out) as one reset batch.
    bool resync_pending = false;

    // The tab's side: steps to add, or (replacing) the worksheet's complete list.
    void append_steps(const halvoracore::StepList& steps, bool replacing, bool node_only);

private:
    // Counts replacing appends, so a batch superseded meanwhile takes nothing off the list.
    int generation_ = 0;

protected:
    // True when a batch was sent and accepted; false when nothing was pending
    // or the batch failed (then the run stops).
    bool _run_steps();
    void _run() override;
};
