/*
 * Runs model builds as child processes, a limited number at a time. A new id is queued once and
 * launched when a slot is free; the end of a process frees its slot and launches the next. A build
 * ended early, by its deadline or by shutdown, gets its reason written to a marker file before its
 * process group is killed. The exit handler leaves that reason alone and writes one itself for
 * other failed exits. Processes, timers and signals hang on the Qt event loop, which has to run
 * for builds to follow one another.
 */
#include "builds.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstring>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

namespace halvora_node {

namespace {

// Its own group, so that ending the build ends what it started; and it dies
// with the node, however the node ends.
class BuildProcess : public QProcess {
protected:
    // Runs in the child between fork and exec. setsid makes the child's pid the id of its group,
    // which is what end_ relies on when it signals the negative pid.
    void setupChildProcess() override {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
};

bool valid_id(const QString& id) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9\\-]{1,64}$"));
    return re.match(id).hasMatch();
}

}  // namespace

// ended_because stays empty unless end_ stops the build; on_finished_ uses it to tell a stopped
// build from one that failed by itself.
struct Builds::Build {
    std::unique_ptr<BuildProcess> proc;
    std::unique_ptr<QTimer> deadline;
    QString ended_because;
};

Builds::Builds(BuildSettings settings, QProcessEnvironment env, std::function<void(const QString&)> log,
               QObject* parent)
    : QObject(parent), settings_(std::move(settings)), env_(std::move(env)), log_(std::move(log)) {
    QDir().mkpath(settings_.run_dir + QStringLiteral("/builds"));
}

Builds::~Builds() { stop_all(); }

// Shares the CPUs this process may run on: 8 CPUs and 3 builds give 2 threads each. If the
// affinity cannot be read one CPU is assumed, and the result is at least 1.
int Builds::threads_per_build() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return qMax(1, cpus / qMax(1, settings_.max_builds));
}

bool Builds::ensure_model_key(const QString& path, QString* error) {
    if (QFileInfo::exists(path)) return true;
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), key.size() / 4);
    const QByteArray p = QFile::encodeName(path);
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        // O_EXCL lets one creator win; if the file appeared since the check above, that key is the
        // one to use.
        if (errno == EEXIST) return true;
        *error = QString::fromLocal8Bit(::strerror(errno));
        return false;
    }
    const bool ok = ::write(fd, key.constData(), size_t(key.size())) == key.size() && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file has to go, since the next call would accept it merely because it
    // exists.
    if (!ok) {
        *error = QStringLiteral("could not write it");
        ::unlink(p.constData());
    }
    return ok;
}

void Builds::start(const QString& build_id) {
    if (!valid_id(build_id) || known_.contains(build_id)) return;
    // Ids are not removed again, so a second start of the same id is ignored even after its build
    // has ended.
    known_.insert(build_id);
    queue_ << build_id;
    launch_next_();
}

