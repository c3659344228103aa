/*
 * Sends requests to a node or worker over one WebSocket and lets callers on other threads block
 * until the answer comes. send() numbers a request and posts it to an object on a private I/O
 * thread, which connects on demand, writes the queued messages and matches answers to calls by id.
 * Each call is shared by both threads and is completed once, by an answer, a lost connection, a
 * timeout or close(). After a drop, read-only requests are asked once more, while requests that
 * may have changed something are failed. Attachments follow their JSON message as binary frames,
 * checked by length and CRC.
 */
#include "halvoracore/node_api/webs_client.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "halvoracore/base/util.h"

namespace halvoracore {

namespace {

constexpr int kConnectTimeoutMs = 10000;

// Used in both directions: send() writes this checksum and on_binary_() compares against it. A
// 32-bit value fits exactly in a JSON double, so nothing is lost on the way.
quint32 crc_of(const QByteArray& b) { return Crc32::of(b); }

// One request with its answer. m guards done and response, which cv announces to wait(). The
// sending fields, sent, sends and the attachments, are handled on the I/O thread once the call has
// been submitted.
struct Call {
    qint64 id = 0;
    QString response_type;
    bool read_only = false;
    QByteArray json;
    QList<QByteArray> attachments;
    bool sent = false;
    int sends = 0;

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    APIResponsePtr response;

    void finish(APIResponsePtr r) {
        {
            std::lock_guard<std::mutex> lock(m);
            // The first result wins. A timeout and a late answer can both arrive here, and the
            // second must not replace a response the caller may already hold.
            if (done) return;
            response = std::move(r);
            done = true;
        }
        cv.notify_all();
    }
};
using CallPtr = std::shared_ptr<Call>;

// For failures of the connection itself. The error code lets callers tell these from errors that
// the node reported.
OPResult webs_error(const QString& msg, const QString& details = QString()) {
    return OPResult::make_error(msg, details, OPResultErrorCode::SERVICE_UNREACHABLE);
}

}  // namespace

// Lives on the I/O thread; every member below runs there.
class IoWorker : public QObject {
public:
    IoWorker(QString where, WebSocketClient::EndpointFn endpoint)
        : where_(std::move(where)), endpoint_(std::move(endpoint)) {}

    void submit(const CallPtr& c) {
        {
            // The call has to be registered before anything is sent or connected. If connect_()
            // fails at once, fail_all_() completes only what is in pending, and a call not listed
            // there would keep its caller waiting.
            QMutexLocker lock(&pending_mutex);
            pending.insert(c->id, c);
        }
        queue_ << c;
        // While a connection is still being set up neither branch applies: the call stays in
        // queue_ and goes out when the connected handler calls flush_().
        if (state_ == State::Open) flush_();
        else if (state_ == State::Closed) connect_(false);
    }

    void shutdown() {
        closing_ = true;
        if (ws_) {
            // Signals are cut before abort(), so that the abort does not run on_dropped_() and
            // start its handling of lost calls.
            ws_->disconnect(this);
            ws_->abort();
            ws_->deleteLater();
            ws_ = nullptr;
        }
        fail_all_(webs_error(QStringLiteral("The connection to %1 was closed").arg(where_)));
    }

    // Guards pending, which wait() also changes from the caller's thread when a call times out. It
    // is held only around the hash operations and released before a call's own mutex is taken.
    QMutex pending_mutex;
    QHash<qint64, CallPtr> pending;

private:
    enum class State { Closed, Connecting, Open };

    void connect_(bool is_retry) {
        if (closing_) return;
        // The endpoint is asked for on each attempt, on the I/O thread, so a reconnect uses the
        // address and token valid at that moment.
        const NodeEndpoint ep = endpoint_();
        if (!ep.error.isEmpty()) return on_connect_failed_(ep.error);
        retrying_ = is_retry;
        state_ = State::Connecting;
        ws_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        connect(ws_, &QWebSocket::connected, this, [this] {
            state_ = State::Open;
            ever_open_ = true;
            flush_();
        });
        connect(ws_, &QWebSocket::disconnected, this, [this] { on_dropped_(); });
        connect(ws_, &QWebSocket::textMessageReceived, this, [this](const QString& t) { on_text_(t); });
        connect(ws_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& b) { on_binary_(b); });
        QWebSocket* const sock = ws_;
        QTimer::singleShot(kConnectTimeoutMs, this, [this, sock] {
            // The timer is not cancelled on success, so it checks that its own socket is still the
            // current one and still connecting. A timer left from an earlier attempt must not
            // abort a newer connection.
            if (ws_ == sock && state_ == State::Connecting) {
                // Set before abort(), because on_dropped_() prefers this text to the socket's own
                // error string.
                last_error_ = QStringLiteral("no answer within %1 s").arg(kConnectTimeoutMs / 1000);
                ws_->abort();
            }
        });
        QNetworkRequest req(ep.url);
        req.setRawHeader("Authorization", "Bearer " + ep.token);
        ws_->open(req);
    }

