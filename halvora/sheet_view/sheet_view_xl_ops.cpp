// The spreadsheet round trip: the worksheet, whole or a sample, out to a
// workbook; the edited workbook, or a step-command file, back in as steps
// that the user reviews before they run.
#include <QLineEdit>
#include <QMainWindow>
#include <memory>

#include <halvoracore/base/err.h>
#include <halvoracore/base/util.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "prep_forms/steps_dialog.h"
#include "prep_forms/xl_prep_dialog.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_analysis_util.h"
#include "ui_xlprepdialog.h"

using namespace halvoracore;

namespace {

// What a text-mode read gives: every line end a line feed.
QString with_line_feeds(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

}  // namespace

void SheetView::on_xl_prep() {
    if (!_ws_ready_check()) return;
    const WorksheetPtr w = ws_();
    const bool has_webs_client = wsm->webs_client.get() != nullptr;
    std::unique_ptr<XLPrepDialog> dialog(HLVDialog::create<XLPrepDialog>(
        main_frame(), runtime_context, tab_name(), w ? w->row_count() : 0, has_webs_client));
    if (!dialog->exec()) return;
    const QString file_name = dialog->file_name;
    if (dialog->operation == QLatin1String("export")) {
        // The dialog accepts an export only with a whole number here.
        const qint64 sample_size = dialog->ui->numberofRowsLineEdit->text().trimmed().toLongLong(nullptr, 10);
        auto* job = new XLExportThread(main_frame(), runtime_context, wsm, file_name, dialog->sampling_technique,
                                       sample_size, bind_(&SheetView::_xl_export_finished),
                                       QStringLiteral("Excel export completed"),
                                       QStringLiteral("Could not export to Excel"));
        xl_export_thread = job;
        _set_ready(false);
        job->start();
    } else if (dialog->operation == QLatin1String("import")) {
        if (file_name.endsWith(QLatin1String(".xlsx"))) {
            auto* job = new XLImportThread(main_frame(), runtime_context, wsm, file_name,
                                           bind_(&SheetView::_xl_import_finished),
                                           QStringLiteral("Excel Prep completed"),
                                           QStringLiteral("Could not import from Excel"));
            xl_import_thread = job;
            _set_ready(false);
            job->start();
        } else if (file_name.endsWith(QLatin1String(".dp"))) {
            // Step files travel between machines: UTF-8 whatever the locale.
            const QString dp_content = with_line_feeds(sheet_analysis::read_dp_file(file_name));
            if (!dp_content.isEmpty()) _handle_dp_file(dp_content);
        }
    } else {
        throw ValueError(QStringLiteral("Unknown operation %1").arg(dialog->operation));
    }
    // By this system's own rules: a backslash is part of a name here.
    runtime_context->last_used_folder = sheet_analysis::folder_of(file_name);
}

void SheetView::_handle_dp_file(const QString& dp_content, const QString& dp_error_and_warning) {
    const WorksheetPtr w = ws_();
    std::unique_ptr<StepsDialog> dialog(HLVDialog::create<StepsDialog>(
        main_frame(), runtime_context, w ? w->step_list() : StepList(), tab_name(), dp_content,
        dp_error_and_warning));
    const std::weak_ptr<bool> alive = alive_;
    const bool accepted = dialog->exec();
    if (alive.expired() || !accepted || !dialog->change_made) return;
    if (dp_content.isEmpty()) {
        // The dialog listed the recorded steps, load included: appending
        // them would run the whole list a second time.
        StepList replay;
        for (const Step& s : dialog->arr_new_steps)
            if (!is_load_step(s.step_type)) replay.append(s);
        _run_step_list(replay, false, true);
        return;
    }
    _run_step_list(dialog->arr_new_steps, false, false);
}

void SheetView::_xl_import_finished(XLImportThread* job) {
    _set_ready(true);
    if (job->op_result.success) {
        _handle_dp_file(job->dp_content.value_or(QString()), job->dp_err_warning.value_or(QString()));
        return;
    }
    notify_thread_result(job);
}

void SheetView::_xl_export_finished(XLExportThread* job) {
    _set_ready(true);
    const std::weak_ptr<bool> alive = alive_;
    notify_thread_result(job);
    if (alive.expired() || !job->op_result.success) return;
    // A copy: the job may go with the tab while the question is open.
    const QString path = job->export_file_path;
    const QString file = path.mid(qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
    const auto answer = msg_box->question(
        QStringLiteral("Export to ") + file + QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
        QStringLiteral("Export completed"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
    if (answer != MsgBox::Yes || alive.expired()) return;
    if (!OSHelper::open_file(path)) show_status_bar_warning(QStringLiteral("Could not open ") + path);
}
