#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <thread>

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/base/err.h"
#include "halvoracore/tunnel/tcp_tunnel.h"
#include "test_support.h"

using namespace halvoracore;

namespace {
CloudNodePtr make_node(const QString& name, const QString& instance_id, bool ready) {
    auto n = std::make_shared<CloudNode>();
    n->name = name;
    n->instance_id = instance_id;
    n->ready = ready;
    n->state = NodeState::RUNNING;
    return n;
}
}  // namespace

TEST(CloudDef, RecordsTheStudioLooksUp) {
    const auto& regions = CloudRegions::region_list();
    ASSERT_FALSE(regions.isEmpty());
    // This machine first, served by its own provider, then AWS.
    EXPECT_EQ(regions.first(), CloudManager::local_region());
    EXPECT_EQ(regions.first().cloud, "LOCAL");
    EXPECT_EQ(regions.first().long_name, "This machine");
    EXPECT_EQ(regions.at(1).name, "us-east-1");
    EXPECT_NE(regions.first(), (CloudRegionDef{"AWS", "local", ""}));
    const auto ireland = CloudRegions::find_by_name("eu-west-1");
    ASSERT_TRUE(ireland);
    // Equal by cloud and code: a record rebuilt from a stored code finds its entry.
    EXPECT_EQ(regions.indexOf(CloudRegionDef{"AWS", "eu-west-1", ""}), regions.indexOf(*ireland));
    EXPECT_NE(*ireland, (CloudRegionDef{"AWS", "eu-west-2", ""}));
    EXPECT_TRUE(CloudInstances::find_by_type("t3.small"));
    EXPECT_GT(CloudInstances::find_by_type("g4dn.xlarge")->gpu_cores, 0);

    EXPECT_EQ(to_display_state(NodeState::SHUTTING_DOWN).value, "Shutting down");
    EXPECT_EQ(node_state_from_ec2("shutting-down"), NodeState::SHUTTING_DOWN);
    EXPECT_EQ(node_state_from_ec2("rebooting?"), NodeState::UNKNOWN);

    LocalTestCloudNode local(NodeState::RUNNING);
    EXPECT_TRUE(local.is_local_test());
    EXPECT_FALSE(local.ready);
    EXPECT_FALSE(local.uuid.isEmpty());
    EXPECT_NE(LocalTestCloudNode().uuid, local.uuid);

    auto keys = AWSCloudAuth::from_keys("AKIAIOSFODNN7EXAMPLE", "very/secret+key");
    EXPECT_FALSE(keys->to_string().contains("very/secret+key"));
    EXPECT_FALSE(keys->to_string().contains("AKIAIOSFODNN7EXAMPLE"));
    CloudInstanceConfig cfg("-----BEGIN RSA PRIVATE KEY-----abc", 64, "kp-1", "Node 1", std::nullopt);
    EXPECT_FALSE(cfg.to_string().contains("PRIVATE KEY"));
}

TEST(CloudManager, Lookups) {
    CloudManager m;
    EXPECT_EQ(m.find_node_by_uuid(QString()), nullptr);
    EXPECT_EQ(m.get_ready_node_next_in_line(), nullptr);
    auto a = make_node("a", "i-a", false), b = make_node("b", "i-b", true), c = make_node("c", "i-c", true);
    m.set_node_list({a, b, c});
    EXPECT_EQ(m.find_node_by_instance_id("i-b"), b);
    EXPECT_EQ(m.find_node_by_instance_id("i-x"), nullptr);
    EXPECT_EQ(m.find_node_by_uuid(c->uuid), c);
    EXPECT_EQ(m.find_node_by_uuid(QString()), nullptr);
    EXPECT_EQ(m.get_ready_node_next_in_line(), b);
    b->ready = false;
    EXPECT_EQ(m.get_ready_node_next_in_line(), c);

    auto local = std::make_shared<LocalTestCloudNode>();
    m.add_node(local);
    m.add_node(local);
    EXPECT_EQ(m.node_list().size(), 4);
}

TEST(CloudManager, ListIsNeverTornUnderConcurrentRefresh) {
    CloudManager m;
    auto stable = make_node("stable", "i-stable", true);
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
        for (int gen = 0; gen < 3000; ++gen) {
            QList<CloudNodePtr> nodes{stable};
            for (int i = 0; i < 1 + gen % 7; ++i)
                nodes << make_node(QString::number(gen), QString("i-%1-%2").arg(gen).arg(i), false);
            m.set_node_list(nodes);
        }
        stop = true;
    });
    auto reader = [&] {
        int bad = 0;
        while (!stop) {
            const QList<CloudNodePtr> snap = m.node_list();
            if (snap.isEmpty()) continue;
            // Every node after the first belongs to one refresh.
            for (int i = 1; i < snap.size(); ++i)
                if (snap[i]->name != snap[1]->name) ++bad;
            if (snap.size() - 1 != 1 + snap[1]->name.toInt() % 7) ++bad;
            if (m.find_node_by_instance_id("i-stable") != stable) ++bad;
            if (m.get_ready_node_next_in_line() != stable) ++bad;
        }
        return bad;
    };
    int bad2 = 0;
    std::thread other([&] { bad2 = reader(); });
    const int bad1 = reader();
    refresher.join();
    other.join();
    EXPECT_EQ(bad1 + bad2, 0);
}

