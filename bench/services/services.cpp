// Jupyter on a node of this machine through the service tunnel, beside the
// same requests straight to Jupyter's own socket: keep-alive API and page
// requests, the notebook page's largest script, a 200 MB file through
// /files/, and the studio's memory growth while a slow reader downloads
// that file, beside a plain Qt relay to the same socket.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <thread>

#include "bench_node.h"
#include "bench_pairs.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/base/err.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/tunnel/tcp_tunnel.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

// Compares HTTP traffic sent through the service tunnel with the same traffic sent straight to
// Jupyter's socket. The first env() call launches the node, writes the big file, opens the tunnel
// and logs in; the benchmarks then share its port, socket path, token and cookie. The timing
// benchmarks hand their requests to in_turn, which runs them on one Http over TCP and one over the
// Unix socket. The memory benchmark samples this process during a paced download instead, once
// through the tunnel and once through PlainRelay and a Python forwarder. main closes the tunnels
// before it ends the node.
constexpr qint64 kBigFile = 200ll << 20;

struct Env {
    std::unique_ptr<CloudManager> cm;
    std::unique_ptr<TCPTunnelManager> tunnels;
    CloudNodePtr node;
    quint16 port = 0;
    QString sock;
    QByteArray token;
    QByteArray cookie;
};

// One keep-alive HTTP/1.1 connection, over a TCP port or a Unix socket.
class Http {
public:
    // The device is borrowed: it must be connected before the first get() and outlive this object.
    explicit Http(QIODevice* dev) : dev_(dev) {}

    // The status; the body is read and dropped. With a rate, the body is
    // read no faster than that many bytes a second.
    int get(const QByteArray& path, const QList<QByteArray>& headers, qint64* body_bytes = nullptr,
            double bytes_per_sec = 0) {
        QByteArray req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(env_port) + "\r\n";
        for (const QByteArray& h : headers) req += h + "\r\n";
        dev_->write(req + "\r\n");
        int end;
        // Headers can arrive in pieces, so reading goes on until the blank line. A timeout or a
        // lost connection gives status 0, which fails the callers' test for 200.
        while ((end = buf_.indexOf("\r\n\r\n")) < 0)
            if (!fill_()) return 0;
        const QList<QByteArray> lines = buf_.left(end).split('\n');
        // Bytes after the blank line already belong to the body and stay in buf_ for the reads
        // below.
        buf_.remove(0, end + 4);
        // "HTTP/1.1 200 OK" splits at the spaces and part 1 gives 200; a malformed line gives 0,
        // since value() returns an empty array past the end.
        const int status = lines.value(0).split(' ').value(1).toInt();
        // Stays -1 when no length is sent; unless the answer is chunked, no body is then read and
        // got stays 0.
        qint64 length = -1;
        bool chunked = false;
        last_cookie.clear();
        for (const QByteArray& l : lines) {
            const QByteArray low = l.trimmed().toLower();
            // Header names are case-insensitive, so the match runs on a lower-case copy; 15 is the
            // length of "content-length:".
            if (low.startsWith("content-length:")) length = low.mid(15).trimmed().toLongLong();
            if (low.startsWith("transfer-encoding:") && low.contains("chunked")) chunked = true;
            // Only the first cookie is kept, cut before its attributes: "a=B; Path=/" gives "a=B".
            // It is taken from the original line because cookie values are case-sensitive.
            if (low.startsWith("set-cookie:") && last_cookie.isEmpty())
                last_cookie = l.trimmed().mid(11).trimmed().split(';').value(0);
        }
        qint64 got = 0;
        // The pacing clock starts with the body, so time spent waiting for the headers does not
        // let a slow reader catch up with a burst.
        start_.start();
        if (chunked) {
            for (;;) {
                int eol;
                while ((eol = buf_.indexOf("\r\n")) < 0)
                    if (!fill_()) return 0;
                // Chunk sizes are hexadecimal: "1a" means 26 bytes, and 28 are skipped because
                // CRLF follows the data. The last chunk has size 0, and its CRLF must be taken
                // too, or it would stand in front of the next answer on this connection.
                const qint64 size = buf_.left(eol).toLongLong(nullptr, 16);
                buf_.remove(0, eol + 2);
                if (!skip_(size + 2, bytes_per_sec, got)) return 0;
                got += size;
                if (size == 0) break;
            }
        } else if (length > 0) {
            if (!skip_(length, bytes_per_sec, got)) return 0;
            got = length;
        }
        if (body_bytes) *body_bytes = got;
        return status;
    }

