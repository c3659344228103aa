/*
 * Runs the node's notebook server as a child process and serves its model index page from within
 * this process, both on Unix sockets. start() picks the service by name and reports through a
 * callback, at once or, while a notebook server is coming up, after a timer's probe gets a 200
 * over its socket. Success, timeout, early exit and launch failure meet in jupyter_ready_ and
 * jupyter_failed_, which answer everyone waiting. jupyter_ and index_ hold the state and are null
 * when there is none; handlers test them because they can run after a stop. There are no locks, so
 * calls belong on the object's own thread, which needs a running event loop.
 */
#include "services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "halvoracore/base/util.h"
#include "halvoracore/node_api/records/services.h"

using namespace halvoracore;

namespace halvora_node {

namespace {

// These are the names callers pass to start(); kJupyter also names its log, logs/jupyter_lab.log.
const QString kJupyter = QStringLiteral("jupyter_lab");
const QString kIndex = QStringLiteral("mlflow");
const QString kAirflow = QStringLiteral("airflow");
// A tick does nothing while the last probe's socket still exists, so slow answers do not pile up
// connections.
constexpr int kProbeEveryMs = 200;
// A busy server may take a while to answer its first request; giving up
// sooner would kill it and start a second.
constexpr int kProbeAnswerMs = 3000;
// stop_jupyter_ blocks its thread for up to this long after SIGTERM before it sends SIGKILL.
constexpr int kStopGraceMs = 5000;
// Applies while the blank line that ends the headers has not arrived.
constexpr int kMaxRequestBytes = 16384;
constexpr qint64 kLogTailBytes = 4000;
constexpr int kMaxSocketPath = 107;  // sun_path holds 108 bytes with its NUL

// The service leads its own process group and gets SIGTERM when the node
// dies, however it dies.
class ServiceProcess : public QProcess {
protected:
    // Runs in the child between fork and exec, so keep to plain system calls here: no Qt, no
    // allocation. setpgid makes the group's id equal the child's pid, which stop_jupyter_ relies
    // on when it signals -pid. Linux sends the death signal when the forking thread ends, so the
    // start must come from a thread that lives as long as the service.
    void setupChildProcess() override {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The node may have gone between the fork and the line above.
        if (::getppid() == 1) ::_exit(1);
    }
};

// bytes must be a multiple of 4, as whole 32-bit words are filled and a remainder would stay
// uninitialized. 24 bytes are 6 words and give 48 hex characters.
QByteArray random_hex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return raw.toHex();
}

// The result of mkpath is not needed: chmod fails on a folder that is missing or belongs to
// another user. A folder that already exists is narrowed to 0700 as well.
bool make_private_dir(const QString& path) {
    QDir().mkpath(path);
    return ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

// Exclusive, 0600, exactly these bytes (no newline: Jupyter reads the token unstripped).
bool write_private(const QString& path, const QByteArray& data) {
    // O_EXCL refuses an existing name, and an old file would have kept its old mode, so the name
    // is freed first.
    QFile::remove(path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure; the caller then gives up the start.
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    ::close(fd);
    return ok;
}

QString tail_of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    // The cut can fall inside a UTF-8 character, which then decodes as a replacement character at
    // the start of the tail.
    if (f.size() > kLogTailBytes) f.seek(f.size() - kLogTailBytes);
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Logging is best effort: opening creates the file but not its folder, and text that cannot be
// written is dropped.
void append_log(const QString& path, const QString& text) {
    QFile f(path);
    if (f.open(QIODevice::Append)) f.write(text.toUtf8());
}

// Each extra header comes without its line ending. The content policy lets a page use inline
// styles but run no scripts and load no images, which limits what the index page can contain.
QByteArray http_response(int status, const char* reason, const QByteArray& body, const QList<QByteArray>& headers = {}) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n"
           "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    for (const QByteArray& h : headers) out += h + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

// Takes plain text and escapes it, so callers must not pass markup.
QByteArray html_page(const QString& text) {
    return QByteArray("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Models</title></head><body><p>") +
           text.toHtmlEscaped().toUtf8() + "</p></body></html>\n";
}

// Reads to the end even after a mismatch, so the time taken does not tell how many leading bytes
// were right. Two empty values do not match, so a secret that was never set lets nobody in.
bool same_secret(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size() || a.isEmpty()) return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// One launch of the notebook server, from its first step until it is stopped or replaced. A launch
// that fails early leaves proc and the timers null, so code that tears it down must test them.
struct Services::Jupyter {
    std::unique_ptr<ServiceProcess> proc;
    QString token;
    QString sock;
    bool ready = false;
    // Callers sharing the launch under way; emptied before they are answered, so each is called
    // once.
    QList<Done> waiting;
    QTimer* deadline = nullptr;
    QTimer* probe_timer = nullptr;
    // Becomes null by itself when the socket is deleted, which is what lets the next tick probe
    // again.
    QPointer<QLocalSocket> probe;
    // Output read but not yet logged, for want of a newline.
    QByteArray out_buf;
};

// Made by the first successful start and kept until stop_all, so repeated starts return the same
// token while store_path follows the latest one.
struct Services::Index {
    QLocalServer* server = nullptr;
    QString sock;
    QString store_path;
    QString token;
    // What a browser holds after login in place of the token, so the token itself need not be sent
    // again.
    QByteArray cookie_secret;
};

Services::Services(ServiceSettings settings, QObject* parent) : QObject(parent), settings_(std::move(settings)) {}

Services::~Services() { stop_all(); }

// Tests with the longer of the two socket names. "/jupyter_lab.sock" is 17 bytes, which leaves 90
// for the folder and so 86 for node_dir in UTF-8. The fallback name is a hash of node_dir, so the
// same node finds the same folder after a restart.
QString Services::run_dir_() const {
    const QString dir = settings_.node_dir + QStringLiteral("/run");
    // A socket's path must fit its address; a node folder too deep for that
    // gets its sockets in a private folder of its own under /tmp.
    if ((dir + QStringLiteral("/jupyter_lab.sock")).toUtf8().size() <= kMaxSocketPath) return dir;
    const QByteArray h = QCryptographicHash::hash(settings_.node_dir.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QDir::tempPath() + QStringLiteral("/halvora-node-") + QString::fromLatin1(h);
}

QString Services::log_path_(const QString& svc) const {
    return settings_.node_dir + QStringLiteral("/logs/") + svc + QStringLiteral(".log");
}

// The pattern hides token values of other origins too: "?token=abc&x=1" becomes "?token=****&x=1".
// The second pass catches this token where it stands alone. An empty token is skipped because an
// empty search text matches at every position.
QString Services::mask_tokens(QString text, const QString& token) {
    static const QRegularExpression token_param(QStringLiteral("token=[^&\\s\"'<>]+"));
    text.replace(token_param, QStringLiteral("token=****"));
    if (!token.isEmpty()) text.replace(token, QStringLiteral("****"));
    return text;
}

// A notebook server that is still starting does not count as running: the process must live and
// have answered a probe.
bool Services::is_running(const QString& svc_name) const {
    if (svc_name == kJupyter)
        return jupyter_ && jupyter_->ready && jupyter_->proc && jupyter_->proc->state() == QProcess::Running;
    if (svc_name == kIndex) return index_ && index_->server && index_->server->isListening();
    return false;
}

QString Services::socket_path(const QString& svc_name) const {
    if (!is_running(svc_name)) return QString();
    // is_running is true for just these two names, and then the record behind the name is not
    // null.
    return svc_name == kJupyter ? jupyter_->sock : index_->sock;
}

// done may run before this returns: the index, a refused name and a notebook server that is
// already up answer at once. Callers must not assume a later call.
void Services::start(const QString& svc_name, const StartArgs& start_args, Done done) {
    if (svc_name == kJupyter) return start_jupyter_(std::move(done));
    if (svc_name == kIndex) return start_index_(start_args, std::move(done));
    if (svc_name == kAirflow)
        return done(OPResult::make_error(QStringLiteral("Airflow is not installed on this node"), QString(),
                                         OPResultErrorCode::SERVICE_NOT_INSTALLED),
                    QString());
    done(OPResult::make_error(QStringLiteral("This node has no service named %1").arg(svc_name), QString(),
                              OPResultErrorCode::SERVICE_NOT_INSTALLED),
         QString());
}

void Services::stop_all() {
    stop_jupyter_(true);
    if (index_ && index_->server) {
        index_->server->close();
        QFile::remove(index_->sock);
    }
    index_.reset();
}

// ---- Jupyter ----

void Services::start_jupyter_(Done done) {
    // Same server, same token: earlier logins stay valid.
    if (is_running(kJupyter)) return done(OPResult::make_success(), jupyter_->token);
    // Join the launch under way. A record whose process has ended falls through instead and is
    // cleared below.
    if (jupyter_ && jupyter_->proc && !jupyter_->ready && jupyter_->proc->state() != QProcess::NotRunning) {
        jupyter_->waiting << std::move(done);
        return;
    }
    stop_jupyter_(true);
    auto j = std::make_unique<Jupyter>();
    // Queued before the first step that can fail, since jupyter_failed_ answers whoever is in this
    // list.
    j->waiting << std::move(done);
    const QString run = run_dir_();
    // The token and settings stay under node_dir even when the sockets move to the temporary
    // folder; the length limit concerns socket paths alone.
    const QString jdir = settings_.node_dir + QStringLiteral("/run/jupyter");
    if (!make_private_dir(run) || !make_private_dir(jdir) || !make_private_dir(jdir + QStringLiteral("/config")) ||
        !make_private_dir(jdir + QStringLiteral("/data")) || !make_private_dir(jdir + QStringLiteral("/runtime"))) {
        // jupyter_failed_ works on jupyter_, so the half-built record has to be put in place
        // first.
        jupyter_ = std::move(j);
        return jupyter_failed_(QStringLiteral("Could not make the service's folders in %1").arg(run));
    }
    j->token = QString::fromLatin1(random_hex(24));
    const QString token_file = jdir + QStringLiteral("/token");
    // Rewritten at each launch, so edits made to the file by hand do not last.
    const QJsonObject config{{"NotebookApp", QJsonObject{{"nbserver_extensions", QJsonObject{{"hlv_engine.node.jupyter_paths", true}}},
                                                         {"log_level", "WARN"}}}};
    if (!write_private(token_file, j->token.toLatin1()) ||
        !write_private(jdir + QStringLiteral("/config/jupyter_notebook_config.json"), QJsonDocument(config).toJson())) {
        jupyter_ = std::move(j);
        return jupyter_failed_(QStringLiteral("Could not write the service's settings in %1").arg(jdir));
    }
    j->sock = run + QStringLiteral("/jupyter_lab.sock");
    // A socket left by a server that died would refuse the new one.
    QFile::remove(j->sock);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a copy, so removing inside the loop is fine. This must come before the
    // inserts below, or it would take out the JUPYTER_ values set there. Without it the notebooks
    // would inherit the node's own AWS_ variables.
    for (const QString& k : env.keys())
        if (k.startsWith(QLatin1String("AWS_")) || k.startsWith(QLatin1String("JUPYTER_"))) env.remove(k);
    // The environment carries the file's path, not the token, which also stays off the command
    // line.
    env.insert(QStringLiteral("JUPYTER_TOKEN_FILE"), token_file);
    env.insert(QStringLiteral("JUPYTER_CONFIG_DIR"), jdir + QStringLiteral("/config"));
    env.insert(QStringLiteral("JUPYTER_DATA_DIR"), jdir + QStringLiteral("/data"));
    env.insert(QStringLiteral("JUPYTER_RUNTIME_DIR"), jdir + QStringLiteral("/runtime"));
    // Must precede the change of HOME: with HOME=/root the cache stays at /root/.cache instead of
    // moving into the node's home.
    if (!env.contains(QStringLiteral("XDG_CACHE_HOME")) && env.contains(QStringLiteral("HOME")))
        env.insert(QStringLiteral("XDG_CACHE_HOME"), env.value(QStringLiteral("HOME")) + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("HOME"), settings_.home_dir);
    env.insert(QStringLiteral("HALVORA_NODE_HOME"), settings_.home_dir);
    env.insert(QStringLiteral("HALVORA_NODE_HOME_PATH"), CoreDef::NODE_HOME_PATH);
    // The first python3 on a PATH may lack pandas; the kernels run Debian's.
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:") + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("PYTHONPATH"), settings_.python_path);
    if (!settings_.model_key_file.isEmpty()) env.insert(QStringLiteral("HALVORA_MODEL_KEY_FILE"), settings_.model_key_file);
    j->proc = std::make_unique<ServiceProcess>();
    j->proc->setProcessEnvironment(env);
    j->proc->setWorkingDirectory(settings_.home_dir);
    j->proc->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("--no-browser"), QStringLiteral("--notebook-dir=") + settings_.home_dir,
                     QStringLiteral("--sock=") + j->sock, QStringLiteral("--sock-mode=0600")};
    // Jupyter refuses to run as root without this flag.
    if (::geteuid() == 0) args << QStringLiteral("--allow-root");
    connect(j->proc.get(), &QProcess::readyRead, this, &Services::on_jupyter_output_);
    connect(j->proc.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int, QProcess::ExitStatus) { on_jupyter_finished_(); });
    // A process that never started emits no finished signal, so this case is handled here; a crash
    // arrives through finished. The error text is read before jupyter_failed_ discards the
    // process.
    connect(j->proc.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) jupyter_failed_(QStringLiteral("jupyter-notebook could not be started: ") +
                                                          (jupyter_ && jupyter_->proc ? jupyter_->proc->errorString() : QString()));
    });
    j->deadline = new QTimer(this);
    j->deadline->setSingleShot(true);
    connect(j->deadline, &QTimer::timeout, this, [this] {
        jupyter_failed_(QStringLiteral("Jupyter did not answer within %1 s").arg(settings_.start_limit_sec));
    });
    j->probe_timer = new QTimer(this);
    j->probe_timer->setInterval(kProbeEveryMs);
    connect(j->probe_timer, &QTimer::timeout, this, &Services::probe_jupyter_);
    // The handlers look the launch up through jupyter_, so it must be set before the timers and
    // the process start.
    jupyter_ = std::move(j);
    append_log(log_path_(kJupyter), QDateTime::currentDateTime().toString(Qt::ISODate) + QStringLiteral(" Starting\n"));
    jupyter_->deadline->start(settings_.start_limit_sec * 1000);
    jupyter_->probe_timer->start();
    jupyter_->proc->start(QStringLiteral("jupyter-notebook"), args);
}

