#include "node_server.h"

#include <signal.h>
#include <unistd.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <limits>
#include <utility>

#include "halvoracore/base/util.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/settings/limits.h"
#include "builds.h"
#include "halvoracore/node_api/records/services.h"
#include "file_store.h"
#include "services.h"
#include "tunnel_relay.h"
#include "worker_channel.h"

using namespace halvoracore;

namespace halvora_node {

namespace {

constexpr int kMaxHandshakeBytes = 16384;
constexpr int kHandshakeTimeoutMs = 5000;
constexpr qint64 kMaxLogBytes = 1 << 20;
// How long stopped workers get to cancel what they run on database servers
// before they are killed.
constexpr int kWorkerStopGraceMs = 2500;

// Each worker leads its own process group, so killing it also ends what it
// started (a Dask cluster's processes).
class WorkerProcess : public QProcess {
protected:
    void setupChildProcess() override { ::setsid(); }
};

QString peer_key(const QHostAddress& address, quint16 port) {
    return address.toString() + QLatin1Char(' ') + QString::number(port);
}

bool same_token(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size() || a.isEmpty()) return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QString tail_of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    if (f.size() > kMaxLogBytes) f.seek(f.size() - kMaxLogBytes);
    return QString::fromUtf8(f.readAll());
}

std::optional<qint64> free_mem_bytes() {
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("MemAvailable:")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2) return parts[1].toLongLong() * 1024;
        }
    return std::nullopt;
}

quint32 crc_of(const QByteArray& b) { return Crc32::of(b); }

// Whether each attachment arrived with the length and checksum its record announced.
bool attachments_whole(const RecordScan& scan, const QList<QByteArray>& bins) {
    if (scan.attachment_lengths.size() != bins.size()) return false;
    for (int i = 0; i < bins.size(); ++i)
        if (scan.attachment_lengths[i] != bins[i].size() || scan.attachment_crcs[i] != crc_of(bins[i])) return false;
    return true;
}

QString size_text(qint64 bytes) {
    const qint64 mb = bytes >> 20;
    return mb >= 1024 && mb % 1024 == 0 ? QStringLiteral("%1 GB").arg(mb / 1024) : QStringLiteral("%1 MB").arg(mb);
}

QJsonObject error_payload(const QString& msg, OPResultErrorCode code = OPResultErrorCode::NONE) {
    return {{"op_result", OPResult::make_error(msg, QString(), code).to_json_object()}};
}

}  // namespace

struct NodeServer::Worker {
    explicit Worker(quint64 max_frame) : reader(max_frame) {}
    QString id;
    std::unique_ptr<WorkerProcess> proc;
    FrameReader reader;
    // Binary frames still due after the last record, and whom they go to;
    // none when they are dropped.
    int route_bins = 0;
    QPointer<QWebSocket> route_to;
    qint64 route_client_id = 0;
    // The client a binary frame is streamed to, and whether its first piece is out.
    QPointer<QWebSocket> stream_to;
    bool stream_started = false;
};

struct NodeServer::Conn {
    QString worker_id;  // empty: the node's own endpoint
    QPointer<QTcpSocket> tcp;  // the socket under the WebSocket
    // A record waiting for the binary attachments it announced.
    QByteArray held;
    RecordScan held_scan;
    int awaiting = 0;
    QList<QByteArray> bins;
    // Bytes of the text message coming in; past the limit it is refused.
    qint64 text_bytes = 0;
    // Messages come in, not yet taken (binary or not, the bytes).
    QList<QPair<bool, QByteArray>> in_held;
    bool refused = false;
    // A binary message going out in pieces; messages meanwhile wait (binary or not, the bytes).
    bool out_open = false;
    QList<QPair<bool, QByteArray>> out_held;
};

double NodeSettings::limit(const QString& name) const {
    return limits.contains(name) ? limits.value(name) : limits::default_of(name).value_or(0);
}