    // Used for the Host header and set by env(). get() cannot ask env() for it, because env()
    // sends a request of its own while its static is still being built.
    static inline quint16 env_port = 0;
    QByteArray last_cookie;

private:
    bool fill_() {
        // Buffered bytes are checked first because waitForReadyRead() waits for new data and would
        // sit out its 60 seconds if everything had already arrived.
        if (!dev_->bytesAvailable() && !dev_->waitForReadyRead(60000)) return false;
        buf_ += dev_->read(256 << 10);
        return true;
    }
    // Drops n body bytes, from buf_ first and then from the device. before is what earlier chunks
    // delivered, so the pace holds over the whole body and does not restart with each chunk.
    bool skip_(qint64 n, double rate, qint64 before) {
        qint64 done = 0;
        while (done < n) {
            if (buf_.isEmpty() && !fill_()) return false;
            const qint64 take = qMin<qint64>(n - done, buf_.size());
            buf_.remove(0, int(take));
            done += take;
            if (rate > 0) {
                // At 20 MB/s, 10 MB are due after 500 ms; if only 400 ms have passed, the reader
                // sleeps 100 ms. Nothing is read meanwhile, so the sender feels the back pressure.
                const double due_ms = double(before + done) / rate * 1000.0;
                const double ahead = due_ms - double(start_.elapsed());
                if (ahead > 1) QThread::msleep(ulong(ahead));
            }
        }
        return true;
    }
    QIODevice* dev_;
    // Carries unread bytes from one read to the next, and from one get() to the next on the same
    // connection.
    QByteArray buf_;
    QElapsedTimer start_;
};

Env& env() {
    // Built once, on first use. Code inside this lambda must not call env() or auth(), which would
    // enter the initialisation again.
    static Env e = [] {
        Env x;
        x.cm = std::make_unique<CloudManager>();
        x.tunnels = std::make_unique<TCPTunnelManager>(false);
        APIManager api(x.cm.get());
        const CloudNodePtr n = bench_node::launch_ready(api);
        x.node = n;
        const QString dir = CloudManager::local_nodes_dir() + "/" + n->uuid;
        {
            // The inner scope closes the file, and so flushes it, before anything can ask for it.
            QFile big(dir + "/home/big.csv");
            if (!big.open(QIODevice::WriteOnly)) qFatal("cannot write the node file");
            QByteArray line = "12345,abcdefghij,0.123456789,2001-01-01T00:00:00,halvora bench line\n";
            QByteArray block;
            while (block.size() < (1 << 20)) block += line;
            // The block is cut to exactly 1 MiB, so 200 writes give exactly kBigFile bytes, the
            // size BM_BigFile checks. The 68-byte line does not divide 1 MiB, so each block ends
            // in the middle of a row.
            block.truncate(1 << 20);
            for (qint64 i = 0; i < kBigFile / block.size(); ++i) big.write(block);
        }
        // Port 0 stands for a tunnel that did not start.
        x.port = x.tunnels->get_or_start_known_service("jupyter_lab", n, &api).value_or(0);
        if (!x.port) qFatal("no tunnel");
        Http::env_port = x.port;
        x.sock = dir + "/run/jupyter_lab.sock";
        // The token is not read from the node directly but taken from the query of the login
        // address the tunnel manager builds.
        const QUrl login(x.tunnels->login_url(x.port, QStringLiteral("http://127.0.0.1:%1/tree").arg(x.port)));
        x.token = QUrlQuery(login).queryItemValue("token").toUtf8();
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, x.port);
        s.waitForConnected(5000);
        Http h(&s);
        // Opening the page with the token in its address brings back the login cookie that the
        // page requests send later.
        h.get("/tree?token=" + x.token, {});
        x.cookie = h.last_cookie;
        if (x.cookie.isEmpty()) qFatal("no login cookie");
        return x;
    }();
    return e;
}

QByteArray auth() { return "Authorization: token " + env().token; }

// The same requests on one connection to the tunnel and one to the socket.
std::pair<double, double> in_turn(int reps, const std::function<void(Http&)>& work) {
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, env().port);
    tcp.waitForConnected(5000);
    // Turns off Nagle's algorithm, so small requests are not held back waiting for
    // acknowledgements.
    tcp.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QLocalSocket local;
    local.connectToServer(env().sock);
    local.waitForConnected(5000);
    Http via(&tcp), straight(&local);
    // The tunnel goes first in the pair and the socket second, the order in which each report
    // divides them. Both connections stay open across all repetitions, so connecting is not timed.
    return bench_pairs::best_in_turn(reps, [&] { work(via); }, [&] { work(straight); });
}

