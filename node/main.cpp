// halvora-node --node-dir DIR [--port N] [--python EXE] [--python-path P]
//              [--step-time-limit-sec N] [--disk-size-gb N] [--source-connect-timeout-sec N]
//              [--script-time-limit-sec N] [--cpus LIST] [--memory-gb N] [--session-file FILE]
//              [--limit NAME=VALUE ...]
//              [--service-start-limit-sec N]
// Serves one node folder. At start it takes its token from the session file
// (the node's part of its secure session, JSON with "token"), else makes a
// fresh one, keeps it in DIR.token (mode 0600), and writes DIR.json
// ({"pid", "port"}) once it listens. --cpus binds the node, and so every
// worker and Dask process, to those CPUs; its Dask engine gets one worker per
// CPU sharing --memory-gb.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <algorithm>

#include "halvoracore/settings/limits.h"
#include "node_server.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

// Written whole under a temporary name, then renamed, never readable by others.
bool write_private_file(const QString& path, const QByteArray& data) {
    const QByteArray tmp = (path + QStringLiteral(".tmp")).toLocal8Bit();
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    ::close(fd);
    return ok && ::rename(tmp.constData(), path.toLocal8Bit().constData()) == 0;
}

QString default_python_path() {
    const QString exe_dir = QCoreApplication::applicationDirPath();
    return QStringLiteral(HALVORA_PYTHON_SRC_DIR) + QStringLiteral(":") +
           QDir::cleanPath(exe_dir + QStringLiteral("/../lib/python"));
}

// The token of the session file: printable ASCII, 16 to 256 characters.
QByteArray session_token(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > (1 << 20)) return QByteArray();
    const QByteArray token = QJsonDocument::fromJson(f.readAll()).object().value(QLatin1String("token")).toString().toLatin1();
    if (token.size() < 16 || token.size() > 256) return QByteArray();
    for (char c : token)
        if (c <= ' ' || c > '~') return QByteArray();
    return token;
}