void Services::probe_jupyter_() {
    // A missing socket file is normal early on, while the server is still loading; the next tick
    // looks again.
    if (!jupyter_ || jupyter_->ready || jupyter_->probe || !QFileInfo::exists(jupyter_->sock)) return;
    auto* s = new QLocalSocket(this);
    jupyter_->probe = s;
    // Shared by the copies of the handler, since the status line can arrive in pieces.
    auto answer = std::make_shared<QByteArray>();
    // Sending the token checks that the server accepts it as well as that it is up.
    const QByteArray req = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nAuthorization: token " +
                           jupyter_->token.toLatin1() + "\r\nConnection: close\r\n\r\n";
    connect(s, &QLocalSocket::connected, s, [s, req] { s->write(req); });
    connect(s, &QLocalSocket::readyRead, this, [this, s, answer] {
        answer->append(s->readAll());
        const int eol = answer->indexOf("\r\n");
        if (eol < 0) return;
        // "HTTP/1.1 200 OK" splits into three words and the second is compared. With another
        // status this probe ends and a later tick tries again, until the deadline.
        const bool ok = answer->left(eol).split(' ').value(1) == "200";
        s->abort();
        s->deleteLater();
        if (ok) jupyter_ready_();
    });
    // More than one of these handlers may ask for the deletion; repeated deleteLater calls delete
    // once.
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::errorOccurred, s, [s](QLocalSocket::LocalSocketError) { s->deleteLater(); });
    // With the socket as context, the timeout is dropped if the socket is gone first.
    QTimer::singleShot(kProbeAnswerMs, s, [s] {
        s->abort();
        s->deleteLater();
    });
    s->connectToServer(jupyter_->sock);
}