void BM_KeepAliveRequests(benchmark::State& state) {
    for (auto _ : state) {
        int bad = 0;
        // bad counts failures on both connections; one among all the requests is enough to mark
        // the run as failed.
        const auto status = in_turn(3, [&](Http& h) {
            for (int i = 0; i < 500; ++i) bad += h.get("/api/status", {auth()}) != 200;
        });
        const QByteArray cookie = "Cookie: " + env().cookie;
        const auto tree = in_turn(3, [&](Http& h) {
            for (int i = 0; i < 500; ++i) bad += h.get("/tree", {cookie}) != 200;
        });
        if (bad) state.SkipWithError("a request failed");
        bench_pairs::report(state, {{"/api/status, 500 keep-alive requests through the tunnel ÷ straight to the socket",
                                     status.first, status.second, Goal::ratio_at_most, 2.0},
                                    {"tree page with the login cookie, 500 keep-alive requests through the tunnel ÷ "
                                     "straight to the socket",
                                     tree.first, tree.second, Goal::ratio_at_most, 2.0}});
    }
}

void BM_LargestScript(benchmark::State& state) {
    for (auto _ : state) {
        qint64 size = 0;
        const auto t = in_turn(5, [&](Http& h) {
            // Both sides write size, so the report names the size of the last download.
            if (h.get("/static/notebook/js/main.min.js", {auth()}, &size) != 200) state.SkipWithError("script");
        });
        bench_pairs::report(state, {{"the notebook page's largest script (main.min.js, " +
                                         std::to_string(size >> 10) + " KB) through the tunnel ÷ straight",
                                     t.first, t.second, Goal::ratio_at_most, 1.3}});
    }
}

void BM_BigFile(benchmark::State& state) {
    for (auto _ : state) {
        qint64 size = 0;
        const auto t = in_turn(2, [&](Http& h) {
            // The size is checked as well as the status, so a download cut short cannot pass as a
            // fast one.
            if (h.get("/files/big.csv", {auth()}, &size) != 200 || size != kBigFile) state.SkipWithError("file");
        });
        bench_pairs::report(state, {{"a 200 MB node file through /files/, through the tunnel ÷ straight", t.first,
                                     t.second, Goal::ratio_at_most, 1.5}});
    }
}

// Resident memory of this process: "VmRSS:   123456 kB" gives 123456. It returns 0 when the line
// cannot be read.
qint64 rss_kb() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:")) return l.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// The most this process grew while the file was read at 20 MB/s from port.
double growth_mb(quint16 port) {
    std::atomic<bool> done{false};
    std::atomic<qint64> peak{0};
    // The baseline is taken before the socket and the sampler exist, so what they use counts as
    // growth on both sides of the comparison.
    const qint64 before = rss_kb();
    // Sampling needs a thread of its own because get() blocks this one, for about 10 seconds at
    // 200 MB and 20 MB/s. Only this thread writes peak, so its separate load and store cannot lose
    // an update.
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<qint64>(peak, rss_kb());
            QThread::msleep(20);
        }
    });
    QTcpSocket s;
    // What the reader has not taken stays in the kernel, as a browser's would.
    s.setReadBufferSize(256 << 10);
    s.connectToHost(QHostAddress::LocalHost, port);
    s.waitForConnected(5000);
    Http h(&s);
    qint64 size = 0;
    h.get("/files/big.csv", {auth()}, &size, 20.0 * (1 << 20));
    done = true;
    sampler.join();
    // peak stays 0 if no sample was taken; max() then reports no growth instead of a negative one.
    return double(std::max<qint64>(0, peak - before)) / 1024.0;
}

// One relayed connection of the plain relay: what arrives on one side is
// written to the other.
// Bytes from the client are held until the service side is connected.
void relay(QTcpSocket* in, const QString& host, quint16 port, QObject* owner) {
    auto* out = new QTcpSocket(owner);
    // Shared by the two lambdas that fill and empty it, and freed with the last of their
    // connections.
    auto pending = std::make_shared<QByteArray>();
    // Runs for either side's end and can run again when the other side follows, so it holds
    // QPointers: a socket already deleted reads as null and is skipped.
    auto close_both = [in = QPointer<QTcpSocket>(in), out = QPointer<QTcpSocket>(out)] {
        for (QTcpSocket* s : {in.data(), out.data()}) {
            if (!s) continue;
            // A socket that is already unconnected will not emit disconnected again, so it is
            // deleted here. deleteLater() is needed because this may run inside one of that
            // socket's own signals.
            if (s->state() == QAbstractSocket::UnconnectedState) {
                s->deleteLater();
                continue;
            }
            // A closing socket still flushes what it was given; deleting it
            // before it has disconnected would drop the end of an answer.
            QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater, Qt::UniqueConnection);
            s->disconnectFromHost();
        }
    };
    // Each connection has the opposite socket as its context, so it ends when that socket is
    // destroyed and the raw pointer in the lambda is not used afterwards.
    QObject::connect(in, &QTcpSocket::readyRead, out, guard([in, out, pending] {
                         const QByteArray data = in->readAll();
                         if (out->state() == QAbstractSocket::ConnectedState)
                             out->write(data);
                         else
                             pending->append(data);
                     }));
    QObject::connect(out, &QTcpSocket::connected, in, guard([in, out, pending] {
                         // Held bytes go out before newer ones, which keeps the client's order.
                         if (!pending->isEmpty()) out->write(*pending);
                         pending->clear();
                         // Bytes that came before the signal was connected.
                         if (in->bytesAvailable()) out->write(in->readAll());
                     }));
    QObject::connect(out, &QTcpSocket::readyRead, in, guard([in, out] { in->write(out->readAll()); }));
    QObject::connect(in, &QTcpSocket::disconnected, out, guard(close_both));
    QObject::connect(out, &QTcpSocket::disconnected, in, guard(close_both));
    // A connection that is refused never reaches the disconnected signal, so errors have to close
    // both sides as well.
    QObject::connect(out, &QAbstractSocket::errorOccurred, in, guard([close_both](QAbstractSocket::SocketError) { close_both(); }));
    out->connectToHost(host, port);
}


