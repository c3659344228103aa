// Operations on a node of this machine as the studio drives them: one at a
// time per node, routed by the node, bounded in time when the node hangs,
// and a readiness that the studio's "not ready" wins over.
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <thread>

#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/settings/core_conf.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::Frozen;
using node_test::NodeTest;

namespace {

// The node's own endpoint answers within this many seconds in this file.
struct TimeLimit {
    explicit TimeLimit(int secs) {
        core_conf_glbl.init();
        if (!core_conf_glbl.config.has_section("node")) core_conf_glbl.config.add_section("node");
        core_conf_glbl.config.set("node", "request_time_limit_sec", QString::number(secs));
    }
    ~TimeLimit() { core_conf_glbl.config.remove_option("node", "request_time_limit_sec"); }
};

QString log_text() {
    QFile f(log_manager_glbl.log_file_path());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString environ_of(qint64 pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray key = QByteArray(name) + '=';
    for (const QByteArray& e : f.readAll().split('\0'))
        if (e.startsWith(key)) return QString::fromLocal8Bit(e.mid(key.size()));
    return QString();
}

}  // namespace

TEST_F(NodeTest, StopAndTerminateAtOnceEndTerminatedAndAStartAfterIsRefused) {
    const QString dir = CloudManager::local_nodes_dir() + "/" + node->uuid;
    std::atomic<int> failures{0};
    auto run = [&](auto op) {
        try {
            op();
        } catch (const CloudError&) {
            ++failures;  // a stop after the terminate: the node is gone
        }
    };
    std::thread stop([&] { run([&] { cm->stop_node(CloudManager::local_region(), nullptr, node->instance_id); }); });
    std::thread term(
        [&] { run([&] { cm->terminate_node(CloudManager::local_region(), nullptr, node->instance_id); }); });
    stop.join();
    term.join();
    EXPECT_LE(failures.load(), 1);
    EXPECT_EQ(node->state.load(), NodeState::TERMINATED);
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_FALSE(LocalProvider::running(node));
    try {
        cm->start_node(CloudManager::local_region(), nullptr, node->instance_id);
        ADD_FAILURE() << "a terminated node started";
    } catch (const CloudError& e) {
        EXPECT_EQ(e.message(), "The node " + node->instance_id + " is terminated");
    }
    EXPECT_FALSE(QFileInfo::exists(dir));  // and no folder came back
}

TEST_F(NodeTest, ANodeHereGoesToThisMachineUnderAnyRegion) {
    const CloudRegionDef ireland = *CloudRegions::find_by_name("eu-west-1");
    // No AWS account at all: nothing here may ask AWS.
    api->stop_node(ireland, nullptr, node->instance_id);
    EXPECT_EQ(node->state.load(), NodeState::STOPPED);
    api->stop_node(ireland, nullptr, node->instance_id);  // stopped already: fine
    api->start_node(ireland, nullptr, node->instance_id, false, false);
    EXPECT_TRUE(api->wait_until_node_to_be_ready(ireland, nullptr, node->instance_id, 20));
    EXPECT_TRUE(node->ready);
    // An AWS region under an account that is not AWS: said at once.
    try {
        cm->refresh_node_list(ireland, std::make_shared<LocalCloudAuth>());
        ADD_FAILURE() << "refreshed";
    } catch (const CloudError& e) {
        EXPECT_EQ(e.message(), CloudManager::no_aws_account_text());
    }
    EXPECT_TRUE(cm->find_node_by_instance_id(node->instance_id));  // the node here stays listed
    EXPECT_TRUE(node->ready);
}

TEST_F(NodeTest, AHungNodeCostsEachCallItsTimeLimitOnly) {
    TimeLimit limit(1);
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    {
        Frozen frozen(node);
        cm->refresh_node_list(CloudManager::local_region(), std::make_shared<LocalCloudAuth>());
        EXPECT_FALSE(node->ready);
        EXPECT_TRUE(log_text().contains(node->short_desc() + " counts not ready: The node did not answer within 1 s"));
        const OPResult restart = api->restart_node_svc(node, "Service restart requested by the user");
        EXPECT_FALSE(restart.success);
        EXPECT_EQ(restart.msg, "The node did not answer within 1 s");
        node->ready = true;
        const OPResult kill = api->kill_workers(node, {wid});
        EXPECT_FALSE(kill.success);
        EXPECT_TRUE(APIManager::is_webs_error(kill));
        const auto [core, audit, lr] = api->view_logs(node);
        EXPECT_FALSE(lr.success);
    }
    // Let go, the node answers again on a fresh connection.
    cm->refresh_node_list(CloudManager::local_region(), std::make_shared<LocalCloudAuth>());
    EXPECT_TRUE(node->ready);
}

// Each kind of worker request waits as long as its own limit, then fails
// with the reason: a poll, a request that reaches a source, and work.
TEST_F(NodeTest, AWorkerRequestOnAHungNodeFailsOnceItsKindsLimitPasses) {
    core_conf_glbl.init();
    core_conf_glbl.config.read_string("[limits]\nnode_poll_timeout_sec = 1\nnode__source_request_time_limit_sec = 2\n");
    struct Restore {
        ~Restore() { core_conf_glbl.config.remove_section("limits"); }
    } restore;
    EXPECT_EQ(APIManager::deadline_ms(RunStepsRequest()), (3600 + 30 + 1) * 1000);
    EXPECT_EQ(APIManager::deadline_ms(NodeStatusRequest(), true), core_conf_glbl.node__request_time_limit_sec() * 1000);
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    const GetWSStateRequest poll;
    CreateFolderRequest folder;
    folder.full_path = "/home/ubuntu/new";
    const QList<std::pair<const APIRequest*, QString>> cases = {
        {&poll, "The node did not answer within 1 s"},
        {&folder, "The node did not answer within 2 s"},
    };
    Frozen frozen(node);
    for (const auto& [request, want] : cases) {
        const APIResponsePtr answer = api->get_response(client, *request);
        EXPECT_FALSE(answer->op_result.success);
        EXPECT_EQ(answer->op_result.msg, want) << request->type_name().toStdString();
        EXPECT_EQ(answer->type_name(), request->response_type());
    }
}

TEST_F(NodeTest, NotReadyWinsOverAStatusAskedBeforeIt) {
    {
        Frozen frozen(node);
        std::thread refresh([&] { cm->refresh_node_list(std::nullopt, nullptr); });
        QThread::msleep(300);
        node->ready = false;  // the user's Stop, say, while the status is on its way
        ::kill(pid_t(frozen.pid), SIGCONT);
        refresh.join();
    }
    EXPECT_FALSE(node->ready);
    // A status asked after it counts again.
    cm->refresh_node_list(std::nullopt, nullptr);
    EXPECT_TRUE(node->ready);
}

TEST_F(NodeTest, WorkersLiveInTheNodesHomeAndMayOutliveARestart) {
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success);
    const auto [core, audit, lr] = api->view_logs(node);
    const QRegularExpression started("Worker " + wid + " started \\(pid (\\d+)\\)");
    const auto m = started.match(core);
    ASSERT_TRUE(m.hasMatch()) << core.toStdString();
    const qint64 pid = m.captured(1).toLongLong();
    EXPECT_EQ(environ_of(pid, "HOME"), home());
    EXPECT_EQ(environ_of(pid, "XDG_CACHE_HOME"), QDir::homePath() + "/.cache");
    // Nothing of the user's ~/.halvora reaches the node's home.
    EXPECT_TRUE(QFileInfo::exists(QDir::homePath() + "/.halvora/core.conf"));
    for (const char* f : {".halvora/core.conf", ".halvora/credentials.json", ".halvora/nodes"})
        EXPECT_FALSE(QFileInfo::exists(home() + "/" + f)) << f;

