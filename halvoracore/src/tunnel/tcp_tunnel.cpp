/*
 * Publishes services of nodes on this machine as local TCP ports, carrying each connection over
 * its own WebSocket to the node. A caller asks for a service, the node is told to start it, and a
 * listening server is registered with the node's port and login token; a later call reuses that
 * tunnel if the node still reports the service running. Sockets, servers and the once-a-second
 * watch live on one relay thread, and callers enter it through run(). The tunnel list is changed
 * only on that thread but read from others, so a mutex guards it.
 */
#include "halvoracore/tunnel/tcp_tunnel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <list>

#include "halvoracore/base/log_manager.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/node_api/records/services.h"
#include "halvoracore/tunnel/stream_bridge.h"

namespace halvoracore {

namespace {

// 256 << 10 is 262144 bytes, the most one client socket holds unread while its WebSocket is still
// opening.
constexpr int kReadBuffer = 256 << 10;
constexpr int kWsOpenLimitMs = 10000;

QString node_label(const CloudNode& node) { return node.name.isEmpty() ? node.instance_id : node.name; }

// A server on a free port of this machine; why there is none, thrown.
QTcpServer* listen_on_free_port(QObject* parent) {
    // Port 0 lets the system pick a free port, and LocalHost keeps the listener off other network
    // interfaces. The error text is copied before the server is deleted, because it belongs to the
    // server.
    auto* server = new QTcpServer(parent);
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        const QString why = server->errorString();
        delete server;
        throw RuntimeError("Could not open a local tunnel port: " + why);
    }
    return server;
}

}  // namespace

// Shared state plus the code that runs on the relay thread. Code on that thread must not wait for
// a per-service key lock: the holder of such a lock may itself be blocked in run(), waiting for
// this thread.
struct TCPTunnelManager::Impl {
    struct Tunnel {
        QString instance_id;
        QTcpServer* server;  // parent of its sockets
        // The local listening port handed to callers; node_port below is the node's own port at
        // the time the tunnel was opened.
        quint16 port = 0;
        // The node, service and login behind the tunnel.
        QString node_uuid;
        QString svc_name;
        QString login_token;
        // Weak, so an open tunnel does not keep its node alive; once the node is destroyed,
        // watch_nodes() gets null here and closes the tunnel.
        std::weak_ptr<CloudNode> node;
        quint16 node_port = 0;
    };
    QThread thread;
    QObject* ctx = nullptr;  // lives on `thread`
    mutable QMutex mutex;
    std::list<Tunnel> tunnels;
    QMutex keys_mutex;
    // One mutex per "node uuid/service name". They are shared pointers so that a caller can hold
    // its mutex after keys_mutex is released, even if the hash moves its entries.
    QHash<QString, std::shared_ptr<QMutex>> key_locks;

