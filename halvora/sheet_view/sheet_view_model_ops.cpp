// Models from the worksheet on its node: the build and its monitoring, what
// a completed build offers (registration, prediction at once, the Excel
// model, the MLflow and notebook pages), the Excel model's two routes to the
// user's disk, and the prediction step.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QTextEdit>
#include <QUuid>
#include <cstdio>
#include <memory>

#include <halvoracore/base/core_def.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/base/util.h>
#include <halvoracore/base/cloud_def.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/context_services.h"
#include "fast_send/fast_send.h"
#include "model_forms/build_model_dialog.h"
#include "model_forms/model_result_dialog.h"
#include "model_forms/predict_dialog.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "runtime_context/service_url.h"
#include "shared/url_util.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/model_jobs.h"
#include "sheet_view/sheet_view.h"
#include "ui_buildmodeldialog.h"
#include "ui_modelresultdialog.h"
#include "ui_predictdialog.h"

using namespace halvoracore;

namespace {

// "" for a field left empty, else its whole number (the fields accept digits only).
std::optional<qint64> whole_number(const QString& text) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    // Empty text, letters and numbers too large for 64 bits all end here, because toLongLong
    // reports failure for each. A typed 0 is a valid number and comes back as 0, so callers must
    // test for a missing value and not for zero.
    if (!ok) return std::nullopt;
    return v;
}

QString last_component(const QString& path) {
    // On Windows either separator may come last, so the later of the two counts; elsewhere a
    // backslash is an ordinary character in a file name.
    const int cut = OSHelper::is_windows() ? qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')))
                                           : path.lastIndexOf(QLatin1Char('/'));
    // With no separator cut is -1, so mid(0) gives back the whole text: "m.xlsx" stays "m.xlsx",
    // and "/a/m.xlsx" also gives "m.xlsx".
    return path.mid(cut + 1);
}

QString folder_of_target(const QString& path) {
    const int cut = OSHelper::is_windows() ? qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')))
                                           : path.lastIndexOf(QLatin1Char('/'));
    if (cut < 0) return QString();
    // A separator at position 0 is the root itself and must be kept: "/m.xlsx" gives "/", while
    // "/a/m.xlsx" gives "/a". A bare file name gives a null text, which replace_with refuses.
    return cut == 0 ? path.left(1) : path.left(cut);
}

// Puts file at target: a copy beside the target first, then one rename over
// it, so the user's earlier file stays until the new one is whole.
void replace_with(const QString& file, const QString& target) {
    const QString folder = folder_of_target(target);
    if (folder.isEmpty()) throw ValueError(QStringLiteral("The path has no folder: ") + target);
    // mkpath also succeeds when the folder is already there, so only a real failure raises.
    if (!QDir().mkpath(folder)) throw RuntimeError(QStringLiteral("Could not create the folder ") + folder);
    // The copy lies in the target's own folder so that the rename need not cross file systems. The
    // fresh UUID in its name keeps two exports to one target from sharing a partial file, and
    // QFile::copy, which refuses to overwrite, from meeting an old one.
    const QString part = QDir(folder).filePath(QStringLiteral(".") + last_component(target) + QStringLiteral(".") +
                                               QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".part"));
    if (!QFile::copy(file, part)) {
        // A copy that broke off may have left a piece behind; it is removed so that the user's
        // folder does not collect partial files.
        QFile::remove(part);
        throw RuntimeError(QStringLiteral("Could not copy the Excel model to ") + folder);
    }
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(part);
        throw RuntimeError(QStringLiteral("Could not put the Excel model at ") + target);
    }
}

}  // namespace

bool SheetView::model_build_active() const {
    // The thread is idle between two status polls and while the start notice is open, so isRunning
    // alone would let a second build in. The flag covers those gaps, and the thread check covers a
    // run in progress.
    return create_model_thread && (model_cycle_active_ || create_model_thread->isRunning());
}