    void on_connect_failed_(const QString& why) {
        state_ = State::Closed;
        fail_all_(webs_error(QStringLiteral("Could not connect to %1: %2").arg(where_, why)));
    }

    void flush_() {
        // Writes each call as its JSON text followed by its attachments, in the order send()
        // described them. wait() takes a timed-out call out of pending but not out of this queue,
        // so finished calls can still turn up and are skipped.
        while (!queue_.isEmpty()) {
            CallPtr c = queue_.takeFirst();
            if (c->done) continue;
            c->sent = true;
            ++c->sends;
            ws_->sendTextMessage(QString::fromUtf8(c->json));
            for (const QByteArray& a : c->attachments) ws_->sendBinaryMessage(a);
            // Sent once and never again: its bytes need not wait for the answer.
            if (!c->read_only) c->attachments.clear();
        }
    }

    // Decides the fate of all open calls after the socket closes. A failed connect fails
    // everything. After a drop from an open connection, calls the node refused are failed with its
    // reason, unsent ones are queued again, read-only ones get a second try, and the rest are
    // failed.
    void on_dropped_() {
        QWebSocket* sock = ws_;
        const QString why = sock ? (last_error_.isEmpty() ? sock->errorString() : last_error_) : QString();
        const bool was_open = state_ == State::Open;
        // The node refused what it was sent, and says why: asking again would only repeat it.
        const bool refused = sock && (sock->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData ||
                                      sock->closeCode() == QWebSocketProtocol::CloseCodeProtocolError);
        const QString refusal = refused ? sock->closeReason() : QString();
        last_error_.clear();
        state_ = State::Closed;
        rx_ = nullptr;
        if (sock) {
            // The error text, close code and reason were read above, before the socket is given
            // up. Disconnecting keeps late signals of the old socket away from the next
            // connection.
            sock->disconnect(this);
            sock->deleteLater();
            ws_ = nullptr;
        }
        if (closing_) return;
        if (!was_open) {
            // A failed connect, first or retry: nothing is tried again until the next request.
            const QString reason = sock && sock->closeReason().size() ? sock->closeReason() : why;
            return on_connect_failed_(reason);
        }
        // Lost while open: answers to requests that change something are
        // gone for good; read-only ones are asked again after one reconnect.
        QList<CallPtr> again;
        QList<CallPtr> all;
        {
            QMutexLocker lock(&pending_mutex);
            all = pending.values();
        }
        // QHash has no fixed order. Ids grow with each send(), so sorting by id puts the calls
        // back in the order they were made.
        std::sort(all.begin(), all.end(), [](const CallPtr& a, const CallPtr& b) { return a->id < b->id; });
        for (const CallPtr& c : all) {
            if (c->done) continue;
            if (refused && c->sent) {
                finish_(c, make_failed_response(c->response_type,
                                                OPResult::make_error(refusal.isEmpty() ? why : refusal,
                                                                     QStringLiteral("Refused by %1").arg(where_))));
                continue;
            }
            // sends counts transmissions: a read-only call lost the first time has sends 1 and is
            // queued again; lost the second time it has 2 and is failed below. An unsent call
            // cannot have run, so it may go out whatever its kind.
            if (!c->sent || (c->read_only && c->sends < 2)) {
                again << c;
                continue;
            }
            finish_(c, make_failed_response(
                           c->response_type,
                           webs_error(QStringLiteral("The connection to %1 was lost before the answer came").arg(where_),
                                      c->read_only ? QStringLiteral("Asked again once; lost again.")
                                                   : QStringLiteral("Not sent again, as it may have run: %1").arg(why))));
        }
        // Replaces the queue instead of adding to it: calls still waiting there are also in
        // pending, so appending would send them twice.
        queue_ = again;
        for (const CallPtr& c : queue_) c->sent = false;
        if (!queue_.isEmpty()) connect_(true);
    }

