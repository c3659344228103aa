// Jupyter's pages in the embedded browser: the node's Jupyter through the
// tunnel beside a Jupyter this bench starts on a TCP port of its own. The
// first load of "/lab", a service tab from its making to its page shown
// (cold: Jupyter not running yet; warm: running, its tunnel open), and the
// tab's delete beside deleting the view without clearing the HTTP cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QTabWidget>
#include <QTcpServer>
#include <QThread>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolBar>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/tunnel/tcp_tunnel.h>

#include "bench_node.h"
#include "bench_pairs.h"
#include "bench_window.h"
#include "common_widgets/hlv_status_bar.h"
#include "glyph_store/glyph_store.h"
#include "html_view/ext_svc_tab.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/service_url.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

using bench_window::Window;

// Runs the event loop until done() holds, since page loads and their signals only advance while
// events are processed. A condition already true returns at once; passing the limit returns false.
bool wait_for(const std::function<bool()>& done, int limit_ms = 120000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Sends one GET over a blocking socket, without the event loop, and returns the HTTP status. No
// connection or no readable status gives 0, so callers can poll a server that is not up yet.
int status_of(quint16 port, const QByteArray& path, const QByteArray& token) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(1000)) return 0;
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nAuthorization: token " + token + "\r\nConnection: close\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n") && s.waitForReadyRead(5000)) got += s.readAll();
    // Only the status line matters: "HTTP/1.1 200 OK" split at spaces has "200" at index 1. An
    // empty reply has nothing there and becomes 0.
    return got.split(' ').value(1).toInt();
}

// A Jupyter of the bench's own on a TCP port: the plain call.
struct BareJupyter {
    // Declared before proc, so the process object is destroyed before its directories are removed.
    QTemporaryDir dir;
    QProcess proc;
    quint16 port = 0;
    // Built from the process id, so every BareJupyter of one run has the same token.
    QByteArray token = "bench-" + QByteArray::number(qint64(::getpid()));

    // Milliseconds from the start to its first 200.
    double start() {
        // Listening on port 0 lets the system pick a free port. The probe must close before
        // Jupyter can bind it, and --port-retries=0 keeps Jupyter from moving to another port than
        // the one stored here.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
        for (const char* d : {"config", "data", "runtime"}) QDir().mkpath(dir.filePath(d));
        pe.insert("JUPYTER_CONFIG_DIR", dir.filePath("config"));
        pe.insert("JUPYTER_DATA_DIR", dir.filePath("data"));
        pe.insert("JUPYTER_RUNTIME_DIR", dir.filePath("runtime"));
        pe.insert("JUPYTER_TOKEN", QString::fromLatin1(token));
        pe.insert("HOME", dir.path());
        pe.insert("PATH", "/usr/bin:" + pe.value("PATH"));
        proc.setProcessEnvironment(pe);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{"--no-browser", "--notebook-dir=" + dir.path(), QStringLiteral("--port=%1").arg(port),
                         "--port-retries=0", "--NotebookApp.log_level=WARN"};
        // Jupyter refuses to run as root without this flag.
        if (::geteuid() == 0) args << "--allow-root";
        // Started after the directories and environment are ready, so only the process start and
        // the polling count.
        QElapsedTimer t;
        t.start();
        proc.start("/usr/bin/jupyter-notebook", args);
        wait_for([&] { return status_of(port, "/api/status", token) == 200; }, 60000);
        return double(t.nsecsElapsed()) / 1e6;
    }
    void stop() {
        // Asks the process to end and gives it five seconds before killing it. The last wait
        // collects a killed process and returns at once for one already gone.
        proc.terminate();
        if (!proc.waitForFinished(5000)) proc.kill();
        proc.waitForFinished();
    }
};

// What the benchmarks share. main fills it in order and releases ctx before win, as ctx is built
// with a pointer to the window.
struct Env {
    std::unique_ptr<Window> win;
    std::unique_ptr<RuntimeContext> ctx;
    CloudNodePtr node;
    BareJupyter bare;
};

// Points at main's local Env and owns nothing; it must be set before any benchmark runs.
Env* env_ = nullptr;