void SheetView::_on_model() {
    if (!_ws_ready_check()) return;
    if (!node) {
        CloudNodeFastSend(runtime_context, conn_conf, wsm, msg_box.get()).ask_for_cloud_node();
        return;
    }
    // Checked before the dialog opens, because starting a second build would replace the one job
    // pointer this tab follows.
    if (model_build_active()) {
        popup_error(QStringLiteral("Model job already building. If you need to build another model in parallel "
                                   "(ideally in another cloud node) please open one more data worksheet tab and "
                                   "start a new model job"),
                    QString(), QStringLiteral("Model job is active"));
        return;
    }
    std::unique_ptr<BuildModelDialog> dialog(
        HLVDialog::create<BuildModelDialog>(main_frame(), runtime_context, wsm, tab_name()));
    if (!dialog->exec()) return;
    Ui_build_model_dialog* f = dialog->ui.get();
    const QVariant target = f->target_combo->currentData(Qt::UserRole);
    // The column name is read from the item's data and not from its shown text; an entry that
    // carries no data counts as no choice.
    if (!target.isValid() || target.isNull()) {
        popup_error(QStringLiteral("Please select target column."), QString(), QString(), QString(), true);
        return;
    }
    const std::optional<qint64> training = whole_number(f->training_samples_edit->text());
    if (!training) {
        popup_error(QStringLiteral("Please enter the number of rows to train on."), QString(), QString(), QString(),
                    true);
        return;
    }
    const bool build_for_excel = f->build_excel_check->isChecked();
    // Stays without a value unless an Excel model is asked for, so the rows field is neither read
    // nor checked when its box is unticked.
    std::optional<qint64> excel_rows;
    if (build_for_excel) {
        excel_rows = whole_number(f->excel_rows_edit->text());
        if (!excel_rows) {
            popup_error(QStringLiteral("Please enter the number of rows for the Excel model."), QString(), QString(),
                        QString(), true);
            return;
        }
    }
    ModelConfig c;
    c.target = target.toString();
    c.model_name = f->model_name_edit->text();
    // An empty name is filled in from the target: for a target "price" the model is called "price
    // prediction". The experiment name below falls back on this result, so this has to come first.
    if (c.model_name.isEmpty()) c.model_name = c.target + QStringLiteral(" prediction");
    const QString desc = f->model_desc_text_edit->toPlainText();
    // An empty text is turned into a null one here, and likewise for the model limit below, so
    // that a field left blank is passed on as not given.
    c.model_desc = desc.isEmpty() ? QString() : desc;
    c.re_sample_size = *training;
    c.problem_type = f->modeling_type_combo->currentText().toUpper();
    const QString limit = f->limit_models_edit->text();
    c.limit_to_models = limit.isEmpty() ? QString() : limit;
    c.use_gpu = f->use_gpu_check->isChecked();
    c.user_name = OSHelper::get_current_user_name();
    c.node_name = node->name;
    c.node_instance_id = node->instance_id;
    c.build_full_fledged = f->build_full_check->isChecked();
    c.build_for_excel = build_for_excel;
    c.excel_rows_to_export = excel_rows;
    c.log_experiments = true;
    c.log_exp_name = f->log_exp_name_edit->text().isEmpty() ? c.model_name : f->log_exp_name_edit->text();
    // The store's address carries no password: secrets live in the credential store only.
    c.log_db_conn_str = core_conf_glbl.mlflow__db_conn_str();
    c.log_artifacts_url = core_conf_glbl.mlflow__artifacts_uri();
    // A fresh id for each build, so two builds with the same name and settings can still be told
    // apart.
    c.build_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto* job = new CreateModelThread(main_frame(), runtime_context, wsm, c, false,
                                      bind_(&SheetView::_on_model_finished), QStringLiteral("Started building model"),
                                      QStringLiteral("Could not build model"));
    create_model_thread = job;
    // Set before the job starts and cleared in _on_model_finished, so the build counts as active
    // from here until its handler has run.
    model_cycle_active_ = true;
    job->start();
    wsm->add_log(QStringLiteral("Creating model"));
}