void Services::jupyter_ready_() {
    if (!jupyter_ || jupyter_->ready) return;
    jupyter_->ready = true;
    jupyter_->deadline->stop();
    jupyter_->probe_timer->stop();
    // The list and token are taken out before the calls because a callback may call start() or
    // stop_all() and so change or destroy the record.
    const QList<Done> waiting = std::exchange(jupyter_->waiting, {});
    const QString token = jupyter_->token;
    for (const Done& d : waiting) d(OPResult::make_success(), token);
}

// The callers are taken out first, as stop_jupyter_ discards the record along with its list. They
// are answered last, when jupyter_ is null, so a callback that calls start() again gets a fresh
// launch. A second failure report finds null and does nothing.
void Services::jupyter_failed_(const QString& why) {
    if (!jupyter_) return;
    const QList<Done> waiting = std::exchange(jupyter_->waiting, {});
    stop_jupyter_(true);
    const QString log_tail = tail_of(log_path_(kJupyter));
    const OPResult r = OPResult::make_error(why, log_tail, OPResultErrorCode::SERVICE_START_FAILED);
    for (const Done& d : waiting) d(r, QString());
}

void Services::on_jupyter_output_() {
    if (!jupyter_ || !jupyter_->proc) return;
    jupyter_->out_buf += jupyter_->proc->readAll();
    // Whole lines only, so a token split across reads is still masked.
    const int last = jupyter_->out_buf.lastIndexOf('\n');
    // Waits for a newline, but a line that grows to 65536 bytes is written as it is so the buffer
    // stays bounded.
    if (last < 0 && jupyter_->out_buf.size() < 65536) return;
    // For "a\nbc" the newline is at 1 and the cut at 2: "a\n" is logged and "bc" stays for the
    // next read.
    const int cut = last < 0 ? jupyter_->out_buf.size() : last + 1;
    const QString text = QString::fromUtf8(jupyter_->out_buf.left(cut));
    jupyter_->out_buf.remove(0, cut);
    append_log(log_path_(kJupyter), mask_tokens(text, jupyter_->token));
}

