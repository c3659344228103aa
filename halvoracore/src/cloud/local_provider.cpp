/*
 * Runs nodes as detached halvora-node processes on this machine, each with a folder of its own
 * under the user's home. A node writes a run file with its pid and port once it listens;
 * start_process waits for that file, while running and stop_process read it and have serves prove
 * the pid before relying on it. Proven pids are kept in known_servers, shared under a mutex, and
 * each entry owns a pidfd. The JSON form holds a node's settings but no pid or port, so a restored
 * node counts as stopped until running finds its process.
 */
#include "halvoracore/cloud/local_provider.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QHash>
#include <QMutex>
#include <algorithm>
#include <cmath>

#include "halvoracore/base/util.h"
#include "halvoracore/cloud/instance_files_mgr.h"

namespace halvoracore {

namespace {

// How long start_process waits for the run file of a new process before it kills it.
constexpr int kStartTimeoutMs = 20000;
// Used twice in a stop, after SIGTERM and again after SIGKILL, so the two waits can take 10
// seconds together.
constexpr int kStopGraceMs = 5000;

}  // namespace

QString LocalProvider::node_exe() {
    const QString env = qEnvironmentVariable("HALVORA_NODE_EXE");
    if (!env.isEmpty()) return env;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/halvora-node");
}

namespace {

// The run file the node writes once it listens: {"pid", "port"}. Read
// with plain calls: every refresh reads it for each node.
std::optional<std::pair<qint64, quint16>> read_run_file(const QString& dir) {
    // The run file lies beside the node's folder, not in it: for folder X it is X.json.
    const int fd = ::open(QFile::encodeName(dir + QStringLiteral(".json")).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QByteArray text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, int(n));
    }
    ::close(fd);
    // An empty or half-written file does not parse, so pid and port come out as 0 and the result
    // is the same as for no file. Callers that poll simply ask again.
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    const qint64 pid = qint64(o.value(QLatin1String("pid")).toDouble());
    const int port = o.value(QLatin1String("port")).toInt();
    if (pid <= 0 || port <= 0) return std::nullopt;
    return std::make_pair(pid, quint16(port));
}

// Only a halvora-node serving this folder counts: a pid may have been reused.
bool process_serves(qint64 pid, const QString& dir) {
    // Signal 0 sends nothing and only asks whether the pid can be signalled. A process of another
    // user fails here too.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0) return false;
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    // The kernel separates the arguments with NUL bytes, so the folder must match one whole
    // argument; a longer path that merely begins with it does not count.
    const QList<QByteArray> args = f.readAll().split('\0');
    return args.contains(dir.toLocal8Bit()) &&
           std::any_of(args.begin(), args.end(), [](const QByteArray& a) { return a.endsWith("halvora-node"); });
}

// A pidfd turns readable when its process exits, and the zero timeout makes this a plain question.
// A failing poll also counts as exited, which sends serves back to the full look-up.
bool has_exited(int pidfd) {
    struct pollfd p {pidfd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// A process once found serving a folder, held by a pidfd: while it runs, no
// other process can have its pid, so it need not be looked up again.
struct KnownServer {
    qint64 pid = 0;
    int pidfd = -1;
};
// Guards known_servers and the pidfds in it.
QMutex known_mutex;
// Keyed by node folder. Whoever removes or replaces an entry must close its pidfd, or the
// descriptor leaks.
QHash<QString, KnownServer> known_servers;

// Used when a node's run file is gone or its process was stopped, so that no pidfd stays open for
// it.
void forget_server(const QString& dir) {
    QMutexLocker lock(&known_mutex);
    const auto it = known_servers.find(dir);
    if (it == known_servers.end()) return;
    ::close(it->pidfd);
    known_servers.erase(it);
}

// Answers from the cached pidfd if it can, else reads /proc and caches what it proved. The lock is
// not held during the look-up, so slow reads do not block other callers.
bool serves(qint64 pid, const QString& dir) {
    {
        QMutexLocker lock(&known_mutex);
        const auto it = known_servers.find(dir);
        if (it != known_servers.end()) {
            // The same pid with a live pidfd is still the process proven earlier. A different pid
            // means the node was restarted, so the entry is dropped and the new pid is looked up.
            if (it->pid == pid && !has_exited(it->pidfd)) return true;
            ::close(it->pidfd);
            known_servers.erase(it);
        }
    }
    int fd = -1;
#ifdef SYS_pidfd_open
    // Opened before the look-up: if the process still runs after it, the
    // look-up was of this very process.
    if (pid > 0) fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#endif
    const bool ok = process_serves(pid, dir);
    // Without a pidfd nothing can guard against pid reuse, so the answer is not cached and the
    // next call reads /proc again.
    if (fd < 0) return ok;
    if (!ok || has_exited(fd)) {
        ::close(fd);
        return ok;
    }
    QMutexLocker lock(&known_mutex);
    const auto it = known_servers.find(dir);
    // Another thread may have cached this folder while the lock was released; its descriptor is
    // closed before the entry is overwritten.
    if (it != known_servers.end()) ::close(it->pidfd);
    known_servers.insert(dir, {pid, fd});
    return true;
}

// Ended: no such process, or one that has exited and waits to be reaped by
// whoever adopted it (which may take seconds).
bool has_ended(qint64 pid) {
    if (::kill(pid_t(pid), 0) != 0) return true;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process can vanish between the signal and this open, which also means that it ended.
    if (!f.open(QIODevice::ReadOnly)) return true;
    const QByteArray stat = f.readAll();
    const int close = stat.lastIndexOf(')');  // the name may hold anything
    // The state letter stands two characters after the last ')'. In "42 (x) y) S 1" that bracket
    // is at index 8 and the state S at index 10; searching for the first ')' would read 'y'
    // instead. A '?' counts as not ended.
    const char state = close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
    return state == 'Z' || state == 'X';
}

// Returns true once the process has ended, false if it still runs after ms milliseconds. It sends
// no signal itself.
bool wait_gone(qint64 pid, int ms) {
    QElapsedTimer t;
    t.start();
#ifdef SYS_pidfd_open
    // The kernel says when the process exits, reaped or not.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0) {
        struct pollfd p {fd, POLLIN, 0};
        int r;
        do {
            // The remaining time is worked out anew after each interrupted poll. It is held at 0
            // or more because poll takes a negative timeout as waiting for ever.
            r = ::poll(&p, 1, int(std::max<qint64>(0, ms - t.elapsed())));
        } while (r < 0 && errno == EINTR);
        ::close(fd);
        if (r > 0) return true;
        if (r == 0) return has_ended(pid);
    }
#endif
    // Reached when no pidfd could be had, also because the process is already gone, or when poll
    // failed. The sleeps grow 1, 2, 4, 8, 16 and then stay at 20 ms, so a quick exit is noticed
    // quickly.
    for (int wait_ms = 1; !has_ended(pid); wait_ms = std::min(wait_ms * 2, 20)) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(wait_ms);
    }
    return true;
}

}  // namespace