// Handles the end of every run of the build job, both the first run that starts the build and the
// later ones that ask for its state. It either stops, restarts the same job for another poll, or
// hands a completed build to on_model_completed_. The job object is reused, so its flags and
// counters carry over from one run to the next.
void SheetView::_on_model_finished(CreateModelThread* job) {
    // Handed the job that ended; a build replaced meanwhile is not ours to go on with.
    if (job != create_model_thread.data()) return;
    // Cleared up front so that each early return below leaves the tab free for another build; the
    // paths that go on set it again.
    model_cycle_active_ = false;
    // Read before status_check is set further down; after that line the job no longer shows that
    // this was the start request.
    const bool first_run = !job->status_check;
    const OPResult result = job->op_result;
    // Each box runs a loop in which the tab may be closed.
    const std::weak_ptr<bool> alive = alive_;
    if (!result.success) {
        if (job->build_failed) {
            // The node says the build is over: one box, no further poll.
            notify_thread_result(job, true);
            return;
        }
        // Connection errors are kept apart from other failures because the build may still be
        // running on the node when its answer is lost; they are logged and polled again up to a
        // limit.
        if (!wsm->api_manager->is_webs_error(result)) {
            notify_thread_result(job, true);
            // A refused or failed start: nothing was built, nothing to watch.
            if (first_run || alive.expired()) return;
        } else {
            const QString text = QStringLiteral("Web socket connection error: ") +
                                 (result.msg.isNull() ? QStringLiteral("None") : result.msg) + QStringLiteral("\n") +
                                 (result.details.isNull() ? QStringLiteral("None") : result.details);
            // The limit itself is still accepted: with a limit of 3, a count of 3 polls again and
            // a count of 4 stops with the error box. Stopping here ends the watching and sends
            // nothing to the node.
            if (job->subsequent_webs_error_count > AppDef::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED) {
                logger->error(text);
                popup_error(QStringLiteral("Too many web socket connection errors occurred. Please make sure cloud "
                                           "node is healthy, reset/reboot if necessary and try again."),
                            (result.msg.isNull() ? QStringLiteral("None") : result.msg) + QStringLiteral("\n") +
                                (result.details.isNull() ? QStringLiteral("None") : result.details),
                            QStringLiteral("Connection error"));
                return;
            }
            logger->info(text);
        }
    }
    // Told once, and only after the node has accepted the build.
    if (!job->notified_user_on_start && job->answered) {
        job->notified_user_on_start = true;
        QString folder = job->model_config.model_dir;
        const int at = folder.indexOf(CoreDef::NODE_HOME_PATH);
        // Shortens the path for display only: with a node home of "/home/u", "/home/u/models/a" is
        // shown as "~/models/a". The job's own model_dir is left as it was.
        if (at >= 0) folder.replace(at, CoreDef::NODE_HOME_PATH.size(), QStringLiteral("~"));
        model_cycle_active_ = true;  // the notice is modal: a second build must still be refused
        popup_success(QStringLiteral("Started building '") + job->model_config.model_name +
                      QStringLiteral("' model in Cloud Node, which can take anywhere between a few minutes to a few "
                                     "hours..\n\nIf you prefer to view the progress, please check the below folder "
                                     "in Cloud Node.\n") +
                      folder);
        // The tab may have been closed while the notice was open.
        if (alive.expired()) return;
        model_cycle_active_ = false;
        // The notice ran an event loop, so the check made on entry is repeated before the job is
        // started again.
        if (job != create_model_thread.data()) return;
    }
    // From here on a run of this job asks for the state of the build; without this the restart
    // below would request the build a second time.
    job->status_check = true;
    if (job->model_config.state != CoreDef::MODEL_STATE_COMPLETED) {
        if (job->node_is_active) {
            // The previous outcome is cleared so that an old error is not taken for the result of
            // the next poll.
            job->op_result = OPResult();
            // A run stopped before it asks must not read as the last answer.
            job->answered = false;
            // Set before the restart, so there is no moment between two polls in which a second
            // build would be accepted.
            model_cycle_active_ = true;
            job->start();
        } else {
            logger->info(QStringLiteral("No need to continue to check the model status."));
        }
        // Reached for any state but completed. With the node inactive, the flag is still clear and
        // nothing restarts, so the watch ends without a box.
        return;
    }
    wsm->add_log(QStringLiteral("Completed creating model"));
    // Whole seconds, with the rest cut off: 125999 ms counts as 125.
    const qint64 total_seconds = job->start_time.msecsTo(QDateTime::currentDateTime()) / 1000;
    on_model_completed_(job, total_seconds);
}