namespace {
// The service a tunnel leads to: records what it gets, sends what it is told.
struct Peer {
    QTcpServer server;
    QList<QTcpSocket*> conns;
    QByteArray received;
    Peer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                conns << s;
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { received += s->readAll(); });
            }
        });
    }
};

bool connect_client(QTcpSocket& c, quint16 port) {
    c.connectToHost(QHostAddress::LocalHost, port);
    return halvora_test::wait_until([&] { return c.state() == QAbstractSocket::ConnectedState; }, 5000);
}
}  // namespace

TEST(TCPTunnelManager, RelaysBothWaysAndClosesOnDisconnect) {
    Peer peer;
    TCPTunnelManager mgr(false);
    const quint16 port = mgr.create_tcp_tunnel("i-1", "127.0.0.1", peer.server.serverPort());
    EXPECT_NE(port, 0);
    EXPECT_EQ(mgr.tunnel_count("i-1"), 1);

    QTcpSocket client;
    ASSERT_TRUE(connect_client(client, port));
    // Sent at once, before the relay has reached the service.
    QByteArray big(300000, 'x');
    client.write("GET /lab HTTP/1.1\r\n" + big);
    ASSERT_TRUE(halvora_test::wait_until([&] { return peer.received.size() == 19 + big.size(); }, 5000));
    EXPECT_TRUE(peer.received.startsWith("GET /lab HTTP/1.1\r\n"));

    QByteArray got;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { got += client.readAll(); });
    peer.conns.first()->write("HTTP/1.1 200 OK\r\n\r\nhello");
    ASSERT_TRUE(halvora_test::wait_until([&] { return got == "HTTP/1.1 200 OK\r\n\r\nhello"; }, 5000));

    // The service sends a large answer and closes at once: the client gets
    // all of it before it is closed too.
    got.clear();
    const QByteArray answer(24 * 1024 * 1024, 'y');
    peer.conns.first()->write(answer);
    peer.conns.first()->disconnectFromHost();
    EXPECT_TRUE(halvora_test::wait_until([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 20000));
    got += client.readAll();
    EXPECT_EQ(got.size(), answer.size());

    // Closing the node's tunnels cuts live connections and the port.
    QTcpSocket second;
    ASSERT_TRUE(connect_client(second, port));
    ASSERT_TRUE(halvora_test::wait_until([&] { return peer.conns.size() == 2; }, 5000));
    mgr.disconnect_all_tcp_tunnels("i-1");
    EXPECT_EQ(mgr.tunnel_count(), 0);
    EXPECT_TRUE(halvora_test::wait_until([&] { return second.state() == QAbstractSocket::UnconnectedState; }, 5000));
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(refused.waitForConnected(1000));
}

TEST(TCPTunnelManager, DisconnectByNodeOrAll) {
    Peer peer;
    TCPTunnelManager mgr(true);
    EXPECT_TRUE(mgr.is_dark_mode());
    mgr.create_tcp_tunnel("i-1", "127.0.0.1", peer.server.serverPort());
    const quint16 p2 = mgr.create_tcp_tunnel("i-2", "127.0.0.1", peer.server.serverPort());
    mgr.create_tcp_tunnel("i-2", "127.0.0.1", peer.server.serverPort());

    // From a worker thread, as the node jobs call it.
    std::thread([&] { mgr.disconnect_all_tcp_tunnels("i-1"); }).join();
    EXPECT_EQ(mgr.tunnel_count("i-1"), 0);
    EXPECT_EQ(mgr.tunnel_count("i-2"), 2);
    QTcpSocket c;
    ASSERT_TRUE(connect_client(c, p2));
    c.write("still open");
    EXPECT_TRUE(halvora_test::wait_until([&] { return peer.received == "still open"; }, 5000));

    mgr.disconnect_all_tcp_tunnels();
    EXPECT_EQ(mgr.tunnel_count(), 0);

    // A service that is not there: the client is closed, nothing hangs.
    QTcpServer gone;
    gone.listen(QHostAddress::LocalHost, 0);
    const quint16 dead_port = gone.serverPort();
    gone.close();
    const quint16 p3 = mgr.create_tcp_tunnel("i-3", "127.0.0.1", dead_port);
    // The relay may accept and close before a poll sees the connection, so
    // watch the signals rather than the state.
    QTcpSocket d;
    bool accepted = false, closed = false;
    QObject::connect(&d, &QTcpSocket::connected, [&] { accepted = true; });
    QObject::connect(&d, &QTcpSocket::disconnected, [&] { closed = true; });
    d.connectToHost(QHostAddress::LocalHost, p3);
    EXPECT_TRUE(halvora_test::wait_until([&] { return closed; }, 5000));
    EXPECT_TRUE(accepted);
}