    // Runs f on the relay thread and waits for it.
    template <class F>
    void run(F f) {
        // A blocking queued call to the current thread would wait for itself forever, so on the
        // relay thread f is called directly.
        if (QThread::currentThread() == &thread) {
            f();
            return;
        }
        // An exception must not travel through Qt's event loop, so it is caught on the relay
        // thread and thrown again in the caller. Capturing by reference works because the caller
        // stays blocked until f has ended.
        std::exception_ptr err;
        QMetaObject::invokeMethod(
            ctx,
            [&] {
                try {
                    f();
                } catch (...) {
                    err = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (err) std::rethrow_exception(err);
    }

    // On the relay thread, every second: a tunnel ends with its node
    // (stopped, killed, or started again on another port).
    void watch_nodes() {
        // Servers are collected first and closed after the lock is released: close_server() takes
        // the same non-recursive mutex and erases from the list being walked here.
        QList<QTcpServer*> gone;
        {
            QMutexLocker lock(&mutex);
            for (const auto& t : tunnels) {
                const CloudNodePtr n = t.node.lock();
                const auto run = n ? LocalProvider::running(n) : std::nullopt;
                if (!run || run->second != t.node_port) gone << t.server;
            }
        }
        for (QTcpServer* s : gone) close_server(s);
    }

    std::shared_ptr<QMutex> key_lock(const QString& key) {
        QMutexLocker lock(&keys_mutex);
        auto& m = key_locks[key];
        if (!m) m = std::make_shared<QMutex>();
        return m;
    }

    // Returns a copy, so the caller can read it without the mutex. Its server pointer may be
    // outdated by then and should only be passed to close_server() on the relay thread, which
    // looks it up in the list before using it.
    std::optional<Tunnel> find_service(const QString& node_uuid, const QString& svc) const {
        QMutexLocker lock(&mutex);
        for (const auto& t : tunnels)
            if (t.node_uuid == node_uuid && t.svc_name == svc) return t;
        return std::nullopt;
    }

    // On the relay thread. Closes the tunnel of that server with its connections.
    void close_server(QTcpServer* server) {
        {
            QMutexLocker lock(&mutex);
            // Several failed connections can each ask to close the same server. The first call
            // removes the entry; later ones find none and return without touching the pointer.
            bool found = false;
            for (auto it = tunnels.begin(); it != tunnels.end(); ++it)
                if (it->server == server) {
                    tunnels.erase(it);
                    found = true;
                    break;
                }
            if (!found) return;
        }
        server->close();
        // findChildren() searches recursively, so it also reaches sockets that a StreamBridge has
        // taken as its own children. Handlers run during abort() delete with deleteLater(), which
        // keeps the pointers in this list valid during the loop.
        for (QTcpSocket* s : server->findChildren<QTcpSocket*>()) s->abort();
        for (QWebSocket* s : server->findChildren<QWebSocket*>()) s->abort();
        server->deleteLater();
    }

    // On the relay thread: one browser connection, one WebSocket to the
    // node's /tunnel/<svc>, opened when the first byte comes (browsers open
    // spare connections they may never use).
    void serve(QTcpServer* server, QTcpSocket* in, const QUrl& url, const QByteArray& token) {
        in->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Unread bytes stay in the kernel, so a client cannot make us buffer.
        in->setReadBufferSize(kReadBuffer);
        QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
        auto opened = std::make_shared<bool>(false);
        // readyRead can fire again while the WebSocket is still connecting; the shared flag makes
        // only the first one open it. Nothing is read here, so the first bytes wait in the socket
        // for the bridge.
        QObject::connect(in, &QTcpSocket::readyRead, server, guard([this, server, in, url, token, opened] {
                             if (*opened) return;
                             *opened = true;
                             open_ws(server, in, url, token);
                         }));
    }

    void open_ws(QTcpServer* server, QTcpSocket* in, const QUrl& url, const QByteArray& token) {
        // From here the client socket must not delete itself on disconnect: either the handlers
        // below or the bridge decide when it goes.
        QObject::disconnect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
        auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, server);
        QPointer<QTcpSocket> client(in);
        QPointer<QWebSocket> wsp(ws);
        // Connected, client gone, error and timeout compete, and the first to set this flag
        // settles the outcome. Each sets it before calling abort(), so signals raised by that
        // abort find it set and do nothing.
        auto done = std::make_shared<bool>(false);
        QObject::connect(ws, &QWebSocket::connected, server, guard([client, wsp, server, done] {
                             if (*done || !wsp) return;
                             *done = true;
                             // Requests and acknowledgements are small writes: without this each
                             // answer waits for the node's delayed ACK.
                             if (auto* tcp = wsp->findChild<QTcpSocket*>())
                                 tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                             if (!client || client->state() != QAbstractSocket::ConnectedState) {
                                 wsp->abort();
                                 wsp->deleteLater();
                                 if (client) client->deleteLater();
                                 return;
                             }
                             // The bridge becomes the parent of both sockets and is itself a child
                             // of the server, so closing the server ends it too. It also forwards
                             // the bytes that arrived before it existed.
                             new StreamBridge(client, wsp, server);
                         }));
        // The browser left first: nothing is wrong with the tunnel.
        QObject::connect(in, &QTcpSocket::disconnected, server, guard([client, wsp, done] {
                             if (*done) return;
                             *done = true;
                             if (wsp) {
                                 wsp->abort();
                                 wsp->deleteLater();
                             }
                             if (client) client->deleteLater();
                         }));
        // One failed connection closes the whole tunnel, including its other connections. That is
        // put off to the next event loop pass because this runs inside a signal of a WebSocket
        // that close_server() would abort.
        auto fail = [this, client, wsp, server, done](const QString& why) {
            if (*done) return;
            *done = true;
            log_manager_glbl.get_logger()->warning(QStringLiteral("Tunnel closed: the node's service could not be reached (%1)").arg(why));
            if (client) client->abort();
            // A service the node no longer serves, or a node gone: the next
            // page asks for the service again.
            QTimer::singleShot(0, server, [this, server] { close_server(server); });
        };
        QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), server,
                         guard([wsp, fail](QAbstractSocket::SocketError) { fail(wsp ? wsp->errorString() : QString()); }));
        // With ws as context the timer lapses if the WebSocket is destroyed first; if it connected
        // in time, the flag turns the call into a no-op.
        QTimer::singleShot(kWsOpenLimitMs, ws, [fail] { fail(QStringLiteral("no answer")); });
        QNetworkRequest req(url);
        req.setRawHeader("Authorization", QByteArray("Bearer ") + token);
        ws->open(req);
    }
};

