// The worksheet's analysis menu, activity log, profile and clipboard copy.
#include <QApplication>
#include <QMainWindow>
#include <memory>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/err.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/dialog_seam.h"
#include "runtime_context/context_services.h"
#include "fast_send/fast_send.h"
#include "prep_forms/activity_log_dialog.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_analysis_util.h"

using namespace halvoracore;

// The string is the name of the "analyze" row in the action table, which is also the toolbar
// parent of the entries to be shown; the two must match.
void SheetView::on_analyze() { show_toolbar_sub_menu(QStringLiteral("analyze")); }

void SheetView::copy() {
    // The handle is the frame as it stands now; a step that ends meanwhile
    // makes a new frame and leaves this one as it is.
    const QString msg =
        sheet_analysis::copy_to_clipboard(main_frame(), data_frame(), get_selected_columns(false, true));
    // A null message means nothing was copied, either because there is no frame or because the row
    // prompt was cancelled, so the status bar is left alone.
    if (!msg.isNull()) show_status_bar(msg);
}

// Shows the plain log and, on request, saves it. The saved text is produced again from the same
// worksheet handle, not taken from the viewer, because the chosen file suffix decides its format.
void SheetView::on_activity_log() {
    const WorksheetPtr w = wsm->ws.get();
    if (!w) return;
    std::unique_ptr<ActivityLogDialog> viewer(
        HLVDialog::create<ActivityLogDialog>(main_frame(), runtime_context, w->get_activity_text(false)));
    viewer->exec();
    if (!viewer->save_clicked) return;
    // Destroys the viewer before the file dialog opens; save_clicked therefore has to be read
    // first.
    viewer.reset();
    const QString path = DialogSeam::get_save_file_name(nullptr, QString(), QString(),
                                                        QStringLiteral("Text File (*.txt);;Markdown (*.md)"));
    if (path.isEmpty()) return;
    sheet_analysis::save_activity_log(*w, path);
    // save_activity_log throws on failure, so this message appears only after the file was
    // written.
    show_status_bar(QStringLiteral("Saved activity log to ") + path);
}

void SheetView::on_profile() {
    if (!_ws_ready_check()) return;
    bool original_changed = false, compare_recommended = false;
    // Loading and saving do not count as changes. The steps LOAD, SAVE ask nothing, while LOAD,
    // RUN_FILTER set both flags and bring up the question with "(recommended)".
    for (const Step& step : wsm->ws->step_list()) {
        if (step.step_type != StepType::LOAD && step.step_type != StepType::SAVE) original_changed = true;
        if (step.step_type == StepType::RUN_FILTER || step.step_type == StepType::UPDATE_COLUMN)
            compare_recommended = true;
    }
    bool compare_to_original = false;
    if (original_changed)
        compare_to_original =
            msg_box->question(QStringLiteral("Would you like to compare the current data with the original state "
                                            "while creating the profile? ") +
                                 (compare_recommended ? QStringLiteral(" (recommended)") : QString()),
                             QStringLiteral("Compare to Original?"), MsgBox::Yes | MsgBox::No,
                             MsgBox::Yes) == MsgBox::Yes;
    // Without a node no job is started here; the user is asked for one and this call ends.
    if (!node) {
        CloudNodeFastSend(runtime_context, conn_conf, wsm, msg_box.get()).ask_for_cloud_node();
        return;
    }
    auto* job = new CreateProfileThread(main_frame(), runtime_context, wsm, tab_name(),
                                        tab_name() + QStringLiteral(" Profile"), compare_to_original,
                                        bind_(&SheetView::_start_creating_profile_thread_finished),
                                        QStringLiteral("Started creating advanced profile generated"),
                                        QStringLiteral("Could not generate advanced profile"));
    // The slot holds the latest job only, which is why the finish handler is given its own job as
    // an argument.
    create_profile_thread = job;
    job->start();
}

// Reads the job that ended: a newer profile job may already sit in the slot.
void SheetView::_start_creating_profile_thread_finished(CreateProfileThread* job) {
    // Taken before the notification, because the view may be destroyed while that runs. Reading
    // alive_ afterwards would already touch a dead object, whereas this local copy can still tell
    // that the view is gone.
    const std::weak_ptr<bool> alive = alive_;
    notify_thread_result(job);
    if (alive.expired()) return;
    if (job->op_result.success) {
        wsm->add_log(QStringLiteral("Creating ") + tab_name() + QStringLiteral(" profile"));
        runtime_context->signals->on_create_report_page(node, tab_name() + QStringLiteral(" profile"),
                                                        job->profile_uuid);
    } else {
        wsm->add_log_err(QStringLiteral("Could not create ") + tab_name() + QStringLiteral(" profile"));
    }
}
