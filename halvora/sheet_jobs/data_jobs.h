#pragma once
// Jobs on the worksheet's data: statistics, the quick summaries, the data
// export, the spreadsheet round trip and the worksheet file's save.
#include <QStringList>
#include <optional>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/steps.h"
#include "halvoracore/worksheet/ws.h"
#include "sheet_jobs/sheet_job.h"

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

// Writes the worksheet file off the GUI thread. The core reads the
// worksheet's current state once and replaces the target atomically; the
// tab refuses to start it while a step job may still change the frame.
class SaveWsThread : public HLVThread {
    Q_OBJECT
public:
    using Handler = std::function<void(SaveWsThread*)>;
    SaveWsThread(QObject* parent, RuntimeContext* runtime_context,
                 std::shared_ptr<halvoracore::WorksheetManager> wsm, halvoracore::ConnConfPtr conn_conf,
                 Handler on_finished = {}, const QString& success_msg = QString(),
                 const QString& error_msg = QString());
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    halvoracore::ConnConfPtr conn_conf;

protected:
    void _run() override;
};
