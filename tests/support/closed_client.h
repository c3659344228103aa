#pragma once
// A connection to the node that is already closed: every request through it
// fails as a lost connection.
#include <memory>

#include "halvoracore/node_api/webs_client.h"

namespace halvora_test {

inline std::shared_ptr<halvoracore::WebSocketClient> closed_client(const halvoracore::CloudNodePtr& node) {
    auto c = std::make_shared<halvoracore::WebSocketClient>(node, QStringLiteral("gone"), [] {
        halvoracore::NodeEndpoint e;
        e.error = QStringLiteral("closed for the test");
        return e;
    });
    c->close();
    return c;
}

}  // namespace halvora_test