// Milliseconds to the first loadFinished of url in a fresh view, the cache cleared.
double first_load_ms(const QString& url) {
    // The view below is made without a profile of its own and so uses the default one, whose cache
    // is cleared here.
    QWebEngineProfile::defaultProfile()->clearHttpCache();
    QWebEngineView view(env_->win.get());
    view.resize(1200, 800);
    bool done = false;
    // Connected before setUrl so the signal cannot be missed. The success flag is ignored, so a
    // failed load ends the wait too.
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { done = true; });
    QElapsedTimer t;
    t.start();
    view.setUrl(QUrl(url));
    wait_for([&] { return done; });
    return double(t.nsecsElapsed()) / 1e6;
}

QString bare_url(const QString& path, const BareJupyter& bare = env_->bare) {
    return QStringLiteral("http://127.0.0.1:%1%2?token=%3").arg(bare.port).arg(path, QString::fromLatin1(bare.token));
}

// A service tab from its making until its page is shown.
std::pair<double, std::unique_ptr<ExtSvcTab>> tab_shown_ms(int id) {
    QElapsedTimer t;
    t.start();
    std::unique_ptr<ExtSvcTab> tab = Tab::create<ExtSvcTab>("jupyter_lab", ServiceUrl::page("/lab"), env_->node, id,
                                                            "Notebook", env_->ctx.get());
    tab->open();
    env_->win->holder->addTab(tab->tab_widget, tab->tab_name());
    env_->win->holder->setCurrentWidget(tab->tab_widget);
    // The page counts as shown once the working label is hidden; the null check covers a tab that
    // has no label.
    wait_for([&] { return tab->label_working && tab->label_working->isHidden(); });
    // The time is read before the tab is moved out. The caller owns the tab and calls delete_tab
    // on it.
    return {double(t.nsecsElapsed()) / 1e6, std::move(tab)};
}

