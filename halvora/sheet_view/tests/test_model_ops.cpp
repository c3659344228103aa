// Models from a worksheet on a node launched on this machine: the build's
// dialog answers, the monitoring cycle and each way it ends, what a
// completed build offers, and the Excel model's way to the user's disk.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QUuid>

#include "closed_client.h"
#include "event_hub/event_hub.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/ws.h"
#include "model_data.h"
#include "model_forms/build_model_dialog.h"
#include "model_forms/model_result_dialog.h"
#include "model_forms/predict_dialog.h"
#include "halvoracore/settings/core_conf.h"
#include "node_sheet_fixture.h"
#include "sheet_fixture.h"
#include "sheet_jobs/model_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "ui_buildmodeldialog.h"
#include "ui_modelresultdialog.h"
#include "ui_predictdialog.h"

using namespace halvoracore;

namespace {

using halvora_test::closed_client;
using halvora_test::iris_csv;

// Filled by position from the hub's arguments with the node left out. All four are QStrings, so
// the order here must follow the one in SetUp().
struct ModelPageRequest {
    QString svc, url, tab_name, tool_tip;
};

using B = Ui_build_model_dialog;
using R = Ui_model_result_dialog;

class ModelOps : public NodeSheetTest {
protected:
    void SetUp() override {
        NodeSheetTest::SetUp();
        if (HasFatalFailure()) return;
        // Questions answered No: nothing is opened on the desktop.
        // The studio's node list is where a build looks its node up.
        ctx->cloud_manager->add_node(node);
        // Assigning the new recording straight away would build it before the old one is
        // destroyed, and the old one's end would then clear what the new one has set up.
        boxes.reset();  // first: its end clears the recording
        boxes = std::make_unique<halvora_test::MsgBoxRecording>("No");
        ctx->signals->connect_to_on_open_ext_svc_web_page(
            [this](const QString& svc, const QString& url, const CloudNodePtr&, const QString& name,
                   const QString& tip) { pages.push_back({svc, url, name, tip}); },
            &receiver);
    }
    // Opens the iris table from the node's home and stores the tab in sheet, or in *into when that
    // is given. The tab is stored only after it has loaded, so a failure leaves the target as it
    // was. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT returns only
    // from here.
    void open_iris(int tab_id = 2, std::unique_ptr<SheetView>* into = nullptr) {
        write_home_file("iris.csv", iris_csv());
        auto s = Tab::create<SheetView>(tab_id, QStringLiteral("iris.csv"), ctx.get(),
                                        std::make_shared<NodeFileConnConf>("/home/ubuntu/iris.csv"), node,
                                        std::make_shared<PandasEngConf>());
        s->open();
        ASSERT_TRUE(halvora_test::wait_until([&] { return s->load_finished(); }, 120000));
        ASSERT_EQ(s->state, TabState::READY) << messages().join("|").toStdString();
        (into ? *into : sheet) = std::move(s);
    }
    // Ctrl+M with the dialog answered: the target, then whatever more sets.
    CreateModelThread* build(const QString& target, std::function<void(B*)> more = {}, int wait_sec = 0) {
        // The answer is registered before _on_model() opens the dialog, and captures copies
        // because it runs later.
        on_next_modal<BuildModelDialog>(win.get(), [=](BuildModelDialog* d) {
            // The column is looked up by the item's data, not its shown text. findData() gives -1
            // when nothing matches, which leaves the combo without a selection.
            d->ui->target_combo->setCurrentIndex(d->ui->target_combo->findData(target));
            d->ui->limit_models_edit->setText("decision_tree, linear");
            // Runs last, so a test can override the settings above.
            if (more) more(d->ui.get());
            d->accept();
        });
        sheet->_on_model();
        CreateModelThread* job = sheet->create_model_thread;
        // The pointer is null when the dialog's answer was refused. A wait of 0 seconds makes the
        // polls follow each other without a pause; a test that needs the real pause passes it in.
        if (job) job->check_if_model_completed_sec = wait_sec;
        return job;
    }
    // Until the cycle has ended (no run, none due).
    bool cycle_ended(int timeout_ms = 300000) {
        // Returns false on timeout, so callers assert on it. The finish handlers and the result
        // dialog run while this waits, so their answers must be registered beforehand.
        return halvora_test::wait_until([&] { return !sheet->model_build_active(); }, timeout_ms);
    }
    // Title and message are joined as "title: message", so a box without a title begins with ": ".
    // An empty kind takes every box.
    QStringList box_texts(const QString& kind = QString()) const {
        QStringList out;
        for (const QJsonObject& b : boxes->boxes())
            if (kind.isEmpty() || b.value("kind").toString() == kind)
                out << b.value("title").toString() + ": " + b.value("msg").toString();
        return out;
    }
    // Picks out the notices that a build has started, so tests can tell a build that began from
    // one that failed earlier.
    QStringList starts() const {
        QStringList out;
        for (const QString& t : box_texts())
            if (t.contains("Started building '")) out << t;
        return out;
    }
    // Copies the texts of the worksheet's activity log, so that a snapshot can be compared with a
    // later state.
    QStringList log_lines() const {
        QStringList out;
        for (const auto& e : sheet->wsm->ws.get()->activity_log()->entries()) out << e.text;
        return out;
    }