    void on_text_(const QString& text) {
        if (rx_) {
            // Attachments follow their own message directly, so a text frame arriving now means
            // the previous answer is incomplete. That call is failed, and the new message is then
            // handled as usual.
            rx_fail_(QStringLiteral("an attachment was missing"));
        }
        const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
        // Text that is not a JSON object gives id 0. Ids start at 1, so it matches no call.
        const qint64 id = qint64(msg.value(QLatin1String("id")).toDouble());
        CallPtr c;
        {
            QMutexLocker lock(&pending_mutex);
            c = pending.value(id);
        }
        const QString type = msg.value(QLatin1String("type")).toString();
        const QJsonObject payload = msg.value(QLatin1String("payload")).toObject();
        APIResponsePtr r;
        if (c && type == QLatin1String("NodeError")) {
            // NodeError is a general type. It is turned into a failed response of the type the
            // caller asked for, so the caller gets the class it expects.
            r = make_failed_response(c->response_type,
                                     OPResult::from_json(payload.value(QLatin1String("op_result")).toObject()));
        } else {
            r = response_from_json(type, payload);
            if (!r) r = make_failed_response(type, OPResult::from_json(payload.value(QLatin1String("op_result")).toObject()));
        }
        const QJsonArray atts = msg.value(QLatin1String("attachments")).toArray();
        if (atts.isEmpty()) {
            if (c) finish_(c, r);
            return;
        }
        // With attachments announced, the call is not completed yet. The response is parked here
        // and on_binary_() finishes it after the last frame.
        rx_ = c;
        rx_response_ = r;
        rx_meta_ = atts;
        // Attachments of an answer nobody waits for are read and dropped.
    }

    void on_binary_(const QByteArray& data) {
        if (!rx_response_) return;
        // The number of attachments already stored is the index of the next one. With two
        // announced, the first frame checks entry 0 and leaves size 1; the second checks entry 1,
        // reaches size 2 and completes the call.
        const QJsonObject meta = rx_meta_.at(rx_response_->attachments.size()).toObject();
        // A missing length reads as -1, which no frame size can equal, so the frame counts as
        // damaged.
        if (qint64(meta.value(QLatin1String("length")).toDouble(-1)) != data.size() ||
            quint32(meta.value(QLatin1String("crc32")).toDouble(-1)) != crc_of(data))
            return rx_fail_(QStringLiteral("an attachment arrived damaged (length or checksum differ)"));
        rx_response_->attachments << data;
        if (rx_response_->attachments.size() == rx_meta_.size()) {
            if (rx_) finish_(rx_, rx_response_);
            rx_ = nullptr;
            rx_response_ = nullptr;
            rx_meta_ = {};
        }
    }

    void rx_fail_(const QString& why) {
        if (rx_)
            finish_(rx_, make_failed_response(rx_->response_type,
                                              OPResult::make_error(QStringLiteral("The answer from %1 was damaged: %2")
                                                                       .arg(where_, why))));
        // Clearing the state makes on_binary_() drop any remaining frames of the damaged answer.
        rx_ = nullptr;
        rx_response_ = nullptr;
        rx_meta_ = {};
    }

    void finish_(const CallPtr& c, APIResponsePtr r) {
        {
            QMutexLocker lock(&pending_mutex);
            pending.remove(c->id);
        }
        c->finish(std::move(r));
    }

    // The list is copied and cleared under the lock, and the calls are completed after it is
    // released. Queued calls are covered too, since submit() registers each one in pending.
    void fail_all_(const OPResult& why) {
        QList<CallPtr> all;
        {
            QMutexLocker lock(&pending_mutex);
            all = pending.values();
            pending.clear();
        }
        queue_.clear();
        for (const CallPtr& c : all) c->finish(make_failed_response(c->response_type, why));
    }

    QString where_;
    WebSocketClient::EndpointFn endpoint_;
    QWebSocket* ws_ = nullptr;
    State state_ = State::Closed;
    bool closing_ = false;
    bool retrying_ = false;
    bool ever_open_ = false;
    QString last_error_;
    QList<CallPtr> queue_;
    CallPtr rx_;
    APIResponsePtr rx_response_;
    QJsonArray rx_meta_;
};

struct WebSocketClient::Impl {
    QThread thread;
    IoWorker* io = nullptr;
    std::atomic<qint64> next_id{1};
    std::atomic<bool> closed{false};
};

