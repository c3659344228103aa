#pragma once
// A node on this machine for one test: launched through the CloudManager on
// a free port, terminated at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/pybridge/py.h"

namespace node_test {

using namespace halvoracore;

// Whether the process runs (a zombie does not); 0, 1 and below never do.
inline bool alive(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 1 || !f.open(QIODevice::ReadOnly)) return false;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

// A node's process stopped for the life of the object, let go after. Only a
// process of the node itself is ever signalled: with none (0, or 1 and
// below, which would reach a process group or every process), nothing is.
struct Frozen {
    explicit Frozen(const CloudNodePtr& node) {
        const auto run = LocalProvider::running(node);
        pid = run ? run->first : 0;
        if (pid > 1)
            ::kill(pid_t(pid), SIGSTOP);
        else
            ADD_FAILURE() << "the node has no process to stop";
    }
    ~Frozen() {
        if (pid > 1) ::kill(pid_t(pid), SIGCONT);
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    qint64 pid = 0;
};

inline bool has_parquet() {
    Gil gil;
    try {
        return py::hasattr(py::module_::import("hlv_engine.api"), "frame_to_wire");
    } catch (py::error_already_set&) {
        return false;
    }
}

inline QByteArray read_token(const CloudNodePtr& n) {
    QFile f(n->token_path);
    f.open(QIODevice::ReadOnly);
    return f.readAll().trimmed();
}

// The first line of the node's answer to a raw handshake.
inline QByteArray raw_handshake(quint16 port, const QByteArray& path, const QList<QByteArray>& headers) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000)) return "no connection";
    QByteArray req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const QByteArray& h : headers) req += h + "\r\n";
    s.write(req + "\r\n");
    s.waitForBytesWritten(3000);
    QByteArray got;
    while (!got.contains("\r\n") && s.waitForReadyRead(3000)) got += s.readAll();
    return got.left(got.indexOf("\r\n"));
}

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        cm = std::make_unique<CloudManager>();
        api = std::make_unique<APIManager>(cm.get());
        CloudInstanceConfig conf;
        conf.name = QStringLiteral("Test node");
        auto [n, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, conf, QStringLiteral("tester"));
        ASSERT_TRUE(r.success) << r.msg.toStdString() << r.details.toStdString();
        node = n;
        ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    }
    void TearDown() override {
        if (node && node->state.load() != NodeState::TERMINATED) {
            try {
                cm->terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
            } catch (...) {
            }
        }
    }

    QString home() const { return CloudManager::local_nodes_dir() + "/" + node->uuid + "/home"; }
    void write_home_file(const QString& rel, const QByteArray& data) const {
        QDir().mkpath(QFileInfo(home() + "/" + rel).absolutePath());
        QFile f(home() + "/" + rel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    std::unique_ptr<CloudManager> cm;
    std::unique_ptr<APIManager> api;
    CloudNodePtr node;
};

}  // namespace node_test