void Services::on_jupyter_finished_() {
    if (!jupyter_ || !jupyter_->proc) return;
    on_jupyter_output_();
    const int code = jupyter_->proc->exitCode();
    append_log(log_path_(kJupyter),
               QDateTime::currentDateTime().toString(Qt::ISODate) + QStringLiteral(" Ended (%1)\n").arg(code));
    // jupyter_failed_ clears jupyter_, so nothing after it may touch the record.
    if (!jupyter_->ready) return jupyter_failed_(QStringLiteral("Jupyter ended before it was ready (exit code %1)").arg(code));
    // Quit or a crash: the next request starts a new one.
    jupyter_->ready = false;
    // The record stays, with its ended process; the next start_jupyter_ sees that it is not
    // running, clears it and launches anew.
    QFile::remove(jupyter_->sock);
}

// Moves the record out first, so handlers that run during the waits find jupyter_ null. Callers
// still in waiting are not answered here, which is why jupyter_failed_ takes them out beforehand.
void Services::stop_jupyter_(bool wait) {
    if (!jupyter_) return;
    std::unique_ptr<Jupyter> j = std::move(jupyter_);
    // Deleted later, not now: the deadline's own timeout can lead here.
    if (j->deadline) j->deadline->deleteLater();
    if (j->probe_timer) j->probe_timer->deleteLater();
    if (j->probe) j->probe->abort();
    if (j->proc) {
        // Otherwise the waits below would report this deliberate end to on_jupyter_finished_.
        j->proc->disconnect(this);
        // Read before the waits, since processId() is 0 once the process has ended.
        const qint64 pid = j->proc->processId();
        // The pid is negated to reach the group: 0 would signal the node's own group and -1 nearly
        // every process it may signal.
        if (j->proc->state() != QProcess::NotRunning && pid > 1) {
            // Jupyter ends its kernels on SIGTERM; a server that hangs is killed.
            ::kill(-pid_t(pid), SIGTERM);
            // Up to 5 s for an orderly end, then the whole group is killed; the next line gives
            // QProcess up to 1 s to collect the exit.
            if (wait && !j->proc->waitForFinished(kStopGraceMs)) ::kill(-pid_t(pid), SIGKILL);
            j->proc->waitForFinished(1000);
        }
        // The process object may be the sender of the signal being handled.
        j->proc.release()->deleteLater();
    }
    if (!j->sock.isEmpty()) QFile::remove(j->sock);
}

