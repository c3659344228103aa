// The worksheet's Save: the dialog, then either the worksheet file or the
// data export (the frame as it stands, or the recorded steps applied to a new
// source), each with one activity log line for its outcome.
#include <QMainWindow>
#include <QPointer>
#include <memory>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/err.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "model_forms/save_dialog.h"
#include "model_forms/save_mode.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_view/sheet_view.h"

using namespace halvoracore;

// Carries a save from the dialog to the log line. save() opens the dialog, and its OK callback
// reads the chosen destination and starts a worksheet save or a data export. The export takes the
// frame as it stands when no input source was chosen, and the recorded steps on that source
// otherwise. Both paths call _set_ready(false) before the job starts and _set_ready(true) in the
// finish handler, so a new path must keep that pair.
void SheetView::save(const QVariant& mode) {
    const SaveMode save_mode =
        mode.userType() == qMetaTypeId<SaveMode>() ? mode.value<SaveMode>() : save_mode_from_value(mode.toInt());
    if (!_ws_ready_check()) return;
    qint64 row_count = 0;
    if (const WorksheetPtr w = wsm->ws.get()) {
        row_count = w->row_count();
        // Takes the larger of the two counts: 200 rows now and 1000 in the original frame give the
        // dialog 1000.
        if (const DataFrameHandle original = w->original_df()) row_count = qMax(row_count, original.row_count());
    }
    // The callback holds a raw this, so it checks alive_ first and does nothing once the view is
    // gone.
    std::weak_ptr<bool> alive = alive_;
    SaveDialog* dialog = HLVDialog::create<SaveDialog>(
        main_frame(), runtime_context, wsm.get(), tab_id, save_mode,
        [this, alive](SaveDialog* d) {
            if (!alive.expired()) _on_save_dialog_ok(d);
        },
        row_count, tab_widget);
    // The dialog can be destroyed during exec(), which sets the guard to null and keeps the test
    // below from touching a dead object.
    QPointer<SaveDialog> guard(dialog);
    dialog->exec();
    // An explore task hides the dialog and runs it again when it ends.
    if (guard && !guard->pending_explore_task) guard->deleteLater();
}

void SheetView::_on_save_dialog_ok(SaveDialog* dialog) {
    // Deletion waits for the event loop, so the dialog can still be read below and each early
    // return is covered.
    dialog->deleteLater();
    // The dialog may have waited on an explore task while a step started.
    if (!_ws_ready_check()) return;
    const ConnConfPtr output_conn_conf = dialog->output_conn_conf();
    if (!output_conn_conf) {
        popup_error(QStringLiteral("Please select destination to save"), QString(), QString(), QString(), true);
        return;
    }
    if (dialog->save_mode) {
        _save_ws(output_conn_conf);
        return;
    }
    const ConnConfPtr input_conn_conf = dialog->input_conn_conf();
    ExportDataThread* job;
    // Without an input source there are no steps to pass, hence the nullopt.
    if (!input_conn_conf) {
        job = new ExportDataThread(tab_widget, runtime_context, wsm, output_conn_conf, nullptr, node_eng_conf,
                                   std::nullopt, bind_(&SheetView::_on_export_data_finished),
                                   QStringLiteral("Data export completed"),
                                   QStringLiteral("Could not complete Data Export"));
    } else {
        job = new ExportDataThread(tab_widget, runtime_context, wsm, output_conn_conf, input_conn_conf,
                                   dialog->eng_conf_for_apply_steps(node_eng_conf), wsm->ws->step_list(),
                                   bind_(&SheetView::_on_export_data_finished),
                                   QStringLiteral("Completed applying steps to a new data source and saving the result"),
                                   QStringLiteral("Could not apply steps to a new data source"));
    }
    export_data_thread = job;
    _set_ready(false);
    job->start();
}

void SheetView::_save_ws(const ConnConfPtr& conn_conf) {
    auto* job = new SaveWsThread(tab_widget, runtime_context, wsm, conn_conf, bind_(&SheetView::_on_save_ws_finished),
                                 QString(), QStringLiteral("Could not save worksheet"));
    save_ws_thread = job;
    _set_ready(false);
    job->start();
}

void SheetView::_on_save_ws_finished(SaveWsThread* job) {
    _set_ready(true);
    log_outcome_(job->op_result, job->op_result.success ? QString() : job->error_msg);
    notify_op_result(job->op_result);
}

void SheetView::_on_export_data_finished(ExportDataThread* job) {
    _set_ready(true);
    log_outcome_(job->op_result, job->op_result.success ? job->success_msg : job->error_msg);
    notify_thread_result(job, true);
}

void SheetView::log_outcome_(const OPResult& result, const QString& intro) {
    // Joins intro and message only when both have text: "Data export completed" and "5 rows" give
    // "Data export completed: 5 rows". A successful worksheet save passes no intro, so its message
    // stands alone, or "Done" if that is empty too.
    QString line = result.msg.isEmpty() ? intro : intro.isEmpty() ? result.msg : intro + QStringLiteral(": ") + result.msg;
    if (line.isEmpty()) line = result.success ? QStringLiteral("Done") : QStringLiteral("Failed");
    if (result.success)
        wsm->add_log(line);
    else
        wsm->add_log_err(line);
}