// Takes the first entry of the region list, so the order of that list matters here.
CloudRegionDef LocalProvider::region() { return CloudRegions::region_list().first(); }

bool LocalProvider::is_region(const CloudRegionDef& region) { return region.name == QLatin1String("local"); }

QString LocalProvider::nodes_dir() { return QDir::homePath() + QStringLiteral("/.halvora/nodes"); }

// The uuid names the folder, and the .json, .token and .session files beside it share that name.
QString LocalProvider::node_dir(const CloudNodePtr& node) { return nodes_dir() + QStringLiteral("/") + node->uuid; }

QList<int> LocalProvider::usable_cpus() {
    QList<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's own affinity, so CPUs withheld from it, by taskset for
    // example, are not handed to nodes.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) out << c;
    }
    // If the affinity call fails, CPUs are numbered from 0 up to the thread count instead.
    if (out.isEmpty())
        for (int c = 0; c < QThread::idealThreadCount(); ++c) out << c;
    return out;
}

// Returns 0 when the size cannot be found; make_node then does not cap the memory.
qint64 LocalProvider::total_memory_bytes() {
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("MemTotal:")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            // The kernel gives the figure in units of 1024 bytes: "MemTotal: 16384 kB" yields
            // 16384 * 1024 = 16777216.
            if (parts.size() >= 2) return parts[1].toLongLong() * 1024;
        }
    return 0;
}

