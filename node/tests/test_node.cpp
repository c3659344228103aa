// halvora-node as the studio meets it: who it admits, its workers, its
// lifecycle as a node on this machine, and how failures reach the caller.
#include <signal.h>
#include <sys/stat.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QSet>
#include <QTimer>
#include <QWebSocket>
#include <atomic>
#include <thread>

#include "halvoracore/settings/core_conf.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::NodeTest;
using node_test::raw_handshake;
using node_test::read_token;

namespace {

// Looks through the processes for one whose environment holds both the worker's id and this home
// folder; asking for both keeps out workers of other nodes. Returns 0 if there is none.
pid_t worker_pid(const QString& home_dir, const QString& worker_id) {
    // Worker processes carry their id in their environment.
    QDir proc("/proc");
    for (const QString& e : proc.entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = e.toInt(&ok);
        // Only the entries of /proc with a number for a name are processes.
        if (!ok) continue;
        QFile f("/proc/" + e + "/environ");
        // Processes of other users, or ones that have just ended, cannot be read and are passed
        // over.
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray env = f.readAll();
        // The environment is one block of entries separated by NUL bytes. QByteArray searches past
        // them, so the block need not be split.
        if (env.contains("HALVORA_WORKER_ID=" + worker_id.toUtf8()) && env.contains(home_dir.toUtf8())) return pid;
    }
    return 0;
}

// Inodes of the process's sockets that listen for TCP connections.
QStringList listening_sockets_of(pid_t pid) {
    // First the inodes of all listening TCP sockets are collected from the system's tables, then
    // they are matched with the sockets the process holds open.
    QSet<QString> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            // The fourth column is the socket's state, where 0A means listening, and the tenth is
            // its inode. The size check drops the blank last line.
            if (cols.size() > 9 && cols[3] == "0A") listening.insert(QString::fromLatin1(cols[9]));
        }
    }
    QStringList out;
    QDir fd_dir(QString("/proc/%1/fd").arg(pid));
    // System is needed because these links point to names such as socket:[12345] that exist
    // nowhere as files, and QDir leaves out broken links without it.
    for (const QFileInfo& fd : fd_dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        // symLinkTarget() returns an absolute path, so only the part after the last slash is the
        // link's own text.
        const QString target = fd.symLinkTarget().section('/', -1);
        if (target.startsWith("socket:[")) {
            // socket:[ has 8 characters, so socket:[12345] becomes 12345] and, without its last
            // character, 12345.
            const QString inode = target.mid(8).chopped(1);
            if (listening.contains(inode)) out << inode;
        }
    }
    return out;
}

}  // namespace