void SheetView::on_model_completed_(CreateModelThread* job, qint64 total_seconds) {
    // A copy, because the dialog below runs an event loop in which the tab and its job may go
    // away, while the settings are needed until the end.
    const ModelConfig c = job->model_config;
    std::unique_ptr<ModelResultDialog> dialog(
        HLVDialog::create<ModelResultDialog>(main_frame(), runtime_context, c, total_seconds));
    const std::weak_ptr<bool> alive = alive_;
    const bool accepted = dialog->exec();
    // Cancelling skips every follow-up at once. The choices are independent of each other, so
    // several may start from one dialog.
    if (!accepted || alive.expired()) return;
    Ui_model_result_dialog* f = dialog->ui.get();

    if (f->mlflow_register_model_check->isChecked()) {
        // Registration runs in its own job and the code goes on without waiting; the prediction
        // below names the model by its run and not by a registered name.
        auto* reg = new RegisterModelThread(main_frame(), runtime_context, wsm, c,
                                            bind_(&SheetView::_on_model_registered),
                                            QStringLiteral("Registered model ") + c.model_name,
                                            QStringLiteral("Could not register model ") + c.model_name);
        register_model_thread = reg;
        reg->start();
    }

    if (f->predict_now_check->isChecked()) {
        // The full model's run, else the Excel model's: an empty id names no model.
        const QString run = c.log_exp_full_final_run_id.isEmpty() ? c.log_exp_excel_final_run_id
                                                                   : c.log_exp_full_final_run_id;
        // Each feature from the column of its name: feeding every column by
        // position would give the model the wrong inputs.
        const QStringList columns = column_names();
        QStringList feature_columns;
        for (const QString& feature : c.features_list)
            feature_columns << (columns.contains(feature) ? feature : QString(""));
        Step step(StepType::NODE_PREDICT,
                  {{StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, c.log_db_conn_str},
                   {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, QStringLiteral("runs:/") + run + QStringLiteral("/model")},
                   {StepParam::NEW_COLUMN_NAME, c.target + QStringLiteral("_predicted")},
                   {StepParam::COLUMN_LIST, feature_columns}});
        _run_step(step);
    }

    if (f->download_xl_check->isChecked()) start_xl_model_download(c, f->xl_path_edit->text());

    // The node is tested here because it may have gone while the dialog was open, and its name is
    // read for the page title.
    if (f->mlflow_check->isChecked() && node) {
        const QString run = c.log_exp_full_final_run_id.isEmpty() ? c.log_exp_excel_final_run_id
                                                                   : c.log_exp_full_final_run_id;
        signals()->on_open_ext_svc_web_page(
            QStringLiteral("mlflow"),
            ServiceUrl::page(QStringLiteral("/#/experiments/") + UrlUtil::encode_component(c.log_exp_id) +
                             QStringLiteral("/runs/") + UrlUtil::encode_component(run)),
            node, node->name + QStringLiteral(" MLflow"), QStringLiteral("MLflow UI on Cloud Node ") + node->name);
    }

    if (f->jupyter_check->isChecked() && node) {
        signals()->on_open_ext_svc_web_page(
            QStringLiteral("jupyter_lab"),
            ServiceUrl::page(QStringLiteral("/doc/tree/models/") + UrlUtil::encode_component(c.short_model_name) +
                             QStringLiteral("/") + UrlUtil::encode_component(c.version_name) + QStringLiteral("/") +
                             CoreDef::MODEL_NOTEBOOK_NAME),
            node, node->name + QStringLiteral(" notebook"),
            QStringLiteral("Jupyter notebook on Cloud Node ") + node->name);
    }
}