NodeServer::NodeServer(NodeSettings settings, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      max_record_bytes_(qint64(settings_.limit(QStringLiteral("max_record_mb")) * 1024 * 1024)),
      max_attachment_bytes_(qint64(settings_.limit(QStringLiteral("max_attachment_mb")) * 1024 * 1024)),
      max_record_depth_(int(settings_.limit(QStringLiteral("max_record_depth")))) {
    QDir().mkpath(home_dir());
    QDir().mkpath(log_dir());
    // Staged uploads sit beside the home, on its file system, out of its sight.
    files_ = std::make_unique<FileStore>(home_dir(), settings_.node_dir + QStringLiteral("/staging"),
                                         settings_.disk_budget_bytes);
    QDir().mkpath(run_dir());
    QFile::setPermissions(run_dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    install_home_files_();
    started_ms_ = QDateTime::currentMSecsSinceEpoch();
    QString key_error;
    if (!Builds::ensure_model_key(run_dir() + QStringLiteral("/model.key"), &key_error))
        log(QStringLiteral("Could not make the model key: %1").arg(key_error));
    builds_ = std::make_unique<Builds>(
        BuildSettings{settings_.python_exe, home_dir(), run_dir(), log_dir(), settings_.max_builds,
                      settings_.build_time_limit_sec},
        worker_environment_(), [this](const QString& line) { log(line); });
    services_ = std::make_unique<Services>(
        ServiceSettings{settings_.node_dir, home_dir(), settings_.python_path, settings_.service_start_limit_sec,
                        run_dir() + QStringLiteral("/model.key")});
    tunnels_ = new TunnelRelay(this);
    tcp_ = new QTcpServer(this);
    ws_server_ = new QWebSocketServer(QStringLiteral("halvora-node"), QWebSocketServer::NonSecureMode, this);
    // A browser page must never drive a node, whatever it knows.
    connect(ws_server_, &QWebSocketServer::originAuthenticationRequired, this,
            [](QWebSocketCorsAuthenticator* a) { a->setAllowed(a->origin().isEmpty()); });
    connect(tcp_, &QTcpServer::newConnection, this, &NodeServer::on_tcp_connection_);
    connect(ws_server_, &QWebSocketServer::newConnection, this, &NodeServer::on_ws_connection_);
}

NodeServer::~NodeServer() {
    builds_->stop_all();
    end_workers_(workers_.keys());
    // Services end with their node.
    services_->stop_all();
}

bool NodeServer::listen(quint16 port) {
    if (!tcp_->listen(QHostAddress::LocalHost, port)) return false;
    log(QStringLiteral("Listening on 127.0.0.1:%1").arg(tcp_->serverPort()));
    for (auto it = settings_.limits.cbegin(); it != settings_.limits.cend(); ++it)
        log(QStringLiteral("Limit %1 = %2").arg(it.key()).arg(it.value()));
    return true;
}

quint16 NodeServer::port() const { return tcp_->serverPort(); }
QString NodeServer::home_dir() const { return settings_.node_dir + QStringLiteral("/home"); }
QString NodeServer::log_dir() const { return settings_.node_dir + QStringLiteral("/logs"); }
QString NodeServer::run_dir() const { return settings_.node_dir + QStringLiteral("/run"); }

void NodeServer::install_home_files_() {
    const auto exec_perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::ExeOther;
    // The node's own scripts, fresh at every start.
    if (!settings_.connector_scripts_dir.isEmpty()) {
        const QString target = home_dir() + QStringLiteral("/halvora/scripts/connectors");
        QDir().mkpath(target);
        const QStringList names = QDir(settings_.connector_scripts_dir).entryList({QStringLiteral("*.sh")}, QDir::Files);
        for (const QString& name : names) {
            const QString to = target + QStringLiteral("/") + name;
            QFile::remove(to);
            if (!QFile::copy(settings_.connector_scripts_dir + QStringLiteral("/") + name, to))
                log(QStringLiteral("Could not install %1").arg(to));
            QFile::setPermissions(to, exec_perms);
        }
    }
    // The sample database only when missing: the user may have changed it.
    if (!settings_.samples_sqlite.isEmpty() && QFileInfo::exists(settings_.samples_sqlite)) {
        const QString to = home_dir() + QStringLiteral("/halvora/samples/halvora.sqlite");
        if (!QFileInfo::exists(to)) {
            QDir().mkpath(QFileInfo(to).absolutePath());
            if (!QFile::copy(settings_.samples_sqlite, to)) log(QStringLiteral("Could not install %1").arg(to));
            QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    }
}

void NodeServer::end_scripts_of_(const QString& worker_id) {
    QFile f(run_dir() + QStringLiteral("/%1.scripts").arg(worker_id));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QList<QByteArray> lines = f.readAll().split('\n');
    f.close();
    for (const QByteArray& line : lines) {
        bool ok = false;
        const qint64 pgid = line.trimmed().toLongLong(&ok);
        // Only whole groups of the worker's scripts; never this node's own.
        if (ok && pgid > 1 && pgid != ::getpgrp()) {
            ::kill(-pid_t(pgid), SIGKILL);
            log(QStringLiteral("Ended the scripts of worker %1 (group %2)").arg(worker_id).arg(pgid));
        }
    }
    f.remove();
}

void NodeServer::log(const QString& line) {
    QFile f(log_dir() + QStringLiteral("/node.log"));
    if (f.open(QIODevice::Append))
        f.write((QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral(" ") + line +
                 QStringLiteral("\n"))
                    .toUtf8());
}

void NodeServer::audit_(const QString& line) {
    QFile f(log_dir() + QStringLiteral("/audit.log"));
    if (f.open(QIODevice::Append))
        f.write((QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QStringLiteral(" ") + line +
                 QStringLiteral("\n"))
                    .toUtf8());
}

// ---- admission ----

void NodeServer::on_tcp_connection_() {
    while (QTcpSocket* sock = tcp_->nextPendingConnection()) {
        connect(sock, &QTcpSocket::readyRead, this, [this, sock] { check_handshake_(sock); });
        connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
        QTimer::singleShot(kHandshakeTimeoutMs, sock, [sock] {
            if (sock->property("hlv_admitted").toBool()) return;
            sock->abort();
        });
    }
}

// The handshake is read without taking it off the socket, so that the
// WebSocket server still sees it whole once the client is admitted. Refused
// clients get an HTTP error and never reach the WebSocket layer.
void NodeServer::check_handshake_(QTcpSocket* sock) {
    if (sock->property("hlv_admitted").toBool()) return;
    const QByteArray head = sock->peek(kMaxHandshakeBytes);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() >= kMaxHandshakeBytes) sock->abort();
        return;
    }
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    const QString path = QString::fromLatin1(request_line.value(1));
    QByteArray auth;
    bool has_origin = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "authorization") auth = value;
        if (name == "origin" || name == "sec-websocket-origin") has_origin = true;
    }
    auto refuse = [&](const char* status, const QString& why) {
        log(QStringLiteral("Refused a connection to %1: %2").arg(path, why));
        sock->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        sock->disconnectFromHost();
    };
    if (request_line.value(0) != "GET") return refuse("400 Bad Request", QStringLiteral("not a GET"));
    if (has_origin) return refuse("403 Forbidden", QStringLiteral("a browser origin"));
    if (!auth.startsWith("Bearer ") || !same_token(auth.mid(7), settings_.token))
        return refuse("401 Unauthorized", QStringLiteral("no valid token"));
    if (path.startsWith(QLatin1String("/tunnel/"))) {
        if (!services_->is_running(path.mid(8))) return refuse("404 Not Found", QStringLiteral("no such service running"));
    } else if (path != QLatin1String("/node")) {
        if (!path.startsWith(QLatin1String("/worker/")))
            return refuse("404 Not Found", QStringLiteral("no such endpoint"));
        if (!workers_.contains(path.mid(8))) return refuse("404 Not Found", QStringLiteral("no such worker"));
    }
    // Writes go out at once: an answer's last partial segment would
    // otherwise wait for the client's delayed acknowledgement (~40 ms).
    sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    sock->setProperty("hlv_admitted", true);
    disconnect(sock, &QTcpSocket::readyRead, this, nullptr);
    disconnect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
    sock->setParent(nullptr);
    // Sockets the WebSocket server refused are gone by now.
    for (auto it = admitted_.begin(); it != admitted_.end();) it = it.value() ? std::next(it) : admitted_.erase(it);
    admitted_.insert(peer_key(sock->peerAddress(), sock->peerPort()), sock);
    ws_server_->handleConnection(sock);
}

