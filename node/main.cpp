// halvora-node --node-dir DIR [--port N] [--python EXE] [--python-path P]
//              [--step-time-limit-sec N] [--disk-size-gb N] [--source-connect-timeout-sec N]
//              [--script-time-limit-sec N] [--cpus LIST] [--memory-gb N] [--session-file FILE]
//              [--limit NAME=VALUE ...]
//              [--service-start-limit-sec N]
//              [--dask-scheduler ADDRESS [--dask-tls-ca FILE --dask-tls-cert FILE --dask-tls-key FILE]]
// Serves one node folder. At start it takes its token from the session file
// (the node's part of its secure session, JSON with "token"), else makes a
// fresh one, keeps it in DIR.token (mode 0600), and writes DIR.json
// ({"pid", "port"}) once it listens. --cpus binds the node, and so every
// worker and Dask process, to those CPUs; its Dask engine gets one worker per
// CPU sharing --memory-gb. With --dask-scheduler its Dask worksheets run on
// that cluster instead (tls:// with the cluster's files, or tcp:// written
// out), and the node starts only once the scheduler has answered.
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
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <algorithm>

#include "halvoracore/pybridge/py_runtime.h"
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

struct DaskOption {
    const char* name;
    const char* env;
    bool file;
};
constexpr DaskOption kDaskOptions[] = {{"dask-scheduler", "HALVORA_DASK_SCHEDULER", false},
                                       {"dask-tls-ca", "HALVORA_DASK_TLS_CA", true},
                                       {"dask-tls-cert", "HALVORA_DASK_TLS_CERT", true},
                                       {"dask-tls-key", "HALVORA_DASK_TLS_KEY", true}};

// The workers find the cluster in their environment, as they find their
// budget; only what the options say, never what the node inherited. The
// engine itself checks the address and the files and reaches the scheduler:
// the node refuses to start with its one line where that fails.
int point_at_cluster(const QCommandLineParser& p, const halvora_node::NodeSettings& s) {
    bool any = false;
    for (const DaskOption& o : kDaskOptions) {
        const QString name = QString::fromLatin1(o.name);
        if (!p.isSet(name)) {
            qunsetenv(o.env);
            continue;
        }
        any = true;
        QString v = p.value(name).trimmed();
        // The workers run in the node's home: their files by absolute paths.
        if (o.file && !v.isEmpty()) v = QFileInfo(v).absoluteFilePath();
        qputenv(o.env, v.toUtf8());
    }
    if (!any) return 0;
    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), s.python_path);
    env.insert(QStringLiteral("HALVORA_SOURCE_CONNECT_TIMEOUT_SEC"), QString::number(s.source_connect_timeout_sec));
    check.setProcessEnvironment(env);
    check.setStandardInputFile(QProcess::nullDevice());
    check.setStandardOutputFile(QProcess::nullDevice());
    check.start(s.python_exe, {QStringLiteral("-m"), QStringLiteral("hlv_engine.node.dask_engine"),
                               QStringLiteral("--check-scheduler")});
    const QString address = p.value(QStringLiteral("dask-scheduler"));
    // The connection's own limit, and the interpreter's start around it.
    if (!check.waitForFinished((s.source_connect_timeout_sec + 60) * 1000)) {
        const bool started = check.state() != QProcess::NotRunning;
        check.kill();
        check.waitForFinished(5000);
        if (started)
            fprintf(stderr, "halvora-node: the Dask scheduler %s did not answer within %d s\n", qPrintable(address),
                    s.source_connect_timeout_sec + 60);
        else
            fprintf(stderr, "halvora-node: cannot check the Dask scheduler %s: %s\n", qPrintable(address),
                    qPrintable(check.errorString()));
        return 1;
    }
    if (check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0) return 0;
    // Its last line is what went wrong; what Dask logged before is not.
    QString why;
    for (const QString& line : QString::fromUtf8(check.readAllStandardError()).split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) why = line.trimmed();
    if (why.isEmpty()) why = QStringLiteral("The Dask scheduler %1 cannot serve this node").arg(address);
    fprintf(stderr, "halvora-node: %s\n", qPrintable(why.left(2000)));
    return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 2 ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    halvoracore::PyRuntime::fix_allocator();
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
    p.addOption({QStringLiteral("dask-scheduler"),
                 QStringLiteral("The scheduler of a Dask cluster for the Dask worksheets, as tls://HOST:PORT (or "
                                "tcp://HOST:PORT without encryption); none: a cluster of the node's own."),
                 QStringLiteral("address")});
    p.addOption({QStringLiteral("dask-tls-ca"), QStringLiteral("The CA certificate of the Dask cluster."), QStringLiteral("file")});
    p.addOption({QStringLiteral("dask-tls-cert"), QStringLiteral("The node's certificate for the Dask cluster."),
                 QStringLiteral("file")});
    p.addOption({QStringLiteral("dask-tls-key"), QStringLiteral("The key of that certificate."), QStringLiteral("file")});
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
    if (const int rc = point_at_cluster(p, s)) return rc;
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
        if (p.isSet(QStringLiteral("dask-scheduler")))
            server.log(QStringLiteral("Dask worksheets run on the cluster of %1").arg(qEnvironmentVariable("HALVORA_DASK_SCHEDULER")));
        rc = app.exec();
        server.log(QStringLiteral("Stopping"));
    }
    QFile::remove(s.node_dir + QStringLiteral(".json"));
    return rc;
}
