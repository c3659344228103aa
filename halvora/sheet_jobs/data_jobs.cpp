/*
 * Carries out the worksheet jobs: statistics, quick pivot, exports, the spreadsheet import and
 * model, and saving. Each constructor stores its inputs and passes the finish handler, bound to
 * the job, to HLVThread; _run() then does the work and leaves its results in the job's own fields,
 * where the handler can read them through the job pointer it gets. Expected failures are put in
 * op_result and others leave _run() as exceptions, except in the column statistics, which swallow
 * them. Work on Python objects is done under a Gil, and files fetched from the node go through
 * download_replacing.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>
#include <cstdio>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/data_jobs.h"
#include "shared/app_def.h"

using namespace halvoracore;

// The base is initialised before wsm and col_name exist, so binding the handler here must not run
// it or read those members. The same holds for the other jobs.
ColStatsThread::ColStatsThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                               QString col_name_arg, Handler on_finished, const QString& success_msg,
                               const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      col_name(std::move(col_name_arg)) {}

void ColStatsThread::_run() {
    try {
        // Taken first: statistics of a newer frame tagged with an older one are
        // dropped by the tab, never the other way round.
        if (auto ws = wsm->ws.get()) frame = ws->df();
        col_stats = wsm->get_col_stats(col_name);
    } catch (...) {
        // An empty col_stats is the only sign of failure. frame may already be set at this point,
        // so it says nothing about success.
        col_stats.reset();
        if (AppDef::DEBUG) log_manager_glbl.get_logger()->debug(QStringLiteral("Could not create col stats"), true);
    }
}

QuickStatThread::QuickStatThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                 Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)) {}

void QuickStatThread::_run() {
    const DataFrameHandle df = wsm->ws->df();
    // Declared before stats, so the Python reference in stats is dropped while the lock is still
    // held.
    Gil gil;
    py::object stats = py::module_::import("hlv_engine.api").attr("quick_stats")(py::handle(df.ptr()));
    // stats gives up its own reference at the end of the function, so the handle is built with
    // from_borrowed instead of taking that one over.
    quick_stat_df = DataFrameHandle::from_borrowed(stats.ptr());
}

QuickPivotThread::QuickPivotThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   QString value_column_arg, QStringList arr_index_col_name_arg,
                                   std::optional<QString> column_name_arg, QString summary_method_arg,
                                   Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      value_column(std::move(value_column_arg)),
      arr_index_col_name(std::move(arr_index_col_name_arg)),
      column_name(std::move(column_name_arg)),
      summary_method(std::move(summary_method_arg)) {}

void QuickPivotThread::_run() {
    // Maps the start of the lower-cased method name to the aggregation name given to the engine,
    // so "Average" becomes "mean" and "Std. Dev" becomes "std". A name that starts with none of
    // these, such as "count", ends in the ValueError below.
    static const std::pair<const char*, const char*> stems[] = {
        {"average", "mean"}, {"sum", "sum"}, {"median", "median"}, {"min", "min"},
        {"max", "max"},      {"std", "std"}, {"var", "var"},       {"prod", "prod"}};
    const QString lower = summary_method.toLower();
    const char* agg = nullptr;
    for (const auto& [stem, name] : stems)
        if (lower.startsWith(QLatin1String(stem))) {
            agg = name;
            break;
        }
    // Rejected before the frame or Python is touched.
    if (agg == nullptr)
        throw ValueError(QStringLiteral("Unknown Aggregation function for quick pivot: ") + summary_method);
    const DataFrameHandle df = wsm->ws->df();
    QString group_list;
    {
        Gil gil;
        const py::module_ api = py::module_::import("hlv_engine.api");
        // Used twice: as the argument of quick_pivot and as the source of the "Group by" text.
        py::list index;
        for (const QString& c : arr_index_col_name) index.append(c.toStdString());
        // Both branches are cast to py::object because the conditional operator needs one common
        // type. An absent column name reaches Python as None.
        py::object columns = column_name ? py::object(py::str(column_name->toStdString())) : py::object(py::none());
        try {
            py::object out = api.attr("quick_pivot")(py::reinterpret_borrow<py::object>(df.ptr()),
                                                  value_column.toStdString(), index, columns, agg,
                                                  summary_method.toStdString());
            quick_pivot_df = DataFrameHandle::from_borrowed(out.ptr());
        } catch (py::error_already_set& e) {
            // What was wrong, in the user's terms; pandas' own words go below.
            if (!e.matches(api.attr("PivotError"))) throw;
            // Only a PivotError gets this far. The job ends with an error result, and
            // quick_pivot_df and quick_pivot_summary keep their initial state.
            const ErrInfo info = Err::describe_current();
            op_result = OPResult::make_error(info.text, info.traceback);
            return;
        }
        // Python's own list text, quoting each name as repr() does.
        group_list = QString::fromStdString(py::repr(index).cast<std::string>());
    }
    // For the method "Sum" of "Sales" by "Region" without a column this reads: Column: None,
    // Cells: Sum of Sales, Group by: ['Region'].
    quick_pivot_summary = QStringLiteral("Quick pivot summary: \nColumn: ") +
                          (column_name ? *column_name : QStringLiteral("None")) + QStringLiteral(" \nCells: ") +
                          summary_method + QStringLiteral(" of ") + value_column + QStringLiteral(" \nGroup by: ") +
                          group_list + QStringLiteral(" ");
}

ExportDataThread::ExportDataThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                                   ConnConfPtr output_conn_conf_arg, ConnConfPtr input_conn_conf_arg,
                                   EngConfPtr node_eng_conf_arg, std::optional<StepList> step_list_arg,
                                   Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      output_conn_conf(std::move(output_conn_conf_arg)),
      input_conn_conf(std::move(input_conn_conf_arg)),
      node_eng_conf(std::move(node_eng_conf_arg)),
      step_list(std::move(step_list_arg)) {}

// A local output file is written through the worksheet manager. Any other target is sent as a
// request over a web socket client, with a temporary worker when steps have to be applied.
void ExportDataThread::_run() {
    // An input connection is what turns a plain export into applying steps to another source.
    const bool apply_steps = input_conn_conf != nullptr;
    if (auto local = std::dynamic_pointer_cast<LocalFileConnConf>(output_conn_conf)) {
        // Applying steps never writes a local file: this branch throws in either case, and only
        // the kind of error depends on the input.
        if (apply_steps) {
            if (!std::dynamic_pointer_cast<LocalFileConnConf>(input_conn_conf))
                throw AssertionError(
                    QStringLiteral("If output is local file for apply steps, input must be local file too"));
            throw NotImplementedError(QString());
        }
        const QString& path = local->file_path;
        // The suffix check is case-sensitive, so "a.CSV" falls through to the error for unknown
        // file types.
        if (path.endsWith(QLatin1String(".csv"))) {
            wsm->export_to_csv(path);
            op_result = OPResult::make_success(QStringLiteral("Exported to ") + path);
        } else if (path.endsWith(QLatin1String(".xlsx"))) {
            // A failure the export reports is a failure of the job.
            const OPResult r = wsm->export_to_xl(path);
            if (!r.success) {
                op_result = r;
                return;
            }
        } else {
            throw NotImplementedError(QStringLiteral("Exporting to file type not implemented: ") + path);
        }
        return;
    }
    // Declared outside the try block so that the catch can still end the worker. It stays empty
    // while the worksheet's own worker is used, and that one is therefore never killed here.
    QString worker_id;
    try {
        WebSocketClientPtr client;
        std::optional<StepDictList> step_dicts;
        if (apply_steps) {
            // Checked before a worker is created, so a missing step list leaves nothing to clean
            // up.
            if (!step_list) throw AssertionError(QStringLiteral("Step list is required for Apply Steps operation"));
            step_dicts = StepDictList::from_dicts(steps_to_dict_list(*step_list));
            auto [new_client, new_id, created] = wsm->api_manager->create_worker(wsm->node);
            // Stored before the result is checked, so a worker that got an id but failed to start
            // is killed as well.
            worker_id = new_id;
            op_result = created;
            if (!created.success) {
                // Puts the context in front of the reported reason, and writes "None" where there
                // is no message.
                op_result.msg = QStringLiteral("Could not create a new worker to apply steps.\n") +
                                (created.msg.isNull() ? QStringLiteral("None") : created.msg);
                if (!worker_id.isEmpty()) wsm->api_manager->kill_worker(wsm->node, worker_id);
                return;
            }
            client = new_client;
        } else {
            // A plain export goes over the connection the worksheet already has.
            client = wsm->webs_client.get();
        }
        // Absent parts are passed as nullopt: a plain export has no input connection and no steps,
        // and the engine settings are optional in both cases.
        ExportDataRequest request(
            input_conn_conf ? std::optional<QVariantMap>(input_conn_conf->to_dict().to_map()) : std::nullopt,
            output_conn_conf->to_dict().to_map(),
            node_eng_conf ? std::optional<QVariantMap>(node_eng_conf->to_dict().to_map()) : std::nullopt,
            step_dicts);
        op_result = wsm->api_manager->get_op_result(client, request);
    } catch (...) {
        // Ends the temporary worker before the exception goes on to the caller.
        if (!worker_id.isEmpty()) wsm->api_manager->kill_worker(wsm->node, worker_id);
        throw;
    }
    // The normal exit, reached also when the request itself reported a failure in op_result.
    if (!worker_id.isEmpty()) wsm->api_manager->kill_worker(wsm->node, worker_id);
}

XLExportThread::XLExportThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                               QString export_file_path_arg, QString sampling_technique_arg,
                               std::optional<qint64> sample_size_arg, Handler on_finished,
                               const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      export_file_path(std::move(export_file_path_arg)),
      sampling_technique(std::move(sampling_technique_arg)),
      sample_size(sample_size_arg) {}

// Success and failure both arrive through op_result; the sampling choice is handed on unchanged.
void XLExportThread::_run() { op_result = wsm->export_to_xl(export_file_path, sampling_technique, sample_size); }

XLImportThread::XLImportThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                               QString import_file_path_arg, Handler on_finished, const QString& success_msg,
                               const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      import_file_path(std::move(import_file_path_arg)) {}

void XLImportThread::_run() {
    // All three parts are stored even when the import failed, so the handler can show the warnings
    // along with the result.
    auto [dp, errors, result] = wsm->import_from_xl(import_file_path);
    dp_content = dp;
    dp_err_warning = errors;
    op_result = result;
}

XLModelThread::XLModelThread(QObject* parent, RuntimeContext* runtime_context, WsmPtr wsm_arg,
                             QString model_conf_path_arg, QString xl_path_arg, qint64 num_rows_arg,
                             Handler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm_arg)),
      model_conf_path(std::move(model_conf_path_arg)),
      xl_path(std::move(xl_path_arg)),
      num_rows(num_rows_arg) {}

namespace sheet_jobs_paths {
// Cuts at the last separator of either kind, so "C:\a\b.xlsx" gives "C:\a" on every platform. A
// bare file name gives an empty text.
QString folder_part(const QString& path) {
    const int cut = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? QString() : path.left(cut);
}
// Without a separator cut is -1 and the whole path is returned; a path that ends in a separator
// gives an empty name.
QString base_name(const QString& path) {
    const int cut = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}
}  // namespace sheet_jobs_paths

namespace sheet_jobs_paths {
// Throws on every failure and returns nothing, so a normal return means that local_path holds the
// new file.
void download_replacing(halvoracore::WorksheetManager& wsm, const QString& node_path, const QString& local_path) {
    // Downloaded into a fresh folder beside the target, then renamed over it:
    // the old file stays until the new one is complete.
    const QString client_dir = folder_part(local_path);
    // Placed in the target's own folder because a rename cannot cross file systems. The UUID keeps
    // downloads that run at the same time apart.
    const QString staging = QDir(client_dir.isEmpty() ? QStringLiteral(".") : client_dir)
                                .filePath(QStringLiteral(".download-") + QUuid::createUuid().toString(QUuid::Id128));
    // mkpath creates missing parents too, so the target's folder need not exist beforehand.
    if (!QDir().mkpath(staging)) throw RuntimeError(QStringLiteral("Could not create the folder ") + staging);
    // Removes the staging folder on every way out, exceptions included. After a successful rename
    // the file has already left it.
    struct Cleanup {
        QString dir;
        ~Cleanup() { QDir(dir).removeRecursively(); }
    } cleanup{staging};
    // The folder with its separator is cut, so the file lands directly in staging.
    const QString node_dir = folder_part(node_path);
    // Takes the separator from the path itself, whichever kind it is: "/data/out/m.xlsx" gives
    // "/data/out/".
    const QString cut = node_dir.isEmpty() ? node_dir : node_dir + node_path.at(node_dir.size());
    const OPResult got =
        wsm.api_manager->download_files({node_path}, staging, cut, false, false, wsm.webs_client.get());
    const QString downloaded = QDir(staging).filePath(base_name(node_path));
    // The file on disk decides whether the download worked; the returned result only supplies the
    // reason for the message.
    if (!QFileInfo(downloaded).isFile())
        throw FileNotFoundError(QStringLiteral("The file was not downloaded from the node: %1 (%2)")
                                    .arg(node_path, got.msg.isNull() ? QStringLiteral("None") : got.msg));
    // rename(2) replaces the target in one step.
    if (std::rename(QFile::encodeName(downloaded).constData(), QFile::encodeName(local_path).constData()) != 0)
        throw RuntimeError(QStringLiteral("Could not put the downloaded file at ") + local_path);
}
}  // namespace sheet_jobs_paths

void XLModelThread::_run() {
    auto [node_xl_path, result] = wsm->export_to_xl_model(model_conf_path, xl_path, num_rows);
    op_result = result;
    // The node path is used only after a successful export, so on failure an older file at xl_path
    // stays as it is.
    if (!op_result.success) return;
    // op_result already reports success here, so a failed download is signalled by the exception
    // alone.
    sheet_jobs_paths::download_replacing(*wsm, node_xl_path, xl_path);
}

// The parameters share their names with the members: inside the parentheses of the initialisers
// the parameter is meant, but a constructor body would see the moved-from parameter.
SaveWsThread::SaveWsThread(QObject* parent, RuntimeContext* runtime_context, std::shared_ptr<halvoracore::WorksheetManager> wsm,
                           halvoracore::ConnConfPtr conn_conf, Handler on_finished, const QString& success_msg,
                           const QString& error_msg)
    : HLVThread(parent, runtime_context, bind_job_handler(this, std::move(on_finished)), success_msg, error_msg),
      wsm(std::move(wsm)),
      conn_conf(std::move(conn_conf)) {}

void SaveWsThread::_run() { op_result = wsm->save_ws(conn_conf); }
