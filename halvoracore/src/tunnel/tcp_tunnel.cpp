#include "halvoracore/tunnel/tcp_tunnel.h"

#include <QHostAddress>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <list>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"

namespace halvoracore {

namespace {

// One relayed connection: what arrives on one side is written to the other.
// Bytes from the client are held until the service side is connected.
void relay(QTcpSocket* in, const QString& host, quint16 port, QObject* owner) {
    auto* out = new QTcpSocket(owner);
    auto pending = std::make_shared<QByteArray>();
    auto close_both = [in = QPointer<QTcpSocket>(in), out = QPointer<QTcpSocket>(out)] {
        for (QTcpSocket* s : {in.data(), out.data()}) {
            if (!s) continue;
            if (s->state() == QAbstractSocket::UnconnectedState) {
                s->deleteLater();
                continue;
            }
            // A closing socket still flushes what it was given; deleting it
            // before it has disconnected would drop the end of an answer.
            QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater, Qt::UniqueConnection);
            s->disconnectFromHost();
        }
    };
    QObject::connect(in, &QTcpSocket::readyRead, out, guard([in, out, pending] {
                         const QByteArray data = in->readAll();
                         if (out->state() == QAbstractSocket::ConnectedState)
                             out->write(data);
                         else
                             pending->append(data);
                     }));
    QObject::connect(out, &QTcpSocket::connected, in, guard([in, out, pending] {
                         if (!pending->isEmpty()) out->write(*pending);
                         pending->clear();
                         // Bytes that came before the signal was connected.
                         if (in->bytesAvailable()) out->write(in->readAll());
                     }));
    QObject::connect(out, &QTcpSocket::readyRead, in, guard([in, out] { in->write(out->readAll()); }));
    QObject::connect(in, &QTcpSocket::disconnected, out, guard(close_both));
    QObject::connect(out, &QTcpSocket::disconnected, in, guard(close_both));
    QObject::connect(out, &QAbstractSocket::errorOccurred, in, guard([close_both, out](QAbstractSocket::SocketError e) {
                         if (e != QAbstractSocket::RemoteHostClosedError)
                             log_manager_glbl.get_logger()->debug("Tunnel peer error: " + out->errorString());
                         close_both();
                     }));
    out->connectToHost(host, port);
}

}  // namespace

struct TCPTunnelManager::Impl {
    struct Tunnel {
        QString instance_id;
        QTcpServer* server;  // parent of its sockets
    };
    QThread thread;
    QObject* ctx = nullptr;  // lives on `thread`
    mutable QMutex mutex;
    std::list<Tunnel> tunnels;

    // Runs f on the relay thread and waits for it.
    template <class F>
    void run(F f) {
        if (QThread::currentThread() == &thread) {
            f();
            return;
        }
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
};

TCPTunnelManager::TCPTunnelManager(bool is_dark_mode) : is_dark_mode_(is_dark_mode), d_(new Impl) {
    d_->thread.setObjectName(QStringLiteral("TCPTunnels"));
    d_->ctx = new QObject;
    d_->ctx->moveToThread(&d_->thread);
    QObject::connect(&d_->thread, &QThread::finished, d_->ctx, &QObject::deleteLater);
    d_->thread.start();
}

TCPTunnelManager::~TCPTunnelManager() {
    try {
        disconnect_all_tcp_tunnels();
    } catch (...) {
    }
    d_->thread.quit();
    d_->thread.wait();
}

quint16 TCPTunnelManager::create_tcp_tunnel(const QString& instance_id, const QString& remote_host,
                                            quint16 remote_port) {
    quint16 port = 0;
    d_->run([&] {
        auto* server = new QTcpServer(d_->ctx);
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            const QString why = server->errorString();
            delete server;
            throw RuntimeError("Could not open a local tunnel port: " + why);
        }
        QObject::connect(server, &QTcpServer::newConnection, server, guard([server, remote_host, remote_port] {
                             while (QTcpSocket* in = server->nextPendingConnection())
                                 relay(in, remote_host, remote_port, server);
                         }));
        port = server->serverPort();
        QMutexLocker lock(&d_->mutex);
        d_->tunnels.push_back({instance_id, server});
    });
    log_manager_glbl.get_logger()->debug(
        QStringLiteral("Tunnel 127.0.0.1:%1 -> %2:%3 opened").arg(port).arg(remote_host).arg(remote_port));
    return port;
}

void TCPTunnelManager::disconnect_all_tcp_tunnels(const QString& instance_id) {
    d_->run([&] {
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
            delete t.server;
        }
    });
}

int TCPTunnelManager::tunnel_count(const QString& instance_id) const {
    QMutexLocker lock(&d_->mutex);
    int n = 0;
    for (const auto& t : d_->tunnels)
        if (instance_id.isNull() || t.instance_id == instance_id) ++n;
    return n;
}

}  // namespace halvoracore
