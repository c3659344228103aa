// The tail of start, reboot and reset: once the node is ready the tab sends
// it the UDF store and nothing else of ~/.halvora, restarting its service
// without ending the workers the user opened meanwhile.
#include <sys/stat.h>
#include <utime.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include "fleet_fixture.h"
#include "halvoracore/cloud/cloud_node_upload.h"
#include "halvoracore/node_api/records/node.h"
#include "halvoracore/worksheet/wsm.h"
#include "node_fixture.h"

using namespace halvoracore;

namespace {

QString udf_code(const QString& name, const QString& body) {
    return QStringLiteral("def %1(x: float) -> float:\n    return %2\n").arg(name, body);
}

void write_file(const QString& path, const QString& text, qint64 mtime = 0) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
    f.close();
    if (mtime) {
        const struct utimbuf t{time_t(mtime), time_t(mtime)};
        ::utime(QFile::encodeName(path).constData(), &t);
    }
}

// name -> (size, whole seconds of the modification time) of the *.py files directly in dir.
QMap<QString, QPair<qint64, qint64>> py_files(const QString& dir) {
    QMap<QString, QPair<qint64, qint64>> out;
    for (const QFileInfo& f : QDir(dir).entryInfoList({"*.py"}, QDir::Files))
        out.insert(f.fileName(), {f.size(), f.lastModified().toSecsSinceEpoch()});
    return out;
}

QStringList files_below(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    return out;
}

// Runs one formula on the worksheet's worker and waits until it has run;
// the issues it raised, or a failure of its own.
QStringList run_formula(WorksheetManager& wsm, const QString& formula) {
    const StepList steps{Step(StepType::RUN_FORMULA,
                              {{StepParam::NEW_COLUMN_NAME, "out"}, {StepParam::FORMULA_EXPRESSION, formula}})};
    const OPResult sent = wsm.run_step_list_on_node(steps, true);
    if (!sent.success) return {"not sent: " + sent.msg};
    QStringList issues;
    for (int i = 0; i < 600; ++i) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(
            wsm.api_manager->get_response(wsm.webs_client, GetWSStateRequest()));
        if (!st || !st->op_result.success) return {"no state: " + (st ? st->op_result.msg : QString())};
        if (st->async_op_issues_json_list)
            for (const QString& j : *st->async_op_issues_json_list) issues << OPResult::from_json(j).msg;
        if (!st->busy) return issues;
        QThread::msleep(50);
    }
    return {"still busy"};
}

}  // namespace

class FleetUploadTest : public FleetTest {
protected:
    QString store() const { return UserConfCloudNodeUpload::local_udf_dir(); }
    QString node_store(const CloudNodePtr& n) const { return node_dir(n) + "/home/.halvora/udf"; }

    // The node's workers as the node itself lists them.
    QStringList workers(const CloudNodePtr& n) {
        const auto r = std::dynamic_pointer_cast<NodeStatusResponse>(cm()->node_request(n, NodeStatusRequest()));
        return r ? r->worker_id_list : QStringList{"no answer"};
    }

    // How often the node's log tells of a restart after an upload.
    int upload_restarts(const CloudNodePtr& n) {
        const auto [core, audit, r] = page->api_manager->view_logs(n);
        return core.count("Service restart (workers kept): Uploaded User conf files");
    }

    bool jobs_done() {
        return halvora_test::wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 60000);
    }
};