// Binds this process before any worker starts, so that they and their Dask
// processes inherit it, and tells the Dask engine its share.
bool apply_budget(const QString& cpus, const QString& memory_gb) {
    int count = 0;
    if (!cpus.isEmpty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const QString& part : cpus.split(QLatin1Char(','))) {
            bool ok = false;
            const int c = part.trimmed().toInt(&ok);
            if (!ok || c < 0 || c >= CPU_SETSIZE) {
                fprintf(stderr, "halvora-node: --cpus takes CPU numbers, as 0,3,5\n");
                return false;
            }
            if (!CPU_ISSET(c, &set)) ++count;
            CPU_SET(c, &set);
        }
        if (::sched_setaffinity(0, sizeof(set), &set) != 0) {
            perror("halvora-node: cannot bind to --cpus");
            return false;
        }
        qputenv("HALVORA_DASK_WORKERS", QByteArray::number(count));
    }
    if (!memory_gb.isEmpty()) {
        bool ok = false;
        const double gb = memory_gb.toDouble(&ok);
        if (!ok || gb <= 0) {
            fprintf(stderr, "halvora-node: --memory-gb takes a number of GB above 0\n");
            return false;
        }
        // LocalCluster's limit is per worker.
        qputenv("HALVORA_DASK_MEMORY_LIMIT", QByteArray::number(qint64(gb * 1024 * 1024 * 1024 / std::max(1, count))));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    p.addOption({QStringLiteral("node-dir"), QStringLiteral("The node's folder."), QStringLiteral("dir")});
    p.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1; 0 picks one."), QStringLiteral("n"), QStringLiteral("0")});
    p.addOption({QStringLiteral("python"), QStringLiteral("Python of the workers."), QStringLiteral("exe"), QStringLiteral("/usr/bin/python3")});
    p.addOption({QStringLiteral("python-path"), QStringLiteral("PYTHONPATH of the workers."), QStringLiteral("path")});
    p.addOption({QStringLiteral("step-time-limit-sec"), QStringLiteral("Time limit of one step batch."), QStringLiteral("n"), QStringLiteral("3600")});
    p.addOption({QStringLiteral("disk-size-gb"), QStringLiteral("The most the home may hold, in GB; none: no budget."), QStringLiteral("n")});
    p.addOption({QStringLiteral("source-connect-timeout-sec"), QStringLiteral("Time limit of connecting to a source."), QStringLiteral("n"), QStringLiteral("10")});
    p.addOption({QStringLiteral("script-time-limit-sec"), QStringLiteral("Time limit of one script run."), QStringLiteral("n"), QStringLiteral("1800")});
    p.addOption({QStringLiteral("cpus"), QStringLiteral("The CPUs the node runs on, as 0,3,5."), QStringLiteral("list")});
    p.addOption({QStringLiteral("memory-gb"), QStringLiteral("The memory of the node's Dask engine, in GB."), QStringLiteral("n")});
    p.addOption({QStringLiteral("session-file"), QStringLiteral("The node's part of its secure session."), QStringLiteral("file")});
    p.addOption({QStringLiteral("limit"), QStringLiteral("A size or time limit of the node and its workers (repeatable)."),
                 QStringLiteral("name=value")});
    p.addOption({QStringLiteral("max-builds"), QStringLiteral("Model builds at once."), QStringLiteral("n"), QStringLiteral("2")});
    p.addOption({QStringLiteral("build-time-limit-sec"), QStringLiteral("Time limit of one model build."), QStringLiteral("n"), QStringLiteral("14400")});
    p.addOption({QStringLiteral("service-start-limit-sec"), QStringLiteral("Time a service may take to answer after its start."), QStringLiteral("n"), QStringLiteral("30")});
    p.process(app);
    if (!p.isSet(QStringLiteral("node-dir"))) {
        fprintf(stderr, "halvora-node: --node-dir is required\n");
        return 2;
    }

    halvora_node::NodeSettings s;
    s.node_dir = QDir::cleanPath(QFileInfo(p.value(QStringLiteral("node-dir"))).absoluteFilePath());
    s.python_exe = p.value(QStringLiteral("python"));
    s.python_path = p.isSet(QStringLiteral("python-path")) ? p.value(QStringLiteral("python-path"))
                    : qEnvironmentVariableIsSet("HALVORA_PYTHONPATH") ? qEnvironmentVariable("HALVORA_PYTHONPATH")
                                                                        : default_python_path();
    s.step_time_limit_sec = qMax(1, p.value(QStringLiteral("step-time-limit-sec")).toInt());
    if (p.isSet(QStringLiteral("disk-size-gb"))) {
        bool ok = false;
        const double gb = p.value(QStringLiteral("disk-size-gb")).toDouble(&ok);
        if (!ok || gb < 0) {
            fprintf(stderr, "halvora-node: --disk-size-gb takes a number of GB, 0 or more\n");
            return 2;
        }
        s.disk_budget_bytes = qint64(gb * 1024 * 1024 * 1024);
    }
    s.source_connect_timeout_sec = qMax(1, p.value(QStringLiteral("source-connect-timeout-sec")).toInt());
    s.script_time_limit_sec = qMax(1, p.value(QStringLiteral("script-time-limit-sec")).toInt());
    for (const QString& item : p.values(QStringLiteral("limit"))) {
        const int eq = item.indexOf('=');
        QString why = QStringLiteral("--limit takes NAME=VALUE");
        const auto v = eq > 0 ? halvoracore::limits::checked(item.left(eq).trimmed(), item.mid(eq + 1), &why) : std::nullopt;
        if (!v) {
            fprintf(stderr, "halvora-node: %s\n", qPrintable(why));
            return 2;
        }
        s.limits.insert(item.left(eq).trimmed(), *v);
    }
    s.max_builds = qMax(1, p.value(QStringLiteral("max-builds")).toInt());
    s.build_time_limit_sec = qMax(1, p.value(QStringLiteral("build-time-limit-sec")).toInt());
    s.service_start_limit_sec = qMax(1, p.value(QStringLiteral("service-start-limit-sec")).toInt());
    s.connector_scripts_dir = QStringLiteral(HALVORA_CONNECTOR_SCRIPTS_DIR);
    s.samples_sqlite = QStringLiteral(HALVORA_SAMPLES_SQLITE);
    if (!apply_budget(p.value(QStringLiteral("cpus")), p.value(QStringLiteral("memory-gb")))) return 2;
    if (p.isSet(QStringLiteral("session-file"))) {
        s.token = session_token(p.value(QStringLiteral("session-file")));
        if (s.token.isEmpty()) {
            // Never the file's content: it holds the node's key.
            fprintf(stderr, "halvora-node: the session file holds no token\n");
            return 2;
        }
    } else {
        QByteArray raw(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), raw.size() / 4);
        s.token = raw.toHex();
    }
    QDir().mkpath(s.node_dir);
    if (!write_private_file(s.node_dir + QStringLiteral(".token"), s.token)) {
        fprintf(stderr, "halvora-node: cannot write the token file\n");
        return 1;
    }

    if (::pipe(g_signal_pipe) == 0) {
        ::signal(SIGTERM, on_signal);
        ::signal(SIGINT, on_signal);
        auto* n = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(n, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    ::signal(SIGPIPE, SIG_IGN);

    int rc = 0;
    {
        halvora_node::NodeServer server(s);
        if (!server.listen(quint16(p.value(QStringLiteral("port")).toUInt()))) {
            fprintf(stderr, "halvora-node: cannot listen on 127.0.0.1\n");
            return 1;
        }
        const QJsonObject run{{"pid", double(QCoreApplication::applicationPid())}, {"port", server.port()}};
        if (!write_private_file(s.node_dir + QStringLiteral(".json"), QJsonDocument(run).toJson(QJsonDocument::Compact))) {
            fprintf(stderr, "halvora-node: cannot write the run file\n");
            return 1;
        }
        rc = app.exec();
        server.log(QStringLiteral("Stopping"));
    }
    QFile::remove(s.node_dir + QStringLiteral(".json"));
    return rc;
}
