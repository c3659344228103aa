#pragma once
// The worker service of a node: a WebSocket server on 127.0.0.1 that admits
// only clients presenting the node's token, answers the node's own requests
// at /node and relays /worker/<id> to that worker's process.
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "halvoracore/node_api/records/record.h"
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace halvora_node {

struct NodeSettings {
    QString node_dir;  // ~/.halvora/nodes/<uuid>; its home/ stands for the node's home
    QByteArray token;
    QString python_exe = QStringLiteral("/usr/bin/python3");
    QString python_path;  // PYTHONPATH of the worker processes
    int step_time_limit_sec = 3600;
    // The most the home may hold (the launch's disk size); none: no budget.
    std::optional<qint64> disk_budget_bytes;
    // A worker's bound on connecting to a source, and on one script run.
    int source_connect_timeout_sec = 10;
    int script_time_limit_sec = 1800;
    // Copied into every home at start: the driver scripts, and the sample
    // database when the home has none.
    QString connector_scripts_dir;
    QString samples_sqlite;
    // --limit NAME=VALUE, checked; workers get them as HALVORA_LIMIT_<NAME>.
    QMap<QString, double> limits;
    double limit(const QString& name) const;
    // Model builds at once, and the longest one.
    int max_builds = 2;
    int build_time_limit_sec = 14400;
    // How long a service (Jupyter) may take to answer after its start.
    int service_start_limit_sec = 30;
};

class Builds;
class FileStore;
struct RecordScan;
class Services;
class TunnelRelay;

class NodeServer : public QObject {
    Q_OBJECT
public:
    explicit NodeServer(NodeSettings settings, QObject* parent = nullptr);
    ~NodeServer() override;

    // On 127.0.0.1 only; port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString home_dir() const;
    QString log_dir() const;
    // <node folder>/run: the process groups of each worker's scripts.
    QString run_dir() const;
    void log(const QString& line);

private:
    struct Worker;
    struct Conn;
    struct Pending {
        QPointer<QWebSocket> socket;
        qint64 client_id = 0;
    };

    void on_tcp_connection_();
    void check_handshake_(QTcpSocket* sock);
    void on_ws_connection_();
    void on_text_frame_(QWebSocket* ws, const QString& frame, bool last);
    void on_text_(QWebSocket* ws, const QString& text);
    void on_binary_(QWebSocket* ws, const QByteArray& data);
    // The messages held by on_text_, and those behind them, in order.
    void take_held_(QWebSocket* ws);
    void take_record_(QWebSocket* ws, const QByteArray& record);
    void take_binary_(QWebSocket* ws, const QByteArray& data);
    void dispatch_(QWebSocket* ws, const QByteArray& record, const RecordScan& scan, const QList<QByteArray>& bins);
    // A worker's record, passed on as it came with the client's id.
    void route_worker_record_(Worker* w, const QByteArray& record);
    void answer_(QWebSocket* ws, qint64 id, const QString& type, const QJsonObject& payload);
    // One text message; held while a binary message to ws is under way.
    void send_text_(QWebSocket* ws, const QString& text);
    // One binary message, its frames written to the connection's socket.
    void send_binary_(QWebSocket* ws, const QByteArray& data);
    // A worker's binary frame passed on to its client piece by piece, as
    // the frames of one binary message, while it comes off the pipe.
    bool open_stream_(Worker* w);
    void stream_piece_(Worker* w, const char* data, qint64 n, bool last);
    // The record, then its attachments.
    void answer_record_(QWebSocket* ws, qint64 id, const halvoracore::APIResponse& response);
    void handle_node_request_(QWebSocket* ws, qint64 id, const QString& type, const QJsonObject& payload,
                              const QList<QByteArray>& bins);
    QString start_worker_(QString* error);
    // What workers and builds run with: the engine, the node's home and key.
    QProcessEnvironment worker_environment_() const;
    bool kill_worker_(const QString& worker_id);
    // SIGTERM first, so that a worker cancels its statements on database
    // servers; killed after a short grace. The ids among them the node knew.
    QStringList end_workers_(const QStringList& worker_ids);
    void on_worker_output_(Worker* w);
    void on_worker_finished_(const QString& worker_id, int exit_code, QProcess::ExitStatus status);
    void audit_(const QString& line);
    void install_home_files_();
    // Ends the process groups of the scripts the worker recorded as running.
    void end_scripts_of_(const QString& worker_id);

    NodeSettings settings_;
    std::unique_ptr<FileStore> files_;
    std::unique_ptr<Builds> builds_;
    qint64 started_ms_ = 0;
    std::unique_ptr<Services> services_;
    TunnelRelay* tunnels_ = nullptr;
    QTcpServer* tcp_ = nullptr;
    QWebSocketServer* ws_server_ = nullptr;
    QHash<QString, std::shared_ptr<Worker>> workers_;
    QHash<QWebSocket*, std::shared_ptr<Conn>> conns_;
    // Admitted sockets until their WebSocket is made, by peer address and port.
    QHash<QString, QPointer<QTcpSocket>> admitted_;
    QHash<qint64, Pending> pending_;
    QHash<qint64, QString> pending_worker_;
    qint64 next_id_ = 1;
    const qint64 max_record_bytes_;
    const qint64 max_attachment_bytes_;
    const int max_record_depth_;
};

}  // namespace halvora_node