// ---- the model index ----

QString Services::model_index_path(const QString& store_path) {
    // For example, /srv/home/models/registry.db gives /srv/home/models/index.html.
    return QFileInfo(store_path).absolutePath() + QStringLiteral("/index.html");
}

// Returns the cleaned absolute path, or an empty string with *error set; error must not be null
// and is left alone on success.
QString Services::model_store_path(const QString& home_dir, const QString& store_uri, QString* error) {
    const QString uri = store_uri.trimmed();
    QString path;
    if (uri.isEmpty()) {
        path = home_dir + QStringLiteral("/") + CoreDef::MODELS_DIR + QStringLiteral("/registry.db");
    } else {
        // Text without a colon, such as models/a.db, is treated as a file store and refused.
        const int colon = uri.indexOf(QLatin1Char(':'));
        const QString scheme = colon > 0 ? uri.left(colon).toLower() : QStringLiteral("file");
        // Text that does not look like a scheme is not repeated in the message; "such" stands in
        // its place.
        static const QRegularExpression scheme_form(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
        if (scheme != QLatin1String("sqlite") || !uri.startsWith(QLatin1String("sqlite:///"))) {
            *error = QStringLiteral("This node's model registry reads sqlite:/// stores in its own folder; %1 stores are "
                                    "not available (MLflow is not installed)")
                         .arg(scheme_form.match(scheme).hasMatch() ? scheme : QStringLiteral("such"));
            return QString();
        }
        path = QUrl::fromPercentEncoding(uri.mid(10).toUtf8());
        const int q = path.indexOf(QLatin1Char('?'));
        if (q >= 0) path.truncate(q);
        // sqlite:////abs is absolute; the node's own home path stands for the home.
        const QString node_home = CoreDef::NODE_HOME_PATH + QLatin1Char('/');
        // The node's public home path is swapped for the real folder; other absolute paths stay as
        // given and face the check below.
        if (path.startsWith(node_home)) path = home_dir + QLatin1Char('/') + path.mid(node_home.size());
        else if (!path.startsWith(QLatin1Char('/'))) path = home_dir + QLatin1Char('/') + path;
    }
    // The default store too: a link planted as models/ must not carry it out.
    path = QDir::cleanPath(path);
    // cleanPath has already folded "..", so models/../../x is judged by where it ends up, outside
    // the home.
    if (!FilePathUtil::is_inside(path, home_dir) || FilePathUtil::is_inside(home_dir, path)) {
        *error = QStringLiteral("This node's model registry reads sqlite:/// stores in its own folder; this store lies outside it");
        return QString();
    }
    return path;
}

void Services::start_index_(const StartArgs& args, Done done) {
    QString uri;
    // If the argument is repeated the last one wins; without it the default store is used.
    for (const auto& a : args)
        if (a.first == QLatin1String("--backend-store-uri")) uri = a.second;
    // The artefact arguments are not used: the index only reads the registry.
    QString error;
    const QString store = model_store_path(settings_.home_dir, uri, &error);
    // A refused store leaves an index that is already serving as it was.
    if (store.isEmpty())
        return done(OPResult::make_error(error, QString(), OPResultErrorCode::SERVICE_START_FAILED), QString());
    if (!index_) {
        // Held locally until listening works, so a failure leaves index_ null and the next start
        // tries from the beginning.
        auto ix = std::make_unique<Index>();
        const QString run = run_dir_();
        make_private_dir(run);
        ix->sock = run + QStringLiteral("/mlflow.sock");
        ix->token = QString::fromLatin1(random_hex(24));
        ix->cookie_secret = random_hex(24);
        // A socket file left by an earlier run would make listen() fail.
        QFile::remove(ix->sock);
        ix->server = new QLocalServer(this);
        ix->server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!ix->server->listen(ix->sock)) {
            // Copied out before the server that holds it is deleted.
            const QString why = ix->server->errorString();
            delete ix->server;
            return done(OPResult::make_error(QStringLiteral("The model index could not listen"), why,
                                             OPResultErrorCode::SERVICE_START_FAILED),
                        QString());
        }
        ::chmod(QFile::encodeName(ix->sock).constData(), 0600);
        // ix is moved from below, so the handler captures the server itself.
        QLocalServer* server = ix->server;
        connect(server, &QLocalServer::newConnection, this, [this, server] {
            while (QLocalSocket* s = server->nextPendingConnection()) serve_index_(s);
        });
        index_ = std::move(ix);
    }
    // Read anew for each request, so browsers already logged in see the new store on their next
    // load.
    index_->store_path = store;
    done(OPResult::make_success(), index_->token);
}

