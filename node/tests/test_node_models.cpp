// Models on a node launched through the core: a build queued, run and
// completed as the node's own process, registered, found, described and used
// by the prediction step; builds outlive their worker, not their node.
#include <signal.h>

#include <QDirIterator>
#include <QThread>
#include <QUuid>

#include "halvoracore/worksheet/wsm.h"
#include "model_build.h"
#include "model_data.h"
#include "node_fixture.h"

using namespace halvoracore;
using node_test::NodeTest;

namespace {

using halvora_test::iris_csv;
using halvora_test::slow_csv;

// The shared iris build, with its full-fledged run and an experiment of its own.
ModelConfig iris_config() {
    ModelConfig c = halvora_test::iris_config();
    c.build_full_fledged = true;
    c.log_exp_name = "iris";
    return c;
}

// Sends one model request over the manager's current worker connection. With status_check false it
// asks for a build, with true it only asks how that build stands. The cast gives null when the
// answer is of another type, so callers test the pointer before they read it.
std::shared_ptr<CreateModelResponse> ask(WorksheetManager& wsm, const ModelConfig& c, bool status_check) {
    CreateModelRequest req;
    req.model_config = c;
    req.status_check = status_check;
    return std::dynamic_pointer_cast<CreateModelResponse>(wsm.api_manager->get_response(wsm.webs_client, req));
}

// Polls as the studio's model job does, quicker; every state seen, in order.
ModelConfig until_done(WorksheetManager& wsm, const ModelConfig& c, QStringList* states, int seconds = 600) {
    // Each answer replaces this config, so the next poll sends back what the node last returned,
    // not what the caller first passed in.
    ModelConfig last = c;
    // Five polls a second: the default 600 seconds allow 3000 polls, and the time the requests
    // take comes on top.
    for (int i = 0; i < seconds * 5; ++i) {
        auto r = ask(wsm, last, true);
        if (!r || !r->op_result.success || !r->model_config) {
            ADD_FAILURE() << (r ? r->op_result.msg.toStdString() : "no answer");
            return last;
        }
        last = *r->model_config;
        // A state is noted only when it differs from the one before. A state that begins and ends
        // between two polls is missed, so callers can't count on seeing RUNNING.
        if (states->isEmpty() || states->last() != last.state) *states << last.state;
        // A failed build ends the wait too; the caller has to check which of the two it got.
        if (last.state == CoreDef::MODEL_STATE_COMPLETED || last.state == CoreDef::MODEL_STATE_FAILED) return last;
        QThread::msleep(200);
    }
    ADD_FAILURE() << "the build did not end";
    return last;
}

bool load(WorksheetManager& wsm, const QString& path) {
    auto conf = std::make_shared<NodeFileConnConf>(path);
    conf->sampling_method = "All";
    const OPResult r = wsm.load(conf, make_eng_conf(HLVEng::PANDAS));
    // EXPECT records the node's message here and lets the function return; gtest's ASSERT macros
    // need a void function, so the caller does the ASSERT on the result.
    EXPECT_TRUE(r.success) << r.msg.toStdString();
    return r.success;
}

// The process of a build, found by its id on its command line.
qint64 build_pid(const QString& build_id) {
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool ok = false;
        const qint64 pid = QFileInfo(dir).fileName().toLongLong(&ok);
        // Names under /proc that are not numbers, such as "self", are not process directories of
        // their own.
        if (!ok) continue;
        QFile f(dir + "/cmdline");
        // A process may end between the listing and this open; it is then passed over.
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray cmd = f.readAll();
        // Both marks must match, so another process that merely has the id on its command line is
        // not taken for the build.
        if (cmd.contains("hlv_engine.models.build") && cmd.contains(build_id.toUtf8())) return pid;
    }
    // No build has process id 0, so callers read it as "not running".
    return 0;
}