    QObject receiver;
    std::vector<ModelPageRequest> pages;
};

}  // namespace

TEST_F(ModelOps, EmptyNumberFieldsAndNoTargetStartNothing) {
    ASSERT_NO_FATAL_FAILURE(open_iris());
    // Compared again after the refused cases, to show that none of them left a trace in the log.
    const QStringList before = log_lines();
    struct Case {
        QString target;
        std::function<void(B*)> more;
        QString msg;
    };
    // The Excel case ticks the box before it clears the row count, since the count matters only
    // with the box on. The accepted build further down clears the same field with the box off.
    const Case cases[] = {
        {"", {}, "Please select target column."},
        {"target", [](B* u) { u->training_samples_edit->clear(); }, "Please enter the number of rows to train on."},
        {"target", [](B* u) {
             u->build_excel_check->setChecked(true);
             u->excel_rows_edit->clear();
         },
         "Please enter the number of rows for the Excel model."},
    };
    for (const Case& c : cases) {
        boxes->clear();
        // build() returns whatever thread the sheet holds, so a null pointer proves a refusal only
        // while the tab has had no build. The refused cases therefore come before the accepted
        // one.
        EXPECT_EQ(build(c.target, c.more), nullptr) << c.msg.toStdString();
        ASSERT_EQ(boxes->boxes().size(), 1) << c.msg.toStdString();
        EXPECT_EQ(boxes->boxes()[0].value("msg").toString(), c.msg);
        EXPECT_TRUE(boxes->boxes()[0].value("user_error").toBool());
    }
    EXPECT_EQ(log_lines(), before);
    // Without the Excel box an empty row count is not read.
    boxes->clear();
    // Registered now because the build offers its result while the test waits at the end. Until
    // then the answers for two kinds of dialog are pending together.
    on_next_modal<ModelResultDialog>(win.get(), [](ModelResultDialog* d) { d->reject(); });
    CreateModelThread* job = build("target", [](B* u) {
        u->build_excel_check->setChecked(false);
        u->excel_rows_edit->clear();
    });
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->model_config.excel_rows_to_export.has_value());
    // The iris table has 150 rows, so the untouched default trains on the whole table.
    EXPECT_EQ(job->model_config.re_sample_size, 150);
    // The test picks no modelling type, so the dialog itself has to arrive at a classification for
    // this target.
    EXPECT_EQ(job->model_config.problem_type, "CLASSIFICATION");
    // Both names are made from the tab's name and the target column, each with a capital:
    // "iris.csv" and "target" give "Iris.csv Target".
    EXPECT_EQ(job->model_config.model_name, "Iris.csv Target");
    EXPECT_EQ(job->model_config.log_exp_name, "Iris.csv Target");
    EXPECT_EQ(job->model_config.node_instance_id, node->instance_id);
    EXPECT_FALSE(job->model_config.build_id.isEmpty());
    EXPECT_EQ(log_lines().last(), "Creating model");
    // The second build of this tab is refused while the first is watched.
    boxes->clear();
    // No answer is registered for a second build dialog, so the refusal has to come before one
    // opens. No events are handled since the first build was accepted, so that one is still being
    // watched.
    sheet->_on_model();
    ASSERT_EQ(box_texts().size(), 1);
    EXPECT_TRUE(box_texts()[0].startsWith("Model job is active: Model job already building.")) << box_texts()[0].toStdString();
    // The first build is left to finish, so that neither its thread nor its dialog reaches into
    // the tear-down.
    ASSERT_TRUE(cycle_ended());
}

