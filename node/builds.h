#pragma once
// Model builds as the node's own processes: each in its own process group
// that dies with the node, at most max_builds at once, ended after the time
// limit and at node stop. A worker's end or a service restart leaves them
// running. A build whose process ends before its record does leaves the
// reason in <run folder>/builds/<build id>.ended for the registry.
#include <QHash>
#include <QObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace halvora_node {

struct BuildSettings {
    QString python_exe;
    QString home_dir;
    QString run_dir;
    QString log_dir;
    int max_builds = 2;
    int time_limit_sec = 14400;
};

class Builds : public QObject {
    Q_OBJECT
public:
    Builds(BuildSettings settings, QProcessEnvironment env, std::function<void(const QString&)> log,
           QObject* parent = nullptr);
    ~Builds() override;

    // Queues the build; one this node has seen already is ignored.
    void start(const QString& build_id);
    // Ends every build's process group, each wait bounded.
    void stop_all();
    // Threads one build gets: this node's CPUs shared among max_builds.
    int threads_per_build() const;

    // <run folder>/model.key: the node's key for model files, made once (0600).
    static bool ensure_model_key(const QString& path, QString* error);

private:
    struct Build;
    void launch_next_();
    void on_finished_(const QString& build_id, int exit_code, bool crashed);
    void end_(const QString& build_id, const QString& reason);
    void mark_(const QString& build_id, const QString& reason) const;

    BuildSettings settings_;
    QProcessEnvironment env_;
    std::function<void(const QString&)> log_;
    QStringList queue_;
    QHash<QString, std::shared_ptr<Build>> running_;
    QSet<QString> known_;
};

}  // namespace halvora_node