void SheetView::start_xl_model_download(const ModelConfig& c, const QString& local_xl_path) {
    const CloudNodePtr ws_node = wsm->node;
    // A local test node in a debug build keeps its models under this user's home folder; in every
    // other case the node's fixed home path is used. The null test must come before is_local_test
    // is called.
    const QString root =
        CoreDef::DEBUG && ws_node && ws_node->is_local_test() ? QDir::homePath() : CoreDef::NODE_HOME_PATH;
    const QString folder = root + QStringLiteral("/") + CoreDef::MODELS_DIR + QStringLiteral("/") + c.short_model_name +
                           QStringLiteral("/") + c.version_name;
    const QString node_file = folder + QStringLiteral("/") + CoreDef::XL_MODEL_FILE_NAME;
    // A folder of its own: two tabs' downloads never meet.
    const QString client_dir =
        QDir(CoreDef::TEMP_FOLDER()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (download_files_thread && download_files_thread->isRunning()) {
        // Stopped, never terminated; its handler goes with it.
        release_job_(download_files_thread, true);
        download_files_thread = nullptr;
    }
    // The file goes to the private folder first, and the path the user chose travels along as a
    // named argument. _xl_model_download_finished reads it back under the same key, so the two
    // spellings must match.
    auto* down = new DownloadFilesThread(
        main_frame(), runtime_context, wsm, {node_file}, client_dir, folder, false, false,
        {{QStringLiteral("local_xl_path"), local_xl_path}}, bind_(&SheetView::_xl_model_download_finished), QString(),
        QStringLiteral("Could not download Excel model ") + node_file + QStringLiteral(" from Cloud Node"));
    download_files_thread = down;
    down->start();
}

// Forced either way, so that the job's own text introduces the outcome.
void SheetView::_on_model_registered(RegisterModelThread* job) {
    notify_thread_result(job, !job->op_result.success, job->op_result.success);
}

void SheetView::_open_mlflow_ui() {
    if (!node) {
        popup_error(QStringLiteral("A Cloud Node is needed for this feature."));
        return;
    }
    // Opens MLflow's list of registered models, not one run as the page after a build does.
    signals()->on_open_ext_svc_web_page(QStringLiteral("mlflow"), ServiceUrl::page(QStringLiteral("/#/models")), node,
                                        node->name + QStringLiteral(" MLflow"),
                                        QStringLiteral("MLflow UI on ") + node->name);
}

void SheetView::_export_model_to_xl(const QString& model_conf_path, const QString& xl_path, qint64 num_rows) {
    auto* job = new XLModelThread(main_frame(), runtime_context, wsm, model_conf_path, xl_path, num_rows,
                                  bind_(&SheetView::_xl_model_finished), QStringLiteral("Exported model to Excel"),
                                  QStringLiteral("Could not export model to Excel"));
    xl_model_thread = job;
    // The tab stays not ready until _xl_model_finished sets it back, which it does on success and
    // failure alike.
    _set_ready(false);
    job->start();
}

void SheetView::_xl_model_finished(XLModelThread* job) {
    _set_ready(true);
    const std::weak_ptr<bool> alive = alive_;
    notify_thread_result(job, !job->op_result.success, job->op_result.success);
    if (alive.expired() || !job->op_result.success) return;
    // A copy: the job may go with the tab while the question is open.
    const QString path = job->xl_path;
    // Just for the text of the question, so both separators are accepted on every system; the file
    // itself is opened by its full path.
    const QString file = path.mid(qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\'))) + 1);
    const auto answer = msg_box->question(QStringLiteral("Model export to ") + file +
                                              QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
                                          QStringLiteral("Export completed"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
    if (answer == MsgBox::Yes) OSHelper::open_file(path);
}

void SheetView::_xl_model_download_finished(DownloadFilesThread* job) {
    // Clears the download folder on every way out of this method, including the early returns and
    // a thrown error. It holds its own copy of the path, so it still works when the job has gone
    // with the tab.
    struct DropFolder {
        QString dir;
        ~DropFolder() {
            // Only the job's own folder inside the temporary one.
            if (!dir.isEmpty() && QFileInfo(dir).absolutePath() == QFileInfo(CoreDef::TEMP_FOLDER()).absoluteFilePath())
                QDir(dir).removeRecursively();
        }
    } drop{job->client_dir};
    if (!job->op_result.success) {
        notify_thread_result(job, true);
        return;
    }
    const QString downloaded = QDir(job->client_dir).filePath(CoreDef::XL_MODEL_FILE_NAME);
    try {
        // Tested first because value() gives an empty variant for a missing key, which would turn
        // into an empty target path instead of a clear error.
        if (!job->dynamic_args.contains(QStringLiteral("local_xl_path")))
            throw KeyError(QStringLiteral("local_xl_path"));
        const QString target = job->dynamic_args.value(QStringLiteral("local_xl_path")).toString();
        if (!QFileInfo(downloaded).isFile())
            throw FileNotFoundError(QStringLiteral("The Excel model did not arrive from the cloud node"));
        // Done before the question is asked, so the model is in its place even if the tab is
        // closed while the box is open.
        replace_with(downloaded, target);
        const std::weak_ptr<bool> alive = alive_;
        const auto answer = msg_box->question(
            QStringLiteral("Model export to ") + last_component(target) +
                QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
            QStringLiteral("Export completed"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
        // Leaves before this object is used again; the folder is still cleared, as the guard above
        // does not depend on the tab.
        if (alive.expired()) return;
        if (answer == MsgBox::Yes && !OSHelper::open_file(target))
            throw RuntimeError(QStringLiteral("Could not open ") + target);
    } catch (...) {
        logger->error(QStringLiteral("Could not download Excel model."), true);
        popup_error(QStringLiteral("Could not download Excel model."), Err::get_err_traceback());
    }
}

void SheetView::on_predict() {
    if (!_ws_ready_check()) return;
    if (!node) {
        CloudNodeFastSend(runtime_context, conn_conf, wsm, msg_box.get()).ask_for_cloud_node();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The dialog deletes itself after its final close; an S3 pick outlives this run.
    auto* dialog = HLVDialog::create<PredictDialog>(
        main_frame(), runtime_context, wsm, tab_id, column_names(),
        [this, alive](PredictDialog* d) {
            // The dialog may call back after on_predict has returned, so the tab is checked at the
            // time of the call; the weak pointer is captured by value for that.
            if (!alive.expired()) _on_predict_dialog_ok(d);
        },
        core_conf_glbl.mlflow__db_conn_str(), tab_widget);
    dialog->exec();
}

// Turns the dialog's choices into one prediction step. An MLflow model is named by its URI and
// store, any other by its configuration path; both branches fill the same step, which is logged
// and run at the end.
void SheetView::_on_predict_dialog_ok(PredictDialog* dialog) {
    if (!dialog) throw TypeError(QStringLiteral("The prediction needs its dialog"));
    // The dialog was left to look at MLflow, so the page is opened and no step is made from the
    // fields.
    if (dialog->open_mlflow_ui) {
        _open_mlflow_ui();
        return;
    }
    const bool is_mlflow = dialog->is_mlflow_location();
    const bool is_s3 = dialog->is_s3_location();
    if (is_s3) {
        popup_error(QStringLiteral("Reading models directly from S3 is not finalized yet.\n\nIn the mean time,you can "
                                   "store models on S3 through MLflow"));
        return;
    }
    const QStringList features = dialog->get_selected_features();
    std::optional<Step> step;
    if (is_mlflow) {
        QString name = dialog->ui->predicted_label_name_line_edit->text();
        if (name.isEmpty()) name = QStringLiteral("prediction");
        QString uri = dialog->ui->model_path_line_edit->text();
        // Quotes pasted with the URI are removed before trimming, so that spaces just inside them
        // go too: "' runs:/x/model '" becomes "runs:/x/model". The other order would leave those
        // spaces in place.
        uri.remove(QLatin1Char('\'')).remove(QLatin1Char('"'));
        uri = uri.trimmed();
        // The store the dialog searched: a model it listed is found there.
        const QVariant store = dialog->mlflow_tracking_uri.isEmpty() ? QVariant() : QVariant(dialog->mlflow_tracking_uri);
        step = Step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, store},
                                             {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, uri},
                                             {StepParam::NEW_COLUMN_NAME, name},
                                             {StepParam::COLUMN_LIST, features}});
    } else {
        // The configuration must have been loaded, not merely its path typed: a path with no data
        // behind it is refused.
        if (!dialog->model_conf_data || dialog->model_conf_data->isEmpty()) {
            popup_error(QStringLiteral("No model selected"), QString(), QStringLiteral("Model error"));
            return;
        }
        // The question below runs an event loop in which the dialog may delete itself, and its
        // fields are read afterwards; this pointer turns null when that happens.
        const QPointer<PredictDialog> asked(dialog);
        const std::weak_ptr<bool> alive = alive_;
        for (const QString& f : features) {
            if (!f.isEmpty()) continue;
            const auto answer = msg_box->question(
                QStringLiteral("Some features are not provided and the prediction will most likely fail. \n\n"
                               "Continue predicting?"),
                QStringLiteral("Missing Feature"), MsgBox::Yes | MsgBox::No, MsgBox::No);
            if (answer != MsgBox::Yes || alive.expired() || !asked) return;
            // One question covers all the gaps: the loop ends at the first empty feature once the
            // user agrees. With no empty feature nothing is asked, and No is the default answer.
            break;
        }
        step = Step(StepType::NODE_PREDICT,
                    {{StepParam::NODE_MODEL_CONF_PATH, dialog->ui->model_path_line_edit->text()},
                     {StepParam::NEW_COLUMN_NAME, dialog->ui->predicted_label_name_line_edit->text()},
                     {StepParam::COLUMN_LIST, features}});
    }
    wsm->add_log(step->get_friendly_name());
    _run_step(*step);
}
