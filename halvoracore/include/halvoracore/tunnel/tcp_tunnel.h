#pragma once
// Local TCP tunnels to services of cloud nodes: a port on 127.0.0.1 whose
// connections are relayed, byte for byte, to the service's address.
#include <QString>
#include <QtGlobal>
#include <memory>

namespace halvoracore {

// The relays run on a thread of their own, so any thread may open or close
// tunnels and no tunnel waits for the GUI.
class TCPTunnelManager {
public:
    explicit TCPTunnelManager(bool is_dark_mode);
    ~TCPTunnelManager();
    TCPTunnelManager(const TCPTunnelManager&) = delete;
    TCPTunnelManager& operator=(const TCPTunnelManager&) = delete;

    bool is_dark_mode() const { return is_dark_mode_; }

    // Opens a tunnel for the node with that instance id to remote_host:remote_port
    // and gives its local port. RuntimeError when no local port can be opened.
    quint16 create_tcp_tunnel(const QString& instance_id, const QString& remote_host, quint16 remote_port);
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