TCPTunnelManager::TCPTunnelManager(bool is_dark_mode) : is_dark_mode_(is_dark_mode), d_(new Impl) {
    d_->thread.setObjectName(QStringLiteral("TCPTunnels"));
    // Created without a parent, since Qt cannot move an object that has one to another thread. It
    // is the target of run(), so it must be in place before the first run() call.
    d_->ctx = new QObject;
    d_->ctx->moveToThread(&d_->thread);
    QObject::connect(&d_->thread, &QThread::finished, d_->ctx, &QObject::deleteLater);
    d_->thread.start();
    d_->run([this] {
        // Built inside run() because a QTimer has to be started from the thread it lives in.
        auto* watch = new QTimer(d_->ctx);
        QObject::connect(watch, &QTimer::timeout, d_->ctx, [this] { run_guarded([this] { d_->watch_nodes(); }); });
        watch->start(1000);
    });
}

TCPTunnelManager::~TCPTunnelManager() {
    // The tunnels are closed while the relay thread still has an event loop, as run() would block
    // forever after quit(). Exceptions stop here because one leaving a destructor ends the
    // program.
    try {
        disconnect_all_tcp_tunnels();
    } catch (...) {
    }
    d_->thread.quit();
    d_->thread.wait();
}

// Returns the local port for the service, starting it and opening a tunnel if needed. The
// arguments and node state are checked before any lock is taken. Node requests run on the calling
// thread, so a slow start does not stall traffic on the relay thread.
std::optional<quint16> TCPTunnelManager::get_or_start_known_service(const QString& svc_name, const CloudNodePtr& node,
                                                                    APIManager* api_manager, bool,
                                                                    bool singleton_service_per_node,
                                                                    const StartArgs& additional_start_args) {
    if (!singleton_service_per_node)
        throw ValueError(QStringLiteral("A node runs one %1 for everyone; it cannot start another").arg(svc_name));
    if (!node) throw ValueError(QStringLiteral("No node given for %1").arg(svc_name));
    if (!api_manager || !api_manager->cloud_manager)
        throw ValueError(QStringLiteral("No connection manager given for %1").arg(svc_name));
    const QString name = node_label(*node);
    if (node->is_local_test())
        throw NodeUnreachableError(QStringLiteral("%1 is a test record with no node process; it has no services").arg(name));
    if (!node->is_local_machine_node())
        throw NodeUnreachableError(QStringLiteral("%1 is not on this machine; its services cannot be reached from here").arg(name));
    if (node->ws_port == 0 || node->state != NodeState::RUNNING)
        throw NodeUnreachableError(QStringLiteral("%1 is not running").arg(name));

    // One caller at a time per node and service; the others wait for its outcome.
    const auto lock = d_->key_lock(node->uuid + QLatin1Char('/') + svc_name);
    // Waiting in steps of 100 ms lets a thread that was asked to stop notice it soon. The throw
    // happens without the lock held, before Release exists.
    while (!lock->tryLock(100))
        if (QThread::currentThread()->isInterruptionRequested())
            throw NodeUnreachableError(QStringLiteral("Stopped while waiting for %1 on %2").arg(svc_name, name));
    // Unlocks on return and on every throw below. It is declared after the shared pointer, so it
    // is destroyed first and the mutex still exists.
    struct Release {
        QMutex* m;
        ~Release() { m->unlock(); }
    } release{lock.get()};

    CloudManager* cm = api_manager->cloud_manager;
    // A caller that waited for the lock normally finds here the tunnel the previous one opened. It
    // is reused only if the node confirms that the service runs.
    if (const auto t = d_->find_service(node->uuid, svc_name)) {
        KnownServiceStatusRequest status;
        status.svc_name = svc_name;
        const auto r = std::dynamic_pointer_cast<KnownServiceStatusResponse>(cm->node_request(node, status));
        if (r && r->op_result.success && r->running) return t->port;
        // Gone since (quit, crashed, node restarted): a fresh start and tunnel.
        QTcpServer* server = t->server;
        d_->run([&] { d_->close_server(server); });
    }

    StartKnownServiceRequest req;
    req.svc_name = svc_name;
    req.singleton_service_per_node = true;
    req.start_args = additional_start_args;
    const APIRequestPtr filled = APIManager::with_credentials(req);
    // If with_credentials() yields null, the request goes out as it was built.
    const APIResponsePtr resp = cm->node_request(node, filled ? *filled : req, APIManager::service_start_limit_ms());
    const auto started = std::dynamic_pointer_cast<StartKnownServiceResponse>(resp);
    const OPResult& res = resp->op_result;
    // A reply of another type counts as a failure even if it reports success, but its message is
    // still used. Codes other than the two tested below become NodeUnreachableError.
    if (!started || !res.success) {
        QString why = res.msg.isEmpty() ? QStringLiteral("%1 did not start on %2").arg(svc_name, name) : res.msg;
        if (!res.details.isEmpty()) why += QLatin1Char('\n') + res.details;
        if (res.error_code == OPResultErrorCode::SERVICE_NOT_INSTALLED) throw ServiceNotInstalledError(why);
        if (res.error_code == OPResultErrorCode::SERVICE_START_FAILED) throw ServiceStartError(why);
        throw NodeUnreachableError(why);
    }

    QFile token_file(node->token_path);
    if (!token_file.open(QIODevice::ReadOnly)) throw NodeUnreachableError(QStringLiteral("%1 is not running").arg(name));
    // Trimmed because a trailing newline from the file would end up inside the Authorization
    // header.
    const QByteArray token = token_file.readAll().trimmed();
    // Copied once, so the URL and the value watch_nodes() compares against are the same port.
    const quint16 node_port = node->ws_port;
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/tunnel/%2").arg(node_port).arg(svc_name));
    quint16 port = 0;
    d_->run([&] {
        QTcpServer* server = listen_on_free_port(d_->ctx);
        Impl* d = d_.get();
        // The handler outlives this call, so it holds url and token by value. It cannot run before
        // the tunnel is listed below, since both happen on the relay thread.
        QObject::connect(server, &QTcpServer::newConnection, server, guard([d, server, url, token] {
                             while (QTcpSocket* in = server->nextPendingConnection()) d->serve(server, in, url, token);
                         }));
        port = server->serverPort();
        QMutexLocker l(&d_->mutex);
        d_->tunnels.push_back(
            {node->instance_id, server, port, node->uuid, svc_name, started->login_token, node, node_port});
    });
    log_manager_glbl.get_logger()->debug(
        QStringLiteral("Tunnel 127.0.0.1:%1 -> %2 on %3 opened").arg(port).arg(svc_name, node->short_desc()));
    return port;
}