TEST_F(NodeTest, AdmitsOnlyTokenHoldersWithoutBrowserOrigin) {
    const quint16 port = node->ws_port;
    const QByteArray token = read_token(node);
    ASSERT_EQ(token.size(), 64);
    struct stat st {};
    ASSERT_EQ(::stat(node->token_path.toLocal8Bit().constData(), &st), 0);
    // The mask keeps the permission bits only; 0600 lets the owner read and write the token and
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    const QByteArray good = "Authorization: Bearer " + token;
    // Each row gives a label, the path, the extra header lines and the start of the expected
    // reply. The last row is admitted with the same token that the origin, worker and path rows
    // send, so their refusal does not come from the token.
    const QList<std::tuple<const char*, QByteArray, QList<QByteArray>, QByteArray>> cases = {
        {"no token", "/node", {}, "HTTP/1.1 401"},
        {"wrong token", "/node", {"Authorization: Bearer " + QByteArray(64, 'a')}, "HTTP/1.1 401"},
        {"token prefix", "/node", {"Authorization: Bearer " + token.left(10)}, "HTTP/1.1 401"},
        {"browser origin", "/node", {good, "Origin: http://evil.example"}, "HTTP/1.1 403"},
        {"unknown worker", "/worker/nope", {good}, "HTTP/1.1 404"},
        {"other path", "/admin", {good}, "HTTP/1.1 404"},
        {"token holder", "/node", {good}, "HTTP/1.1 101"},
    };
    for (const auto& [what, path, headers, expected] : cases)
        EXPECT_TRUE(raw_handshake(port, path, headers).startsWith(expected)) << what;

    // A refused client's request is never read: the node answers nothing.
    QWebSocket ws;
    // The request carries no Authorization header, so this client is one that must be turned away.
    QNetworkRequest req(QUrl(QStringLiteral("ws://127.0.0.1:%1/node").arg(port)));
    ws.open(req);
    QEventLoop loop;
    QObject::connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    // Connecting ends the wait as well as disconnecting, so a wrong admission fails at once in the
    // check below and does not run into the 5 s timer.
    QObject::connect(&ws, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_NE(ws.state(), QAbstractSocket::ConnectedState);
}

TEST_F(NodeTest, WorkersComeAndGoWithTheirProcesses) {
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->is_local_node);
    EXPECT_EQ(client->worker_id, wid);
    EXPECT_TRUE(node->worker_id_list.contains(wid));
    const pid_t pid = worker_pid(home(), wid);
    // 0 would mean that no process was found, and the checks on its sockets and its end would then
    // say nothing about the worker.
    ASSERT_GT(pid, 0);

    // The worker listens on no port of its own: only the node's.
    EXPECT_TRUE(listening_sockets_of(pid).isEmpty());

    GetFileStatusRequest req;
    req.node_path_list = QStringList{"/home/ubuntu"};
    write_home_file("a.txt", "abc");
    auto listing = std::dynamic_pointer_cast<GetFileStatusResponse>(api->get_response(client, req));
    ASSERT_TRUE(listing);
    // The file just written is the only one in the home, so the listing has exactly one entry.
    ASSERT_EQ(listing->file_status_list.size(), 1);
    EXPECT_EQ(listing->file_status_list[0].file_path, "/home/ubuntu/a.txt");

    const OPResult k = api->kill_worker(node, wid);
    EXPECT_TRUE(k.success) << k.msg.toStdString();
    EXPECT_FALSE(node->worker_id_list.contains(wid));
    // The process may take a moment to end after the node has answered, so its disappearance is
    // waited for.
    EXPECT_TRUE(halvora_test::wait_until([&] { return ::kill(pid, 0) != 0; }));
    // The old client is used again on purpose: for a worker that is gone it must answer with a
    // connection error and still in the request's own response type.
    const APIResponsePtr after = api->get_response(client, req);
    EXPECT_FALSE(after->op_result.success);
    EXPECT_TRUE(APIManager::is_webs_error(after->op_result)) << after->op_result.msg.toStdString();
    EXPECT_TRUE(std::dynamic_pointer_cast<GetFileStatusResponse>(after));
}

TEST_F(NodeTest, DownloadsLandInsideTheChosenFolderOnly) {
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success);
    write_home_file("out/a.txt", "aaa");
    write_home_file("out/sub/b.txt", "bb");
    write_home_file("out/link/c.txt", "c");
    QTemporaryDir local, elsewhere;
    // A link inside the target folder must not carry a file out of it.
    ASSERT_TRUE(QFile::link(elsewhere.path(), local.path() + "/link"));
    const OPResult res = api->download_files({"/home/ubuntu/out"}, local.path(), "/home/ubuntu/out", true, true, client);
    // One refused file fails the overall result and is named in the details, yet the other two are
    // still downloaded, as the checks below show.
    EXPECT_FALSE(res.success);
    EXPECT_TRUE(res.details.contains("/home/ubuntu/out/link/c.txt")) << res.details.toStdString();
    QFile a(local.path() + "/a.txt"), b(local.path() + "/sub/b.txt");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), "aaa");
    EXPECT_EQ(b.readAll(), "bb");
    EXPECT_FALSE(QFile::exists(elsewhere.path() + "/c.txt"));
    // Unchanged files are not fetched again.
    QFile::remove(local.path() + "/link");
    const OPResult again = api->download_files({"/home/ubuntu/out/a.txt"}, local.path(), "/home/ubuntu/out", false, true, client);
    EXPECT_TRUE(again.success);
    // a.txt is still there from the first download, so it is counted as unchanged and nothing is
    // fetched.
    EXPECT_TRUE(again.msg.contains("0 file(s), 1 unchanged")) << again.msg.toStdString();
}

