#pragma once
// The node's known services. "jupyter_lab" is Debian's notebook server, one
// per node, started on the first request as a process of its own group on a
// 0600 Unix socket; "mlflow" is the node's read-only model index, served by
// this process on a Unix socket; "airflow" is not installed. Services open no
// TCP port: the studio reaches them only through /tunnel/<svc>.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "halvoracore/base/core_def.h"

class QLocalServer;
class QLocalSocket;
class QProcess;
class QTimer;

namespace halvora_node {

struct ServiceSettings {
    QString node_dir;  // <node dir>; its run/ holds the sockets, logs/ the logs
    QString home_dir;
    QString python_path;  // the workers' PYTHONPATH, so notebooks import the engine
    int start_limit_sec = 30;
    // The registry's model key, as workers get it, so notebooks load its models.
    QString model_key_file;
};

class Services : public QObject {
    Q_OBJECT
public:
    using StartArgs = QList<QPair<QString, QString>>;
    // The outcome (a failure's error_code says which kind), then on success
    // the token that opens the service's login.
    using Done = std::function<void(const halvoracore::OPResult& result, const QString& login_token)>;

    explicit Services(ServiceSettings settings, QObject* parent = nullptr);
    // Ends every service (SIGTERM, SIGKILL after 5 s).
    ~Services() override;

    // Answers once the service is ready or has failed; starts it when it
    // does not run. Calls while a start is under way share it.
    void start(const QString& svc_name, const StartArgs& start_args, Done done);
    bool is_running(const QString& svc_name) const;
    // Where the running service listens; empty for none.
    QString socket_path(const QString& svc_name) const;
    void stop_all();

    // The index page the model registry keeps beside its store.
    static QString model_index_path(const QString& store_path);
    // The store a start's arguments name: empty args give the home's
    // models/registry.db. An error text instead when the URI is not a
    // sqlite:/// store inside the home.
    static QString model_store_path(const QString& home_dir, const QString& store_uri, QString* error);

    // The masked form of a service's log line (no token=… value, no token).
    static QString mask_tokens(QString text, const QString& token);

private:
    struct Jupyter;
    struct Index;

    QString run_dir_() const;
    QString log_path_(const QString& svc) const;
    void start_jupyter_(Done done);
    void probe_jupyter_();
    void jupyter_ready_();
    void jupyter_failed_(const QString& why);
    void on_jupyter_output_();
    void on_jupyter_finished_();
    void stop_jupyter_(bool wait);
    void start_index_(const StartArgs& args, Done done);
    void serve_index_(QLocalSocket* sock);

    ServiceSettings settings_;
    std::unique_ptr<Jupyter> jupyter_;
    std::unique_ptr<Index> index_;
};

}  // namespace halvora_node
