// The search and metadata jobs and the dialogs that start them, against a
// node launched on this machine with an iris model built and registered
// there: what they find and fetch, a replaced search or load, a dialog closed
// mid-search, and the one store used from search to prediction.
#include <QComboBox>
#include <QDirIterator>
#include <QFrame>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QUuid>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "halvoracore/worksheet/wsm.h"
#include "model_build.h"
#include "model_data.h"
#include "model_forms/get_model_meta_thread.h"
#include "model_forms/predict_dialog.h"
#include "model_forms/search_models_dialog.h"
#include "model_forms/search_models_thread.h"
#include "node_fixture.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"
#include "ui_predictdialog.h"
#include "ui_searchmodelsdialog.h"

using namespace halvoracore;

namespace {

using halvora_test::iris_csv;

class ModelFormsNodeTest : public StudioTest<node_test::NodeTest> {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        if (HasFatalFailure()) return;
        write_home_file("iris.csv", iris_csv());
        wsm = std::make_shared<WorksheetManager>(node, cm.get());
        auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/iris.csv");
        conf->sampling_method = "All";
        const OPResult r = wsm->load(conf, make_eng_conf(HLVEng::PANDAS));
        ASSERT_TRUE(r.success) << r.msg.toStdString();
    }
    void TearDown() override {
        wsm.reset();
        StudioTest::TearDown();
    }

    // Builds the iris model into store (none: the node's own) and registers it.
    ModelConfig build_and_register(const QString& store = QString()) {
        ModelConfig c;
        c.model_name = "Iris.csv Target";
        c.target = "target";
        c.re_sample_size = 100000;
        c.problem_type = "CLASSIFICATION";
        c.limit_to_models = "decision_tree";
        c.user_name = "tester";
        c.node_name = "Test node";
        c.build_for_excel = false;
        c.log_exp_name = "iris";
        c.log_db_conn_str = store;
        c.build_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QString why;
        c = halvora_test::build_and_register(*wsm, c, 3000, &why);
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        return c;
    }

    template <class Job>
    bool run(Job* job) {
        bool ended = false;
        QObject::connect(job, &QThread::finished, win.get(), [&] { ended = true; });
        job->start();
        return halvora_test::wait_until([&] { return ended && job->isFinished(); }, 60000);
    }

    SearchModelsDialog* search_dialog(const QString& store) {
        return HLVDialog::create<SearchModelsDialog>(win.get(), ctx.get(), wsm, store);
    }
    bool searched(SearchModelsDialog* d) {
        return halvora_test::wait_until([&] { return d->search_models_thread.isNull(); }, 60000);
    }
    QStringList rows(SearchModelsDialog* d) const {
        QStringList out;
        for (int i = 0; i < d->ui->results_tree->topLevelItemCount(); ++i)
            out << d->ui->results_tree->topLevelItem(i)->text(0);
        return out;
    }
    QStringList columns() const {
        return {"sepal length (cm)", "sepal width (cm)", "petal length (cm)", "petal width (cm)", "target"};
    }

    std::shared_ptr<WorksheetManager> wsm;
};

}  // namespace