TEST_F(ModelOps, AllFiveActionsOfACompletedBuild) {
    ASSERT_NO_FATAL_FAILURE(open_iris());
    // The folders "new/folder" do not exist yet, so the download has to create them.
    QTemporaryDir out;
    const QString xl = out.path() + "/new/folder/iris.xlsx";
    bool offered = false;
    // The answer writes to locals by reference. It runs inside cycle_ended() below, while they are
    // still alive.
    on_next_modal<ModelResultDialog>(win.get(), [&](ModelResultDialog* d) {
        offered = true;
        for (QCheckBox* R::*c : {&R::mlflow_register_model_check, &R::predict_now_check, &R::download_xl_check,
                                 &R::mlflow_check, &R::jupyter_check})
            (d->ui.get()->*c)->setChecked(true);
        d->ui->xl_path_edit->setText(xl);
        d->accept();
    });
    // The workbook has to be built for the download in the dialog to have something to fetch.
    CreateModelThread* job = build("target", [](B* u) { u->build_excel_check->setChecked(true); });
    ASSERT_TRUE(job);
    ASSERT_TRUE(cycle_ended());
    ASSERT_TRUE(offered) << box_texts().join("\n").toStdString();
    // The cycle may ask the node many times, but the start is announced once.
    EXPECT_EQ(starts().size(), 1);
    EXPECT_TRUE(starts().value(0).endsWith("~/models/iris_csv_target/v1")) << starts().value(0).toStdString();
    EXPECT_TRUE(log_lines().contains("Completed creating model"));
    // A copy, because the waits below handle events and the job need not outlive them. The
    // experiment and run ids checked next are taken from it.
    const ModelConfig c = job->model_config;
    // The pages, in order, with their exact addresses.
    ASSERT_EQ(pages.size(), 2u);
    // Of the five actions only MLflow and the notebook open a page. They are requested in this
    // order, whatever the other three are doing.
    EXPECT_EQ(pages[0].svc, "mlflow");
    EXPECT_EQ(pages[0].url, "http://127.0.0.1:{port}/#/experiments/" + c.log_exp_id + "/runs/" +
                                c.log_exp_full_final_run_id);
    EXPECT_EQ(pages[0].tab_name, "Test node MLflow");
    EXPECT_EQ(pages[0].tool_tip, "MLflow UI on Cloud Node Test node");
    EXPECT_EQ(pages[1].svc, "jupyter_lab");
    EXPECT_EQ(pages[1].url, "http://127.0.0.1:{port}/doc/tree/models/iris_csv_target/v1/model.ipynb");
    EXPECT_EQ(pages[1].tab_name, "Test node notebook");
    EXPECT_EQ(pages[1].tool_tip, "Jupyter notebook on Cloud Node Test node");
    // Registration, the prediction and the workbook, each its own way.
    ASSERT_TRUE(halvora_test::wait_until(
        [&] {
            // The three remaining actions finish in no fixed order, so one condition waits for all
            // of them and for the tab to be ready again.
            return sheet->column_names().contains("target_predicted") && QFile::exists(xl) &&
                   sheet->register_model_thread && sheet->register_model_thread->isFinished() &&
                   sheet->state == TabState::READY;
        },
        180000))
        << box_texts().join("\n").toStdString();
    // The trailing 1 is the version: it is the first model registered under this name.
    EXPECT_EQ(sheet->register_model_thread->op_result.msg, "Registered as models:/Iris.csv Target/1");
    EXPECT_EQ(sheet->register_model_thread->success_msg, "Registered model Iris.csv Target");
    {
        // The block limits how long the Python lock is held. Keeping it during the wait below
        // would block any other thread that needs Python.
        Gil gil;
        py::object df = py::reinterpret_borrow<py::object>(sheet->data_frame().ptr());
        // Comparing gives true or false per row and the mean is the share of matches, so 0.9 asks
        // for at least 135 of the 150 rows.
        EXPECT_GE(df["target_predicted"].attr("eq")(df["target"]).attr("mean")().cast<double>(), 0.9);
    }
    // The file can exist a moment before its question is shown, so the question gets a wait of its
    // own.
    EXPECT_TRUE(halvora_test::wait_until(
        [&] { return box_texts("question").size() == 1; }, 10000));
    EXPECT_EQ(box_texts("question").value(0),
              "Export completed: Model export to iris.xlsx is completed.\n\nWould you like to open the file in Excel?");
    EXPECT_TRUE(box_texts("error").isEmpty()) << box_texts("error").join("\n").toStdString();
    // The download's own folder is gone once the workbook is in place.
    EXPECT_TRUE(QDir(CoreDef::TEMP_FOLDER()).entryList({"*-*-*-*-*"}, QDir::Dirs).isEmpty());
}

