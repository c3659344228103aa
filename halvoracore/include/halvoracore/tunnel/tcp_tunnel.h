#pragma once
// Local TCP tunnels to services of cloud nodes: a port on 127.0.0.1 whose
// connections are relayed, byte for byte, to the service.
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

#include "halvoracore/base/err.h"

namespace halvoracore {

class APIManager;
class CloudNode;
using CloudNodePtr = std::shared_ptr<CloudNode>;

// What get_or_start_known_service raises, with the reason as text.
HLV_EXCEPTION(ServiceNotInstalledError)
HLV_EXCEPTION(ServiceStartError)
HLV_EXCEPTION(NodeUnreachableError)

using StartArgs = QList<QPair<QString, QString>>;

// The relays run on a thread of their own, so any thread may open or close
// tunnels and no tunnel waits for the GUI.
class TCPTunnelManager {
public:
    explicit TCPTunnelManager(bool is_dark_mode);
    ~TCPTunnelManager();
    TCPTunnelManager(const TCPTunnelManager&) = delete;
    TCPTunnelManager& operator=(const TCPTunnelManager&) = delete;

    bool is_dark_mode() const { return is_dark_mode_; }

    // The local port of the node's service, started on the node when it
    // does not run. Each connection to the port is one WebSocket to the
    // node's /tunnel/<svc_name> with the node's token. Callers for one node
    // and service, on any threads, share one start and one tunnel; a tunnel
    // is reused only after the node says the service runs. One start attempt
    // per call; a caller waiting for another's start gives up when its
    // thread is asked to stop (NodeUnreachableError). ValueError when
    // singleton_service_per_node is false: a node runs one of each.
    std::optional<quint16> get_or_start_known_service(const QString& svc_name, const CloudNodePtr& node,
                                                      APIManager* api_manager, bool auto_start_after_failure = false,
                                                      bool singleton_service_per_node = true,
                                                      const StartArgs& additional_start_args = {});
    // url with the login of the service behind port added as a "token" query
    // item (before any fragment); url unchanged for a port without one.
    QString login_url(quint16 port, const QString& url) const;

    // Closes the tunnels of one node (all tunnels for a null id), with every
    // connection they carry, and returns when they are closed.
    void disconnect_all_tcp_tunnels(const QString& instance_id = QString());
    int tunnel_count(const QString& instance_id = QString()) const;

private:
    struct Impl;
    bool is_dark_mode_;
    std::unique_ptr<Impl> d_;
};

}  // namespace halvoracore
