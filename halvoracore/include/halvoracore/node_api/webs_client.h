#pragma once
// A connection to one worker of a node (or to the node itself). Any number of
// threads may send through one client at once: each request has its own id
// and its own wait, the socket lives on the client's own I/O thread, and no
// lock is held while a caller waits, so a caller that dies mid-wait harms
// nobody else.
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/base/cloud_def.h"

namespace halvoracore {

// Where to connect and with which token; asked again at every (re)connect,
// since a restarted node has a new port and token.
struct NodeEndpoint {
    QUrl url;
    QByteArray token;
    QString error;  // set when the node cannot be reached at all
};

// A request on its way; its answer is taken with WebSocketClient::wait.
class PendingAnswer;
using PendingAnswerPtr = std::shared_ptr<PendingAnswer>;

class WebSocketClient {
public:
    using EndpointFn = std::function<NodeEndpoint()>;
    // worker_id empty: the node's own endpoint.
    WebSocketClient(CloudNodePtr node, QString worker_id, EndpointFn endpoint);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    const CloudNodePtr node;
    const QString worker_id;
    // Nodes speak node paths; files reach this machine only through downloads.
    const bool is_local_node = false;

    // Sends and waits for the answer. Never throws for a lost connection: the
    // answer is then of the expected type with a failed op_result whose
    // error code is SERVICE_UNREACHABLE. A lost answer to a request that
    // changes nothing is asked again once after a reconnect; any other is
    // reported failed and never sent twice.
    // With a time limit, an answer not come by then is a failure with that
    // same error code ("The node did not answer within N s"), and the late
    // answer is dropped.
    APIResponsePtr request(const APIRequest& request, std::optional<int> timeout_ms = std::nullopt);
    // The same in two steps, so that several requests can be under way at
    // once; the limit counts from wait().
    PendingAnswerPtr send(const APIRequest& request);
    APIResponsePtr wait(const PendingAnswerPtr& pending, std::optional<int> timeout_ms = std::nullopt);

    // Ends the connection; waiting callers get a failed answer.
    void close();

private:
    friend class PendingAnswer;
    struct Impl;
    std::shared_ptr<Impl> d_;
};
using WebSocketClientPtr = std::shared_ptr<WebSocketClient>;

// A client held by a record that several threads read while one replaces it.
class WebsClientSlot {
public:
    WebsClientSlot& operator=(WebSocketClientPtr c) {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.swap(c);
        return *this;
    }
    WebSocketClientPtr get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_;
    }
    operator WebSocketClientPtr() const { return get(); }
    WebSocketClientPtr operator->() const { return get(); }
    explicit operator bool() const { return bool(get()); }

private:
    mutable std::mutex mutex_;
    WebSocketClientPtr client_;
};

}  // namespace halvoracore