TEST_F(ModelOps, EachEndOfTheCycleShowsOneBoxAndPollsNoMore) {
    ASSERT_NO_FATAL_FAILURE(open_iris());
    // Kept because later parts put a closed client in its place and need this one back.
    const WebSocketClientPtr real = sheet->wsm->webs_client.get();

    // A refused start: regression on a text target.
    CreateModelThread* job = build("target", [](B* u) { u->modeling_type_combo->setCurrentText("Regression"); });
    ASSERT_TRUE(job);
    ASSERT_TRUE(cycle_ended());
    ASSERT_EQ(box_texts().size(), 1) << box_texts().join("\n").toStdString();
    EXPECT_TRUE(box_texts("error")[0].contains("Could not build model")) << box_texts()[0].toStdString();
    EXPECT_TRUE(box_texts("error")[0].contains("A regression needs a numeric target"));
    // The flag is still off, so the job ended in its start phase and never went over to asking for
    // the state.
    EXPECT_FALSE(job->status_check);

    // A node found out of service before the start.
    boxes->clear();
    // The flag goes back up only after the cycle has ended, because the job looks at it while it
    // runs and not when the dialog is answered.
    node->ready = false;
    job = build("target");
    ASSERT_TRUE(cycle_ended());
    node->ready = true;
    ASSERT_EQ(box_texts().size(), 1) << box_texts().join("\n").toStdString();
    EXPECT_TRUE(box_texts("error")[0].contains("The cloud node Test node is no longer ready; the model build was not started"));
    EXPECT_TRUE(starts().isEmpty());

    // Connections lost from the start: ten tolerated, the eleventh ends it.
    boxes->clear();
    sheet->wsm->webs_client = closed_client(node);
    job = build("target");
    ASSERT_TRUE(cycle_ended());
    // The count stops at 11: ten failures in a row are borne, and the next one exceeds the limit
    // and ends the cycle with a single box.
    EXPECT_EQ(job->subsequent_webs_error_count, 11);
    ASSERT_EQ(box_texts().size(), 1) << box_texts().join("\n").toStdString();
    EXPECT_TRUE(box_texts("error")[0].startsWith("Connection error: Too many web socket connection errors occurred."));

    // Lost at the start, then back: the node never had the build, which is final.
    boxes->clear();
    // The closed client of the part above is still in place, so this build loses its start as
    // well.
    job = build("target");
    ASSERT_TRUE(halvora_test::wait_until([&] { return job->subsequent_webs_error_count >= 1; }, 60000));
    // The working client returns after at least one failure and has to be there before the
    // eleventh, or the cycle would end as in the part above.
    sheet->wsm->webs_client = real;
    ASSERT_TRUE(cycle_ended());
    ASSERT_EQ(box_texts().size(), 1) << box_texts().join("\n").toStdString();
    EXPECT_TRUE(box_texts("error")[0].contains("Could not build model"));
    // An answer that the model is unknown ends the cycle at once. Unlike a lost connection, it is
    // not counted and tried again.
    EXPECT_EQ(job->op_result.error_code, OPResultErrorCode::MODEL_NOT_FOUND);
    EXPECT_TRUE(starts().isEmpty());
}