TEST_F(ModelFormsNodeTest, RegistryModelIsFoundFetchedAndShown) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    const ModelConfig built = build_and_register();
    ASSERT_FALSE(HasFailure());

    // The jobs on their own, with the arguments they default.
    auto* search = new SearchModelsThread(win.get(), ctx.get(), wsm);
    EXPECT_TRUE(search->mlflow_tracking_uri.isNull());
    EXPECT_TRUE(search->filter_string_b64.isNull());
    EXPECT_EQ(search->max_results, 100);
    EXPECT_FALSE(search->model_search_results);
    ASSERT_TRUE(run(search));
    ASSERT_TRUE(search->op_result.success) << search->op_result.msg.toStdString();
    ASSERT_TRUE(search->model_search_results);
    ASSERT_EQ(search->model_search_results->results.size(), 1);
    EXPECT_EQ(search->model_search_results->results[0].model_name, "Iris.csv Target");
    EXPECT_EQ(search->model_search_results->results[0].latest_v, 1);

    auto* meta = new GetModelMetaThread(win.get(), ctx.get(), wsm, "models:/Iris.csv Target/1");
    ASSERT_TRUE(run(meta));
    ASSERT_TRUE(meta->op_result.success) << meta->op_result.msg.toStdString();
    ASSERT_TRUE(meta->model_conf);
    EXPECT_EQ(meta->model_conf->log_exp_full_final_run_id, built.log_exp_full_final_run_id);
    ASSERT_TRUE(meta->prepare_ws_binary);
    // Still Base64: one byte per character.
    EXPECT_TRUE(QByteArray::fromBase64(*meta->prepare_ws_binary, QByteArray::AbortOnBase64DecodingErrors).startsWith("PK"));
    auto* missing = new GetModelMetaThread(win.get(), ctx.get(), wsm, "models:/Nope/1");
    ASSERT_TRUE(run(missing));
    EXPECT_FALSE(missing->op_result.success);
    EXPECT_FALSE(missing->model_conf);
    EXPECT_FALSE(missing->prepare_ws_binary);

    // The search dialog: a search replaced at once reports once.
    std::unique_ptr<SearchModelsDialog> d(search_dialog(QString()));
    d->ui->model_name_edit->setText("iris");
    d->ui->search_button->click();
    d->ui->search_button->click();
    ASSERT_TRUE(searched(d.get()));
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes->boxes().isEmpty()) << messages().join("|").toStdString();
    EXPECT_EQ(rows(d.get()), QStringList{"Iris.csv Target  "});
    d->ui->results_tree->setCurrentItem(d->ui->results_tree->topLevelItem(0));
    EXPECT_EQ(d->ui->v_to_use_combo->currentText(), "1");
    // Closed mid-search: nothing is called on it, and the job ends on its own.
    d->ui->search_button->click();
    QPointer<SearchModelsThread> orphan = d->search_models_thread;
    d.reset();
    ASSERT_FALSE(orphan.isNull());
    ASSERT_TRUE(halvora_test::wait_until(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return orphan.isNull();
        },
        60000));
    EXPECT_TRUE(boxes->boxes().isEmpty());

    // The predict dialog loads it, presets every feature, opens its worksheet.
    QList<QString> opened;
    ctx->signals->connect_to_on_open_sheet_view([&](const QString& p, const QString& n, bool) { opened << n << p; },
                                                win.get());
    QPointer<PredictDialog> p = HLVDialog::create<PredictDialog>(win.get(), ctx.get(), wsm, 2, columns(),
                                                                 PredictDialog::DialogOkHandler(), QString());
    p->ui->model_path_line_edit->setText("models:/Nope/1");
    p->_load_model_details();
    // A second load replaces the first, whose end is never heard.
    p->ui->model_path_line_edit->setText(" models:/Iris.csv Target/1 ");
    p->_load_model_details();
    EXPECT_FALSE(p->ui->load_model_button->isEnabled());
    ASSERT_TRUE(halvora_test::wait_until([&] { return p->ui->load_model_button->isEnabled(); }, 60000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes->boxes().isEmpty()) << messages().join("|").toStdString();
    EXPECT_FALSE(p->ui->model_details_frame->isHidden());
    EXPECT_EQ(p->ui->predicted_label_name_line_edit->text(), "target");
    EXPECT_EQ(p->get_selected_features(), columns().mid(0, 4));
    EXPECT_EQ(p->size(), QSize(600, 280 + 4 * 30));
    ASSERT_FALSE(p->ui->open_model_ws_button->isHidden());
    p->ui->open_model_ws_button->click();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0], "prepare Iris.csv Target");
    QFile ws(opened[1]);
    ASSERT_TRUE(ws.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ws.read(2) == "PK");
    // A new load hides the worksheet of the model shown before.
    p->_load_model_details();
    EXPECT_TRUE(p->ui->open_model_ws_button->isHidden());
    delete p.data();
}

