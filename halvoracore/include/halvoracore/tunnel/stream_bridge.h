#pragma once
// One byte stream (a TCP or local socket) carried over one WebSocket, as the
// studio's tunnels and the node's /tunnel/ endpoint both do. Bytes travel as
// binary messages; each side acknowledges what it has written out to its
// stream with a text message {"ack": n}, and stops reading its stream while
// WINDOW bytes it sent are unacknowledged, so neither side buffers without
// bound when the other reads slowly.
#include <QObject>
#include <QPointer>

class QIODevice;
class QWebSocket;

namespace halvoracore {

class StreamBridge : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 WINDOW = 4 << 20;
    // Acknowledgements wait until this much is written (or the stream is
    // idle), so a run of small writes does not add a small message each.
    static constexpr qint64 ACK_STEP = 256 << 10;

    // stream and ws must be connected; both become children of the bridge.
    // stream is a QTcpSocket or a QLocalSocket.
    StreamBridge(QIODevice* stream, QWebSocket* ws, QObject* parent = nullptr);
    ~StreamBridge() override;

    // Bytes sent and not yet acknowledged by the peer.
    qint64 unacknowledged() const { return unacked_; }

Q_SIGNALS:
    // Both ends are closed; the bridge deletes itself after this.
    void closed();

private Q_SLOTS:
    void pump_();
    void on_stream_closed_();

private:
    void on_ws_binary_(const QByteArray& data);
    void on_ws_text_(const QString& text);
    void on_stream_written_(qint64 n);
    void send_ack_();
    void finish_();

    QPointer<QIODevice> stream_;
    QPointer<QWebSocket> ws_;
    qint64 unacked_ = 0;   // we sent, the peer has not written out yet
    qint64 to_ack_ = 0;    // we wrote out, not yet acknowledged to the peer
    bool stream_closed_ = false;
    bool ws_closed_ = false;
    bool finished_ = false;
};

}  // namespace halvoracore
