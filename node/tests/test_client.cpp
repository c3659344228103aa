// The client under load and under faults: many callers at once, lost
// connections, and the rule that only requests which change nothing are
// asked again.
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <mutex>
#include <thread>

#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::NodeTest;

namespace {

// A TCP relay on its own thread between a client and the node that can be
// told to cut the connection right after the client's next message has been
// passed on, so the node acts on it but its answer is lost.
class Relay : public QObject {
public:
    // The object moves to thread_ before start_() runs there, so the server and its sockets belong
    // to that thread's event loop. The blocking call returns only after start_() is done, so
    // port() is valid as soon as the constructor ends.
    explicit Relay(quint16 target) : target_(target) {
        moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(this, [this] { start_(); }, Qt::BlockingQueuedConnection);
    }
    // The server has to be deleted on the thread that owns it, and the blocking call needs that
    // thread's event loop still running; hence deletion comes before quit() and wait(). Accepted
    // sockets are children of the server and go with it.
    ~Relay() override {
        QMetaObject::invokeMethod(this, [this] { delete server_; server_ = nullptr; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }
    // Arms a single cut. The forwarding handler clears the flag as it acts on it, so one call
    // costs the client one connection and the reconnect passes through.
    void cut_after_next_message() { cut_ = true; }

private:
    void start_() {
        server_ = new QTcpServer;
        server_->listen(QHostAddress::LocalHost, 0);
        port_ = server_->serverPort();
        QObject::connect(server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = server_->nextPendingConnection()) {
                // As a child of in, the socket to the node is deleted together with the client's
                // socket.
                auto* out = new QTcpSocket(in);
                out->connectToHost(QHostAddress::LocalHost, target_);
                // One flag per connection, held by both handlers below. It turns true when the
                // node's 101 reply passes through, so bytes of the handshake cannot trigger a cut.
                auto upgraded = std::make_shared<bool>(false);
                QObject::connect(in, &QTcpSocket::readyRead, in, [this, in, out, upgraded] {
                    const QByteArray data = in->readAll();
                    // The client's first bytes can arrive before the connection to the node is up,
                    // so the handler waits for it, for 2 s at most.
                    if (out->state() != QAbstractSocket::ConnectedState) out->waitForConnected(2000);
                    out->write(data);
                    out->flush();
                    // The order of the two conditions matters: exchange() would use up the cut, so
                    // it is reached only after the upgrade. An armed cut therefore outlasts a
                    // handshake and hits the first message after it.
                    if (*upgraded && cut_.exchange(false)) {
                        // abort() throws away unsent data, so the message must have left for the
                        // node first. Otherwise the request itself would be lost and not just its
                        // answer.
                        out->waitForBytesWritten(2000);
                        in->abort();
                        out->abort();
                    }
                });
                QObject::connect(out, &QTcpSocket::readyRead, in, [in, out, upgraded] {
                    const QByteArray data = out->readAll();
                    if (data.startsWith("HTTP/1.1 101")) *upgraded = true;
                    in->write(data);
                });
                QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
                // When the node closes its side, the client's side is closed too; that in turn
                // leads to deleteLater() on in and, with it, out.
                QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            }
        });
    }

    QThread thread_;
    QTcpServer* server_ = nullptr;
    quint16 target_;
    // Written on the relay's thread and read from the test's, as cut_ is in the other direction.
    std::atomic<quint16> port_{0};
    std::atomic<bool> cut_{false};
};

// Builds a client that connects to the given port, here the relay's, while using the node's real
// token. An empty worker_id leads to /node, an id such as ab12 to /worker/ab12.
WebSocketClientPtr client_through(const CloudNodePtr& node, const QString& worker_id, quint16 port) {
    QFile f(node->token_path);
    f.open(QIODevice::ReadOnly);
    const QByteArray token = f.readAll().trimmed();
    // The lambda captures port, worker_id and token by value, so it stays usable after this
    // function has returned.
    return std::make_shared<WebSocketClient>(node, worker_id, [=] {
        NodeEndpoint ep;
        ep.url = QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(worker_id.isEmpty() ? "/node" : "/worker/" + worker_id));
        ep.token = token;
        return ep;
    });
}

}  // namespace