void NodeServer::on_ws_connection_() {
    while (QWebSocket* ws = ws_server_->nextPendingConnection()) {
        auto conn = std::make_shared<Conn>();
        const QString path = ws->requestUrl().path();
        if (path.startsWith(QLatin1String("/tunnel/"))) {
            const QString sock = services_->socket_path(path.mid(8));
            if (sock.isEmpty()) {
                ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("No such service running"));
                ws->deleteLater();
            } else {
                tunnels_->attach(ws, sock);
            }
            continue;
        }
        if (path.startsWith(QLatin1String("/worker/"))) {
            conn->worker_id = path.mid(8);
            if (!workers_.contains(conn->worker_id)) {
                ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("No such worker"));
                ws->deleteLater();
                continue;
            }
        }
        ws->setParent(this);
        conn->tcp = admitted_.take(peer_key(ws->peerAddress(), ws->peerPort()));
        conns_.insert(ws, conn);
        // A message announced past the limit is refused from its header, before it is read.
        ws->setMaxAllowedIncomingFrameSize(quint64(max_attachment_bytes_));
        ws->setMaxAllowedIncomingMessageSize(quint64(max_attachment_bytes_));
        connect(ws, &QWebSocket::textFrameReceived, this,
                [this, ws](const QString& f, bool last) { on_text_frame_(ws, f, last); });
        connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& t) { on_text_(ws, t); });
        connect(ws, &QWebSocket::binaryMessageReceived, this,
                [this, ws](const QByteArray& b) { on_binary_(ws, b); });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] {
            // What came before the end is still answered, as far as it can be.
            take_held_(ws);
            if (auto c = conns_.take(ws)) files_->drop_owner(c.get());
            ws->deleteLater();
        });
    }
}

// ---- messages from clients ----

void NodeServer::on_text_frame_(QWebSocket* ws, const QString& frame, bool last) {
    auto conn = conns_.value(ws);
    if (!conn || conn->refused) return;
    qint64 bytes = 0;
    for (const QChar c : frame) bytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 ? 2 : c.isSurrogate() ? 2 : 3;
    conn->text_bytes += bytes;
    if (conn->text_bytes > max_record_bytes_) {
        conn->refused = true;
        log(QStringLiteral("Refused a request of more than %1").arg(size_text(max_record_bytes_)));
        // The rest of the message is not gathered any more; the peer has
        // a moment to read why before the connection goes.
        ws->setMaxAllowedIncomingMessageSize(quint64(qMax<qint64>(1, conn->text_bytes - bytes)));
        ws->close(QWebSocketProtocol::CloseCodeTooMuchData,
                  QStringLiteral("The request is larger than this node accepts (%1)").arg(size_text(max_record_bytes_)));
        QTimer::singleShot(1000, ws, [ws] { ws->abort(); });
        return;
    }
    if (last) conn->text_bytes = 0;
}