// The plain Qt relay the service tunnel is held against: a QTcpServer and
// QTcpSockets on a thread of their own, every byte written on as it comes.
class PlainRelay {
public:
    explicit PlainRelay(quint16 target) {
        // Slots invoked on ctx_ run in thread_, so the server and its sockets are created, used
        // and deleted there.
        ctx_.moveToThread(&thread_);
        thread_.start();
        // run_ blocks until the lambda has finished, so port_ is set before the constructor
        // returns and port() needs no lock.
        run_([&] {
            server_ = new QTcpServer;
            // Port 0 lets the system pick a free one; serverPort() then tells which.
            server_->listen(QHostAddress::LocalHost, 0);
            QTcpServer* server = server_;
            QObject::connect(server, &QTcpServer::newConnection, server, [server, target] {
                while (QTcpSocket* in = server->nextPendingConnection()) relay(in, "127.0.0.1", target, server);
            });
            port_ = server_->serverPort();
        });
    }
    ~PlainRelay() {
        // The server must go while the event loop still runs, since run_ waits for that loop to
        // answer. Its sockets are its children and go with it.
        run_([&] { delete server_; });
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }

private:
    template <class F>
    void run_(F f) {
        // Must not be called from thread_ itself: a blocking queued call to one's own thread
        // deadlocks.
        QMetaObject::invokeMethod(&ctx_, f, Qt::BlockingQueuedConnection);
    }
    QThread thread_;
    QObject ctx_;
    QTcpServer* server_ = nullptr;
    quint16 port_ = 0;
};

// A child process that forwards TCP connections to the socket, so the plain
// relay has a TCP peer whose memory is not ours.
quint16 start_forwarder(QProcess& p) {
    p.setProgram("/usr/bin/python3");
    // The script prints its port as the first line and flushes it, because output to a pipe is
    // otherwise buffered. The socket path arrives as sys.argv[1].
    p.setArguments({"-c", R"(
import socket, sys, threading
srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
while True:
    c, _ = srv.accept()
    u = socket.socket(socket.AF_UNIX); u.connect(sys.argv[1])
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
)",
                    env().sock});
    p.start();
    p.waitForReadyRead(10000);
    // If no line arrives in time, the empty text converts to 0, which the caller takes as failure.
    return quint16(p.readLine().trimmed().toUInt());
}

void BM_SlowReaderMemory(benchmark::State& state) {
    for (auto _ : state) {
        QProcess fwd;
        const quint16 fwd_port = start_forwarder(fwd);
        if (!fwd_port) state.SkipWithError("no forwarder");
        PlainRelay plain(fwd_port);
        // Ours first: heap the plain relay grew and freed would make ours look smaller.
        const double ours = growth_mb(env().port);
        const double base = growth_mb(plain.port());
        // The script accepts connections in an endless loop, so it has to be killed.
        fwd.kill();
        fwd.waitForFinished();
        bench_pairs::report(state, {{"studio memory growth while a 20 MB/s reader downloads the 200 MB file, through "
                                     "the service tunnel ÷ through a plain Qt relay",
                                     ours, base, Goal::ratio_at_most, 0.35, "MB"}});
    }
}

}  // namespace

// One iteration is enough for each benchmark because the repetitions happen inside it, in the
// paired runs.
BENCHMARK(BM_KeepAliveRequests)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargestScript)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BigFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SlowReaderMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    QTemporaryDir home;
    // HOME is replaced before the application object and env() exist, so paths derived from it
    // fall in the temporary folder.
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    // A value set by the caller wins; otherwise the node program is looked for beside this
    // program's folder, which applicationDirPath() can tell only once app exists.
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Tunnels are closed while the node they lead to still runs.
    env().tunnels->disconnect_all_tcp_tunnels();
    env().cm->terminate_node(CloudManager::local_region(), nullptr, env().node->instance_id);
    return 0;
}
