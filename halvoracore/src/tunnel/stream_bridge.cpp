#include "halvoracore/tunnel/stream_bridge.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

#include "halvoracore/base/err.h"

namespace halvoracore {

namespace {
constexpr qint64 kReadChunk = 256 << 10;
}

StreamBridge::StreamBridge(QIODevice* stream, QWebSocket* ws, QObject* parent)
    : QObject(parent), stream_(stream), ws_(ws) {
    stream->setParent(this);
    ws->setParent(this);
    connect(stream, &QIODevice::readyRead, this, &StreamBridge::pump_);
    connect(stream, &QIODevice::bytesWritten, this, guard([this](qint64 n) { on_stream_written_(n); }));
    // QTcpSocket and QLocalSocket both have disconnected(), on different bases.
    connect(stream, SIGNAL(disconnected()), this, SLOT(on_stream_closed_()));
    connect(ws, &QWebSocket::binaryMessageReceived, this, guard([this](const QByteArray& b) { on_ws_binary_(b); }));
    connect(ws, &QWebSocket::textMessageReceived, this, guard([this](const QString& t) { on_ws_text_(t); }));
    connect(ws, &QWebSocket::disconnected, this, guard([this] {
                ws_closed_ = true;
                // The stream closes once what the peer sent is written out.
                if (stream_ && !stream_closed_) stream_->close();
                if (!stream_ || stream_->bytesToWrite() == 0) stream_closed_ = true;
                if (stream_closed_) finish_();
            }));
    // Bytes that came before the bridge was made.
    QTimer::singleShot(0, this, &StreamBridge::pump_);
}

StreamBridge::~StreamBridge() = default;

void StreamBridge::pump_() {
    if (finished_ || !stream_ || !ws_) return;
    while (unacked_ < WINDOW) {
        const qint64 avail = stream_->bytesAvailable();
        if (avail <= 0) break;
        const QByteArray chunk = stream_->read(qMin(qMin(avail, kReadChunk), WINDOW - unacked_));
        if (chunk.isEmpty()) break;
        unacked_ += chunk.size();
        ws_->sendBinaryMessage(chunk);
    }
}

void StreamBridge::on_ws_binary_(const QByteArray& data) {
    if (!stream_ || !stream_->isOpen()) return;
    stream_->write(data);
}

void StreamBridge::on_stream_written_(qint64 n) {
    to_ack_ += n;
    // A stream that has written all it was given is idle: acknowledge now, so
    // the peer never waits on a remainder below the step.
    const bool idle = stream_ && stream_->bytesToWrite() == 0;
    if (to_ack_ >= ACK_STEP || idle) send_ack_();
}

void StreamBridge::send_ack_() {
    if (to_ack_ <= 0 || !ws_) return;
    ws_->sendTextMessage(QStringLiteral("{\"ack\":%1}").arg(to_ack_));
    to_ack_ = 0;
}

void StreamBridge::on_ws_text_(const QString& text) {
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    const qint64 n = qint64(o.value(QLatin1String("ack")).toDouble(-1));
    if (n < 0 || n > unacked_) {
        // Not our protocol: end the connection rather than guess.
        if (ws_) ws_->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Bad acknowledgement"));
        return;
    }
    unacked_ -= n;
    pump_();
}

void StreamBridge::on_stream_closed_() {
    if (stream_closed_) return;
    stream_closed_ = true;
    // The stream's last bytes go before the close.
    while (stream_ && ws_ && !ws_closed_ && stream_->bytesAvailable() > 0)
        ws_->sendBinaryMessage(stream_->read(kReadChunk));
    if (ws_closed_ || !ws_) return finish_();
    ws_->close();
    // A peer that never confirms the close still lets the bridge go.
    QTimer::singleShot(10000, this, [this] { finish_(); });
}

void StreamBridge::finish_() {
    if (finished_) return;
    if (stream_) stream_->disconnect(this);
    if (ws_) ws_->disconnect(this);
    finished_ = true;
    Q_EMIT closed();
    deleteLater();
}

}  // namespace halvoracore