// QWebSocket holds the whole message as UTF-16, twice its bytes, until this
// returns: the record is read once it has let go, so that the message is
// never in the node beside both its bytes and their copy for the worker.
// What comes behind it waits its turn.
void NodeServer::on_text_(QWebSocket* ws, const QString& text) {
    auto conn = conns_.value(ws);
    if (!conn || conn->refused) return;
    conn->text_bytes = 0;
    conn->in_held.append({false, text.toUtf8()});
    if (conn->in_held.size() == 1)
        QMetaObject::invokeMethod(this, [this, to = QPointer<QWebSocket>(ws)] {
            if (to) take_held_(to);
        }, Qt::QueuedConnection);
}

void NodeServer::on_binary_(QWebSocket* ws, const QByteArray& data) {
    auto conn = conns_.value(ws);
    if (!conn || conn->refused) return;
    if (!conn->in_held.isEmpty()) return conn->in_held.append({true, data});
    take_binary_(ws, data);
}

void NodeServer::take_held_(QWebSocket* ws) {
    const auto conn = conns_.value(ws);
    while (conn && !conn->in_held.isEmpty()) {
        const auto m = conn->in_held.takeFirst();
        if (m.first) take_binary_(ws, m.second);
        else take_record_(ws, m.second);
    }
}

void NodeServer::take_record_(QWebSocket* ws, const QByteArray& record) {
    auto conn = conns_.value(ws);
    if (!conn) return;
    const RecordScan scan = scan_record(record, max_record_depth_, max_attachment_bytes_);
    if (!scan.error.isEmpty()) {
        log(QStringLiteral("Closed a connection: %1").arg(scan.error));
        ws->close(QWebSocketProtocol::CloseCodeProtocolError, scan.error);
        return;
    }
    if (conn->awaiting > 0) {
        ws->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Attachment missing"));
        return;
    }
    const int n = scan.attachment_lengths.size();
    if (n == 0) return dispatch_(ws, record, scan, {});
    conn->held = record;
    conn->held_scan = scan;
    conn->awaiting = n;
    conn->bins.clear();
}

void NodeServer::take_binary_(QWebSocket* ws, const QByteArray& data) {
    auto conn = conns_.value(ws);
    if (!conn) return;
    if (conn->awaiting <= 0) {
        ws->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("Unannounced attachment"));
        return;
    }
    conn->bins << data;
    if (--conn->awaiting == 0) {
        const QByteArray record = std::move(conn->held);
        const RecordScan scan = std::move(conn->held_scan);
        const QList<QByteArray> bins = std::move(conn->bins);
        conn->held = {};
        conn->bins.clear();
        dispatch_(ws, record, scan, bins);
    }
}

