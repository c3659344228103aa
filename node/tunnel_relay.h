#pragma once
// /tunnel/<svc>: one admitted WebSocket carried byte for byte to the
// service's Unix socket, with the acknowledgements of StreamBridge.
#include <QObject>
#include <QString>

class QWebSocket;

namespace halvora_node {

class TunnelRelay : public QObject {
    Q_OBJECT
public:
    explicit TunnelRelay(QObject* parent = nullptr);
    // Takes ws; closes it when the socket cannot be reached.
    void attach(QWebSocket* ws, const QString& socket_path);
};

}  // namespace halvora_node
