// The model jobs against a real node on this machine: a build started and
// polled to its end by one job object, its registration and the download of
// its workbook; how failures, lost connections and a gone node end a run.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include "closed_client.h"
#include "frame_fixture.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/wsm.h"
#include "model_build.h"
#include "model_data.h"
#include "node_fixture.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/model_jobs.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

using halvora_test::closed_client;
using halvora_test::iris_config;
using halvora_test::iris_csv;
using halvora_test::slow_csv;


// The process of a build, found by its id on its command line.
qint64 build_pid(const QString& build_id) {
    // Walks the Linux process table, where a running process has a folder named by its number;
    // other entries fail the number conversion and are skipped.
    QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool ok = false;
        const qint64 pid = QFileInfo(dir).fileName().toLongLong(&ok);
        if (!ok) continue;
        QFile f(dir + "/cmdline");
        // A process may end between the listing and this read, so a file that cannot be opened is
        // passed over, not treated as an error.
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray cmd = f.readAll();
        // Both texts must be present: the module name alone would match another build, and the id
        // alone could match some other process that was given it. The arguments are separated by
        // zero bytes, which a byte array searches across without stopping.
        if (cmd.contains("hlv_engine.models.build") && cmd.contains(build_id.toUtf8())) return pid;
    }
    // Zero stands for no such process. It must not reach kill(), where it would signal the test's
    // own process group.
    return 0;
}

// Adds a worksheet on the fixture's node and a count of finished runs. A count fits better than a
// flag here, since one job object is started many times and a run is over when the count has
// risen.
class ModelJobs : public node_test::NodeTest {
protected:
    // Writes the data into the node's home folder and loads it there through a worksheet tied to
    // that node. It has to come first in a test, because the context and the manager do not exist
    // before it. Its assertions leave only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void open(const QString& file, const QByteArray& csv) {
        write_home_file(file, csv);
        ctx = std::make_unique<RuntimeContext>(&window);
        wsm = std::make_shared<WorksheetManager>(node, cm.get());
        auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/" + file);
        conf->sampling_method = "All";
        // Counted apart from `runs`, so the load does not count as a run of a model job.
        int done = 0;
        auto* load = new LoaderThread(&window, ctx.get(), wsm, conf, std::make_shared<PandasEngConf>(), {},
                                      [&](LoaderThread*) { ++done; });
        load->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return done == 1; }, 120000));
        ASSERT_TRUE(load->op_result.success) << load->op_result.msg.toStdString();
    }

    // The false argument makes the first run start a build instead of polling one. The pause
    // before a poll is set to zero, so a test sets its own pace.
    CreateModelThread* build_job(const ModelConfig& c) {
        auto* job = new CreateModelThread(&window, ctx.get(), wsm, c, false, [this](CreateModelThread*) { ++runs; },
                                          "Started building model", "Could not build model");
        job->check_if_model_completed_sec = 0;
        return job;
    }
    // One run of the job, as the tab starts it: a fresh outcome first.
    void run(HLVThread* job, bool fresh = true) {
        // Passing false keeps the previous outcome, which lets a test see what a run itself
        // changes and what it leaves standing.
        if (fresh) job->op_result = OPResult();
        const int before = runs;
        job->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return runs > before; }, 120000));
        // The handler can be called before the thread has fully ended, and starting a QThread that
        // still runs does nothing. Waiting here makes the next start of the same object take
        // effect.
        job->wait();
    }
    // Polls until the node reports the build over.
    void poll_to_end(CreateModelThread* job) {
        // Turns the object that started the build into one that asks about it.
        job->status_check = true;
        // At most 3000 polls with 100 ms between them, so at least five minutes of pauses before
        // giving up. Failure and completion both end the loop normally; the caller checks which it
        // was.
        for (int i = 0; i < 3000; ++i) {
            run(job);
            if (job->build_failed || job->model_config.state == CoreDef::MODEL_STATE_COMPLETED) return;
            QThread::msleep(100);
        }
        FAIL() << "the build did not end";
    }

    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx;
    WsmPtr wsm;
    int runs = 0;
};

}  // namespace

