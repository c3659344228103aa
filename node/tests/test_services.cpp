// The node's services as the studio reaches them: through the tunnel
// manager's local port, a WebSocket per connection to /tunnel/<svc>, and the
// service's own login.
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <thread>

#include "halvoracore/node_api/records/services.h"
#include "halvoracore/tunnel/tcp_tunnel.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::NodeTest;

namespace {

struct Reply {
    int status = 0;
    // A header sent twice keeps only its last value, because insert replaces the earlier one.
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
};

// One HTTP/1.1 request on a fresh connection to the tunnel's port.
Reply http(quint16 port, const QByteArray& method, const QByteArray& path, const QList<QByteArray>& headers = {},
           const QByteArray& host = "127.0.0.1") {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    // A Reply returned early keeps status 0, so a failed connection or an answer without a full
    // header block shows up in the caller's status check instead of stopping the test here.
    Reply r;
    if (!s.waitForConnected(3000)) return r;
    // The host argument changes only the Host header; the connection goes to the loopback address
    // either way. "Connection: close" makes the server end the stream, and the read loop below
    // depends on that.
    QByteArray req = method + ' ' + path + " HTTP/1.1\r\nHost: " + host + ':' + QByteArray::number(port) +
                     "\r\nConnection: close\r\n";
    for (const QByteArray& h : headers) req += h + "\r\n";
    s.write(req + "\r\n");
    // Content-Length is not read: the answer is whatever arrives until the peer closes or 15
    // seconds pass without data.
    QByteArray got;
    while (s.waitForReadyRead(15000)) got += s.readAll();
    // Bytes that came in together with the close may still be in the buffer after waitForReadyRead
    // has returned false.
    got += s.readAll();
    const int end = got.indexOf("\r\n\r\n");
    if (end < 0) return r;
    const QList<QByteArray> lines = got.left(end).split('\n');
    // "HTTP/1.1 302 Found" gives 302; value() with an index out of range gives an empty array,
    // which converts to 0.
    r.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int c = lines[i].indexOf(':');
        if (c > 0) r.headers.insert(lines[i].left(c).trimmed().toLower(), lines[i].mid(c + 1).trimmed());
    }
    r.body = got.mid(end + 4);
    return r;
}

// Keeps the part a Cookie request header takes: "a=1; HttpOnly; Path=/" gives "a=1". Without a
// set-cookie header the result is empty.
QByteArray cookie_of(const Reply& r) { return r.headers.value("set-cookie").split(';').value(0); }

QString token_of(const QString& login_url) { return QUrlQuery(QUrl(login_url)).queryItemValue("token"); }

// Processes whose command line holds the text, this test's node's only.
QList<pid_t> processes_with(const QByteArray& text) {
    // The search covers the whole machine. It narrows to one node only through the text, such as
    // an argument that holds the node's home path.
    QList<pid_t> out;
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
        // /proc also lists folders such as "sys" and "self"; only names that are numbers stand for
        // a process.
        bool ok = false;
        const int pid = e.toInt(&ok);
        if (!ok) continue;
        // Arguments in cmdline are separated by zero bytes, so the text has to lie within a single
        // argument. A process that ended after the listing fails to open and is passed over.
        QFile f("/proc/" + e + "/cmdline");
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) out << pid;
    }
    return out;
}

// The socket a Jupyter process was told to listen on.
QByteArray sock_of(pid_t pid) {
    QFile f(QString("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& a : f.readAll().split('\0'))
        if (a.startsWith("--sock=")) return a.mid(7);
    return {};
}

// Unlike processes_with, this takes every folder in /proc, numeric or not. An entry whose cmdline
// cannot be opened counts as free of the secret.
bool all_cmdlines_free_of(const QByteArray& secret) {
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
        QFile f("/proc/" + e + "/cmdline");
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret)) return false;
    }
    return true;
}

class ServicesTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        tunnels = std::make_unique<TCPTunnelManager>(false);
    }
    void TearDown() override {
        // The manager goes first, in the reverse order of SetUp, so that no tunnel outlives the
        // node it leads to.
        tunnels.reset();
        NodeTest::TearDown();
    }
    // Uses EXPECT because ASSERT cannot return from a function with a result. A start without a
    // port gives 0, and exceptions pass through to the caller, so tests that expect a refusal call
    // the manager directly.
    quint16 start(const QString& svc, const StartArgs& args = {}) {
        const auto port = tunnels->get_or_start_known_service(svc, node, api.get(), false, true, args);
        EXPECT_TRUE(port.has_value());
        return port.value_or(0);
    }
    QString node_dir() const { return CloudManager::local_nodes_dir() + "/" + node->uuid; }
    std::unique_ptr<TCPTunnelManager> tunnels;
};

}  // namespace

