// Exporting the recorded steps as code on the worksheet's cloud node, and
// opening what was written in the node's Airflow and Jupyter pages.
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <memory>

#include <halvoracore/base/cloud_def.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/util.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/context_services.h"
#include "prep_forms/code_export_dialog.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_analysis_util.h"
#include "runtime_context/service_url.h"
#include "ui_codeexportdialog.h"

using namespace halvoracore;

// Takes one export from the dialog's choices to pages opened on the node. The choices are checked
// and copied out of the dialog, a job started with them does the export, and its finish handler
// shows the outcome and passes the DAG id and one of the written files to the two page openers.
// The tab is marked not ready when the job starts and ready again first thing in the handler, so
// the two calls must stay paired. Both openers read the node afresh and do nothing when there is
// none.
void SheetView::on_export_code() {
    if (!_ws_ready_check()) return;
    std::unique_ptr<CodeExportDialog> dialog(HLVDialog::create<CodeExportDialog>(main_frame(), runtime_context, tab_name()));
    if (!dialog->exec()) return;
    // A reference into the dialog's own form, valid until the dialog is reset below; whatever the
    // job needs must be copied out before that.
    const auto& form = *dialog->ui;

    const bool any_platform = form.pandasCheckBox->isChecked() || form.daskCheckBox->isChecked() ||
                              form.rapidsCheckBox->isChecked() || form.rapidsMultiCheckBox->isChecked() ||
                              form.sparkCheckBox->isChecked();
    const bool any_template = form.jupyterCheckBox->isChecked() || form.pythonLibCheckBox->isChecked() ||
                              form.airflowCheckBox->isChecked();
    // One choice from each group is needed: Spark alone, with no template, is refused just as
    // Jupyter alone is.
    if (!any_platform || !any_template) {
        popup_error(QStringLiteral("Please select at least one data platform and one code template to generate code."),
                    QString(), QStringLiteral("Error"));
        return;
    }

    // The prefix names files on the node: a separator in it is refused here
    // rather than sent.
    QString file_prefix;
    try {
        file_prefix = sheet_analysis::code_file_prefix(form.filePrefixLineEdit->text(), tab_name());
    } catch (const ValueError& e) {
        popup_error(e.message(), QString(), QString(), QString(), true);
        return;
    }

    QList<HLVEng> engine_list;
    if (form.pandasCheckBox->isChecked()) engine_list << HLVEng::PANDAS;
    if (form.daskCheckBox->isChecked()) engine_list << HLVEng::DASK;
    if (form.rapidsCheckBox->isChecked()) engine_list << HLVEng::RAPIDS;
    if (form.rapidsMultiCheckBox->isChecked()) engine_list << HLVEng::RAPIDS_MULTI;
    if (form.sparkCheckBox->isChecked()) engine_list << HLVEng::SPARK;
    QStringList template_list;
    if (form.jupyterCheckBox->isChecked()) template_list << QStringLiteral("JUPYTER");
    if (form.pythonLibCheckBox->isChecked()) template_list << QStringLiteral("PYTHON_LIB");
    if (form.airflowCheckBox->isChecked()) template_list << QStringLiteral("AIRFLOW");

    std::optional<QString> airflow_dag_id = form.airflow_dag_id_line_edit->text();
    // No value means that Airflow was not chosen, which differs from an empty id typed with
    // Airflow ticked. The finish handler opens the Airflow page only when the job has a value
    // here, so an id left in the field of an unticked box must not get through.
    if (!form.airflowCheckBox->isChecked()) airflow_dag_id.reset();
    dialog.reset();

    if (!wsm->webs_client.get()) {
        const auto answer = msg_box->question(
            QStringLiteral("For this operation you need a ready cloud node.\nWould you like to launch new node?"),
            QStringLiteral("Need a ready cloud node"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
        // The export is not resumed after a launch: this method returns on either answer, and the
        // user starts the export again once a node is ready.
        if (answer == MsgBox::Yes) signals()->on_create_new_node();
        return;
    }

    auto* job = new ExportCodeThread(main_frame(), runtime_context, wsm, engine_list, template_list, tab_name(),
                                     file_prefix, airflow_dag_id, bind_(&SheetView::_on_export_code_finished),
                                     QStringLiteral("Code export completed"), QStringLiteral("Could not export code"));
    export_code_thread = job;
    _set_ready(false);
    job->start();
}

void SheetView::_on_export_code_finished(ExportCodeThread* job) {
    _set_ready(true);
    // Taken before the notice is shown, since the tab may be closed meanwhile; after that neither
    // this object nor the job may be touched.
    const std::weak_ptr<bool> alive = alive_;
    notify_thread_result(job, true);
    if (alive.expired()) return;
    // Only an export that wrote its DAG has a page to show.
    if (!job->op_result.success) return;
    if (job->airflow_dag_id) _open_airflow(*job->airflow_dag_id);
    if (!job->result_file_list) return;
    QString picked;
    // One file is opened, however many were written: the first notebook in list order, else the
    // first Python file. From a.py, b.ipynb and c.ipynb it is b.ipynb; from a.py and b.py it is
    // a.py. With neither kind, nothing opens.
    for (const QString& p : *job->result_file_list) {
        if (p.endsWith(QLatin1String(".ipynb"))) {
            picked = p;
            break;
        }
    }
    if (picked.isNull()) {
        for (const QString& p : *job->result_file_list) {
            if (p.endsWith(QLatin1String(".py"))) {
                picked = p;
                break;
            }
        }
    }
    if (!picked.isNull()) _on_open_node_file_with_notebook(picked);
}

void SheetView::_open_airflow(const QString& dag_id) {
    const CloudNodePtr node = wsm->node;
    if (!node) return;
    signals()->on_open_ext_svc_web_page(QStringLiteral("airflow"), sheet_analysis::airflow_graph_url(dag_id), node,
                                        node->name + QStringLiteral(" Airflow"),
                                        QStringLiteral("Airflow UI on ") + node->name);
}

void SheetView::_on_open_node_file_with_notebook(const QString& path) {
    const CloudNodePtr node = wsm->node;
    if (!node) return;
    // On a local test node the files lie under this user's own home folder, so that folder goes
    // along for building the page address; for other nodes a null text is passed.
    const QString local_home = node->is_local_test() ? QDir::homePath() : QString();
    signals()->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"),
                                        ServiceUrl::notebook(path, local_home, OSHelper::is_windows()), node,
                                        node->name + QStringLiteral(" notebook"),
                                        QStringLiteral("jupyter notebook on ") + node->name);
}