TEST_F(ModelFormsNodeTest, OneStoreFromSearchToPredictionAndNoPasswordKept) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    const QString store = "sqlite:///models/second.db";
    build_and_register(store);
    ASSERT_FALSE(HasFailure());

    std::unique_ptr<SearchModelsDialog> d(search_dialog(store));
    d->ui->search_button->click();
    ASSERT_TRUE(searched(d.get()));
    EXPECT_EQ(rows(d.get()), QStringList{"Iris.csv Target  "});
    // The node's own store has no such model.
    auto* elsewhere = new GetModelMetaThread(win.get(), ctx.get(), wsm, "models:/Iris.csv Target/1");
    ASSERT_TRUE(run(elsewhere));
    EXPECT_FALSE(elsewhere->op_result.success);

    bool called = false;
    QPointer<PredictDialog> p =
        HLVDialog::create<PredictDialog>(win.get(), ctx.get(), wsm, 2, columns(), [&](PredictDialog*) { called = true; }, store);
    p->ui->model_path_line_edit->setText("models:/Iris.csv Target/1");
    p->ui->load_model_button->click();
    ASSERT_TRUE(halvora_test::wait_until([&] { return p->ui->load_model_button->isEnabled(); }, 60000));
    QCoreApplication::processEvents();
    ASSERT_TRUE(boxes->boxes().isEmpty()) << messages().join("|").toStdString();
    ASSERT_FALSE(p->ui->model_details_frame->isHidden());
    p->ui->predicted_label_name_line_edit->setText("predicted_iris");
    p->ui->buttonBox->accepted();
    ASSERT_TRUE(called);
    // What the opener reads is enough to predict from that store.
    const Step predict(StepType::NODE_PREDICT,
                       {{StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, p->mlflow_tracking_uri},
                        {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, p->ui->model_path_line_edit->text()},
                        {StepParam::COLUMN_LIST, p->get_selected_features()},
                        {StepParam::NEW_COLUMN_NAME, p->ui->predicted_label_name_line_edit->text()}});
    ASSERT_TRUE(wsm->run_step_list_on_node({predict}).success);
    bool done = false;
    QStringList issues;
    for (int i = 0; i < 1200 && !done; ++i) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(
            wsm->api_manager->get_response(wsm->webs_client, GetWSStateRequest()));
        ASSERT_TRUE(st && st->op_result.success);
        if (st->async_op_issues_json_list)
            for (const QString& j : *st->async_op_issues_json_list) issues << OPResult::from_json(j).msg;
        done = !st->busy;
        if (!done) QThread::msleep(100);
    }
    EXPECT_TRUE(issues.isEmpty()) << issues.join("; ").toStdString();
    const DataFrameHandle df = wsm->api_manager->get_df(wsm->webs_client, GetDFRequest()).first;
    {
        Gil gil;
        py::object frame = py::reinterpret_borrow<py::object>(df.ptr());
        ASSERT_TRUE(py::bool_(frame.attr("columns").attr("__contains__")("predicted_iris")));
        EXPECT_GT(frame["predicted_iris"].attr("eq")(frame["target"]).attr("mean")().cast<double>(), 0.9);
    }
    delete p.data();

    // A store address with a password: the search says why it failed, and the
    // password is kept nowhere.
    const QString pg = "postgresql://u:hunter2@localhost/ml";
    d.reset(search_dialog(pg));
    d->ui->search_button->click();
    ASSERT_TRUE(searched(d.get()));
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_TRUE(messages()[0].startsWith("Could not search model..\n\n")) << messages()[0].toStdString();
    EXPECT_TRUE(messages()[0].contains("postgresql")) << messages()[0].toStdString();
    EXPECT_FALSE(QJsonDocument(boxes->boxes()[0]).toJson().contains("hunter2"));
    for (const QString& root : {QDir::homePath() + "/.halvora", CloudManager::local_nodes_dir() + "/" + node->uuid}) {
        QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString f = files.next();
            if (QFileInfo(f).fileName() == "credentials.json") continue;
            QFile file(f);
            if (file.open(QIODevice::ReadOnly)) EXPECT_FALSE(file.readAll().contains("hunter2")) << f.toStdString();
        }
    }
}