TEST_F(NodeTest, ManyClientsManyRequestsNoneLostOrCrossed) {
    // The size identifies the file: f0.txt has 1 byte and f9.txt has 10. An answer meant for
    // another request shows up as a wrong size.
    for (int i = 0; i < 10; ++i) write_home_file(QString("f%1.txt").arg(i), QByteArray(i + 1, 'x'));
    constexpr int kClients = 8;
    constexpr int kRequests = 1000;
    QList<WebSocketClientPtr> clients;
    for (int c = 0; c < kClients; ++c) {
        auto [client, wid, r] = api->create_worker(node);
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        clients << client;
    }
    // The workers start at once and each reads nothing before its imports
    // are done: on two cores the last is ready after more than a state poll
    // may wait. The load begins once every one has answered.
    for (const auto& c : clients)
        ASSERT_TRUE(api->get_response(c, GetWSStateRequest(), 120000)->op_result.success);
    // failed counts answers that are missing, unsuccessful or of another type; wrong counts
    // successful answers that describe a file other than the one asked for.
    std::atomic<int> wrong{0}, failed{0};
    // What the first failed request answered, for the report.
    std::mutex first_mutex;
    QString first_failure;
    const auto fail = [&](const APIResponsePtr& r) {
        ++failed;
        // Several threads can fail at the same moment. The lock guards the string, and the
        // isEmpty() test keeps the first message; the counters are atomic and need no lock.
        std::lock_guard<std::mutex> lock(first_mutex);
        if (first_failure.isEmpty()) first_failure = r ? r->op_result.msg + " " + r->op_result.details : "no answer";
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                // The client's number shifts the sequence, so at step 0 client 0 asks for f0.txt
                // and client 7 for f7.txt. Neighbouring requests thus have different right
                // answers.
                const int f = (c + i) % 10;
                GetFileStatusRequest req;
                req.node_path_list = QStringList{QString("/home/ubuntu/f%1.txt").arg(f)};
                APIResponsePtr answer = api->get_response(clients[c], req);
                auto r = std::dynamic_pointer_cast<GetFileStatusResponse>(answer);
                if (!r || !r->op_result.success) {
                    fail(answer);
                } else if (r->file_status_list.size() != 1 || r->file_status_list[0].file_size != f + 1 ||
                           !r->file_status_list[0].file_path.endsWith(QString("f%1.txt").arg(f))) {
                    ++wrong;
                }
            }
        });
    // One client shared by several threads at once, as a worksheet's jobs do.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // These 4 times 200 requests share clients[0] with its own 1000 file requests, so
            // answers of two types mix on one client and a swapped one fails the cast.
            for (int i = 0; i < 200; ++i) {
                APIResponsePtr answer = api->get_response(clients[0], GetWSStateRequest());
                auto r = std::dynamic_pointer_cast<GetWSStateResponse>(answer);
                if (!r || !r->op_result.success) fail(answer);
            }
        });
    // After the joins no thread writes any more, so first_failure can be read below without the
    // lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << first_failure.toStdString();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NodeTest, LostAnswersAreAskedAgainOnlyWhenNothingChanged) {
    Relay relay(node->ws_port);
    auto ctl = client_through(node, QString(), relay.port());

    // Warm the connection so the cut hits a request, not the handshake.
    ASSERT_TRUE(ctl->request(NodeStatusRequest())->op_result.success);

    // The node gets this request but its answer is dropped with the connection, so success can
    // only come from a second try over a new connection.
    relay.cut_after_next_message();
    auto status = std::dynamic_pointer_cast<NodeStatusResponse>(ctl->request(NodeStatusRequest()));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->op_result.success) << status->op_result.msg.toStdString();
    // The count before the creation is the baseline for the check at the end.
    const int before = status->worker_id_list.size();

    relay.cut_after_next_message();
    APIResponsePtr made = ctl->request(CreateWorkerRequest());
    // Creating a worker changes the node, so the client must report the lost answer and not repeat
    // the request.
    EXPECT_FALSE(made->op_result.success);
    EXPECT_TRUE(APIManager::is_webs_error(made->op_result));
    // Even an answer made up for a lost connection has the response type that belongs to the
    // request, so a caller's cast does not yield null.
    EXPECT_TRUE(std::dynamic_pointer_cast<CreateWorkerResponse>(made));

    // The node made the worker once, not twice.
    auto after = std::dynamic_pointer_cast<NodeStatusResponse>(ctl->request(NodeStatusRequest()));
    ASSERT_TRUE(after && after->op_result.success);
    // One more worker shows that the node did act on the request whose answer was lost; a repeated
    // request would have given before + 2.
    EXPECT_EQ(after->worker_id_list.size(), before + 1);
}