// Follows one build through its life with a single job object: the first run starts it, later runs
// poll it, and the folder the node reported then serves both the registration and the download.
TEST_F(ModelJobs, OneObjectBuildsPollsRegistersAndTheWorkbookDownloads) {
    ASSERT_NO_FATAL_FAILURE(open("iris.csv", iris_csv()));
    const ModelConfig asked = iris_config();
    CreateModelThread* job = build_job(asked);
    const QDateTime made = job->start_time;
    // Puts a measurable gap between construction and start; otherwise both stamps could fall in
    // the same millisecond and the comparison below would fail.
    QThread::msleep(20);
    run(job, false);
    // The first run restamps the start and keeps the node's record of the build.
    EXPECT_GT(job->start_time, made);
    EXPECT_TRUE(job->op_result.success);
    EXPECT_EQ(job->op_result.msg, "Started building model");
    EXPECT_TRUE(job->answered);
    EXPECT_EQ(job->model_config.build_id, asked.build_id);
    EXPECT_EQ(job->model_config.model_dir, "/home/ubuntu/models/iris_csv_target/v1");
    EXPECT_FALSE(job->notified_user_on_start);
    const QDateTime started = job->start_time;
    ASSERT_NO_FATAL_FAILURE(poll_to_end(job));
    ASSERT_EQ(job->model_config.state, CoreDef::MODEL_STATE_COMPLETED) << job->op_result.msg.toStdString();
    // Polls must leave the stamp of the first run alone, so it still tells when the build began.
    EXPECT_EQ(job->start_time, started);
    EXPECT_EQ(job->subsequent_webs_error_count, 0);
    EXPECT_TRUE(job->node_is_active);

    // Only the build's folder identifies it to the registry.
    ModelConfig only_dir;
    only_dir.model_dir = job->model_config.model_dir;
    auto* reg = new RegisterModelThread(&window, ctx.get(), wsm, only_dir, [this](RegisterModelThread*) { ++runs; });
    run(reg, false);
    EXPECT_TRUE(reg->op_result.success) << reg->op_result.msg.toStdString();
    EXPECT_EQ(reg->op_result.msg, "Registered as models:/Iris.csv Target/1");

    QTemporaryDir into;
    const QString folder = job->model_config.model_dir;
    // The job carries these values through untouched, so its finish handler can know where the
    // workbook is finally meant to go.
    const QVariantMap args{{"local_xl_path", "/somewhere/m.xlsx"}};
    // The build folder is passed as the base of the node path, so the workbook lands directly in
    // the target folder and not below a copy of the node's folders.
    auto* down = new DownloadFilesThread(&window, ctx.get(), wsm, {folder + "/" + CoreDef::XL_MODEL_FILE_NAME},
                                         into.path(), folder, false, false, args,
                                         [this](DownloadFilesThread*) { ++runs; });
    run(down, false);
    EXPECT_TRUE(down->op_result.success);
    // A missing file has size 0 too, so this one check covers both an absent and an empty
    // download.
    EXPECT_TRUE(QFileInfo(into.path() + "/" + CoreDef::XL_MODEL_FILE_NAME).size() > 0);
    EXPECT_EQ(down->dynamic_args, args);
    EXPECT_EQ(down->client_dir, into.path());

    // A file the node does not have: the job does not judge the download.
    DownloadFilesThread plain(&window, ctx.get(), wsm, {folder + "/none.xlsx"}, into.path(), folder);
    EXPECT_FALSE(plain.recursive);
    EXPECT_TRUE(plain.skip_unmodified_files);
    auto* missing = new DownloadFilesThread(&window, ctx.get(), wsm, {folder + "/none.xlsx"}, into.path(), folder,
                                            false, true, {}, [this](DownloadFilesThread*) { ++runs; }, "Downloaded");
    run(missing, false);
    EXPECT_TRUE(missing->op_result.success);
    EXPECT_EQ(missing->op_result.msg, "Downloaded");
}

// With the kept outcome, the count goes 1, 2, 2, 3: an answered poll neither resets it nor clears
// the earlier failure. Only the unknown build at the end, a failure that is no connection loss,
// brings it from 3 back to 0 and makes the build final.
TEST_F(ModelJobs, LostConnectionsAddUpAndOnlyOtherFailuresResetTheCount) {
    ASSERT_NO_FATAL_FAILURE(open("iris.csv", iris_csv()));
    CreateModelThread* job = build_job(iris_config());
    run(job, false);
    ASSERT_TRUE(job->answered) << job->op_result.msg.toStdString();
    // Kept so that the working connection can be put back between the closed ones.
    const WebSocketClientPtr real = wsm->webs_client.get();
    job->status_check = true;
    struct Poll {
        bool closed;
        int count;
        bool failed;
    };
    // Lost, lost, answered (the count stays, the failure too), lost.
    for (const Poll& p : {Poll{true, 1, true}, Poll{true, 2, true}, Poll{false, 2, true}, Poll{true, 3, true}}) {
        // The job reaches the node through the manager's current client, so swapping it between
        // runs is enough to lose or restore the connection.
        wsm->webs_client = p.closed ? closed_client(node) : real;
        run(job, false);
        EXPECT_EQ(job->subsequent_webs_error_count, p.count);
        EXPECT_EQ(job->op_result.success, !p.failed);
        EXPECT_EQ(job->answered, !p.closed);
        // Lost connections alone never settle the build's fate; it may still be running on the
        // node.
        EXPECT_FALSE(job->build_failed);
    }
    EXPECT_TRUE(APIManager::is_webs_error(job->op_result));
    // A failure of another kind: the node has no such build, which is final.
    wsm->webs_client = real;
    // A new random id keeps the connection and the rest of the configuration valid, so the unknown
    // build is the only reason for the failure.
    job->model_config.build_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run(job);
    EXPECT_EQ(job->subsequent_webs_error_count, 0);
    EXPECT_FALSE(job->op_result.success);
    EXPECT_EQ(job->op_result.error_code, OPResultErrorCode::MODEL_NOT_FOUND);
    EXPECT_TRUE(job->build_failed);
}