// Handles one request per connection: collects the headers, checks host, method, path and login in
// that order, replies and closes. A request body is not looked at.
void Services::serve_index_(QLocalSocket* sock) {
    connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
    // Bounds the whole connection, so a client that sends nothing cannot hold it open.
    QTimer::singleShot(10000, sock, [sock] { sock->abort(); });
    auto buf = std::make_shared<QByteArray>();
    connect(sock, &QLocalSocket::readyRead, sock, [this, sock, buf] {
        buf->append(sock->readAll());
        const int end = buf->indexOf("\r\n\r\n");
        if (end < 0) {
            if (buf->size() > kMaxRequestBytes) sock->abort();
            return;
        }
        // Bytes that arrive after the headers must not produce a second reply.
        disconnect(sock, &QLocalSocket::readyRead, sock, nullptr);
        // trimmed() takes off the "\r" left by this split. value() yields an empty word where one
        // is missing, so a malformed first line fails the method check.
        const QList<QByteArray> lines = buf->left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        const QByteArray method = first.value(0);
        const QUrl target(QString::fromLatin1(first.value(1)));
        QByteArray host, cookies;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            if (name == "host") host = line.mid(colon + 1).trimmed();
            // Several Cookie headers are joined into one list.
            if (name == "cookie") cookies += line.mid(colon + 1).trimmed() + "; ";
        }
        auto reply = [sock](const QByteArray& bytes) {
            sock->write(bytes);
            // Closes after the pending bytes are written; abort() here would lose the reply.
            sock->disconnectFromServer();
        };
        // Against DNS rebinding: only the tunnel's own host names.
        const int port_at = host.lastIndexOf(':');
        const QByteArray host_name = port_at > 0 ? host.left(port_at) : host;
        const QByteArray port = port_at > 0 ? host.mid(port_at + 1) : QByteArray();
        if (host_name != "127.0.0.1" && host_name != "localhost")
            return reply(http_response(403, "Forbidden", html_page(QStringLiteral("Forbidden"))));
        if (method != "GET" && method != "HEAD")
            return reply(http_response(405, "Method Not Allowed", html_page(QStringLiteral("Method not allowed")),
                                       {"Allow: GET, HEAD"}));
        if (target.path() != QLatin1String("/"))
            return reply(http_response(404, "Not Found", html_page(QStringLiteral("Not found"))));
        // stop_all may have cleared the index after this connection was accepted, as closing a
        // server leaves its open connections alone.
        if (!index_) return reply(http_response(404, "Not Found", html_page(QStringLiteral("Not found"))));
        // Cookies are per host, not per port: each tunnel's login has its own name.
        const QByteArray cookie_name = "halvora-index-" + QByteArray(host_name).replace('.', '-') + '-' + port;
        QUrlQuery query(target);
        // Login: a correct token is traded for the cookie and a redirect without it, so
        // "/?token=T&a=1" leads to "/?a=1" and the token leaves the address bar.
        if (query.hasQueryItem(QStringLiteral("token"))) {
            if (!same_secret(query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8(),
                             index_->token.toUtf8()))
                return reply(http_response(403, "Forbidden", html_page(QStringLiteral("Forbidden"))));
            query.removeAllQueryItems(QStringLiteral("token"));
            QUrl back(QStringLiteral("/"));
            back.setQuery(query);
            // The browser keeps the address's fragment across the redirect.
            return reply(http_response(302, "Found", QByteArray(),
                                       {"Location: " + back.toString(QUrl::FullyEncoded).toUtf8(),
                                        "Set-Cookie: " + cookie_name + '=' + index_->cookie_secret +
                                            "; Path=/; HttpOnly; SameSite=Strict"}));
        }
        bool logged_in = false;
        // One matching cookie is enough, so a stale one of the same name does not block the login.
        for (const QByteArray& c : cookies.split(';')) {
            const QByteArray kv = c.trimmed();
            if (kv.startsWith(cookie_name + '=') && same_secret(kv.mid(cookie_name.size() + 1), index_->cookie_secret))
                logged_in = true;
        }
        if (!logged_in) return reply(http_response(403, "Forbidden", html_page(QStringLiteral("Forbidden"))));
        // Opened at each request, so a rebuilt page shows on the next load; without a file the
        // reply is still a 200, with a short notice.
        QFile page(model_index_path(index_->store_path));
        QByteArray body = page.open(QIODevice::ReadOnly)
                              ? page.readAll()
                              : html_page(QStringLiteral("No models have been built on this node yet."));
        QByteArray out = http_response(200, "OK", body);
        // Cut after the headers are built, so Content-Length still gives the size a GET would
        // return.
        if (method == "HEAD") out.chop(body.size());
        reply(out);
    });
}

}  // namespace halvora_node