WebSocketClient::WebSocketClient(CloudNodePtr node_, QString worker_id_, EndpointFn endpoint)
    : node(std::move(node_)), worker_id(std::move(worker_id_)), d_(std::make_shared<Impl>()) {
    const QString node_text = node ? node->short_desc() : QStringLiteral("(none)");
    const QString where = worker_id.isEmpty() ? QStringLiteral("node %1").arg(node_text)
                                              : QStringLiteral("worker %1 on node %2").arg(worker_id, node_text);
    // Created without a parent, because Qt does not move an object that has one to another thread.
    // The socket is created later, inside connect_(), so that it belongs to the I/O thread as
    // well.
    d_->io = new IoWorker(where, std::move(endpoint));
    d_->io->moveToThread(&d_->thread);
    QObject::connect(&d_->thread, &QThread::finished, d_->io, &QObject::deleteLater);
    d_->thread.setObjectName(QStringLiteral("webs_client"));
    d_->thread.start();
}

// The order matters: close() needs the thread's event loop to run the shutdown, so the loop may be
// ended only afterwards, and the thread must have stopped before its QThread is destroyed.
WebSocketClient::~WebSocketClient() {
    close();
    d_->thread.quit();
    d_->thread.wait();
}

void WebSocketClient::close() {
    // exchange() lets exactly one caller through, so a second close(), such as the one from the
    // destructor, does nothing.
    if (d_->closed.exchange(true)) return;
    IoWorker* io = d_->io;
    // A blocking queued call from the I/O thread to itself would wait forever, so there the
    // shutdown is run directly.
    if (QThread::currentThread() == &d_->thread) io->shutdown();
    else QMetaObject::invokeMethod(io, [io] { io->shutdown(); }, Qt::BlockingQueuedConnection);
}

class PendingAnswer {
public:
    CallPtr call;
    // Weak, so that an answer nobody has collected does not keep the connection's state alive.
    std::weak_ptr<WebSocketClient::Impl> owner;
};

PendingAnswerPtr WebSocketClient::send(const APIRequest& req) {
    auto c = std::make_shared<Call>();
    c->id = d_->next_id++;
    c->response_type = req.response_type();
    c->read_only = req.is_read_only();
    QJsonObject msg{{"id", double(c->id)}, {"type", req.type_name()}, {"payload", req.to_json()}};
    if (!req.attachments.isEmpty()) {
        QJsonArray meta;
        for (const QByteArray& a : req.attachments)
            meta.append(QJsonObject{{"length", double(a.size())}, {"crc32", double(crc_of(a))}});
        msg.insert(QStringLiteral("attachments"), meta);
    }
    c->json = QJsonDocument(msg).toJson(QJsonDocument::Compact);
    c->attachments = req.attachments;
    auto p = std::make_shared<PendingAnswer>();
    p->call = c;
    p->owner = d_;
    if (d_->closed) {
        // The call is completed on the spot, so wait() returns this error at once instead of
        // waiting for an answer.
        c->finish(make_failed_response(c->response_type, webs_error(QStringLiteral("The connection is closed"))));
        return p;
    }
    IoWorker* io = d_->io;
    QMetaObject::invokeMethod(io, [io, c] { io->submit(c); }, Qt::QueuedConnection);
    return p;
}

// Blocks until the call is completed; without a timeout there is no upper limit. Answers are
// delivered on the I/O thread, so waiting there for an open call would hold up the very work that
// completes it.
APIResponsePtr WebSocketClient::wait(const PendingAnswerPtr& p, std::optional<int> timeout_ms) {
    const CallPtr& c = p->call;
    std::unique_lock<std::mutex> lock(c->m);
    if (!timeout_ms) {
        c->cv.wait(lock, [&] { return c->done; });
        return c->response;
    }
    // A negative timeout counts as 0, which only checks whether the answer is already there.
    if (c->cv.wait_for(lock, std::chrono::milliseconds(qMax(0, *timeout_ms)), [&] { return c->done; }))
        return c->response;
    // finish() below locks the same mutex, which is not recursive, so it must be released first.
    lock.unlock();
    // Nobody waits any more: an answer that still comes finds no caller.
    if (auto d = p->owner.lock()) {
        QMutexLocker pl(&d->io->pending_mutex);
        d->io->pending.remove(c->id);
    }
    // Rounds up to whole seconds for the message: 1500 ms gives 2499 / 1000 = 2, and 1000 ms gives
    // 1999 / 1000 = 1.
    const int secs = (*timeout_ms + 999) / 1000;
    c->finish(make_failed_response(
        c->response_type, webs_error(QStringLiteral("The node did not answer within %1 s").arg(secs))));
    lock.lock();
    // If the real answer came in between the timeout and finish(), that answer was stored first
    // and is what gets returned here.
    return c->response;
}

APIResponsePtr WebSocketClient::request(const APIRequest& req, std::optional<int> timeout_ms) {
    return wait(send(req), timeout_ms);
}

}  // namespace halvoracore
