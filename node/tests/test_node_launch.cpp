// A node launched here as the launch dialog launches it: a machine type, a
// disk size and the session material. What the node is bound to, what its
// Dask engine gets, and where its secrets are (the token file) and are not.
#include <sched.h>
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>

#include "halvoracore/cloud/session_mgr.h"
#include "halvoracore/node_api/records/files.h"
#include "halvoracore/node_api/webs_client.h"
#include "halvoracore/settings/core_conf.h"
#include "leftovers.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::alive;

namespace {

// Launches real nodes on this machine and checks them from outside, through /proc, their files and
// their web socket. The fixture makes the session package itself and keeps its token and server
// key, so that the tests can present the token and search for both where they must not appear. The
// second half starts this same test executable again as a child, which launches a node and reports
// its pid and HOME through a file. The parent kills that child and then has the cleanup stop the
// node left behind.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the CPU numbers in ascending order, which matters because callers compare the list as a
// whole with the node's cpu_set. A failed call gives an empty list.
QList<int> affinity_of(qint64 pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    QList<int> out;
    if (::sched_getaffinity(pid_t(pid), sizeof(set), &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out << c;
    return out;
}

// The kernel lists here the children created by the main thread of pid, separated by spaces.
// Splitting an empty text still yields one empty item, hence the check before converting; a
// process that is gone gives an empty list.
QList<qint64> children_of(qint64 pid) {
    QList<qint64> out;
    for (const QByteArray& p : read_file(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).simplified().split(' '))
        if (!p.isEmpty()) out << p.toLongLong();
    return out;
}

// Each test gets a node of its own, launched with a package whose secrets the test knows. TearDown
// terminates it unless the test has already done so and reset the pointer.
class LaunchedNode : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        std::tie(pkg, std::ignore, std::ignore) = SSLSessionManager().get_final_package();
        // The package is JSON text; the two secrets are taken out of it before the launch, so
        // later checks compare with what was handed over and not with what the node reports.
        const QJsonObject part = QJsonDocument::fromJson(pkg.toUtf8()).object();
        token = part.value("token").toString().toUtf8();
        server_key = part.value("server_key").toString().toUtf8();
        // The 3 is the disk size in GB, which the home budget is checked against later.
        CloudInstanceConfig conf(pkg, 3, QString(), "Budget", std::nullopt);
        auto [n, r] = api.launch_node(CloudManager::local_region(), nullptr, *CloudInstances::find_by_type("t3.small"),
                                      conf, "tester");
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        node = n;
        ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    }
    void TearDown() override {
        if (node) cm.terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
    }
    // Gives 0 when the provider knows no running process for the node.
    qint64 node_pid() const {
        const auto run = LocalProvider::running(node);
        return run ? run->first : 0;
    }
    // Whether the node admits a client presenting this token.
    bool admits(const QByteArray& presented) {
        // A separate client with its own endpoint callback: address and path are those of the
        // node, and the presented token is what varies between calls.
        auto client = std::make_shared<WebSocketClient>(node, QString(), [&] {
            NodeEndpoint ep;
            ep.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/node").arg(node->ws_port.load()));
            ep.token = presented;
            return ep;
        });
        return client->request(NodeStatusRequest(), 5000)->op_result.success;
    }

    CloudManager cm;
    APIManager api{&cm};
    CloudNodePtr node;
    QString pkg;
    QByteArray token, server_key;
};

}  // namespace

TEST_F(LaunchedNode, RunsOnTheTypesCpusWithItsDaskShareAndHomeBudget) {
    // The type asks for 2 CPUs, but a machine offering one can give only one, so the expectation
    // is the smaller number.
    const int cpus = std::min(2, int(LocalProvider::usable_cpus().size()));
    EXPECT_EQ(node->instance_type_def.cpu_cores, cpus);
    EXPECT_EQ(node->cpu_set.get().size(), cpus);
    EXPECT_EQ(affinity_of(node_pid()), node->cpu_set.get());

    auto [client, wid, r] = api.create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    const QList<qint64> workers = children_of(node_pid());
    ASSERT_FALSE(workers.isEmpty());
    for (qint64 w : workers) {
        EXPECT_EQ(affinity_of(w), node->cpu_set.get());
        // Entries in environ are separated by zero bytes, so each list item is one complete
        // NAME=value and contains() compares it whole.
        const QList<QByteArray> env = read_file(QStringLiteral("/proc/%1/environ").arg(w)).split('\0');
        EXPECT_TRUE(env.contains("HALVORA_DASK_WORKERS=" + QByteArray::number(cpus)));
        // Each Dask worker gets an equal part of the node's memory: 2 GB on 2 CPUs would give
        // 1073741824 bytes each.
        const qint64 share = qint64(node->instance_type_def.memory_gb * (1 << 30) / cpus);
        EXPECT_TRUE(env.contains("HALVORA_DASK_MEMORY_LIMIT=" + QByteArray::number(share)));
    }
    // The home holds at most the launch's disk size.
    auto room = std::dynamic_pointer_cast<FreeRoomResponse>(cm.node_request(node, FreeRoomRequest()));
    ASSERT_TRUE(room && room->op_result.success);
    // The cast comes before the shift because 3 << 30, which is 3221225472, does not fit in an
    // int.
    EXPECT_EQ(room->budget_bytes, std::optional<qint64>(qint64(3) << 30));
    // Free memory is at most the node's.
    cm.refresh_node_list(std::nullopt, nullptr);
    ASSERT_TRUE(node->free_mem_bytes.get());
    EXPECT_LE(*node->free_mem_bytes.get(), qint64(node->instance_type_def.memory_gb * (1 << 30)));
    api.kill_worker(node, wid);
}