void Builds::launch_next_() {
    while (running_.size() < settings_.max_builds && !queue_.isEmpty()) {
        const QString id = queue_.takeFirst();
        auto b = std::make_shared<Build>();
        b->proc = std::make_unique<BuildProcess>();
        QProcessEnvironment env = env_;
        const QString threads = QString::number(threads_per_build());
        env.insert(QStringLiteral("HALVORA_BUILD_THREADS"), threads);
        env.insert(QStringLiteral("OMP_NUM_THREADS"), threads);
        env.insert(QStringLiteral("OMP_WAIT_POLICY"), QStringLiteral("PASSIVE"));
        env.insert(QStringLiteral("HALVORA_BUILD_TIME_LIMIT_SEC"), QString::number(settings_.time_limit_sec));
        b->proc->setProcessEnvironment(env);
        b->proc->setWorkingDirectory(settings_.home_dir);
        b->proc->setStandardInputFile(QProcess::nullDevice());
        b->proc->setStandardOutputFile(settings_.log_dir + QStringLiteral("/build_%1.log").arg(id), QIODevice::Append);
        b->proc->setStandardErrorFile(settings_.log_dir + QStringLiteral("/build_%1.log").arg(id), QIODevice::Append);
        connect(b->proc.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                [this, id](int code, QProcess::ExitStatus st) { on_finished_(id, code, st == QProcess::CrashExit); });
        b->proc->start(settings_.python_exe, {QStringLiteral("-m"), QStringLiteral("hlv_engine.models.build"), id});
        // Blocks for up to 10 s. A build that fails to start takes no slot, gets a marker and lets
        // the loop try the next id.
        if (!b->proc->waitForStarted(10000)) {
            log_(QStringLiteral("Could not start build %1: %2").arg(id, b->proc->errorString()));
            b->proc->disconnect(this);
            mark_(id, QStringLiteral("The build process could not start: %1").arg(b->proc->errorString()));
            continue;
        }
        b->deadline = std::make_unique<QTimer>();
        b->deadline->setSingleShot(true);
        connect(b->deadline.get(), &QTimer::timeout, this, [this, id] {
            end_(id, QStringLiteral("The build ran longer than the time limit of %1 s and was stopped")
                         .arg(settings_.time_limit_sec));
        });
        // The timer takes milliseconds as an int. The product is formed in 64 bits first:
        // 3,000,000 s would be 3,000,000,000 ms, above INT_MAX, and is capped there.
        b->deadline->start(qint64(settings_.time_limit_sec) * 1000 > INT_MAX ? INT_MAX
                                                                             : settings_.time_limit_sec * 1000);
        running_.insert(id, b);
        log_(QStringLiteral("Build %1 started (pid %2, %3 threads)").arg(id).arg(b->proc->processId()).arg(threads));
    }
}

// Leaves the build in running_, so its slot stays taken until the process has really exited and
// on_finished_ removes it.
void Builds::end_(const QString& build_id, const QString& reason) {
    auto b = running_.value(build_id);
    if (!b) return;
    b->ended_because = reason;
    mark_(build_id, reason);
    const qint64 pid = b->proc->processId();
    // The negative pid addresses the whole group. 0 and 1 must not get here: -0 would mean the
    // node's own group and -1 every process it may signal.
    if (pid > 1) ::kill(-pid_t(pid), SIGKILL);
    log_(QStringLiteral("Build %1 ended: %2").arg(build_id, reason));
}

void Builds::on_finished_(const QString& build_id, int exit_code, bool crashed) {
    auto b = running_.take(build_id);
    if (!b) return;
    // A build that ends by itself has written its own end; any other end is said here.
    if (b->ended_because.isEmpty() && (crashed || exit_code != 0))
        mark_(build_id, crashed ? QStringLiteral("The build process was ended by a signal")
                                : QStringLiteral("The build process ended with exit code %1").arg(exit_code));
    log_(QStringLiteral("Build %1 process ended (%2 %3)")
             .arg(build_id, crashed ? QStringLiteral("killed") : QStringLiteral("exit"))
             .arg(exit_code));
    // Deferred to the event loop, so the next launch does not run inside the finished signal.
    QTimer::singleShot(0, this, [this] { launch_next_(); });
}

void Builds::mark_(const QString& build_id, const QString& reason) const {
    QFile f(settings_.run_dir + QStringLiteral("/builds/%1.ended").arg(build_id));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(reason.toUtf8());
}

// Clears the queue first so that nothing new starts. All groups are killed before the first wait,
// so the builds end side by side; each is then waited for up to 3 s, with its signals disconnected
// so that on_finished_ does not run.
void Builds::stop_all() {
    queue_.clear();
    const QStringList ids = running_.keys();
    for (const QString& id : ids) end_(id, QStringLiteral("The node stopped during the build"));
    for (const QString& id : ids) {
        auto b = running_.take(id);
        if (!b) continue;
        b->proc->disconnect(this);
        b->proc->waitForFinished(3000);
    }
}

}  // namespace halvora_node