TEST_F(NodeTest, LogsAndServiceRestart) {
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success);
    // The id "0" gives the node's own logs, where the start of the worker and the request that
    // caused it are both recorded.
    auto [core_log, audit_log, lr] = api->view_logs(node, "0");
    EXPECT_TRUE(lr.success);
    EXPECT_TRUE(core_log.contains("Worker " + wid + " started"));
    EXPECT_TRUE(audit_log.contains("CreateWorkerRequest"));
    // An id is not a path: one with ../ in it is refused.
    auto [wlog, _, wr] = api->view_logs(node, "../node");
    EXPECT_FALSE(wr.success);
    // This id has an ordinary form but belongs to no worker, and the message has to say so by
    // name.
    auto [nolog, _n, nr] = api->view_logs(node, "0123abcd");
    EXPECT_FALSE(nr.success);
    EXPECT_TRUE(nr.msg.contains("No worker 0123abcd")) << nr.msg.toStdString();
    // The worker's own log: what it did and what failed, by request kind.
    GetFileStatusRequest outside;
    // A path outside the home makes the worker fail a request, which produces the log line looked
    // for below.
    outside.node_path_list = QStringList{"/etc/passwd"};
    const OPResult refused = api->get_op_result(client, outside);
    EXPECT_FALSE(refused.success);
    QString own;
    // The line may reach the log after the answer reached the client, so the log is read up to 50
    // times, 20 ms apart.
    for (int i = 0; i < 50 && !own.contains("GetFileStatusRequest"); ++i) {
        QThread::msleep(20);
        own = std::get<0>(api->view_logs(node, wid));
    }
    EXPECT_TRUE(own.contains("Worker started")) << own.toStdString();
    EXPECT_TRUE(own.contains("GetFileStatusRequest failed: '/etc/passwd' is outside")) << own.toStdString();

    const OPResult rr = api->restart_node_svc(node, "Service restart requested by the user");
    EXPECT_TRUE(rr.success);
    // No separate wait is needed: when the call returns, the node is ready again.
    EXPECT_TRUE(node->ready);
    // Workers do not outlive a restart of the service, so the client made before it can only fail.
    EXPECT_TRUE(node->worker_id_list.isEmpty());
    EXPECT_FALSE(api->get_response(client, GetWSStateRequest())->op_result.success);
}

TEST_F(NodeTest, LifecycleFollowsTheProcessAndSurvivesTheStudio) {
    // Kept for the end of the test, where terminating must have removed this folder.
    const QString dir = CloudManager::local_nodes_dir() + "/" + node->uuid;
    EXPECT_EQ(node->instance_id, "local-" + node->uuid);
    EXPECT_EQ(node->region.name, "local");
    EXPECT_FALSE(node->is_local_test());
    EXPECT_EQ(node->state.load(), NodeState::RUNNING);
    EXPECT_TRUE(node->ready);

    // Another studio finds the stored node, running.
    {
        CloudManager other;
        // A second manager that has not seen this node before must find it with its id and as
        // ready, without starting it again.
        other.refresh_node_list(std::nullopt, nullptr);
        CloudNodePtr again = other.find_node_by_uuid(node->uuid);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->instance_id, node->instance_id);
        EXPECT_TRUE(again->ready);
    }

    write_home_file("keep.txt", "k");
    api->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    EXPECT_EQ(node->state.load(), NodeState::STOPPED);
    EXPECT_FALSE(node->ready);
    // On a stopped node the call returns a connection error in its result and does not throw.
    auto [c0, w0, r0] = api->create_worker(node);
    EXPECT_FALSE(r0.success);
    EXPECT_TRUE(APIManager::is_webs_error(r0));
    // Stopping ends the process but leaves the files in the home.
    EXPECT_TRUE(QFile::exists(home() + "/keep.txt"));

    api->start_node(CloudManager::local_region(), nullptr, node->instance_id);
    ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    // Besides showing that the node works again, this puts a worker on the list, so that the empty
    // list after the next start means something.
    auto [c1, w1, r1] = api->create_worker(node);
    EXPECT_TRUE(r1.success) << r1.msg.toStdString();

    // Here the node is already running, and the two extra flags make the call replace it: the
    // worker made above is gone afterwards.
    api->start_node(CloudManager::local_region(), nullptr, node->instance_id, true, true);
    EXPECT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    EXPECT_TRUE(node->worker_id_list.isEmpty());

    api->terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
    EXPECT_EQ(node->state.load(), NodeState::TERMINATED);
    EXPECT_FALSE(QFileInfo::exists(dir));
    // A node that has been terminated is no longer known, so a second attempt throws.
    EXPECT_THROW(api->terminate_node(CloudManager::local_region(), nullptr, node->instance_id), CloudError);
    CloudManager after;
    // A fresh manager reads the stored nodes from disk, which shows that the record went too and
    // not just the entry in memory.
    after.load_stored_nodes();
    EXPECT_FALSE(after.find_node_by_uuid(node->uuid));
}

