// The node jobs against a real node on this machine.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "node_fixture.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// The step tests start from these three columns: id, city and price. Row 2 has no price and row 4
// no city, so the load also meets empty cells.
const char* kSalesCsv = "id,city,price\n1,London,12.5\n2,Paris,\n3,London,7.25\n4,,3.0\n5,Paris,9.5\n";

// Gives each test a worksheet already loaded through a real job. The tests share one pattern:
// clear handled, build a job whose handler sets it, wait in run, then read op_result from the job.
// The handler captures a local flag by reference, so that flag must outlive the job's run.
class NodeJobs : public node_test::NodeTest {
protected:
    // A fatal failure inside the base SetUp returns only from that function, so it is asked for
    // here before node and cm are used. The file has to be written before the loader is built on
    // its path.
    void SetUp() override {
        node_test::NodeTest::SetUp();
        if (HasFatalFailure()) return;
        write_home_file("data/sales.csv", kSalesCsv);
        ctx = std::make_unique<RuntimeContext>(&window);
        wsm = std::make_shared<WorksheetManager>(node, cm.get());
        bool handled = false;
        auto* load = new LoaderThread(&window, ctx.get(), wsm,
                                      std::make_shared<NodeFileConnConf>("/home/ubuntu/data/sales.csv"),
                                      std::make_shared<PandasEngConf>(), {}, [&](LoaderThread*) { handled = true; });
        run(load, &handled);
        ASSERT_TRUE(load->op_result.success) << load->op_result.msg.toStdString() << load->op_result.details.toStdString();
        ASSERT_TRUE(wsm->webs_client.get());
    }

    // Starts the job and waits for its handler, not for success; callers check op_result
    // themselves. The flag must be false on entry, or the wait ends before the job has done
    // anything. The ASSERT leaves only this helper, so a timeout is recorded but the calling test
    // goes on.
    template <class Job>
    void run(Job* job, bool* handled) {
        job->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return *handled; }, 120000));
    }

    // Polls the node until its worksheet is free and brings the frame over.
    void sync() {
        bool handled = false;
        auto* state = new GetWSStateThread(&window, ctx.get(), wsm, true, [&](GetWSStateThread*) { handled = true; });
        run(state, &handled);
        ASSERT_TRUE(state->op_result.success) << state->op_result.msg.toStdString();
        EXPECT_EQ(state->node_ws_is_busy, false);
        // Cleared again because the state job left it true; otherwise the wait for the frame job
        // would return at once.
        handled = false;
        auto* df = new GetDFThread(&window, ctx.get(), wsm, [&](GetDFThread*) { handled = true; });
        run(df, &handled);
        ASSERT_TRUE(df->op_result.success) << df->op_result.msg.toStdString();
    }

    // Reads the column names from the studio's own frame, so a change made on the node shows here
    // only after sync.
    QStringList columns() {
        // Declared first so that it is destroyed last: the Python objects made by the loop are
        // released while the lock is still held. reinterpret_borrow takes a reference of its own
        // and leaves the worksheet's one alone.
        Gil gil;
        QStringList out;
        for (py::handle h : py::reinterpret_borrow<py::object>(wsm->ws->df().ptr()).attr("columns"))
            out << QString::fromStdString(py::str(h));
        return out;
    }

    // Members are destroyed in reverse order, so wsm and ctx go before the window that ctx points
    // to.
    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx;
    WsmPtr wsm;
};

Step delete_col(const char* name) {
    return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{name}}});
}

}  // namespace

TEST_F(NodeJobs, StepBatchesReachTheNodeInOrder) {
    bool handled = false;
    auto* job = new StepOnNodeThread(&window, ctx.get(), wsm, [&](StepOnNodeThread*) { handled = true; }, QString(),
                                     "Could not run steps on cloud node");
    job->append_steps({delete_col("price")}, false, false);
    job->start();
    // Appended while the first batch may be on its way: sent in the same run or the next.
    job->append_steps({Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "city"},
                                                      {StepParam::TO_COLUMN_NAME, "town"}})},
                      false, false);
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 120000));
    EXPECT_TRUE(job->op_result.success) << job->op_result.msg.toStdString();
    // Whether the second batch went along with the first depends on timing. If it was left in
    // step_list, the same job object is started once more; if not, a second run is not needed.
    if (!job->step_list.isEmpty()) {
        handled = false;
        run(job, &handled);
    }
    EXPECT_TRUE(job->step_list.isEmpty());
    sync();
    // Both batches must have arrived: id, city, price loses price, and city becomes town, which
    // leaves id, town.
    EXPECT_EQ(columns(), QStringList({"id", "town"}));
}