    // The restart after an upload keeps the workers; the user's Reset ends them.
    const OPResult kept =
        api->restart_node_svc(node, "Uploaded User conf files. So the service needs to be restarted.", true);
    ASSERT_TRUE(kept.success);
    EXPECT_TRUE(node->worker_id_list.contains(wid));
    EXPECT_TRUE(api->get_response(client, GetWSStateRequest())->op_result.success);
    ASSERT_TRUE(api->restart_node_svc(node, "Service restart requested by the user").success);
    EXPECT_TRUE(node->worker_id_list.isEmpty());
    EXPECT_FALSE(api->get_response(client, GetWSStateRequest())->op_result.success);
}

TEST_F(NodeTest, LogsNeverCarryTheNodesToken) {
    QFile token_file(node->token_path);
    ASSERT_TRUE(token_file.open(QIODevice::ReadOnly));
    const QByteArray token = token_file.readAll().trimmed();
    QFile log(CloudManager::local_nodes_dir() + "/" + node->uuid + "/logs/node.log");
    ASSERT_TRUE(log.open(QIODevice::Append));
    log.write("a line that should never be: " + token + "\n");
    log.close();
    const auto [core, audit, r] = api->view_logs(node);
    ASSERT_TRUE(r.success);
    EXPECT_TRUE(core.contains("a line that should never be: ****"));
    EXPECT_FALSE(core.toUtf8().contains(token));
    EXPECT_FALSE(audit.toUtf8().contains(token));
}