TEST_F(ModelOps, ClosingTheTabEndsThePollAtOnce) {
    ASSERT_NO_FATAL_FAILURE(open_iris());
    // This test keeps the real pause, so that closing the tab meets a job that is waiting. The
    // QPointer turns null if the thread object is deleted meanwhile.
    QPointer<CreateModelThread> job = build("target", {}, AppDef::CHECK_IF_MODEL_COMPLETED_SEC);
    ASSERT_TRUE(job);
    // The start notice has been shown: the next run waits its 5 s.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !starts().isEmpty() && job->isRunning(); }, 60000));
    // Shows that the run now in progress is a check on the build and not its start.
    ASSERT_TRUE(job->status_check);
    sheet->delete_tab();
    sheet.reset();
    // Two seconds are less than the five-second pause, so this passes only if closing the tab cuts
    // the pause short.
    EXPECT_TRUE(halvora_test::wait_until([&] { return !job || job->isFinished(); }, 2000));
    // Asking would have replaced the record the first answer left.
    if (job) EXPECT_FALSE(job->answered);
}

TEST_F(ModelOps, ExcelModelDownloadsNeverSwapOrLoseFiles) {
    ASSERT_NO_FATAL_FAILURE(open_iris());
    std::unique_ptr<SheetView> other;
    // Both tabs use the same node, and both workbooks are called xl_model.xlsx there. A shared
    // local name during the download would let one overwrite the other, and the differing contents
    // would show it.
    ASSERT_NO_FATAL_FAILURE(open_iris(3, &other));
    write_home_file("models/a/v1/xl_model.xlsx", "workbook a");
    write_home_file("models/b/v1/xl_model.xlsx", "workbook b");
    QTemporaryDir out;
    // A file that cannot be opened reads as "(none)", which keeps it apart from an empty one.
    auto read = [](const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    };
    // Only the two fields that lead to the file are set: "a" and "v1" stand for
    // models/a/v1/xl_model.xlsx in the node's home.
    ModelConfig a, b;
    a.short_model_name = "a";
    b.short_model_name = "b";
    a.version_name = b.version_name = "v1";
    // Both at once, from two tabs: each gets its own.
    sheet->start_xl_model_download(a, out.path() + "/a.xlsx");
    // Started before any events are handled, so the two downloads overlap.
    other->start_xl_model_download(b, out.path() + "/b.xlsx");
    ASSERT_TRUE(halvora_test::wait_until([&] { return box_texts("question").size() == 2; }, 60000))
        << box_texts().join("\n").toStdString();
    EXPECT_EQ(read(out.path() + "/a.xlsx"), "workbook a");
    EXPECT_EQ(read(out.path() + "/b.xlsx"), "workbook b");

    struct Case {
        QString target;
        QString keeps;  // what must still be there afterwards
    };
    // A target that cannot be replaced (a folder with the user's file in
    // it), and one without a folder.
    QDir().mkpath(out.path() + "/taken.xlsx");
    // A file inside makes the folder non-empty, so it cannot be removed to make room for the
    // workbook, and its content shows whether anything was touched.
    QFile keep(out.path() + "/taken.xlsx/mine.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
    keep.close();
    for (const Case& c : {Case{out.path() + "/taken.xlsx", out.path() + "/taken.xlsx/mine.txt"}, Case{"m.xlsx", ""}}) {
        boxes->clear();
        sheet->start_xl_model_download(a, c.target);
        ASSERT_TRUE(halvora_test::wait_until([&] { return !boxes->boxes().isEmpty(); }, 60000));
        // One message in all: a failed move must not be followed by the question about opening the
        // file.
        EXPECT_EQ(messages(), QStringList{"Could not download Excel model."}) << c.target.toStdString();
        if (!c.keeps.isEmpty()) EXPECT_EQ(read(c.keeps), "mine");
    }
    // A name without a folder would resolve against the working directory, so nothing may have
    // been written there.
    EXPECT_FALSE(QFile::exists("m.xlsx"));
    // A workbook the node does not have fails at the move.
    boxes->clear();
    ModelConfig none;
    none.short_model_name = "none";
    none.version_name = "v1";
    // The target is the good workbook of the first part. It has to survive, so an existing file
    // may not be removed before its replacement is at hand.
    sheet->start_xl_model_download(none, out.path() + "/a.xlsx");
    ASSERT_TRUE(halvora_test::wait_until([&] { return !boxes->boxes().isEmpty(); }, 60000));
    EXPECT_EQ(messages(), QStringList{"Could not download Excel model."});
    EXPECT_EQ(read(out.path() + "/a.xlsx"), "workbook a");
    // The pattern fits names of five groups joined by dashes, the form of a UUID, so a leftover
    // download folder would be listed after successes and failures alike.
    EXPECT_TRUE(QDir(CoreDef::TEMP_FOLDER()).entryList({"*-*-*-*-*"}, QDir::Dirs).isEmpty());
}

TEST_F(ModelOps, PredictionStepsFromTheRegistryAndFromALocalConf) {
    ASSERT_NO_FATAL_FAILURE(open_iris());
    // The registry part below needs a registered model, so the build's result dialog asks for
    // registration and nothing else.
    on_next_modal<ModelResultDialog>(win.get(), [](ModelResultDialog* d) {
        d->ui->mlflow_register_model_check->setChecked(true);
        d->accept();
    });
    ASSERT_TRUE(build("target"));
    ASSERT_TRUE(cycle_ended());
    ASSERT_TRUE(halvora_test::wait_until(
        [&] { return sheet->register_model_thread && sheet->register_model_thread->isFinished(); }, 60000));
    ASSERT_TRUE(sheet->register_model_thread->op_result.success);
    // Waits for the tab to be ready, the queue to be empty and the node's step thread to be idle,
    // since a new step may pass through each of them.
    auto settle = [&] {
        return halvora_test::wait_until(
            [&] {
                return sheet->state == TabState::READY && sheet->queued_run_count() == 0 &&
                       !(sheet->step_node_thread && sheet->step_node_thread->isRunning());
            },
            120000);
    };
    auto last_step = [&] { return sheet->wsm->ws.get()->step_list().last(); };
    // Waits inside the dialog's own loop for its feature rows.
    auto load = [](PredictDialog* d) {
        // The details arrive from the registry later, so events are handled until the four feature
        // rows exist, one for each iris measurement.
        d->_load_model_details();
        return halvora_test::wait_until([&] { return d->feature_combo_list.size() == 4; }, 60000);
    };

    // The registry: quotes and outer blanks go, an empty name is "prediction",
    // and the store is the one the dialog searched.
    bool loaded = false;
    on_next_modal<PredictDialog>(win.get(), [&](PredictDialog* d) {
        d->ui->model_location_combo->setCurrentText("MLflow model registry");
        d->ui->model_path_line_edit->setText("models:/Iris.csv Target/1");
        loaded = load(d);
        // The path is spoiled only after the features have loaded with the clean one. OK then has
        // to turn it back into "models:/Iris.csv Target/1", even though the two quotes do not
        // match.
        d->ui->model_path_line_edit->setText("  'models:/Iris.csv Target/1\"  ");
        d->ui->predicted_label_name_line_edit->clear();
        d->_on_ok();
    });
    boxes->clear();
    sheet->on_predict();
    ASSERT_TRUE(loaded) << messages().join("\n").toStdString();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(sheet->column_names().contains("prediction")) << messages().join("\n").toStdString();
    Step step = last_step();
    EXPECT_EQ(step.step_type, StepType::NODE_PREDICT);
    EXPECT_EQ(step.step_params.value(StepParam::NODE_MODEL_MLFLOW_MODEL_URI).toString(), "models:/Iris.csv Target/1");
    const QString store = core_conf_glbl.mlflow__db_conn_str();
    // Without a configured store the parameter has to be a null QVariant, not an empty string.
    EXPECT_EQ(step.step_params.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI),
              store.isEmpty() ? QVariant() : QVariant(store));
    // The columns must stand in the order of the model's features, so the lists are compared as
    // they are, without sorting.
    EXPECT_EQ(step.step_params.value(StepParam::COLUMN_LIST).toStringList(),
              (QStringList{"sepal length (cm)", "sepal width (cm)", "petal length (cm)", "petal width (cm)"}));
    EXPECT_TRUE(log_lines().contains(step.get_friendly_name()));

    // A copy of the build's configuration on this machine only.
    QTemporaryDir here;
    const QString conf = here.path() + "/model.conf";
    ASSERT_TRUE(QFile::copy(home() + "/models/iris_csv_target/v1/model.conf", conf));
    auto local = [&](const QString& name, int blank_features) {
        on_next_modal<PredictDialog>(win.get(), [=](PredictDialog* d) {
            d->ui->model_location_combo->setCurrentText("Local computer");
            d->ui->model_path_line_edit->setText(conf);
            // There is no wait as in load(): the file is on this machine, and the next line
            // indexes the feature rows directly, so they have to exist when this call returns.
            d->_load_model_details();
            // Index -1 takes the column away from a feature, starting with the first.
            // blank_features must not exceed the number of rows.
            for (int i = 0; i < blank_features; ++i) d->feature_combo_list[i]->setCurrentIndex(-1);
            d->ui->predicted_label_name_line_edit->setText(name);
            d->_on_ok();
        });
        sheet->on_predict();
    };
    // Two features without a column: one question, answered No: nothing runs.
    const int steps_before = sheet->wsm->ws.get()->step_list().size();
    const QStringList log_before = log_lines();
    boxes->clear();
    local("from_conf", 2);
    ASSERT_TRUE(settle());
    // The whole list is compared, so two blank features have to lead to one question, not one
    // each.
    EXPECT_EQ(box_texts(), QStringList{"Missing Feature: Some features are not provided and the prediction will most "
                                       "likely fail. \n\nContinue predicting?"});
    EXPECT_EQ(sheet->wsm->ws.get()->step_list().size(), steps_before);
    EXPECT_EQ(log_lines(), log_before);
    boxes->clear();
    local("from_conf", 0);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(sheet->column_names().contains("from_conf")) << messages().join("\n").toStdString();
    // The step keeps the path on this machine that was typed into the dialog, not the model's path
    // on the node.
    EXPECT_EQ(last_step().step_params.value(StepParam::NODE_MODEL_CONF_PATH).toString(), conf);
    {
        Gil gil;
        py::object df = py::reinterpret_borrow<py::object>(sheet->data_frame().ptr());
        // Both routes lead to the same model, so the two columns have to agree in every row.
        EXPECT_TRUE(df["from_conf"].attr("equals")(df["prediction"]).cast<bool>());
    }

    // The direct Excel route: the tab is busy until the workbook is in place.
    struct XlCase {
        QString conf;
        QString box;
    };
    // The second path names a model that was never built, so the same call is seen to succeed and
    // to fail.
    const XlCase xl_cases[] = {
        {"/home/ubuntu/models/iris_csv_target/v1/model.conf",
         "Export completed: Model export to direct.xlsx is completed.\n\nWould you like to open the file in Excel?"},
        {"/home/ubuntu/models/none/v1/model.conf", ": Could not export model to Excel"},
    };
    for (const XlCase& c : xl_cases) {
        boxes->clear();
        const QString target = here.path() + "/direct.xlsx";
        // Both cases write to one target. Removing it first keeps the failing case from finding
        // the workbook of the one before.
        QFile::remove(target);
        sheet->_export_model_to_xl(c.conf, target, 10);
        EXPECT_EQ(sheet->state, TabState::PROCESSING);
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->state == TabState::READY; }, 60000));
        ASSERT_EQ(box_texts().size(), 1) << box_texts().join("\n").toStdString();
        EXPECT_TRUE(box_texts()[0].startsWith(c.box)) << box_texts()[0].toStdString();
        // size() is 0 for a missing file, so one comparison covers both cases: there is content
        // exactly when the success box was shown.
        EXPECT_EQ(QFileInfo(target).size() > 0, c.box.startsWith("Export")) << c.conf.toStdString();
    }

    // What OK refuses, and the MLflow page instead of a prediction.
    struct Case {
        QString location;
        bool open_mlflow_ui;
        QString box;
    };
    const Case cases[] = {
        {"S3", false, "Reading models directly from S3 is not finalized yet.\n\nIn the mean time,you can store models "
                      "on S3 through MLflow"},
        {"Local computer", false, "Model error: No model selected"},
        {"MLflow model registry", true, ""},
    };
    for (const Case& c : cases) {
        boxes->clear();
        pages.clear();
        // The dialog is created but never shown, and its OK handler is empty. The sheet's handler
        // is called directly below, so the test itself keeps ownership and deletes the dialog each
        // round.
        std::unique_ptr<PredictDialog> d(HLVDialog::create<PredictDialog>(
            win.get(), ctx.get(), sheet->wsm, sheet->tab_id, sheet->column_names(), PredictDialog::DialogOkHandler()));
        d->ui->model_location_combo->setCurrentText(c.location);
        d->open_mlflow_ui = c.open_mlflow_ui;
        const int before = sheet->wsm->ws.get()->step_list().size();
        sheet->_on_predict_dialog_ok(d.get());
        EXPECT_EQ(sheet->wsm->ws.get()->step_list().size(), before) << c.location.toStdString();
        // The S3 notice has no title, so ": " is put in front of it to match box_texts(). The
        // "Model error" entry already holds its title, and an empty entry means that no box may
        // appear.
        EXPECT_EQ(box_texts(), c.box.isEmpty() ? QStringList() : QStringList{c.box.startsWith("Model error") ? c.box : ": " + c.box});
        // Asking for the MLflow page comes before the check for a model: no path is entered here
        // either, yet no "No model selected" box is shown.
        if (c.open_mlflow_ui) {
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_EQ(pages[0].url, "http://127.0.0.1:{port}/#/models");
            EXPECT_EQ(pages[0].tab_name, "Test node MLflow");
            EXPECT_EQ(pages[0].tool_tip, "MLflow UI on Test node");
        }
    }
}