// A node-only batch counts once the node has run it: its failure is the
// job's, leaves one ERROR line and is not sent again; the next batch runs on
// what the node kept.
TEST_F(NodeJobs, AFailedBatchIsToldOnceAndNotSentAgain) {
    // This test never writes moved.csv, so the join has no right-hand file to read, and the path
    // must turn up in the job's message.
    const Step join(StepType::JOIN,
                    {{StepParam::CONN_CONF, QVariant::fromValue(ConnConfPtr(
                                                std::make_shared<NodeFileConnConf>("/home/ubuntu/data/moved.csv")))},
                     {StepParam::RIGHT_WS_UUID, QStringLiteral("right")},
                     {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                     {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("id")},
                     {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                     {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_right")},
                     {StepParam::JOIN_SUMMARY_COLUMN, false}});
    bool handled = false;
    auto* job = new StepOnNodeThread(&window, ctx.get(), wsm, [&](StepOnNodeThread*) { handled = true; });
    // The last argument is true for this batch alone; the plain column steps in these tests pass
    // false.
    job->append_steps({join}, false, true);
    run(job, &handled);
    EXPECT_FALSE(job->op_result.success);
    EXPECT_TRUE(job->op_result.msg.contains("/home/ubuntu/data/moved.csv")) << job->op_result.msg.toStdString();
    EXPECT_TRUE(job->step_list.isEmpty());
    const QStringList log = wsm->get_log_list();
    QStringList errors;
    for (const QString& line : log)
        if (line.contains(" ERROR ")) errors << line;
    // Fatal because errors[0] is read next and would be out of range in an empty list.
    ASSERT_EQ(errors.size(), 1) << log.join("|").toStdString();
    EXPECT_TRUE(errors[0].contains(job->op_result.msg)) << errors[0].toStdString();

    handled = false;
    // The same job object is used again. A join still waiting in step_list would go out with this
    // batch and fail it, so success here also shows that the join was dropped.
    job->append_steps({delete_col("price")}, false, false);
    run(job, &handled);
    EXPECT_TRUE(job->op_result.success) << job->op_result.msg.toStdString();
    sync();
    EXPECT_EQ(columns(), QStringList({"id", "city"}));
    // After the load, the failed join and the delete, the studio's list must hold 2 steps;
    // counting the join as well would make it longer.
    EXPECT_EQ(wsm->ws->step_list().size(), 2);
}

TEST_F(NodeJobs, StatePollingStopsWhenTheNodeGoes) {
    // Stopped after SetUp has loaded the sheet, so the jobs below start with a worksheet whose
    // node has gone away.
    cm->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    bool handled = false;
    auto* state = new GetWSStateThread(&window, ctx.get(), wsm, true, [&](GetWSStateThread*) { handled = true; });
    // The job has to give up by itself: if it kept polling, the wait in run would time out.
    run(state, &handled);
    EXPECT_FALSE(state->op_result.success);
    // A failed fetch keeps the studio's frame.
    const DataFrameHandle before = wsm->ws->df();
    handled = false;
    auto* df = new GetDFThread(&window, ctx.get(), wsm, [&](GetDFThread*) { handled = true; });
    run(df, &handled);
    EXPECT_FALSE(df->op_result.success);
    // Compares identity, not contents, so even an equal frame put in its place would fail.
    EXPECT_TRUE(wsm->ws->df().same_object(before));
}

TEST_F(NodeJobs, ProfileCodeExportAndCleanUp) {
    bool handled = false;
    auto* a = new CreateProfileThread(&window, ctx.get(), wsm, "sales", "Sales profile", false,
                                      [&](CreateProfileThread*) { handled = true; });
    // Never started: it is built with the same arguments only to show that the uuid is made per
    // job and not derived from the names.
    CreateProfileThread b(&window, ctx.get(), wsm, "sales", "Sales profile");
    EXPECT_NE(a->profile_uuid, b.profile_uuid);
    // The plain uuid form has 8-4-4-4-12 digits and four hyphens, 36 characters without braces.
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version; 4
    // means random.
    EXPECT_EQ(a->profile_uuid.size(), 36);
    EXPECT_EQ(a->profile_uuid.at(14), QLatin1Char('4'));
    run(a, &handled);
    EXPECT_TRUE(a->op_result.success) << a->op_result.msg.toStdString();

    handled = false;
    auto* code = new ExportCodeThread(&window, ctx.get(), wsm, {HLVEng::PANDAS}, {"PYTHON_LIB"}, "sales", "sales",
                                      std::nullopt, [&](ExportCodeThread*) { handled = true; });
    run(code, &handled);
    ASSERT_TRUE(code->op_result.success) << code->op_result.msg.toStdString() << code->op_result.details.toStdString();
    // Both checks are fatal in this order, since the list may only be looked into once the
    // optional is known to hold one.
    ASSERT_TRUE(code->result_file_list.has_value());
    ASSERT_FALSE(code->result_file_list->isEmpty());
    EXPECT_TRUE(code->op_result.msg.startsWith("Exported code saved in node: \n"));

    handled = false;
    // With an empty engine list the job must fail with its general message instead of reporting an
    // export of nothing.
    auto* none = new ExportCodeThread(&window, ctx.get(), wsm, {}, {"PYTHON_LIB"}, "sales", "sales", std::nullopt,
                                      [&](ExportCodeThread*) { handled = true; });
    run(none, &handled);
    EXPECT_FALSE(none->op_result.success);
    EXPECT_EQ(none->op_result.msg, "Could not export code");

    // Copied before the clean-up, so the last check does not have to go through webs_client once
    // the worker has been given up. The clean-up comes last because the earlier jobs work on the
    // loaded worksheet.
    const QString worker = wsm->webs_client.get()->worker_id;
    handled = false;
    auto* clean = new CleanUpThread(&window, ctx.get(), wsm, [&](CleanUpThread*) { handled = true; });
    run(clean, &handled);
    EXPECT_TRUE(clean->op_result.success) << clean->op_result.msg.toStdString();
    EXPECT_FALSE(node->worker_id_list.contains(worker));
}

TEST_F(NodeJobs, ModelWorkbookFailsClearlyAndDownloadsReplaceOnlyWhenComplete) {
    QTemporaryDir local;
    // The file exists beforehand with known content, so a failed job that emptied, removed or half
    // wrote it would be noticed. The inner scope closes it, which flushes "old" to disk before the
    // job starts.
    const QString target = local.filePath("model.xlsx");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    bool handled = false;
    auto* job = new XLModelThread(&window, ctx.get(), wsm, "/home/ubuntu/model.conf", target, 10,
                                  [&](XLModelThread*) { handled = true; }, "Exported model to Excel",
                                  "Could not export model to Excel");
    run(job, &handled);
    EXPECT_FALSE(job->op_result.success);
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "old");
    kept.close();

    // A missing node file keeps the old one; a present one replaces it.
    EXPECT_ANY_THROW(sheet_jobs_paths::download_replacing(*wsm, "/home/ubuntu/out/none.xlsx", target));
    // Opened afresh for each check: a handle kept open across a replacement could go on reading
    // the old file, and readAll leaves the position at the end.
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "old");
    kept.close();
    write_home_file("out/made.xlsx", "new workbook");
    // Caught only to put the exception's text into the failure; FAIL then ends the test.
    try {
        sheet_jobs_paths::download_replacing(*wsm, "/home/ubuntu/out/made.xlsx", target);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "new workbook");
    // The target must be the only entry left, so no partial download may stay beside it. Hidden is
    // included because a temporary file with a leading dot would otherwise go unseen.
    EXPECT_EQ(QDir(local.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"model.xlsx"}));
}