QList<int> LocalProvider::least_used_cpus(int count, const QList<CloudNodePtr>& others) {
    const QList<int> cpus = usable_cpus();
    QHash<int, int> use;
    // Nodes without a port are passed over: stop_process sets ws_port to 0, so a stopped node's
    // CPUs count as free again.
    for (const auto& o : others)
        if (o && o->ws_port.load() != 0)
            for (int c : o->cpu_set.get()) ++use[c];
    QList<int> order = cpus;
    // Stable, so equally used CPUs keep their order. With CPUs 0 to 3, a running node on 0 and 1
    // and a count of 2, the order becomes 2, 3, 0, 1 and the choice is 2 and 3.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return use.value(a) < use.value(b); });
    // At least one CPU is asked for and no more than exist. When nodes want more than the machine
    // has, they share CPUs rather than fail.
    QList<int> chosen = order.mid(0, std::max(1, std::min(count, int(order.size()))));
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Only describes the node: no folder is made and nothing is started. The caller supplies the uuid
// in the configuration.
CloudNodePtr LocalProvider::make_node(const CloudInstanceTypeDef& instance_type_def,
                                      const CloudInstanceConfig& instance_config) {
    if (instance_type_def.gpu_cores > 0) throw CloudError(QStringLiteral("This machine has no GPU"));
    auto n = std::make_shared<CloudNode>();
    n->uuid = instance_config.uuid;
    n->name = instance_config.name.isEmpty() ? QStringLiteral("Local node") : instance_config.name;
    n->instance_id = QStringLiteral("local-") + n->uuid;
    n->region = region();
    if (instance_type_def.instance_type.isEmpty()) {
        // With no type chosen the node gets no budget, and start_process passes it no CPU or
        // memory limit.
        n->instance_type_def = {QStringLiteral("local"), QThread::idealThreadCount(), 0, 0};
    } else {
        // Rounded down to a tenth so that the cap never exceeds the real memory: 16500000000 bytes
        // are about 15.37 GB and give 15.3, so a type of 16 GB is cut to 15.3.
        const double machine_gb = std::floor(double(total_memory_bytes()) / (1024.0 * 1024 * 1024) * 10) / 10;
        const double gb = machine_gb > 0 ? std::min(instance_type_def.memory_gb, machine_gb) : instance_type_def.memory_gb;
        n->instance_type_def = {instance_type_def.instance_type,
                                std::max(1, std::min(instance_type_def.cpu_cores, int(usable_cpus().size()))), 0,
                                std::round(gb * 10) / 10};
        n->budgeted = true;
    }
    n->disk_size_gb = instance_config.disk_size;
    n->state = NodeState::PENDING;
    n->token_path = node_dir(n) + QStringLiteral(".token");
    return n;
}

QString LocalProvider::session_path(const CloudNodePtr& node) { return node_dir(node) + QStringLiteral(".session"); }

// The folder may not exist yet, as a session can be saved before the first start. Save before
// start_process, which passes the file on only if it exists by then.
void LocalProvider::save_session(const CloudNodePtr& node, const QString& cert_pkg_str) {
    QDir().mkpath(nodes_dir());
    InstanceFilesManager::write_private_file(session_path(node), cert_pkg_str.toUtf8());
}

QJsonObject LocalProvider::node_to_json(const CloudNodePtr& n) {
    QJsonObject o{{"uuid", n->uuid},
                  {"name", n->name},
                  {"instance_id", n->instance_id},
                  {"instance_type", n->instance_type_def.instance_type},
                  {"stopped", n->state.load() == NodeState::STOPPED}};
    // The budget is written only for budgeted nodes, because node_from_json takes the presence of
    // cpu_cores as the sign of a budget.
    if (n->budgeted) {
        o.insert(QStringLiteral("cpu_cores"), n->instance_type_def.cpu_cores);
        o.insert(QStringLiteral("memory_gb"), n->instance_type_def.memory_gb);
    }
    if (n->disk_size_gb) o.insert(QStringLiteral("disk_size_gb"), *n->disk_size_gb);
    return o;
}

CloudNodePtr LocalProvider::node_from_json(const QJsonObject& o) {
    const QString uuid = o.value(QLatin1String("uuid")).toString();
    // Without a uuid there is no folder to tie the node to, so the caller gets null.
    if (uuid.isEmpty()) return nullptr;
    auto n = std::make_shared<CloudNode>();
    n->uuid = uuid;
    n->name = o.value(QLatin1String("name")).toString();
    n->instance_id = o.value(QLatin1String("instance_id")).toString();
    n->region = region();
    n->instance_type_def = {o.value(QLatin1String("instance_type")).toString(QStringLiteral("local")),
                            QThread::idealThreadCount(), 0, 0};
    if (o.contains(QLatin1String("cpu_cores"))) {
        n->instance_type_def.cpu_cores = std::max(1, o.value(QLatin1String("cpu_cores")).toInt());
        n->instance_type_def.memory_gb = o.value(QLatin1String("memory_gb")).toDouble();
        n->budgeted = true;
    }
    if (o.contains(QLatin1String("disk_size_gb"))) n->disk_size_gb = o.value(QLatin1String("disk_size_gb")).toInt();
    n->dns_address = QStringLiteral("127.0.0.1");
    n->token_path = node_dir(n) + QStringLiteral(".token");
    // The saved "stopped" flag is not read here. Whether a process still serves the folder is for
    // running to find out.
    n->state = NodeState::STOPPED;
    return n;
}

// Gives pid and port only if the pid is proven to serve this folder; it leaves the node itself
// unchanged.
std::optional<std::pair<qint64, quint16>> LocalProvider::running(const CloudNodePtr& node) {
    const QString dir = node_dir(node);
    const auto run = read_run_file(dir);
    if (run && serves(run->first, dir)) return run;
    // With a run file present but a dead or foreign pid, serves has already dropped the entry.
    if (!run) forget_server(dir);
    return std::nullopt;
}

// Returns with the node RUNNING and its port known, or throws CloudError with it STOPPED. A
// process that does not report within the time limit is killed first.
void LocalProvider::start_process(const CloudNodePtr& node, const QList<CloudNodePtr>& others) {
    const QString dir = node_dir(node);
    QDir().mkpath(dir + QStringLiteral("/home"));
    QDir().mkpath(dir + QStringLiteral("/logs"));
    // A file left by an earlier process would otherwise still name an old port.
    QFile::remove(dir + QStringLiteral(".json"));
    node->state = NodeState::STARTING;
    QProcess p;
    p.setProgram(node_exe());
    // Extra service options (a step time limit), from the environment.
    QStringList args{QStringLiteral("--node-dir"), dir};
    if (node->budgeted) {
        QList<CloudNodePtr> rest = others;
        // The node may be in the list itself, and its own earlier CPUs must not count against it.
        rest.removeAll(node);
        const QList<int> cpus = least_used_cpus(node->instance_type_def.cpu_cores, rest);
        QStringList list;
        for (int c : cpus) list << QString::number(c);
        // Kept on the node so that later starts of other nodes see these CPUs as used.
        node->cpu_set = cpus;
        args << QStringLiteral("--cpus") << list.join(QLatin1Char(','));
        args << QStringLiteral("--memory-gb") << QString::number(node->instance_type_def.memory_gb);
    }
    if (node->disk_size_gb) args << QStringLiteral("--disk-size-gb") << QString::number(*node->disk_size_gb);
    // Only the path: the material itself is in no command line.
    if (QFileInfo::exists(session_path(node))) args << QStringLiteral("--session-file") << session_path(node);
    const QString extra = qEnvironmentVariable("HALVORA_NODE_ARGS");
    // Split at spaces with no quoting, so an option value cannot contain a space.
    if (!extra.isEmpty()) args += extra.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    p.setArguments(args);
    p.setStandardOutputFile(dir + QStringLiteral("/logs/service.out"), QIODevice::Append);
    p.setStandardErrorFile(dir + QStringLiteral("/logs/service.out"), QIODevice::Append);
    p.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!p.startDetached(&pid)) {
        node->state = NodeState::STOPPED;
        throw CloudError(QStringLiteral("Could not start the node service %1: %2").arg(node_exe(), p.errorString()));
    }
    QElapsedTimer t;
    t.start();
    // The run file appears within tens of milliseconds: asked for often.
    while (t.elapsed() < kStartTimeoutMs) {
        const auto run = read_run_file(dir);
        // The pid must match, which ties the port to the process just started.
        if (run && run->first == pid) {
            node->ws_port = run->second;
            node->token_path = dir + QStringLiteral(".token");
            node->dns_address = QStringLiteral("127.0.0.1");
            // Set last, after the port, token path and address that go with a running node.
            node->state = NodeState::RUNNING;
            return;
        }
        // A process that dies early ends the wait at once instead of after the full 20 seconds.
        if (has_ended(pid)) break;
        QThread::msleep(2);
    }
    ::kill(pid_t(pid), SIGKILL);
    node->state = NodeState::STOPPED;
    throw CloudError(QStringLiteral("The node service did not start; see %1/logs").arg(dir));
}

