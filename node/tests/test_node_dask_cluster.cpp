// A node pointed at a Dask cluster started apart from it: what it refuses
// at its start, saying why in one line, and a Dask worksheet on that cluster
// giving the frame of this machine.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include "halvoracore/worksheet/wsm.h"
#include "leftovers.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Starts node processes that are told to use an outside Dask scheduler, first with addresses or
// options they must refuse, then with a scheduler and worker that really run. The refusals are
// read from the exit code and stderr of the executable itself, with ports that were listened on a
// moment before standing in for a scheduler that is gone. The working case depends on order: the
// scheduler writes its address to a file, then the worker and the node are given that address. The
// same steps then run on a local and a remote worksheet, and the two frames must be equal.
quint16 closed_port() {
    QTcpServer s;
    // Port 0 lets the system pick a free port. The listener closes when s leaves scope, so a later
    // connection to that number is refused unless something else has taken it.
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A Dask process of the test, stopped by its pid at the end.
struct DaskProcess {
    DaskProcess(const QStringList& args, const QString& folder) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // This replaces a PYTHONPATH inherited from the test, so the process looks in these two
        // folders before the installed packages.
        env.insert("PYTHONPATH", QStringLiteral(HALVORA_PYTHON_SRC_DIR ":" HALVORA_NATIVE_DIR));
        // Dask reads user configuration below HOME, so settings of the account running the test
        // stay out of the cluster.
        env.insert("HOME", folder);
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(folder);
        proc.setStandardOutputFile(QProcess::nullDevice());
        // The log is named after the last dotted part of the module:
        // distributed.cli.dask_scheduler writes dask_scheduler.log.
        proc.setStandardErrorFile(folder + "/" + args.first().section('.', -1) + ".log");
        proc.start("/usr/bin/python3", QStringList{"-m"} + args);
        // The record needs a pid, which exists only once the process has started; after a failed
        // start it stays as default constructed.
        if (proc.waitForStarted(10000)) leftover = halvora_test::LeftoverRecord::process(proc.processId(), folder);
    }
    // Asks first and kills only after 10 seconds without an exit. Locals are destroyed in reverse
    // order, so in the test below the node ends first, then the worker, then the scheduler.
    ~DaskProcess() {
        if (proc.state() == QProcess::NotRunning) return;
        proc.terminate();
        if (!proc.waitForFinished(10000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    QProcess proc;
    halvora_test::LeftoverRecord leftover;
};

}  // namespace

TEST(NodeDaskCluster, RefusesToStartWhereTheClusterCannotServeIt) {
    const QString gone = QStringLiteral("tcp://127.0.0.1:%1").arg(closed_port());
    const QString tls_gone = QStringLiteral("tls://127.0.0.1:%1").arg(closed_port());
    struct Case {
        QStringList args;
        int code;
        QString says;
    };
    // Exit code 1 stands for a well-formed address that nobody answers, 2 for options refused as
    // given. The text is only the beginning of what must follow "halvora-node: ", so the
    // 5000-letter host can be checked by its first letters.
    const QList<Case> cases = {
        {{"--dask-scheduler", gone}, 1, "The Dask scheduler " + gone + " cannot be reached: Connection refused"},
        // never a plain connection where TLS was asked for, nor a guessed one
        {{"--dask-scheduler", tls_gone}, 2, "The Dask scheduler " + tls_gone + " needs the cluster's TLS files"},
        {{"--dask-scheduler", "127.0.0.1:8786"}, 2, "The Dask scheduler 127.0.0.1:8786: write tls://"},
        // given but empty, on two lines, or a host no name can be: each names the option
        {{"--dask-scheduler", ""}, 2, "--dask-scheduler was given an empty address"},
        {{"--dask-scheduler", "tcp://127.0.0.1:1\nsecond line"}, 2,
         "--dask-scheduler tcp://127.0.0.1:1\\nsecond line: an address holds no line break"},
        {{"--dask-scheduler", "tcp://" + QString(5000, 'a') + ":8786"}, 2, "--dask-scheduler tcp://aaaa"},
        {{"--dask-tls-ca", "ca.pem"}, 2, "--dask-tls-ca, --dask-tls-cert and --dask-tls-key are the files of the cluster that --dask-scheduler names"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        QProcess p;
        p.start(HALVORA_NODE_EXE, QStringList{"--node-dir", dir.path() + "/n", "--source-connect-timeout-sec", "5"} + c.args);
        ASSERT_TRUE(p.waitForFinished(90000)) << c.args.join(' ').toStdString();
        // Trimming drops the newline that ends the message; a line break still found below is
        // therefore inside it, and means more than one line was written.
        const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
        EXPECT_EQ(p.exitCode(), c.code) << c.args.join(' ').toStdString();
        // one line, never a traceback
        EXPECT_TRUE(err.startsWith("halvora-node: " + c.says) && !err.contains('\n')) << err.toStdString();
        // A refused start must not leave the json file that would lie beside the node folder.
        EXPECT_FALSE(QFile::exists(dir.path() + "/n.json"));
    }
}

TEST(NodeDaskCluster, RunsDaskWorksheetsOnTheClusterItWasPointedAt) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    QTemporaryDir dir;
    const QString file = dir.path() + "/scheduler.json";
    DaskProcess scheduler({"distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--protocol", "tcp",
                           "--dashboard-address", "127.0.0.1:0", "--scheduler-file", file},
                          dir.path());
    QString address;
    // Waits up to about 60 seconds (600 times 100 ms). A file that is missing or only partly
    // written gives no JSON object, so the address stays empty and the next round reads it again.
    for (int i = 0; i < 600 && address.isEmpty(); ++i) {
        QThread::msleep(100);
        QFile f(file);
        if (f.open(QIODevice::ReadOnly)) address = QJsonDocument::fromJson(f.readAll()).object().value("address").toString();
    }
    ASSERT_TRUE(address.startsWith("tcp://127.0.0.1:")) << address.toStdString();
    // Without a nanny the worker runs in the very process started here, so the recorded pid and
    // the terminate in the destructor reach it directly.
    DaskProcess worker({"distributed.cli.dask_worker", address, "--nthreads", "1", "--no-nanny", "--memory-limit",
                        "1GB", "--dashboard-address", "127.0.0.1:0", "--host", "127.0.0.1", "--local-directory", dir.path() + "/w"},
                       dir.path());

    qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
    qputenv("HALVORA_NODE_ARGS", ("--dask-scheduler " + address).toUtf8());
    CloudManager cm;
    APIManager api(&cm);
    auto [node, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, CloudInstanceConfig(), "t");
    // Unset before the assertion, which returns from the test on failure and would otherwise leave
    // the arguments to later launches in this process.
    qunsetenv("HALVORA_NODE_ARGS");
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    // A failed ASSERT leaves the function at once, so the node is terminated by a destructor.
    // Being declared after cm, this object is destroyed while the manager it refers to still
    // exists.
    struct End {
        CloudManager& cm;
        CloudNodePtr node;
        ~End() { cm.terminate_node(CloudManager::local_region(), nullptr, node->instance_id); }
    } end{cm, node};
    ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    const QString home = CloudManager::local_nodes_dir() + "/" + node->uuid + "/home";
    QFile csv(home + "/t.csv");
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    // The filter v > 0 drops the row 2,-1 and keeps three: 1,2.5 and 1,4 and 3,0.5.
    csv.write("k,v\n1,2.5\n2,-1\n1,4\n3,0.5\n");
    csv.close();

    const StepList steps = steps_from_dict_list(QJsonDocument::fromJson(R"([
        {"step_type":"RUN_FILTER","step_params":{"FILTER_EXPRESSION":"col[v] > 0"}}])").array().toVariantList());
    // With no node given, this worksheet works in the test process, and its result is the
    // reference for the remote one.
    WorksheetManager local(nullptr, &cm);
    ASSERT_TRUE(local.load(std::make_shared<LocalFileConnConf>(home + "/t.csv")).success);
    for (const OPResult& s : local.run_step_list(steps)) ASSERT_TRUE(s.success) << s.msg.toStdString();

    WorksheetManager remote(node, &cm);
    auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/t.csv");
    conf->sampling_method = "All";
    const OPResult loaded = remote.load(conf, make_eng_conf(HLVEng::DASK));
    ASSERT_TRUE(loaded.success) << loaded.msg.toStdString() << loaded.details.toStdString();
    ASSERT_TRUE(remote.run_step_list_on_node(steps).success);
    DataFrameHandle df;
    // The batch may still be running when the request that started it has been answered, so the
    // frame is fetched after polling for busy to clear, with 50 ms between polls.
    for (int i = 0; i < 600; ++i) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(
            remote.api_manager->get_response(remote.webs_client, GetWSStateRequest()));
        ASSERT_TRUE(st && st->op_result.success);
        if (!st->busy) break;
        QThread::msleep(50);
    }
    auto [got, gr] = remote.api_manager->get_df(remote.webs_client, GetDFRequest());
    ASSERT_TRUE(gr.success) << gr.msg.toStdString();
    {
        // The comparison handles Python objects from C++, which requires the interpreter lock for
        // as long as they are touched.
        Gil gil;
        // Filtering can leave gaps in the index, and partitions can number their rows separately.
        // Renumbering both frames from 0 leaves columns, values and row order to be compared.
        auto plain = [](const DataFrameHandle& h) {
            return py::reinterpret_borrow<py::object>(h.ptr()).attr("reset_index")(py::arg("drop") = true);
        };
        // A difference raises a Python AssertionError, which arrives as a C++ exception; it is
        // caught while the lock is still held and its text becomes the test failure.
        try {
            py::module_::import("pandas.testing").attr("assert_frame_equal")(plain(got), plain(local.ws->df()));
        } catch (py::error_already_set& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Its worker ran the steps on that cluster: it started none of its own.
    const auto run = LocalProvider::running(node);
    ASSERT_TRUE(run);
    // Python's spawned helper processes carry "multiprocessing" in their command line, so a
    // descendant of the node showing it would point to Dask workers started by the node itself.
    for (qint64 w : halvora_test::descendants(run->first)) {
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(w));
        ASSERT_TRUE(cmd.open(QIODevice::ReadOnly));
        EXPECT_FALSE(cmd.readAll().contains("multiprocessing")) << w;
    }
}