TEST_F(LaunchedNode, TakesThePackagesTokenAtEveryStartAndShowsItsSecretsNowhere) {
    EXPECT_EQ(read_file(node->token_path).trimmed(), token);
    EXPECT_TRUE(admits(token));
    // A wrong token must fail, or the success just above would prove nothing about the check.
    EXPECT_FALSE(admits(QByteArray(64, 'a')));
    // A worker is started so that the search below also covers a child's command line, its
    // environment and its log.
    auto [client, wid, r] = api.create_worker(node);
    ASSERT_TRUE(r.success);

    QStringList places;
    for (qint64 pid : QList<qint64>{node_pid()} + children_of(node_pid()))
        places << QStringLiteral("/proc/%1/cmdline").arg(pid) << QStringLiteral("/proc/%1/environ").arg(pid);
    const QString dir = LocalProvider::node_dir(node);
    for (const QFileInfo& f : QDir(dir + "/logs").entryInfoList(QDir::Files)) places << f.filePath();
    places << core_conf_glbl.conf_file_path();
    for (const QString& p : places) {
        const QByteArray text = read_file(p);
        EXPECT_FALSE(text.contains(token)) << p.toStdString();
        // A piece from the middle of the key, 40 characters from position 40, also finds a copy
        // whose beginning or end was changed.
        EXPECT_FALSE(text.contains(server_key.mid(40, 40))) << p.toStdString();
    }
    const QString session = LocalProvider::session_path(node);
    struct stat st {};
    ASSERT_EQ(::stat(session.toLocal8Bit().constData(), &st), 0);
    // The mask leaves only the permission bits: the owner may read and write the session file,
    // nobody else may.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A stop and a start keep the token: the studio's saved material still holds.
    api.stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    api.start_node(CloudManager::local_region(), nullptr, node->instance_id);
    ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    EXPECT_EQ(read_file(node->token_path).trimmed(), token);
    EXPECT_TRUE(admits(token));
    EXPECT_FALSE(admits("0123456789abcdef0123456789abcdef"));

    // Terminated here and not in TearDown, because the session file must be seen to go with the
    // node. Resetting the pointer keeps TearDown from terminating it a second time.
    cm.terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
    EXPECT_FALSE(QFileInfo::exists(session));
    node.reset();
}

namespace {

// The run that gets killed: a node launched under its HOME, then it waits.
class LeftNode : public node_test::NodeTest {
protected:
    // The skip returns before the base SetUp, so an ordinary run of all tests launches no node
    // here.
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("HALVORA_LEFTOVER_HELPER")) GTEST_SKIP() << "only as the killed run";
        NodeTest::SetUp();
    }
};


}  // namespace

TEST_F(LeftNode, RunsUntilKilled) {
    const auto run = LocalProvider::running(node);
    ASSERT_TRUE(run);
    QFile told(qEnvironmentVariable("HALVORA_LEFTOVER_HELPER"));
    ASSERT_TRUE(told.open(QIODevice::WriteOnly));
    // The parent splits this text at the space and expects exactly two parts, pid and HOME.
    told.write(QByteArray::number(run->first) + ' ' + QDir::homePath().toUtf8());
    told.close();
    // Never returns, so the run can end only by being killed, with no TearDown to stop the node.
    for (;;) QThread::sleep(1);
}

TEST(NodeLeftovers, ANodeOfAKilledRunIsStoppedByTheNextOne) {
    QTemporaryDir records;
    QTemporaryDir scratch;
    const QString told_path = scratch.filePath("told");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child keeps its process records in a folder of their own, apart from those of the parent
    // run.
    env.insert("HALVORA_TEST_PID_DIR", records.path());
    env.insert("HALVORA_LEFTOVER_HELPER", told_path);
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=LeftNode.RunsUntilKilled"});
    ASSERT_TRUE(run.waitForStarted());
    // Waits for content and not just for the file, since opening it for writing creates it empty.
    ASSERT_TRUE(halvora_test::wait_until([&] { return QFile(told_path).size() > 0; }, 120000));
    QFile told(told_path);
    ASSERT_TRUE(told.open(QIODevice::ReadOnly));
    const QList<QByteArray> parts = told.readAll().split(' ');
    ASSERT_EQ(parts.size(), 2);
    const qint64 node_pid = parts[0].toLongLong();
    const QString killed_home = QString::fromUtf8(parts[1]);
    ::kill(pid_t(run.processId()), SIGKILL);
    ASSERT_TRUE(run.waitForFinished(30000));
    // The node has to outlive its run; otherwise there would be nothing left for the cleanup to
    // stop.
    ASSERT_TRUE(alive(node_pid)) << "the node ended with the run";

    const QByteArray own_records = qgetenv("HALVORA_TEST_PID_DIR");
    // The cleanup is pointed at the killed run's records for this one call, then the parent's own
    // folder is put back.
    qputenv("HALVORA_TEST_PID_DIR", records.path().toUtf8());
    halvora_test::stop_leftovers();
    qputenv("HALVORA_TEST_PID_DIR", own_records);
    EXPECT_TRUE(halvora_test::wait_until([&] { return !alive(node_pid); }, 15000)) << "the node still runs";
    EXPECT_TRUE(QDir(records.path()).entryList({"*.rec"}).isEmpty());
    // The killed run's HOME is left on disk; this test cleans up after itself.
    if (killed_home.startsWith(QDir::tempPath() + "/")) QDir(killed_home).removeRecursively();
}
