/*
 * Runs moto's HTTP server as a child process on a loopback port and points the core at it while
 * the object lives. The constructor finds a command, picks a port, starts the process, polls until
 * the port accepts a connection, warms the server up and then sets the endpoint; a return before
 * that leaves its reason in failure_, which running() reads. The endpoint is held in the process's
 * environment and in the interpreter's os.environ, and set_endpoint changes both. Destruction
 * restores the endpoint first and then ends the process.
 */
#include "moto_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"

namespace halvora_test {

namespace {

const char kEndpointEnv[] = "HALVORA_AWS_ENDPOINT_URL";

// The process's environment and the interpreter's copy of it (os.environ is
// read once, when the interpreter starts).
void set_endpoint(const QByteArray* url) {
    if (url)
        qputenv(kEndpointEnv, *url);
    else
        qunsetenv(kEndpointEnv);
    // With no interpreter there is no copy to change; one started later reads the environment as
    // set above.
    if (!halvoracore::PyRuntime::is_running()) return;
    halvoracore::Gil gil;
    namespace py = pybind11;
    py::object env = py::module_::import("os").attr("environ");
    if (url)
        env[kEndpointEnv] = py::str(url->toStdString());
    else
        env.attr("pop")(kEndpointEnv, py::none());
}

// One request answered within `ms`, or an empty answer.
QByteArray http_post(quint16 port, const QByteArray& head, const QByteArray& body, int ms) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000)) return {};
    // The head has to end in a line break, since Content-Length is appended right behind it.
    // "Connection: close" asks the server to hang up after its answer, which ends the loop below
    // before the time is up.
    s.write(head + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < ms && s.waitForReadyRead(ms))
        answer += s.readAll();
    // Bytes that came in together with the disconnect are still buffered when the loop ends.
    return answer + s.readAll();
}

// moto builds a region's EC2 backend (its images and instance types), and
// IAM with AWS's managed policies, on the first request there, which can take
// longer than the clients' 5 s read limit on a busy machine; done once here so
// that no test meets it.
void warm_up(quint16 port) {
    const struct {
        const char* region;
        const char* service;
        const char* body;
    } calls[] = {{"us-east-1", "ec2", "Action=DescribeImages&Version=2016-11-15&Owner.1=amazon"},
                 {"eu-west-1", "ec2", "Action=DescribeImages&Version=2016-11-15&Owner.1=amazon"},
                 {"us-east-1", "iam", "Action=ListUsers&Version=2010-05-08"}};
    for (const auto& c : calls) {
        // The credential scope names the region and the service, which is how moto tells them
        // apart when the host is a bare 127.0.0.1.
        const QByteArray head = QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Type: application/x-www-form-urlencoded\r\n"
                                           "Authorization: AWS4-HMAC-SHA256 Credential=warmup/20260101/") +
                                c.region + "/" + c.service + "/aws4_request, SignedHeaders=host, Signature=0\r\n";
        http_post(port, head, c.body, 120000);
    }
}

quint16 free_port() {
    QTcpServer s;
    // Port 0 lets the system choose; the port is released when s goes out of scope, so that moto
    // can bind it. A failed listen gives 0.
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

bool imports_moto(const QString& python) {
    QProcess p;
    p.start(python, {QStringLiteral("-c"), QStringLiteral("import moto.server")});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

QString MotoServer::not_found_text() {
    return QStringLiteral(
        "moto_server not found: set HALVORA_MOTO_SERVER, or put moto_server or a python3 that imports moto on PATH");
}

QStringList MotoServer::command() {
    const QString named = qEnvironmentVariable("HALVORA_MOTO_SERVER").trimmed();
    // The whole text is taken as one program, with no splitting into arguments and no check that
    // it exists; a wrong one shows up in the constructor as a process that is not running.
    if (!named.isEmpty()) return {named};
    const QString found = QStandardPaths::findExecutable(QStringLiteral("moto_server"));
    if (!found.isEmpty()) return {found};
    for (const QString& dir : qEnvironmentVariable("PATH").split(QLatin1Char(':'))) {
        // An empty entry, as in "/a::/b", means the current directory.
        const QFileInfo py(QDir(dir.isEmpty() ? QStringLiteral(".") : dir), QStringLiteral("python3"));
        // The cheap test comes first, because imports_moto starts an interpreter and can wait up
        // to a minute for it.
        if (py.isExecutable() && imports_moto(py.filePath()))
            return {py.filePath(), QStringLiteral("-m"), QStringLiteral("moto.server")};
    }
    return {};
}

ScopedAwsEndpoint::ScopedAwsEndpoint(const QString& url)
    : old_(qgetenv(kEndpointEnv)), had_(qEnvironmentVariableIsSet(kEndpointEnv)) {
    const QByteArray u = url.toUtf8();
    set_endpoint(&u);
}

// had_ decides between writing the old value back and removing the variable. Nested objects must
// go in reverse order of creation for the outer value to return.
ScopedAwsEndpoint::~ScopedAwsEndpoint() { set_endpoint(had_ ? &old_ : nullptr); }

MotoServer::MotoServer(const QStringList& env) {
    const QStringList cmd = command();
    if (cmd.isEmpty()) {
        failure_ = not_found_text();
        return;
    }
    const quint16 port = free_port();
    proc_ = std::make_unique<QProcess>();
    proc_->setProcessChannelMode(QProcess::MergedChannels);
    proc_->setStandardOutputFile(QProcess::nullDevice());  // a line per request
    QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
    // Splits at the first '=' alone, so A=b=c sets A to "b=c".
    for (const QString& kv : env) penv.insert(kv.section('=', 0, 0), kv.section('=', 1));
    proc_->setProcessEnvironment(penv);
    proc_->start(cmd.first(), cmd.mid(1) + QStringList{"-H", "127.0.0.1", "-p", QString::number(port)});
    if (proc_->waitForStarted(10000))
        record_ = LeftoverRecord::process(proc_->processId(), QStringLiteral("127.0.0.1 -p %1").arg(port));
    QElapsedTimer t;
    t.start();
    for (;;) {
        if (proc_->state() == QProcess::NotRunning) {
            failure_ = QStringLiteral("moto_server (%1) ended at once").arg(cmd.join(' '));
            return;
        }
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(500)) break;
        if (t.elapsed() > 30000) {
            failure_ = QStringLiteral("moto_server (%1) did not listen within 30 s").arg(cmd.join(' '));
            return;
        }
        QThread::msleep(100);
    }
    if (env.filter(QStringLiteral("INITIAL_NO_AUTH_ACTION_COUNT=")).isEmpty()) warm_up(port);
    url_ = QStringLiteral("http://127.0.0.1:%1").arg(port);
    endpoint_ = std::make_unique<ScopedAwsEndpoint>(url_);
}

MotoServer::~MotoServer() {
    endpoint_.reset();
    // There is no process at all when no command was found.
    if (!proc_ || proc_->state() == QProcess::NotRunning) return;
    proc_->terminate();
    if (!proc_->waitForFinished(10000)) {
        proc_->kill();
        proc_->waitForFinished(5000);
    }
}

bool MotoServer::reset() const {
    if (!running()) return false;
    const QByteArray answer = http_post(quint16(url_.section(':', -1).toUInt()),
                                        "POST /moto-api/reset HTTP/1.1\r\nHost: 127.0.0.1\r\n", {}, 10000);
    // An empty answer, from a failed connection or no reply in time, matches neither and gives
    // false.
    return answer.startsWith("HTTP/1.1 200") || answer.startsWith("HTTP/1.0 200");
}

}  // namespace halvora_test
