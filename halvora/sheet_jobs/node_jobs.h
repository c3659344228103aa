#pragma once
// Jobs on the worksheet's node worker: its step runs, its state, its frame,
// a profile, code export, and stopping the worker.
#include <QMutex>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <optional>

#include "halvoracore/base/core_def.h"
#include "halvoracore/worksheet/steps.h"
#include "sheet_jobs/sheet_job.h"

namespace halvoracore {
class GetWSStateResponse;
}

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

    // The tab's side: steps to add, or (replacing) the worksheet's complete list.
    void append_steps(const halvoracore::StepList& steps, bool replacing, bool node_only);

protected:
    // True when a batch was sent, whatever its outcome; false when nothing was pending.
    bool _run_steps();
    void _run() override;
};

// Polls the node's worksheet state while it is busy, taking over its steps.
class GetWSStateThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(GetWSStateThread*)>;
    GetWSStateThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, bool wait_until_free = true,
                     Handler on_finished = {}, const QString& success_msg = QString(),
                     const QString& error_msg = QString());
    WsmPtr wsm;
    std::optional<bool> node_ws_is_busy;
    bool wait_until_free;
    // Set when the node's steps were not the studio's (kinds in order) in any answer.
    bool steps_differed = false;
    // Set when the steps taken over ended in a group-by on one side: the
    // grouped view's column order is the group-by's own.
    bool group_by_changed = false;
    QVector<halvoracore::OPResult> async_op_issue_list;

protected:
    // One answer's busy flag, steps and issues.
    void _take_state(const halvoracore::GetWSStateResponse& state);
    void _run() override;
};

class GetDFThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(GetDFThread*)>;
    GetDFThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, Handler on_finished = {},
                const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;

protected:
    void _run() override;
};

class CreateProfileThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(CreateProfileThread*)>;
    CreateProfileThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm,
                        QString ws_to_report_page_name, QString profile_title, bool compare_to_original = false,
                        Handler on_finished = {}, const QString& success_msg = QString(),
                        const QString& error_msg = QString());
    WsmPtr wsm;
    QString profile_uuid;
    QString ws_to_report_page_name;
    QString profile_title;
    bool compare_to_original;

protected:
    void _run() override;
};

// Stops the worksheet's worker on its node when the tab goes.
class CleanUpThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(CleanUpThread*)>;
    CleanUpThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, Handler on_finished = {},
                  const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;

protected:
    void _run() override;
};

class ExportCodeThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(ExportCodeThread*)>;
    ExportCodeThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm,
                     QList<halvoracore::HLVEng> engine_list, QStringList template_list, QString worksheet_name,
                     QString file_prefix, std::optional<QString> airflow_dag_id, Handler on_finished = {},
                     const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    QList<halvoracore::HLVEng> engine_list;
    QStringList template_list;
    QString worksheet_name;
    QString file_prefix;
    std::optional<QString> airflow_dag_id;
    std::optional<QStringList> result_file_list;

protected:
    std::optional<QVariantMap> _get_instance_settings() const;
    void _run() override;
};
