/*
 * Joins a WebSocket to a local socket: both are held while the connection is tried, and a
 * StreamBridge takes over once it stands. Connection, socket error, WebSocket disconnect and
 * timeout race, and a shared flag lets only the first of them act.
 */
#include "tunnel_relay.h"

#include <QLocalSocket>
#include <QTimer>
#include <QWebSocket>

#include "halvoracore/tunnel/stream_bridge.h"

namespace halvora_node {

namespace {
constexpr int kConnectLimitMs = 5000;
constexpr qint64 kReadBuffer = 256 << 10;
}  // namespace

TunnelRelay::TunnelRelay(QObject* parent) : QObject(parent) {}


void TunnelRelay::attach(QWebSocket* ws, const QString& socket_path) {
    ws->setParent(this);
    auto* sock = new QLocalSocket(this);
    // What the service writes waits in its socket while the studio is behind.
    sock->setReadBufferSize(kReadBuffer);
    auto done = std::make_shared<bool>(false);
    auto give_up = [ws, sock, done](const QString& why) {
        if (*done) return;
        *done = true;
        // The flag is set before this call because closing can emit disconnected, which leads back
        // into give_up.
        ws->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, why);
        ws->deleteLater();
        sock->deleteLater();
    };
    connect(sock, &QLocalSocket::connected, this, [this, ws, sock, done] {
        if (*done) return;
        *done = true;
        new halvoracore::StreamBridge(sock, ws, this);
    });
    connect(sock, &QLocalSocket::errorOccurred, this,
            [give_up](QLocalSocket::LocalSocketError) { give_up(QStringLiteral("The service is not reachable")); });
    connect(ws, &QWebSocket::disconnected, this, [give_up] { give_up(QString()); });
    QTimer::singleShot(kConnectLimitMs, sock, [give_up] { give_up(QStringLiteral("The service did not answer")); });
    // Started last, since a local connection can succeed or fail within this call, when the
    // handlers must already be in place.
    sock->connectToServer(socket_path);
}

}  // namespace halvora_node