// The handshakes go straight to the node's WebSocket port, past the tunnel manager, which serves
// here only to get a service running.
TEST_F(ServicesTest, TunnelEndpointAdmitsOnlyTheNodeTokenAndRunningServices) {
    const QByteArray good = "Authorization: Bearer " + node_test::read_token(node);
    // The token is valid, so the 404 is about the service, which has not been started yet.
    EXPECT_TRUE(node_test::raw_handshake(node->ws_port, "/tunnel/jupyter_lab", {good}).startsWith("HTTP/1.1 404"));
    start("mlflow");
    // The browser case carries the valid token as well, so its 403 comes from the Origin header
    // alone. 101 is the accepted switch to WebSocket.
    const QList<std::tuple<const char*, QList<QByteArray>, QByteArray>> cases = {
        {"no token", {}, "HTTP/1.1 401"},
        {"browser origin", {good, "Origin: http://127.0.0.1:8888"}, "HTTP/1.1 403"},
        {"token holder", {good}, "HTTP/1.1 101"},
    };
    for (const auto& [what, headers, expected] : cases)
        EXPECT_TRUE(node_test::raw_handshake(node->ws_port, "/tunnel/mlflow", headers).startsWith(expected)) << what;
    // One running service opens its own path and no other.
    EXPECT_TRUE(node_test::raw_handshake(node->ws_port, "/tunnel/airflow", {good}).startsWith("HTTP/1.1 404"));
}

// The stages build on each other: the port from the parallel start and the token from the login
// are used again after the configuration restart and for the shutdown.
TEST_F(ServicesTest, JupyterStartsOnceForManyCallersAndNeedsItsLogin) {
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so no lock is needed. A slot that stays 0 marks a failed
    // start.
    std::vector<quint16> ports(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // An exception that leaves a std::thread function ends the whole process. Swallowed
            // here, it still fails the test, because the slot stays 0.
            try {
                ports[size_t(i)] = tunnels->get_or_start_known_service("jupyter_lab", node, api.get()).value_or(0);
            } catch (...) {
            }
        });
    for (auto& t : threads) t.join();
    const quint16 port = ports[0];
    // Checked before the comparison, since eight failed starts would also be eight equal ports.
    ASSERT_NE(port, 0);
    for (quint16 p : ports) EXPECT_EQ(p, port);
    EXPECT_EQ(tunnels->tunnel_count(node->instance_id), 1);
    // The argument holds this node's home, so a Jupyter that belongs to something else on the
    // machine is not counted.
    const QByteArray jupyter = ("--notebook-dir=" + home()).toUtf8();
    ASSERT_EQ(processes_with(jupyter).size(), 1);
    const QByteArray sock = sock_of(processes_with(jupyter)[0]);
    struct stat st {};
    ASSERT_EQ(::stat(sock.constData(), &st), 0);
    // The mask drops the file type bits: a socket with mode 0140600 leaves 0600, which lets only
    // its owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Without the login a page sends the browser to it; the first address
    // with the token logs in, and the redirect leaves the token behind.
    EXPECT_EQ(http(port, "GET", "/tree").status, 302);
    EXPECT_TRUE(http(port, "GET", "/tree").headers.value("location").contains("/login"));
    // The page address carries a fragment on purpose: the token has to go in front of "#x", or it
    // would become part of the fragment and never reach the server.
    const QString login = tunnels->login_url(port, QStringLiteral("http://127.0.0.1:%1/lab#x").arg(port));
    const QString token = token_of(login);
    ASSERT_FALSE(token.isEmpty());
    EXPECT_TRUE(login.endsWith("#x")) << login.toStdString();
    // The request line is built from the path and the token, because a fragment is not sent in an
    // HTTP request.
    const Reply in = http(port, "GET", QUrl(login).path(QUrl::FullyEncoded).toUtf8() + "?token=" + token.toUtf8());
    ASSERT_EQ(in.status, 302);
    EXPECT_FALSE(in.headers.value("location").contains(token.toUtf8()));
    // http() opens a fresh connection each time and keeps no cookies, so the session is handed on
    // by hand.
    const QByteArray cookie = "Cookie: " + cookie_of(in);
    const Reply tree = http(port, "GET", "/tree", {cookie});
    EXPECT_EQ(tree.status, 200);
    EXPECT_TRUE(tree.body.contains("notebook_list"));
    EXPECT_EQ(http(port, "GET", "/api/status", {cookie}).status, 200);

    // The token is in no command line and no log.
    EXPECT_TRUE(all_cmdlines_free_of(token.toUtf8()));
    for (const QString& f : QDir(node_dir() + "/logs").entryList(QDir::Files)) {
        QFile log(node_dir() + "/logs/" + f);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_FALSE(log.readAll().contains(token.toUtf8())) << f.toStdString();
    }

    // A configuration upload restarts the node's service, not Jupyter.
    RestartSvcRequest restart;
    restart.reason_text = "Uploaded User conf files.";
    restart.keep_workers = true;
    ASSERT_TRUE(cm->node_request(node, restart)->op_result.success);
    // The same port shows that the tunnel survived the restart as well as the process behind it.
    EXPECT_EQ(start("jupyter_lab"), port);
    EXPECT_EQ(processes_with(jupyter).size(), 1);

    // Quit: the next caller gets a new Jupyter behind a new tunnel.
    const pid_t first = processes_with(jupyter).value(0);
    // The token in the Authorization header stands in for the cookie here. Content-Length: 0 tells
    // the server that no body follows the POST.
    EXPECT_EQ(http(port, "POST", "/api/shutdown", {"Authorization: token " + token.toUtf8(), "Content-Length: 0"}).status,
              200);
    // Signal 0 sends nothing and only asks whether the pid exists. The wait is needed because the
    // answer to the shutdown can arrive before the process has ended.
    ASSERT_TRUE(halvora_test::wait_until([&] { return ::kill(first, 0) != 0; }, 15000));
    const quint16 second = start("jupyter_lab");
    EXPECT_NE(second, port);
    // Still one: the new tunnel has taken the old one's place instead of standing beside it.
    EXPECT_EQ(tunnels->tunnel_count(node->instance_id), 1);
    EXPECT_EQ(http(second, "GET", "/tree").status, 302);
}

