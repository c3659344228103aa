#pragma once
// The material of the secure session between the studio and a new node.
#include <QString>
#include <tuple>

namespace halvoracore {

class SSLSessionManager {
public:
    // (cert_pkg_str, srv_rootCA_pem, app_user_pem), made afresh: the node's
    // part as JSON {token, ca_cert, server_cert, server_key}, the CA
    // certificate, and the studio's client certificate with its key (which
    // stays on this machine). Each is secret but the CA certificate: none of
    // them goes to a log.
    std::tuple<QString, QString, QString> get_final_package();
};

}  // namespace halvoracore