// Puts the tunnel's login token into the URL, replacing one already there: with token T,
// "?token=old&x=1" becomes "?x=1&token=T". A port without a tunnel, or a tunnel with an empty
// token, leaves the URL unchanged.
QString TCPTunnelManager::login_url(quint16 port, const QString& url) const {
    QString token;
    {
        QMutexLocker lock(&d_->mutex);
        for (const auto& t : d_->tunnels)
            if (t.port == port) token = t.login_token;
    }
    if (token.isEmpty()) return url;
    QUrl u(url);
    QUrlQuery q(u);
    q.removeAllQueryItems(QStringLiteral("token"));
    q.addQueryItem(QStringLiteral("token"), token);
    u.setQuery(q);
    return u.toString(QUrl::FullyEncoded);
}

void TCPTunnelManager::disconnect_all_tcp_tunnels(const QString& instance_id) {
    d_->run([&] {
        // Matching entries are moved out under the lock and closed after it is released, so no
        // socket handler runs with the mutex held. A null id selects every tunnel, whereas an
        // empty non-null one is compared like any other.
        std::list<Impl::Tunnel> closing;
        {
            QMutexLocker lock(&d_->mutex);
            for (auto it = d_->tunnels.begin(); it != d_->tunnels.end();) {
                if (instance_id.isNull() || it->instance_id == instance_id)
                    closing.splice(closing.end(), d_->tunnels, it++);
                else
                    ++it;
            }
        }
        for (auto& t : closing) {
            t.server->close();
            for (QTcpSocket* s : t.server->findChildren<QTcpSocket*>()) s->abort();
            for (QWebSocket* s : t.server->findChildren<QWebSocket*>()) s->abort();
            // Deleted at once, not later, so the server, its sockets and its pending timers are
            // gone when the call returns, before the destructor stops the thread.
            delete t.server;
        }
    });
}

// Counts tunnels, not the connections open through them; a null id counts all.
int TCPTunnelManager::tunnel_count(const QString& instance_id) const {
    QMutexLocker lock(&d_->mutex);
    int n = 0;
    for (const auto& t : d_->tunnels)
        if (instance_id.isNull() || t.instance_id == instance_id) ++n;
    return n;
}

}  // namespace halvoracore