TEST_F(ServicesTest, ModelIndexServesItsPageOnlyAfterItsLogin) {
    const quint16 port = start("mlflow");
    const QString login = tunnels->login_url(port, QStringLiteral("http://127.0.0.1:%1/#/experiments/3/runs/ab12").arg(port));
    EXPECT_TRUE(login.endsWith("#/experiments/3/runs/ab12")) << login.toStdString();
    const QByteArray token = token_of(login).toUtf8();
    // Without a login this service refuses outright, where Jupyter redirects to its login page.
    EXPECT_EQ(http(port, "GET", "/").status, 403);
    // The token is right and only the Host name is foreign, so the name is checked apart from the
    // login. The same holds for the cookie further down.
    EXPECT_EQ(http(port, "GET", "/?token=" + token, {}, "evil.example").status, 403);
    const Reply in = http(port, "GET", "/?token=" + token);
    ASSERT_EQ(in.status, 302);
    // The redirect goes to the bare path, so the token does not stay in the browser's address.
    EXPECT_EQ(in.headers.value("location"), "/");
    const QByteArray set_cookie = in.headers.value("set-cookie");
    EXPECT_TRUE(set_cookie.contains("HttpOnly") && set_cookie.contains("SameSite=Strict")) << set_cookie.toStdString();
    EXPECT_TRUE(set_cookie.startsWith("halvora-index-127-0-0-1-" + QByteArray::number(port) + "="));
    const QByteArray cookie = "Cookie: " + cookie_of(in);

    const Reply empty = http(port, "GET", "/", {cookie});
    ASSERT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.contains("No models have been built on this node yet."));
    EXPECT_EQ(empty.headers.value("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(empty.headers.value("cache-control"), "no-store");
    EXPECT_EQ(empty.headers.value("x-content-type-options"), "nosniff");
    // Scripts, images and other loads fall under 'none'; only inline styles are let through.
    EXPECT_EQ(empty.headers.value("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(http(port, "GET", "/", {cookie}, "evil.example").status, 403);
    // The cookie is sent so that the method and the path, not a missing login, are what gets
    // refused.
    EXPECT_EQ(http(port, "POST", "/", {cookie}).status, 405);
    EXPECT_EQ(http(port, "GET", "/x", {cookie}).status, 404);

    // The page the registry keeps beside its store.
    write_home_file("models/index.html", "<html><body><section id=\"/experiments/3/runs/ab12\">run</section></body></html>");
    // The service has not been restarted since the empty page, so it has to pick up the file while
    // running.
    EXPECT_TRUE(http(port, "GET", "/", {cookie}).body.contains("id=\"/experiments/3/runs/ab12\""));

    // Closing another node's tunnels leaves this one serving; closing this
    // node's, from a worker thread as the node jobs do, cuts a live
    // connection and the port.
    tunnels->disconnect_all_tcp_tunnels("other-node");
    EXPECT_EQ(tunnels->tunnel_count(node->instance_id), 1);
    EXPECT_EQ(http(port, "GET", "/", {cookie}).status, 200);
    QTcpSocket live;
    live.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(live.waitForConnected(5000));
    // The main thread is blocked in join, so the call has to finish without any help from that
    // thread's event loop.
    std::thread([&] { tunnels->disconnect_all_tcp_tunnels(node->instance_id); }).join();
    EXPECT_EQ(tunnels->tunnel_count(), 0);
    EXPECT_TRUE(halvora_test::wait_until([&] { return live.state() == QAbstractSocket::UnconnectedState; }, 5000));
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(refused.waitForConnected(1000));
}

TEST_F(ServicesTest, StoresOtherThanTheNodesOwnAreRefusedNamingOnlyTheScheme) {
    // The blank, the semicolon and the $(...) are characters a shell would act on if the address
    // were ever put into a command line unquoted.
    const QString secret = "pa ss;$(touch /tmp/x)";
    const StartArgs args{{"--backend-store-uri", "postgresql://user:" + secret + "@db.example:5432/ml"}};
    try {
        tunnels->get_or_start_known_service("mlflow", node, api.get(), false, true, args);
        FAIL() << "started";
    } catch (const ServiceStartError& e) {
        // The whole text is compared, which shows that of the address only "postgresql" is
        // repeated, not the user, password or host.
        EXPECT_EQ(e.message(),
                  "This node's model registry reads sqlite:/// stores in its own folder; postgresql stores are not "
                  "available (MLflow is not installed)");
    }
    EXPECT_EQ(tunnels->tunnel_count(), 0);
    EXPECT_TRUE(all_cmdlines_free_of(secret.toUtf8()));
    for (const QString& f : QDir(node_dir() + "/logs").entryList(QDir::Files)) {
        QFile log(node_dir() + "/logs/" + f);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        // Searches for the start of the secret only, so a log that cut it short or escaped its
        // later characters would fail as well.
        EXPECT_FALSE(log.readAll().contains("pa ss")) << f.toStdString();
    }
    // A sqlite store outside the home is refused too; one inside is read.
    EXPECT_THROW(tunnels->get_or_start_known_service("mlflow", node, api.get(), false, true,
                                                     {{"--backend-store-uri", "sqlite:////etc/reg.db"}}),
                 ServiceStartError);
    EXPECT_NE(start("mlflow", {{"--backend-store-uri", "sqlite:///other/registry.db"}}), 0);
}

TEST_F(ServicesTest, ALinkPlantedAsTheModelsFolderTakesNoIndexOutOfTheHome) {
    // The page outside really exists and can be read, so a start could find it if the link were
    // followed.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    QFile page(outside.path() + "/index.html");
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html>outside</html>");
    page.close();
    // QFile::link does not replace something that already has the name, so the folder has to go
    // first.
    QDir(home() + "/models").removeRecursively();
    ASSERT_TRUE(QFile::link(outside.path(), home() + "/models"));
    // Three ways to the same link: no address at all, a relative one, and an absolute one as the
    // node sees its home. The null QString marks the first and leaves the argument out entirely.
    for (const QString& uri : {QString(), QStringLiteral("sqlite:///models/registry.db"),
                               QStringLiteral("sqlite:////home/ubuntu/models/registry.db")}) {
        const StartArgs args = uri.isNull() ? StartArgs{} : StartArgs{{"--backend-store-uri", uri}};
        try {
            tunnels->get_or_start_known_service("mlflow", node, api.get(), false, true, args);
            // Records the failure without leaving the test, so the remaining addresses are still
            // tried.
            ADD_FAILURE() << "started with " << uri.toStdString();
        } catch (const ServiceStartError& e) {
            EXPECT_EQ(e.message(), "This node's model registry reads sqlite:/// stores in its own folder; this store "
                                   "lies outside it");
        }
    }
    EXPECT_EQ(tunnels->tunnel_count(), 0);
}

TEST_F(ServicesTest, AirflowAndNodesWithoutServicesFailAtOnce) {
    // The limit tells a refusal given at once from one that comes only after waiting for a service
    // to appear.
    QElapsedTimer t;
    t.start();
    try {
        tunnels->get_or_start_known_service("airflow", node, api.get());
        FAIL() << "started";
    } catch (const ServiceNotInstalledError& e) {
        EXPECT_EQ(e.message(), "Airflow is not installed on this node");
    }
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_EQ(tunnels->tunnel_count(), 0);
    // start() passes true as the fifth argument; with false the call is refused with a different
    // error type.
    EXPECT_THROW(tunnels->get_or_start_known_service("jupyter_lab", node, api.get(), false, false), ValueError);

    auto test_node = std::make_shared<LocalTestCloudNode>();
    test_node->name = "Debug node";
    try {
        tunnels->get_or_start_known_service("jupyter_lab", test_node, api.get());
        FAIL() << "started";
    } catch (const NodeUnreachableError& e) {
        EXPECT_EQ(e.message(), "Debug node is a test record with no node process; it has no services");
    }
    // The record says RUNNING and has an instance id, yet no process stands behind it, so the
    // state alone must not be enough to get a tunnel.
    auto aws = std::make_shared<CloudNode>();
    aws->name = "Far node";
    aws->instance_id = "i-0123";
    aws->state = NodeState::RUNNING;
    EXPECT_THROW(tunnels->get_or_start_known_service("jupyter_lab", aws, api.get()), NodeUnreachableError);
}

TEST_F(ServicesTest, ServicesAndTunnelsEndWithTheirNode) {
    const quint16 port = start("jupyter_lab");
    const QList<pid_t> jupyter = processes_with(("--notebook-dir=" + home()).toUtf8());
    // Has to stop the test on failure, because jupyter[0] is read below.
    ASSERT_EQ(jupyter.size(), 1);
    // A running kernel goes with its Jupyter.
    const QString token = token_of(tunnels->login_url(port, "http://127.0.0.1/"));
    ASSERT_EQ(http(port, "POST", "/api/kernels", {"Authorization: token " + token.toUtf8(), "Content-Length: 0"}).status,
              201);
    // "ipykernel" matches kernels all over the machine, so a pid counts only if its command line
    // also holds this node's folder.
    const auto kernels = [&] {
        QList<pid_t> out;
        for (pid_t p : processes_with("ipykernel"))
            if (processes_with(node_dir().toUtf8()).contains(p)) out << p;
        return out;
    };
    ASSERT_TRUE(halvora_test::wait_until([&] { return !kernels().isEmpty(); }, 15000));
    // Saved while the node is alive; the pids are needed later to see that exactly these processes
    // have ended.
    const QList<pid_t> kernel = kernels();
    // The pid is for SIGKILL, which a process cannot catch: the node gets no chance to stop its
    // services itself, and they have to end all the same.
    const auto run = LocalProvider::running(node);
    ASSERT_TRUE(run);
    ::kill(pid_t(run->first), SIGKILL);
    EXPECT_TRUE(halvora_test::wait_until([&] { return ::kill(jupyter[0], 0) != 0; }, 5000));
    EXPECT_TRUE(halvora_test::wait_until([&] { return ::kill(kernel[0], 0) != 0; }, 5000));
    EXPECT_TRUE(halvora_test::wait_until(
        [&] {
            // Each try uses a new socket, so an earlier attempt cannot affect the result.
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            return !s.waitForConnected(200);
        },
        2000));
    EXPECT_EQ(tunnels->tunnel_count(), 0);
    QElapsedTimer t;
    t.start();
    // A dead node has to be reported within the time limit, not after a long wait for an answer.
    EXPECT_THROW(tunnels->get_or_start_known_service("jupyter_lab", node, api.get()), HLVException);
    EXPECT_LT(t.elapsed(), 5000);
}