// Covers both uses of the job on a node that is gone: starting must report a failure and leave the
// configuration as asked, while polling must change neither the outcome nor the count.
TEST_F(ModelJobs, AGoneNodeEndsTheRunWithoutAsking) {
    ASSERT_NO_FATAL_FAILURE(open("iris.csv", iris_csv()));
    // A record the node list does not hold.
    auto gone = std::make_shared<CloudNode>();
    gone->name = "Old node";
    gone->instance_id = "local-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto away = std::make_shared<WorksheetManager>(gone, cm.get());
    // The manager gets the working connection, so the run can only end because of the node record
    // and not for want of a client.
    away->webs_client = wsm->webs_client.get();
    const ModelConfig asked = iris_config();
    auto* first = new CreateModelThread(&window, ctx.get(), away, asked, false, [this](CreateModelThread*) { ++runs; },
                                        "Started building model", "Could not build model");
    run(first, false);
    // Not started, and not reported as started.
    EXPECT_FALSE(first->node_is_active);
    EXPECT_FALSE(first->op_result.success);
    EXPECT_EQ(first->op_result.msg, "The cloud node Old node is no longer ready; the model build was not started");
    EXPECT_EQ(first->model_config, asked);
    // Shows on the machine itself that no build was started, beyond what the job reports.
    EXPECT_EQ(build_pid(asked.build_id), 0);

    auto* poll = new CreateModelThread(&window, ctx.get(), away, asked, true, [this](CreateModelThread*) { ++runs; });
    poll->check_if_model_completed_sec = 0;
    // The outcome and the count of 4 are planted as traces of earlier polls; a run that reset or
    // raised either would show below.
    poll->op_result = OPResult::make_error("earlier");
    poll->subsequent_webs_error_count = 4;
    run(poll, false);
    // A poll ends quietly: what the last answer left stays.
    EXPECT_FALSE(poll->node_is_active);
    EXPECT_EQ(poll->op_result.msg, "earlier");
    EXPECT_EQ(poll->subsequent_webs_error_count, 4);
}

// This job keeps its normal pause, as the check on its length confirms, so the interruption has a
// real wait to cut short.
TEST_F(ModelJobs, StoppingAPollEndsItsWaitAndAsksNothing) {
    ASSERT_NO_FATAL_FAILURE(open("iris.csv", iris_csv()));
    ModelConfig unknown = iris_config();
    auto* poll = new CreateModelThread(&window, ctx.get(), wsm, unknown, true, [this](CreateModelThread*) { ++runs; });
    ASSERT_EQ(poll->check_if_model_completed_sec, AppDef::CHECK_IF_MODEL_COMPLETED_SEC);
    poll->start();
    // Gives the thread time to get into its pause before it is interrupted.
    QThread::msleep(200);
    poll->requestInterruption();
    // Far inside the 5 s pause.
    EXPECT_TRUE(poll->wait(2000));
    // Asking would have told MODEL_NOT_FOUND for this unknown build.
    EXPECT_FALSE(poll->answered);
    EXPECT_FALSE(poll->build_failed);
    EXPECT_EQ(poll->model_config, unknown);
}

// Kills the build's process from outside and expects the polls to find out: the state turns to
// failed, and the reason recorded in the configuration is also the job's message.
TEST_F(ModelJobs, ABuildThatFailsOnTheNodeIsFinal) {
    // The slow data and the single model type keep the build running long enough for its process
    // to be found and killed.
    ASSERT_NO_FATAL_FAILURE(open("slow.csv", slow_csv()));
    ModelConfig c = iris_config();
    c.model_name = "slow";
    c.target = "y";
    c.problem_type = "REGRESSION";
    c.limit_to_models = "random_forest";
    c.build_for_excel = false;
    CreateModelThread* job = build_job(c);
    run(job, false);
    ASSERT_TRUE(job->answered) << job->op_result.msg.toStdString();
    // The node's answer can come before the build's process is visible, so its appearance is
    // awaited first.
    ASSERT_TRUE(halvora_test::wait_until([&] { return build_pid(c.build_id) > 0; }, 60000));
    const qint64 pid = build_pid(c.build_id);
    // Guards the kill: the build may have ended since the wait, which gives 0, and process 1 is
    // the system's own.
    ASSERT_GT(pid, 1);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_NO_FATAL_FAILURE(poll_to_end(job));
    EXPECT_TRUE(job->build_failed);
    EXPECT_EQ(job->model_config.state, CoreDef::MODEL_STATE_FAILED);
    EXPECT_FALSE(job->op_result.success);
    EXPECT_FALSE(job->model_config.state_msg.isEmpty());
    EXPECT_EQ(job->op_result.msg, job->model_config.state_msg);
}