void NodeServer::answer_(QWebSocket* ws, qint64 id, const QString& type, const QJsonObject& payload) {
    const QJsonObject msg{{"id", double(id)}, {"type", type}, {"payload", payload}};
    send_text_(ws, QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
}

void NodeServer::answer_record_(QWebSocket* ws, qint64 id, const APIResponse& r) {
    QJsonObject msg{{"id", double(id)}, {"type", r.type_name()}, {"payload", r.to_json()}};
    if (!r.attachments.isEmpty()) {
        QJsonArray meta;
        for (const QByteArray& a : r.attachments)
            meta.append(QJsonObject{{"length", double(a.size())}, {"crc32", double(crc_of(a))}});
        msg.insert(QStringLiteral("attachments"), meta);
    }
    send_text_(ws, QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
    for (const QByteArray& a : r.attachments) send_binary_(ws, a);
}

void NodeServer::send_text_(QWebSocket* ws, const QString& text) {
    const auto conn = conns_.value(ws);
    if (conn && conn->out_open) {
        conn->out_held.append({false, text.toUtf8()});
        return;
    }
    ws->sendTextMessage(text);
}

// QWebSocket copies a binary message whole before its socket buffers it whole
// again, so a large answer would sit in the node three times. Written here
// straight to the socket, in the frames QWebSocket would make, the peer
// reassembles the same message from one buffered copy. All frames go in one
// go, so that no other message lands between them.
void NodeServer::send_binary_(QWebSocket* ws, const QByteArray& data) {
    const auto conn = conns_.value(ws);
    if (conn && conn->out_open) {
        conn->out_held.append({true, data});
        return;
    }
    QTcpSocket* tcp = conn ? conn->tcp.data() : nullptr;
    if (!tcp || ws->state() != QAbstractSocket::ConnectedState || tcp->state() != QAbstractSocket::ConnectedState) {
        ws->sendBinaryMessage(data);
        return;
    }
    const qint64 frame = qint64(qMax<quint64>(1, ws->outgoingFrameSize()));
    qint64 at = 0;
    do {
        const qint64 n = qMin(frame, qint64(data.size()) - at);
        const QByteArray head = websocket_frame_head(at == 0, at + n == data.size(), quint64(n));
        tcp->write(head);
        if (n > 0) tcp->write(data.constData() + at, n);
        at += n;
    } while (at < data.size());
}

// A large frame would otherwise wait whole in the node before its first
// byte leaves: read off the pipe, held, copied into the socket's buffer.
// Passed on as it comes, the pipe, the node and the client work at once.
// Each piece is one WebSocket frame written whole, so only control frames
// can come between them, as the protocol allows; messages to the same
// client wait until the last piece is out.
bool NodeServer::open_stream_(Worker* w) {
    if (w->route_bins <= 0 || !w->route_to) return false;
    const auto conn = conns_.value(w->route_to);
    if (!conn || conn->out_open || !conn->tcp || w->route_to->state() != QAbstractSocket::ConnectedState ||
        conn->tcp->state() != QAbstractSocket::ConnectedState)
        return false;
    --w->route_bins;
    conn->out_open = true;
    w->stream_to = w->route_to;
    w->stream_started = false;
    return true;
}

void NodeServer::stream_piece_(Worker* w, const char* data, qint64 n, bool last) {
    QWebSocket* ws = w->stream_to.data();
    const auto conn = ws ? conns_.value(ws) : nullptr;
    if (conn && conn->tcp && conn->tcp->state() == QAbstractSocket::ConnectedState) {
        conn->tcp->write(websocket_frame_head(!w->stream_started, last, quint64(n)));
        if (n > 0) conn->tcp->write(data, n);
    }
    w->stream_started = true;
    if (!last) return;
    w->stream_to = nullptr;
    if (!conn) return;
    conn->out_open = false;
    const auto held = std::exchange(conn->out_held, {});
    for (const auto& m : held) {
        if (m.first) send_binary_(ws, m.second);
        else send_text_(ws, QString::fromUtf8(m.second));
    }
}

void NodeServer::dispatch_(QWebSocket* ws, const QByteArray& record, const RecordScan& scan,
                           const QList<QByteArray>& bins) {
    auto conn = conns_.value(ws);
    const qint64 client_id = qint64(scan.id);
    const QString type = scan.type;
    if (!conn) return;
    if (conn->worker_id.isEmpty()) {
        if (!attachments_whole(scan, bins))
            return answer_(ws, client_id, QStringLiteral("NodeError"),
                           error_payload(QStringLiteral("An attachment of %1 arrived damaged (length or checksum differ)").arg(type)));
        const QJsonObject msg = QJsonDocument::fromJson(record).object();
        return handle_node_request_(ws, client_id, type, msg.value(QLatin1String("payload")).toObject(), bins);
    }

    auto w = workers_.value(conn->worker_id);
    if (!w)
        return answer_(ws, client_id, QStringLiteral("NodeError"),
                       error_payload(QStringLiteral("The worker has ended"), OPResultErrorCode::SERVICE_UNREACHABLE));
    audit_(QStringLiteral("worker %1: %2").arg(conn->worker_id, type));
    // Ids are the node's own on the way to a worker, so that any number of
    // connections may share one worker without their answers crossing.
    const qint64 node_id = next_id_++;
    pending_.insert(node_id, {QPointer<QWebSocket>(ws), client_id});
    pending_worker_.insert(node_id, w->id);
    write_with_id(*w->proc, record, scan, node_id);
    for (const QByteArray& b : bins) {
        // The attachment itself is handed over whole, never copied into a frame.
        w->proc->write(frame_head(true, quint64(b.size())));
        w->proc->write(b);
    }
}

// ---- the node's own requests ----

void NodeServer::handle_node_request_(QWebSocket* ws, qint64 id, const QString& type, const QJsonObject& payload,
                                      const QList<QByteArray>& bins) {
    APIRequestPtr req = request_from_json(type, payload);
    if (req && FileStore::handles(type)) {
        // Chunks and reads are many: the audit names the kinds that change files.
        if (type != UploadChunkRequest::TYPE && type != FileRangeRequest::TYPE && type != CopyRangeRequest::TYPE)
            audit_(QStringLiteral("node: %1").arg(type));
        req->attachments = bins;
        APIResponsePtr r = files_->handle(conns_.value(ws).get(), *req);
        return answer_record_(ws, id, *r);
    }
    audit_(QStringLiteral("node: %1").arg(type));
    if (type == CreateWorkerRequest::TYPE) {
        CreateWorkerResponse r;
        QString error;
        r.worker_id = start_worker_(&error);
        r.op_result = r.worker_id.isEmpty()
                          ? OPResult::make_error(QStringLiteral("Could not start a worker"), error)
                          : OPResult::make_success(QStringLiteral("Worker created"));
        return answer_(ws, id, r.type_name(), r.to_json());
    }
    if (type == KillWorkersRequest::TYPE) {
        auto k = std::static_pointer_cast<KillWorkersRequest>(req);
        KillWorkersResponse r;
        r.killed_worker_id_list = end_workers_(k->worker_id_list);
        // Ids the node does not know are not running either.
        r.op_result = OPResult::make_success(
            QStringLiteral("Stopped %1 of %2 worker(s)").arg(r.killed_worker_id_list.size()).arg(k->worker_id_list.size()));
        return answer_(ws, id, r.type_name(), r.to_json());
    }
    if (type == ViewLogsRequest::TYPE) {
        auto v = std::static_pointer_cast<ViewLogsRequest>(req);
        ViewLogsResponse r;
        const bool node_log = v->worker_id.isEmpty() || v->worker_id == QLatin1String("0");
        // The id names a file: only the characters worker ids are made of.
        static const QRegularExpression id_form(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
        if (!node_log && !id_form.match(v->worker_id).hasMatch()) {
            r.op_result = OPResult::make_error(QStringLiteral("Not a worker id: %1").arg(v->worker_id));
            return answer_(ws, id, r.type_name(), r.to_json());
        }
        const QString path = log_dir() + (node_log ? QStringLiteral("/node.log")
                                                   : QStringLiteral("/worker_%1.log").arg(v->worker_id));
        if (!node_log && !QFileInfo::exists(path)) {
            r.op_result = OPResult::make_error(QStringLiteral("No worker %1 has run on this node").arg(v->worker_id));
            return answer_(ws, id, r.type_name(), r.to_json());
        }
        // Nothing written there names the token; should anything ever, it stays here.
        const auto scrubbed = [this](QString text) {
            if (!settings_.token.isEmpty()) text.replace(QString::fromLatin1(settings_.token), QStringLiteral("****"));
            return text;
        };
        r.core_log = scrubbed(tail_of(path));
        r.audit_log = scrubbed(tail_of(log_dir() + QStringLiteral("/audit.log")));
        r.op_result = OPResult::make_success();
        return answer_(ws, id, r.type_name(), r.to_json());
    }
    if (type == StartKnownServiceRequest::TYPE) {
        auto s = std::static_pointer_cast<StartKnownServiceRequest>(req);
        const QString svc = s->svc_name;
        QPointer<QWebSocket> to(ws);
        return services_->start(svc, s->start_args, [this, to, id, svc](const OPResult& res, const QString& token) {
            if (!res.success) log(QStringLiteral("Service %1 did not start: %2").arg(svc, res.msg));
            if (!to) return;
            StartKnownServiceResponse r;
            r.op_result = res;
            r.svc_name = svc;
            if (res.success) r.login_token = token;
            answer_(to, id, r.type_name(), r.to_json());
        });
    }
    if (type == KnownServiceStatusRequest::TYPE) {
        auto s = std::static_pointer_cast<KnownServiceStatusRequest>(req);
        KnownServiceStatusResponse r;
        r.running = services_->is_running(s->svc_name);
        r.op_result = OPResult::make_success();
        return answer_(ws, id, r.type_name(), r.to_json());
    }
    if (type == RestartSvcRequest::TYPE) {
        // Services stay: a restart follows every configuration upload, and
        // ending Jupyter would end the user's kernels with it.
        auto s = std::static_pointer_cast<RestartSvcRequest>(req);
        log(QStringLiteral("Service restart%1: %2")
                .arg(s->keep_workers ? QStringLiteral(" (workers kept)") : QString(), s->reason_text));
        if (!s->keep_workers) {
            end_workers_(workers_.keys());
        }
        RestartSvcResponse r;
        r.op_result = OPResult::make_success(QStringLiteral("Service restarted"));
        return answer_(ws, id, r.type_name(), r.to_json());
    }
    if (type == NodeStatusRequest::TYPE) {
        NodeStatusResponse r;
        r.worker_id_list = workers_.keys();
        r.worker_id_list.sort();
        r.free_mem_bytes = free_mem_bytes();
        r.op_result = OPResult::make_success();
        return answer_(ws, id, r.type_name(), r.to_json());
    }
    answer_(ws, id, QStringLiteral("NodeError"),
            error_payload(QStringLiteral("The node does not answer %1 here; it needs a worker").arg(type)));
}

// ---- workers ----

QProcessEnvironment NodeServer::worker_environment_() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Sources use the keys of their configuration, never the node's own.
    for (const QString& k : env.keys())
        if (k.startsWith(QLatin1String("AWS_"))) env.remove(k);
    env.insert(QStringLiteral("PYTHONPATH"), settings_.python_path);
    env.insert(QStringLiteral("HALVORA_NODE_HOME"), home_dir());
    env.insert(QStringLiteral("HALVORA_NODE_HOME_PATH"), CoreDef::NODE_HOME_PATH);
    // The node's home is the worker's: it reads nothing of the user's
    // ~/.halvora. The user's cache stays, so matplotlib keeps its font cache.
    if (!env.contains(QStringLiteral("XDG_CACHE_HOME")) && env.contains(QStringLiteral("HOME")))
        env.insert(QStringLiteral("XDG_CACHE_HOME"), env.value(QStringLiteral("HOME")) + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("HOME"), home_dir());
    // A worker is a plain python3: the allocator's setting of this process
    // reaches it through its environment.
    if (!env.contains(QLatin1String(PyRuntime::malloc_env_name)))
        env.insert(QLatin1String(PyRuntime::malloc_env_name), QString::number(PyRuntime::malloc_arenas));
    env.insert(QStringLiteral("HALVORA_STEP_TIME_LIMIT_SEC"), QString::number(settings_.step_time_limit_sec));
    env.insert(QStringLiteral("HALVORA_SOURCE_CONNECT_TIMEOUT_SEC"), QString::number(settings_.source_connect_timeout_sec));
    env.insert(QStringLiteral("HALVORA_SCRIPT_TIME_LIMIT_SEC"), QString::number(settings_.script_time_limit_sec));
    env.insert(QStringLiteral("HALVORA_NODE_RUN_DIR"), run_dir());
    env.insert(QStringLiteral("HALVORA_MODEL_KEY_FILE"), run_dir() + QStringLiteral("/model.key"));
    env.insert(QStringLiteral("HALVORA_NODE_START_MS"), QString::number(started_ms_));
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    for (auto it = settings_.limits.cbegin(); it != settings_.limits.cend(); ++it)
        env.insert(limits::env_name(it.key()), QString::number(it.value(), 'g', 15));
    return env;
}

QString NodeServer::start_worker_(QString* error) {
    // The worker's answers are frames of at most one attachment's size.
    auto w = std::make_shared<Worker>(quint64(max_attachment_bytes_));
    w->id = QUuid::createUuid().toString(QUuid::Id128);
    Worker* const self = w.get();
    w->reader.set_stream({[this, self](quint64) { return open_stream_(self); },
                          [this, self](const char* data, qint64 n, bool last) { stream_piece_(self, data, n, last); }});
    w->proc = std::make_unique<WorkerProcess>();
    QProcessEnvironment env = worker_environment_();
    env.insert(QStringLiteral("HALVORA_WORKER_ID"), w->id);
    w->proc->setProcessEnvironment(env);
    w->proc->setWorkingDirectory(home_dir());
    w->proc->setStandardErrorFile(log_dir() + QStringLiteral("/worker_%1.log").arg(w->id), QIODevice::Append);
    const QString id = w->id;
    Worker* raw = w.get();
    connect(w->proc.get(), &QProcess::readyReadStandardOutput, this, [this, raw] { on_worker_output_(raw); });
    connect(w->proc.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, id](int code, QProcess::ExitStatus st) { on_worker_finished_(id, code, st); });
    w->proc->start(settings_.python_exe, {QStringLiteral("-m"), QStringLiteral("hlv_engine.node.worker")});
    if (!w->proc->waitForStarted(10000)) {
        *error = w->proc->errorString();
        log(QStringLiteral("Could not start a worker: %1").arg(*error));
        w->proc->disconnect(this);
        return QString();
    }
    workers_.insert(id, w);
    log(QStringLiteral("Worker %1 started (pid %2)").arg(id).arg(w->proc->processId()));
    return id;
}

QStringList NodeServer::end_workers_(const QStringList& worker_ids) {
    QList<QPair<QString, qint64>> known;
    for (const QString& id : worker_ids) {
        auto w = workers_.value(id);
        if (!w) continue;
        const qint64 pid = w->proc->processId();
        known << qMakePair(id, pid);
        if (pid > 0) ::kill(pid_t(pid), SIGTERM);
    }
    QDeadlineTimer grace(kWorkerStopGraceMs);
    for (const auto& k : known) {
        // A worker that ends is taken out of workers_ while we wait.
        auto w = workers_.value(k.first);
        if (w && w->proc) w->proc->waitForFinished(int(qMax<qint64>(1, grace.remainingTime())));
    }
    QStringList ids;
    for (const auto& k : known) {
        ids << k.first;
        if (workers_.contains(k.first)) kill_worker_(k.first);
        // What it started goes with its process group, also when it ended by itself.
        else if (k.second > 0) ::kill(-pid_t(k.second), SIGKILL);
    }
    return ids;
}

bool NodeServer::kill_worker_(const QString& worker_id) {
    auto w = workers_.value(worker_id);
    if (!w) return false;
    const qint64 pid = w->proc->processId();
    if (pid > 0) ::kill(-pid, SIGKILL);
    w->proc->kill();
    end_scripts_of_(worker_id);
    w->proc->waitForFinished(5000);
    // finished() may not have reached us yet; the worker counts as gone now.
    on_worker_finished_(worker_id, -1, QProcess::CrashExit);
    return true;
}

void NodeServer::on_worker_output_(Worker* w) {
    const QString too_large =
        QStringLiteral("The answer is larger than one message may carry (%1)").arg(size_text(max_attachment_bytes_));
    try {
        while (auto f = w->reader.take_frame(*w->proc)) {
            if (f->streamed) continue;
            if (f->binary) {
                if (w->route_bins <= 0) continue;
                --w->route_bins;
                if (!w->route_to) continue;
                if (f->oversize) {
                    // Its record promised less: the answer cannot be whole.
                    answer_(w->route_to, w->route_client_id, QStringLiteral("NodeError"), error_payload(too_large));
                    w->route_to = nullptr;
                    continue;
                }
                send_binary_(w->route_to, f->payload);
                continue;
            }
            if (f->oversize) {
                log(QStringLiteral("Worker %1 wrote a record of %2 bytes; dropped").arg(w->id).arg(f->length));
                w->route_bins = 0;
                if (const auto node_id = leading_id(f->payload)) {
                    const Pending p = pending_.take(*node_id);
                    pending_worker_.remove(*node_id);
                    if (p.socket) answer_(p.socket, p.client_id, QStringLiteral("NodeError"), error_payload(too_large));
                }
                continue;
            }
            route_worker_record_(w, f->payload);
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("Worker %1 broke its protocol: %2").arg(w->id, QString::fromUtf8(e.what())));
        kill_worker_(w->id);
    }
}

void NodeServer::route_worker_record_(Worker* w, const QByteArray& record) {
    // Any length is read here, so that an answer too large is named as such.
    const RecordScan scan = scan_record(record, max_record_depth_, std::numeric_limits<qint64>::max());
    if (!scan.has_id && scan.attachment_lengths.isEmpty()) {
        // A record for the node itself: it carries no id, so the scan names it as none.
        const QJsonObject msg = QJsonDocument::fromJson(record).object();
        if (!msg.contains(QLatin1String("id")) &&
            msg.value(QLatin1String("type")).toString() == QLatin1String("ModelBuildStart")) {
            builds_->start(msg.value(QLatin1String("payload")).toObject().value(QLatin1String("build_id")).toString());
            w->route_bins = 0;
            w->route_to = nullptr;
            return;
        }
    }
    const qint64 node_id = scan.has_id ? qint64(scan.id) : -1;
    const Pending p = pending_.take(node_id);
    pending_worker_.remove(node_id);
    w->route_bins = scan.attachment_lengths.size();
    w->route_to = nullptr;
    w->route_client_id = p.client_id;
    if (!scan.error.isEmpty()) {
        log(QStringLiteral("Worker %1 wrote a record that is none: %2").arg(w->id, scan.error));
        if (p.socket)
            answer_(p.socket, p.client_id, QStringLiteral("NodeError"),
                    error_payload(QStringLiteral("The worker's answer could not be read: %1").arg(scan.error)));
        return;
    }
    if (!p.socket) return;
    for (const qint64 length : scan.attachment_lengths)
        if (length > max_attachment_bytes_)
            return answer_(p.socket, p.client_id, QStringLiteral("NodeError"),
                           error_payload(QStringLiteral("The answer is larger than one message may carry (%1)")
                                             .arg(size_text(max_attachment_bytes_))));
    w->route_to = p.socket;
    send_text_(p.socket, QString::fromUtf8(with_id(record, scan, p.client_id, false)));
}

void NodeServer::on_worker_finished_(const QString& worker_id, int exit_code, QProcess::ExitStatus status) {
    auto w = workers_.take(worker_id);
    if (!w) return;
    // A frame cut short by the end still ends its message, so that the
    // client finds it damaged and the answers held behind it go out.
    if (w->stream_to) stream_piece_(w.get(), nullptr, 0, true);
    end_scripts_of_(worker_id);
    log(QStringLiteral("Worker %1 ended (%2 %3)")
            .arg(worker_id, status == QProcess::CrashExit ? QStringLiteral("killed") : QStringLiteral("exit"))
            .arg(exit_code));
    // Every request still open on it fails now, not after a time-out.
    QString why = QStringLiteral("The worker process ended before it answered");
    // Work stuck past its limit ends the worker from its own watchdog, which
    // dumps the stacks after the reason the worker wrote first; a file without
    // that dump only says work was under way (the worker was killed).
    QFile overrun(run_dir() + QStringLiteral("/%1.overrun").arg(worker_id));
    if (overrun.open(QIODevice::ReadOnly)) {
        const QByteArray text = overrun.read(64 << 10);
        const int eol = text.indexOf('\n');
        if (status == QProcess::NormalExit && eol > 0 && text.indexOf("Timeout (", eol) > eol)
            why = QString::fromUtf8(text.left(eol)).trimmed();
        overrun.close();
        overrun.remove();
    }
    for (auto it = pending_worker_.begin(); it != pending_worker_.end();) {
        if (it.value() != worker_id) {
            ++it;
            continue;
        }
        const Pending p = pending_.take(it.key());
        it = pending_worker_.erase(it);
        if (p.socket)
            answer_(p.socket, p.client_id, QStringLiteral("NodeError"),
                    error_payload(why, OPResultErrorCode::SERVICE_UNREACHABLE));
    }
    // Closing may remove the connection from conns_ at once.
    QList<QPointer<QWebSocket>> closing;
    for (auto it = conns_.begin(); it != conns_.end(); ++it)
        if (it.value()->worker_id == worker_id) closing << QPointer<QWebSocket>(it.key());
    for (const auto& ws : closing)
        if (ws) ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Worker ended"));
    w->proc->disconnect(this);
    // The process object may be the sender of the signal being handled.
    w->proc.release()->deleteLater();
}

}  // namespace halvora_node