// Waits until the worksheet is no longer busy, for about two minutes (1200 polls, 100 ms apart),
// then fetches the frame. Also returns the messages of the issues reported on the way, since a
// step can be accepted and still fail while it runs.
std::pair<DataFrameHandle, QStringList> settle(WorksheetManager& wsm) {
    QStringList issues;
    for (int i = 0; i < 1200; ++i) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(
            wsm.api_manager->get_response(wsm.webs_client, GetWSStateRequest()));
        // A missing or failed answer ends the wait at once and takes the same failing way out as a
        // timeout, with an empty handle.
        if (!st || !st->op_result.success) break;
        // Read before the busy check, so issues that come with the final answer count too. They
        // add up over the polls without a check for duplicates.
        if (st->async_op_issues_json_list)
            for (const QString& j : *st->async_op_issues_json_list) issues << OPResult::from_json(j).msg;
        if (!st->busy) return {wsm.api_manager->get_df(wsm.webs_client, GetDFRequest()).first, issues};
        QThread::msleep(100);
    }
    ADD_FAILURE() << "the worksheet stayed busy";
    return {DataFrameHandle(), issues};
}

}  // namespace

TEST_F(NodeTest, IrisBuildRegistersIsFoundAndPredicts) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    write_home_file("iris.csv", iris_csv());
    WorksheetManager wsm(node, cm.get());
    ASSERT_TRUE(load(wsm, "/home/ubuntu/iris.csv"));
    const ModelConfig c = iris_config();
    auto first = ask(wsm, c, false);
    ASSERT_TRUE(first && first->op_result.success && first->model_config) << first->op_result.msg.toStdString();
    EXPECT_EQ(first->model_config->state, CoreDef::MODEL_STATE_QUEUED);
    EXPECT_EQ(first->model_config->model_dir, "/home/ubuntu/models/iris_csv_target/v1");
    // Starts with the state already seen, so a first poll that still says QUEUED adds nothing.
    QStringList states{first->model_config->state};
    const ModelConfig done = until_done(wsm, *first->model_config, &states);
    ASSERT_EQ(done.state, CoreDef::MODEL_STATE_COMPLETED) << done.state_msg.toStdString();
    for (const QString& s : states)
        EXPECT_TRUE(QStringList({"QUEUED", "RUNNING", "COMPLETED"}).contains(s)) << states.join(",").toStdString();
    EXPECT_EQ(states.last(), "COMPLETED");
    // The node's /home/ubuntu is home() on this machine, so the model_dir checked above is looked
    // up there.
    for (const char* f : {"model.conf", "model.ipynb", "xl_model.xlsx", "prepare.ws", "training_sample.parquet",
                          "build.log"})
        EXPECT_TRUE(QFile::exists(home() + "/models/iris_csv_target/v1/" + f)) << f;
    ASSERT_TRUE(done.score.has_value());
    EXPECT_GT(*done.score, 0.8);

    // Registering makes version 1 under the name that the search and the metadata request below
    // rely on.
    RegisterModelRequest reg;
    reg.model_dir = done.model_dir;
    EXPECT_EQ(api->get_op_result(wsm.webs_client, reg).msg, "Registered as models:/Iris.csv Target/1");
    SearchModelsRequest search;
    search.filter_string_b64 = QString::fromLatin1(QByteArray("iris").toBase64());
    auto found = std::dynamic_pointer_cast<SearchModelsResponse>(api->get_response(wsm.webs_client, search));
    ASSERT_TRUE(found && found->op_result.success && found->model_search_results);
    ASSERT_EQ(found->model_search_results->results.size(), 1);
    EXPECT_EQ(found->model_search_results->results[0].latest_v, 1);
    GetModelMetaRequest meta;
    meta.model_uri = "models:/Iris.csv Target/1";
    auto m = std::dynamic_pointer_cast<GetModelMetaResponse>(api->get_response(wsm.webs_client, meta));
    ASSERT_TRUE(m && m->op_result.success) << (m ? m->op_result.msg.toStdString() : "");
    // The same run id shows that the registered version came from this very build.
    EXPECT_EQ(ModelConfig::from_json(m->model_config_json).log_exp_full_final_run_id, done.log_exp_full_final_run_id);
    EXPECT_FALSE(m->prepare_ws_b64.isEmpty());

    // Addresses the model through its run, not through the registered name. With an empty new
    // column name the result lands in "prediction", which is read below.
    const QString uri = "runs:/" + done.log_exp_full_final_run_id + "/model";
    const Step predict(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_MLFLOW_MODEL_URI, uri},
                                                {StepParam::COLUMN_LIST, QStringList()},
                                                {StepParam::NEW_COLUMN_NAME, QString()}});
    ASSERT_TRUE(wsm.run_step_list_on_node({predict}).success);
    auto [df, issues] = settle(wsm);
    EXPECT_TRUE(issues.isEmpty()) << issues.join("; ").toStdString();
    {
        // Each row gets one of the classes, mostly its own (the engine's tests hold it to predict() exactly).
        Gil gil;
        // Takes a reference of its own, so df keeps its hold on the frame. Being declared after
        // gil, it is released while the lock is still held.
        py::object frame = py::reinterpret_borrow<py::object>(df.ptr());
        // The mean of a true/false column is the share of true rows: 0.9 means nine rows in ten.
        const double right = frame["prediction"].attr("eq")(frame["target"]).attr("mean")().cast<double>();
        EXPECT_GT(right, 0.9);
        EXPECT_TRUE(frame["prediction"].attr("isin")(frame["target"].attr("unique")()).attr("all")().cast<bool>());
    }
    // "target" is already a column. The step list is still accepted, and the clash shows up only
    // as an issue once the step runs.
    const Step again(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_MLFLOW_MODEL_URI, uri},
                                              {StepParam::NEW_COLUMN_NAME, QString("target")}});
    ASSERT_TRUE(wsm.run_step_list_on_node({again}).success);
    auto [df2, issues2] = settle(wsm);
    ASSERT_EQ(issues2.size(), 1);
    EXPECT_TRUE(issues2[0].contains("already exists")) << issues2[0].toStdString();

    // A store with a password is refused naming its scheme only, and written nowhere.
    ModelConfig pg = iris_config();
    pg.log_db_conn_str = "postgresql://u:hunter2@h/db";
    auto refused = ask(wsm, pg, false);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->op_result.success);
    EXPECT_TRUE(refused->op_result.msg.contains("postgresql stores are not available")) << refused->op_result.msg.toStdString();
    EXPECT_FALSE(refused->op_result.to_json().contains("hunter2"));
    QDirIterator files(CloudManager::local_nodes_dir() + "/" + node->uuid, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        if (f.open(QIODevice::ReadOnly)) EXPECT_FALSE(f.readAll().contains("hunter2")) << f.fileName().toStdString();
    }
}