TEST_F(NodeTest, WorkerKilledMidRequestFailsAtOnceAndOthersGoOn) {
    auto [a, wa, ra] = api->create_worker(node);
    auto [b, wb, rb] = api->create_worker(node);
    ASSERT_TRUE(ra.success && rb.success);
    // A request that takes its time: the worker reads a large folder listing.
    for (int i = 0; i < 300; ++i) write_home_file(QString("big/d%1/f.txt").arg(i), "x");
    std::atomic<bool> done{false};
    APIResponsePtr slow;
    std::thread t([&] {
        GetFileStatusRequest req;
        req.node_path_list = QStringList{"/home/ubuntu/big"};
        req.recursive = true;
        // The request is repeated up to 200 times so that the kill finds the worker busy. The loop
        // ends at the first failure, which leaves that answer in slow.
        for (int i = 0; i < 200 && !done; ++i) {
            slow = api->get_response(a, req);
            if (!slow->op_result.success) break;
        }
        done = true;
    });
    // Gives the thread time to get its requests going before the worker is killed.
    QThread::msleep(300);
    api->kill_worker(node, wa);
    // slow is a plain pointer written by the thread, so it may be read only after the join.
    t.join();
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->op_result.success);
    EXPECT_TRUE(APIManager::is_webs_error(slow->op_result)) << slow->op_result.msg.toStdString();
    // The killed worker's client keeps failing, while the other worker on the same node still
    // answers.
    EXPECT_FALSE(api->get_response(a, GetWSStateRequest())->op_result.success);
    EXPECT_TRUE(api->get_response(b, GetWSStateRequest())->op_result.success);
    auto [c, wc, rc] = api->create_worker(node);
    EXPECT_TRUE(rc.success);
}

TEST(WebSocketClient, UnreachableNodeFailsAsAConnectionError) {
    auto node = std::make_shared<CloudNode>();
    node->name = "gone";
    // Listening and closing again yields a port number on which nothing listens any longer, so the
    // connection attempt is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    auto client = std::make_shared<WebSocketClient>(node, "w", [port] {
        NodeEndpoint ep;
        ep.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/worker/w").arg(port));
        ep.token = "t";
        return ep;
    });
    APIResponsePtr r = client->request(GetDFRequest());
    EXPECT_TRUE(std::dynamic_pointer_cast<GetDFResponse>(r));
    EXPECT_TRUE(APIManager::is_webs_error(r->op_result));
    EXPECT_TRUE(r->op_result.msg.contains("Could not connect")) << r->op_result.msg.toStdString();
    client->close();
    // A request after close() comes back as a connection error too, not as a null answer.
    EXPECT_TRUE(APIManager::is_webs_error(client->request(GetDFRequest())->op_result));
    CloudManager cm;
    APIManager api(&cm);
    // A null client also gives an answer with an error in it, so callers can read op_result
    // without a check of their own.
    EXPECT_TRUE(APIManager::is_webs_error(api.get_response(nullptr, GetWSStateRequest())->op_result));
}
