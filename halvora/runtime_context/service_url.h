#pragma once
// The addresses of a node's service pages (Jupyter Lab, Airflow), reached
// through a local tunnel: "{port}" stands for the tunnel's port until the
// page's tab has opened it. One builder, so every page goes to the same host.
#include <QString>

class ServiceUrl {
public:
    ServiceUrl() = delete;

    // path (with its leading "/") on the tunnel's end of this machine.
    static QString page(const QString& path);

    // Jupyter Lab's page of a node file. Its root is the node's home folder,
    // so a leading one is cut. A debug node that stands for this machine
    // names files by local paths: local_home (this user's home, empty for a
    // real node) is cut from the front too, and on Windows its backslashes
    // become slashes. Each segment is percent-encoded.
    static QString notebook(const QString& node_path, const QString& local_home = QString(), bool is_windows = false);
};
