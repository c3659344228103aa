#pragma once
// The worksheet tab's background jobs: each wraps a core call that can take
// long. A job holds the worksheet manager by shared pointer, so a tab deleted
// meanwhile never pulls it from under the job; its finish handler is handed
// the job that ended and runs only while the job's parent lives.
#include <QMutex>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "common_widgets/hlv_thread.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/worksheet/steps.h"
#include "halvoracore/worksheet/ws.h"

namespace halvoracore {
class WorksheetManager;
}
using WsmPtr = std::shared_ptr<halvoracore::WorksheetManager>;

// Hands the finished job to a typed handler; nothing when none is given.
template <class Job>
HLVThread::FinishHandler bind_job_handler(Job* job, std::function<void(Job*)> handler) {
    if (!handler) return {};
    return [job, handler = std::move(handler)] { handler(job); };
}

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
    QVector<halvoracore::OPResult> async_op_issue_list;

protected:
    void _refresh_node_ws_state();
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

// Fire and forget: failures are silent, a missing result is none. `frame` is
// the frame the statistics describe, so the tab can drop a result that a step
// has made stale.
class ColStatsThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(ColStatsThread*)>;
    ColStatsThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, QString col_name,
                   Handler on_finished = {}, const QString& success_msg = QString(),
                   const QString& error_msg = QString());
    WsmPtr wsm;
    QString col_name;
    std::optional<halvoracore::ColStats> col_stats;
    halvoracore::DataFrameHandle frame;

protected:
    void _run() override;
};

class QuickStatThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(QuickStatThread*)>;
    QuickStatThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, Handler on_finished = {},
                    const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    halvoracore::DataFrameHandle quick_stat_df;

protected:
    void _run() override;
};

class QuickPivotThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(QuickPivotThread*)>;
    QuickPivotThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, QString value_column,
                     QStringList arr_index_col_name, std::optional<QString> column_name, QString summary_method,
                     Handler on_finished = {}, const QString& success_msg = QString(),
                     const QString& error_msg = QString());
    WsmPtr wsm;
    QString value_column;
    QStringList arr_index_col_name;
    std::optional<QString> column_name;
    QString summary_method;
    halvoracore::DataFrameHandle quick_pivot_df;
    std::optional<QString> quick_pivot_summary;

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

class ExportDataThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(ExportDataThread*)>;
    ExportDataThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm,
                     halvoracore::ConnConfPtr output_conn_conf, halvoracore::ConnConfPtr input_conn_conf = nullptr,
                     halvoracore::EngConfPtr node_eng_conf = nullptr,
                     std::optional<halvoracore::StepList> step_list = std::nullopt, Handler on_finished = {},
                     const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    halvoracore::ConnConfPtr output_conn_conf;
    halvoracore::ConnConfPtr input_conn_conf;
    halvoracore::EngConfPtr node_eng_conf;
    std::optional<halvoracore::StepList> step_list;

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

class XLExportThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(XLExportThread*)>;
    XLExportThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, QString export_file_path,
                   QString sampling_technique = QStringLiteral("all"),
                   std::optional<qint64> sample_size = qint64(50000), Handler on_finished = {},
                   const QString& success_msg = QString(), const QString& error_msg = QString());
    WsmPtr wsm;
    QString export_file_path;
    QString sampling_technique;
    std::optional<qint64> sample_size;

protected:
    void _run() override;
};

class XLImportThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(XLImportThread*)>;
    XLImportThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, QString import_file_path,
                   Handler on_finished = {}, const QString& success_msg = QString(),
                   const QString& error_msg = QString());
    WsmPtr wsm;
    QString import_file_path;
    std::optional<QString> dp_content;
    std::optional<QString> dp_err_warning;

protected:
    void _run() override;
};

// Produces a spreadsheet model on the node, downloads it and puts it at
// xl_path; an older file there is replaced only once the new one is in place.
class XLModelThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(XLModelThread*)>;
    XLModelThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm, QString model_conf_path,
                  QString xl_path, qint64 num_rows, Handler on_finished = {}, const QString& success_msg = QString(),
                  const QString& error_msg = QString());
    WsmPtr wsm;
    QString model_conf_path;
    QString xl_path;
    qint64 num_rows;

protected:
    void _run() override;
};

namespace sheet_jobs_paths {
// Folder part and base name of a path written with "/" or "\" (a drive prefix
// stays with the folder).
QString folder_part(const QString& path);
QString base_name(const QString& path);
// Downloads one node file over the worksheet's worker and puts it at
// local_path, replacing what is there only once the download is complete.
void download_replacing(halvoracore::WorksheetManager& wsm, const QString& node_path, const QString& local_path);
}  // namespace sheet_jobs_paths