TEST_F(NodeTest, BuildsOutliveTheirWorkerButNotTheirNode) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    write_home_file("slow.csv", slow_csv());
    ModelConfig c = iris_config();
    c.model_name = "slow";
    c.target = "y";
    c.problem_type = "REGRESSION";
    c.limit_to_models = "random_forest";
    c.build_for_excel = false;
    {
        WorksheetManager wsm(node, cm.get());
        ASSERT_TRUE(load(wsm, "/home/ubuntu/slow.csv"));
        auto first = ask(wsm, c, false);
        ASSERT_TRUE(first && first->op_result.success) << first->op_result.msg.toStdString();
        // A queued build has no process yet, so this waits up to 60 seconds for one to appear.
        for (int i = 0; i < 600 && build_pid(c.build_id) == 0; ++i) QThread::msleep(100);
        ASSERT_GT(build_pid(c.build_id), 0);
        // The worker that asked goes; its build stays.
        ASSERT_TRUE(api->kill_worker(node, wsm.webs_client->worker_id).success);
    }
    // Gives a build that would end with its worker the time to do so; without the pause the next
    // check could pass too early.
    QThread::msleep(500);
    const qint64 pid = build_pid(c.build_id);
    ASSERT_GT(pid, 0);
    api->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    // The process may take a moment to go after the stop, so it gets up to five seconds.
    for (int i = 0; i < 50 && build_pid(c.build_id) != 0; ++i) QThread::msleep(100);
    EXPECT_EQ(build_pid(c.build_id), 0) << "the build outlived its node";
    api->start_node(CloudManager::local_region(), nullptr, node->instance_id);
    ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    WorksheetManager wsm(node, cm.get());
    // Nothing is loaded into this manager, so its connection is set by hand to a fresh worker; the
    // earlier one was killed.
    auto [client, wid, made] = api->create_worker(node);
    ASSERT_TRUE(made.success);
    wsm.webs_client = client;
    // Asks with the config as first sent, so the answer rests on what the node kept about the
    // build across its restart.
    auto r = ask(wsm, c, true);
    ASSERT_TRUE(r && r->op_result.success && r->model_config) << (r ? r->op_result.msg.toStdString() : "");
    EXPECT_EQ(r->model_config->state, CoreDef::MODEL_STATE_FAILED);
    EXPECT_EQ(r->model_config->state_msg, "The node stopped during the build");
}