TEST_F(NodeTest, KilledNodeIsNoLongerReadyAndCallsFailClearly) {
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success);
    // The run file lies beside the node's folder and holds the process id.
    QFile run(CloudManager::local_nodes_dir() + "/" + node->uuid + ".json");
    ASSERT_TRUE(run.open(QIODevice::ReadOnly));
    const qint64 pid = qint64(QJsonDocument::fromJson(run.readAll()).object().value("pid").toDouble());
    // This has to hold before the kill: for kill(), 0 means the caller's own process group and -1
    // nearly every process it may signal.
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    EXPECT_TRUE(halvora_test::wait_until([&] { return ::kill(pid_t(pid), 0) != 0; }));

    // The client was connected when the node died; its next call must come back with a connection
    // error and a message, not hang.
    const APIResponsePtr resp = api->get_response(client, GetWSStateRequest());
    EXPECT_FALSE(resp->op_result.success);
    EXPECT_TRUE(APIManager::is_webs_error(resp->op_result));
    EXPECT_FALSE(resp->op_result.msg.isEmpty());
    // The node object learns of the death through this refresh, after which it counts as stopped
    // and can be started again.
    cm->refresh_node_list(std::nullopt, nullptr);
    EXPECT_FALSE(node->ready);
    EXPECT_EQ(node->state.load(), NodeState::STOPPED);

    api->start_node(CloudManager::local_region(), nullptr, node->instance_id);
    EXPECT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
}

TEST(LocalNodes, TerminateRemovesOnlyFoldersInsideTheNodesFolder) {
    // This test runs without the fixture, so it sets the path of the node's program itself.
    qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
    CloudManager cm;
    QTemporaryDir outside;
    // The folder may not exist yet, and the link below could not be made without it.
    QDir().mkpath(CloudManager::local_nodes_dir());
    // The node is put together by hand as a stopped one. No process belongs to it; only its uuid
    // matters, as it names the folder to be removed.
    auto n = std::make_shared<CloudNode>();
    n->uuid = "escape";
    n->instance_id = "local-escape";
    n->region = CloudManager::local_region();
    n->state = NodeState::STOPPED;
    cm.add_node(n);
    // The node's folder is a link to somewhere else: it must survive.
    QFile(outside.path() + "/precious").open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside.path(), CloudManager::local_nodes_dir() + "/escape"));
    // The refusal must come before anything is deleted, since a recursive removal through the link
    // would take the file behind it.
    EXPECT_THROW(cm.terminate_node(CloudManager::local_region(), nullptr, "local-escape"), CloudError);
    EXPECT_TRUE(QFile::exists(outside.path() + "/precious"));
    // The link is taken away again so that it does not stay in the folder shared with other tests.
    QFile::remove(CloudManager::local_nodes_dir() + "/escape");
    // An id that belongs to none of the local nodes is an error, not a silent success.
    EXPECT_THROW(cm.stop_node(CloudManager::local_region(), nullptr, "i-0abc"), CloudError);
}