void quit_node_jupyter(quint16 port) {
    // The login URL is asked for only to take the token from its query; the address passed in is
    // never opened.
    const QString login = env_->ctx->tcp_tunnel_manager->login_url(port, "http://127.0.0.1/");
    const QByteArray token = QUrlQuery(QUrl(login)).queryItemValue("token").toUtf8();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    s.waitForConnected(2000);
    s.write("POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nAuthorization: token " + token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Waits for some reply before the socket closes at the end of the function.
    s.waitForReadyRead(5000);
    // Gone once its tunnel refuses to reach it.
    wait_for([&] { return status_of(port, "/api/status", token) != 200; }, 30000);
    QThread::msleep(500);
}

// Goes up with each tab, so no id is used twice in a run.
int next_id = 10;

void BM_FirstLoadOfLab(benchmark::State& state) {
    for (auto _ : state) {
        // Opened for its side effects, a running Jupyter and an open tunnel, not for its time.
        auto [warm, tab] = tab_shown_ms(next_id++);  // a tunnel and a login cookie
        const quint16 port = *tab->local_port;
        // Built while the tab still exists, since the port is read through it. The loads below use
        // this URL after delete_tab, so they rely on the tunnel outliving the tab.
        const QString ours_url = env_->ctx->tcp_tunnel_manager->login_url(port, QStringLiteral("http://127.0.0.1:%1/lab").arg(port));
        tab->delete_tab();
        // The lambdas drop the returned milliseconds, so best_in_turn times whole calls: cache
        // clearing, making the view, loading and destroying it, the same on both sides.
        const auto t = bench_pairs::best_in_turn(3, [&] { first_load_ms(ours_url); },
                                                 [&] { first_load_ms(bare_url("/tree")); });
        quit_node_jupyter(port);  // the next figures start it cold
        bench_pairs::report(state, {{"first loadFinished of \"/lab\" through the tunnel ÷ the same view on a TCP "
                                     "Jupyter the bench starts (its \"/tree\", where \"/lab\" lands)",
                                     t.first, t.second, Goal::ratio_at_most, 1.2}});
    }
}

void BM_EventToPageShown(benchmark::State& state) {
    for (auto _ : state) {
        // Larger than any real time, so the first measure replaces it and each min keeps the
        // better of two rounds.
        double cold = 1e300, warm = 1e300, bare_cold = 1e300, direct = 1e300;
        for (int i = 0; i < 2; ++i) {
            // Cold: the node's Jupyter not running, so the tab starts it.
            auto [c, tab] = tab_shown_ms(next_id++);
            cold = std::min(cold, c);
            const quint16 port = *tab->local_port;
            tab->delete_tab();
            // The second tab finds Jupyter still running, because delete_tab does not stop it;
            // this makes the figure warm.
            auto [w, again] = tab_shown_ms(next_id++);
            warm = std::min(warm, w);
            again->delete_tab();
            // Stops the server so that the next round's first tab is cold again.
            quit_node_jupyter(port);

            // A server of this round's own, since the shared one is already running and has no
            // start left to time.
            BareJupyter bare;
            const double started = bare.start();
            const double load = first_load_ms(bare_url("/tree", bare));
            bare.stop();
            // Start and load are added before the minimum is taken, so both come from one round. A
            // start of 1,500 ms and a load of 700 ms give 2,200 ms, and the 1.3 goal then allows
            // 2,860 ms.
            bare_cold = std::min(bare_cold, started + load);
            direct = std::min(direct, first_load_ms(bare_url("/tree")));
        }
        bench_pairs::report(state, {{"service tab made until its page is shown, Jupyter not running ÷ a bare Jupyter "
                                     "start to its first 200 plus the direct first load",
                                     cold, bare_cold, Goal::ratio_at_most, 1.3},
                                    {"service tab made until its page is shown, Jupyter running and its tunnel open ÷ "
                                     "the direct first load",
                                     warm, direct, Goal::ratio_at_most, 1.5}});
    }
}

void BM_TabDelete(benchmark::State& state) {
    for (auto _ : state) {
        double ours = 1e300, base = 1e300;
        for (int i = 0; i < 3; ++i) {
            auto [shown, tab] = tab_shown_ms(next_id++);
            // Only the delete is timed; the tab was fully shown before.
            ours = std::min(ours, bench_pairs::ms_of([&] { tab->delete_tab(); }));
            // Made with new so that its deletion can be timed by itself, after its page has
            // loaded.
            auto* view = new QWebEngineView(env_->win.get());
            bool done = false;
            QObject::connect(view, &QWebEngineView::loadFinished, [&](bool) { done = true; });
            view->setUrl(QUrl(bare_url("/tree")));
            wait_for([&] { return done; });
            base = std::min(base, bench_pairs::ms_of([&] { delete view; }));
        }
        bench_pairs::report(state, {{"service tab delete (the shared HTTP cache cleared) ÷ deleting its view without "
                                     "clearHttpCache",
                                     ours, base, Goal::report, 0}});
    }
}

}  // namespace

BENCHMARK(BM_FirstLoadOfLab)->Unit(benchmark::kMillisecond)->Iterations(1);
// Starts cold because the benchmark registered before it quits the node's Jupyter at its end.
BENCHMARK(BM_EventToPageShown)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TabDelete)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Set before Qt and the node start, so what they keep under HOME goes to a directory removed
    // at exit.
    qputenv("HOME", home.path().toUtf8());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The embedded browser refuses to start as root with its sandbox on.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Qt WebEngine needs shared OpenGL contexts, and the attribute only takes effect if set before
    // QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    icons_glbl.reset_icons();
    Env env;
    env_ = &env;
    env.win = std::make_unique<Window>();
    // Not shown: without a display the engine has no GL surface to draw on,
    // and loading does not need one.
    env.win->resize(1200, 900);
    env.ctx = std::make_unique<RuntimeContext>(env.win.get());
    APIManager api(env.ctx->cloud_manager.get());
    // The node must be ready before the benchmarks, as every service tab opens on it.
    const CloudNodePtr n = bench_node::launch_ready(api);
    env.node = n;
    env.bare.start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    env.bare.stop();
    // Tunnels are closed while their node still runs; only then is the node terminated.
    env.ctx->tcp_tunnel_manager->disconnect_all_tcp_tunnels();
    env.ctx->cloud_manager->terminate_node(CloudManager::local_region(), nullptr, n->instance_id);
    // The context goes before the window it was given.
    env.ctx.reset();
    env.win.reset();
    return 0;
}