// Sends SIGTERM, runs meanwhile while the process winds down, and only then waits. It leaves
// node->state to the caller.
void LocalProvider::stop_process(const CloudNodePtr& node, const std::function<void()>& meanwhile) {
    const QString dir = node_dir(node);
    const auto run = read_run_file(dir);
    // A pid that is not proven is never signalled, as it may belong to an unrelated process by
    // now.
    const bool ours = run && serves(run->first, dir);
    if (ours) ::kill(pid_t(run->first), SIGTERM);
    // Runs even when there was no process to stop.
    if (meanwhile) meanwhile();
    if (ours) {
        if (!wait_gone(run->first, kStopGraceMs)) {
            ::kill(pid_t(run->first), SIGKILL);
            wait_gone(run->first, kStopGraceMs);
        }
    }
    QFile::remove(dir + QStringLiteral(".json"));
    forget_server(dir);
    node->ws_port = 0;
    node->worker_id_list = QStringList();
}

// The checks matter because the removal is recursive: an empty uuid would make dir the nodes'
// folder itself, and one with '/' could lead elsewhere. The canonical paths are compared so that a
// link back to the nodes' folder is refused too.
void LocalProvider::remove_folder(const CloudNodePtr& node) {
    const QString dir = node_dir(node);
    // Only a folder that really lies inside the nodes' folder is removed.
    if (node->uuid.isEmpty() || node->uuid.contains('/') || !FilePathUtil::is_inside(dir, nodes_dir()) ||
        QFileInfo(dir).canonicalFilePath() == QFileInfo(nodes_dir()).canonicalFilePath())
        throw CloudError(QStringLiteral("Refused to remove %1: not a node folder inside %2").arg(dir, nodes_dir()));
    // For a link only the link goes; what it points to stays.
    if (QFileInfo(dir).isSymLink()) QFile::remove(dir);
    else QDir(dir).removeRecursively();
    // Token and session lie beside the folder, so the recursive removal does not reach them.
    QFile::remove(dir + QStringLiteral(".token"));
    QFile::remove(session_path(node));
}

}  // namespace halvoracore