TEST_F(FleetUploadTest, TheReadyNodeGetsTheUdfStoreOnlyAndKeepsItsWorkers) {
    write_file(store() + "/udf_double.py", udf_code("udf_double", "x * 2"), 1500000000);
    write_file(store() + "/udf_gone.py", udf_code("udf_gone", "x"));
    write_file(QDir::homePath() + "/.halvora/credentials.json", "{\"secret\": \"s3cr3t\"}");
    core_conf_glbl.init();  // core.conf is there too
    ASSERT_TRUE(QFileInfo::exists(QDir::homePath() + "/.halvora/core.conf"));

    const CloudNodePtr node = launch("Node 1");
    ASSERT_TRUE(node);
    write_file(node_dir(node) + "/home/sales.csv", "n\n1\n2\n");
    write_file(node_store(node) + "/udf_stale.py", udf_code("udf_stale", "x"));  // not in the store: goes
    open_page();
    ASSERT_TRUE(select(node));
    trigger("stop");
    ASSERT_TRUE(halvora_test::wait_until([&] { return node->state.load() == NodeState::STOPPED; }, 60000));
    ASSERT_TRUE(jobs_done());

    const QString ready_box = "Your cloud node is ready: Node 1";
    const struct {
        const char* action;
        std::function<void()> before;  // the store changes before the action
    } roads[] = {
        {"start", [] {}},
        {"reboot", [&] { QFile::remove(store() + "/udf_gone.py"); }},
        {"reset", [&] { write_file(store() + "/udf_double.py", udf_code("udf_double", "x * 3"), 1600000000); }},
    };
    int boxes_seen = 0;
    for (const auto& r : roads) {
        r.before();
        ASSERT_TRUE(halvora_test::wait_until([&] { return select(node); }, 10000)) << r.action;
        trigger(r.action);
        ASSERT_TRUE(halvora_test::wait_until([&] { return box_texts().count(ready_box) == boxes_seen + 1; }, 90000))
            << r.action << ": " << box_texts().join(" | ").toStdString();
        ++boxes_seen;
        ASSERT_TRUE(jobs_done()) << r.action;
        // The node's copy equals the store, modification times kept.
        EXPECT_EQ(py_files(node_store(node)), py_files(store())) << r.action;
        UserConfCloudNodeUpload upload(page->api_manager.get(), node);
        EXPECT_FALSE(upload.has_a_file_to_upload()) << r.action;
        EXPECT_TRUE(node->ready) << r.action;
    }
    EXPECT_EQ(py_files(node_store(node)).keys(), QStringList({"udf_double.py"}));
    EXPECT_EQ(py_files(node_store(node)).value("udf_double.py").second, 1600000000);

    // A worksheet opened once the node is ready, then a UDF saved: the
    // upload's restart leaves its worker, which reads the store afresh.
    WorksheetManager wsm(node, cm());
    auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/sales.csv");
    const OPResult loaded = wsm.load(conf, make_eng_conf(HLVEng::PANDAS));
    ASSERT_TRUE(loaded.success) << loaded.msg.toStdString() << loaded.details.toStdString();
    const QString worker = wsm.webs_client->worker_id;
    EXPECT_EQ(run_formula(wsm, "UDF_DOUBLE(col[n])"), QStringList());
    const QStringList lacking = run_formula(wsm, "UDF_NEW(col[n])");
    ASSERT_EQ(lacking.size(), 1);
    EXPECT_TRUE(lacking[0].contains("UDF_NEW is neither in this formula's step nor on this node: reset the node's service"))
        << lacking[0].toStdString();

    write_file(store() + "/udf_new.py", udf_code("udf_new", "x + 1"));
    UserConfCloudNodeUpload upload(page->api_manager.get(), node);
    EXPECT_TRUE(upload.has_a_file_to_upload());
    const int restarts = upload_restarts(node);
    page->start_upload_user_files_thread(node->instance_id);
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(upload_restarts(node), restarts + 1);
    EXPECT_TRUE(workers(node).contains(worker));
    EXPECT_EQ(run_formula(wsm, "UDF_NEW(col[n])"), QStringList());
    if (node_test::has_parquet()) {
        auto [df, r] = wsm.api_manager->get_df(wsm.webs_client, GetDFRequest());
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        Gil gil;
        const auto col = py::reinterpret_borrow<py::object>(df.ptr())["out"].attr("tolist")();
        EXPECT_EQ(py::str(col).cast<std::string>(), "[2, 3]");
    }

    // Nothing else of ~/.halvora ever reached the node.
    for (const QString& f : files_below(node_dir(node) + "/home"))
        EXPECT_TRUE(f == "sales.csv" || f.startsWith(".halvora/udf/") || !f.startsWith(".halvora/"))
            << f.toStdString();
    const QStringList all = files_below(node_dir(node));
    for (const QString& f : all) {
        EXPECT_FALSE(f.endsWith("credentials.json")) << f.toStdString();
        EXPECT_FALSE(f.endsWith("core.conf")) << f.toStdString();
    }
}
