// The Cloud Nodes tab over nodes of this machine, each figure beside the
// plain call that does the node's part of the same work, in the same run:
// - a start of a stopped node until the "Your cloud node is ready: " box,
//   beside a bare halvora-node start to its first status answer;
// - a stop until the process is gone, beside the process's own SIGTERM-to-exit;
// - a refresh of 8 running nodes, beside one plain QWebSocket status round
//   trip to one node; the same with one node SIGSTOPped, beside the status
//   time limit;
// - the longest stall of a 10 ms GUI timer during refresh, start, stop,
//   terminate and node log, beside an idle window;
// - the reset of a healthy node (its GUI-thread part), beside the round trip;
// - a launch here from the dialog's OK until the ready box, beside a bare
//   halvora-node start, and its part on the GUI thread, beside the
//   cryptography calls that make its session material;
// - the longest stall of a 10 ms GUI timer while the launch dialog waits on
//   an AWS region that never answers, beside an idle window.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenuBar>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QNetworkRequest>
#include <QProcess>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QWebSocket>
#include <algorithm>
#include <memory>

#include "bench_pairs.h"
#include "common_widgets/hlv_status_bar.h"
#include "fleet_common/cloud_launch_dialog.h"
#include "fleet_common/launch_advanced_widget.h"
#include "fleet_page/fleet_page.h"
#include "event_hub/event_hub.h"
#include "fleet_page/node_logs_thread.h"
#include "fleet_page/refresh_nodes_thread.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/settings/core_conf.h"
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"
#include "ui_cloud_launch_adv_widget.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

// A small main window that gives the page the parts it reaches through IMainFrame. The widgets are
// kept as raw pointers because Qt's parent ownership deletes them together with the window.
class Window : public QMainWindow, public IMainFrame {
public:
    Window() {
        tabs = new QTabWidget(this);
        setCentralWidget(tabs);
        toolbar = addToolBar(QStringLiteral("main"));
        toolbar->setObjectName(QStringLiteral("main_toolbar"));
        toolbar->addAction(QStringLiteral("Open"))->setObjectName(QStringLiteral("action_open"));
        // Invisible and without text, this action marks a position between Open and Settings by
        // its object name; the untitled menu between File and Help does the same in the menu bar.
        QAction* ph = toolbar->addAction(QString());
        ph->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
        ph->setVisible(false);
        toolbar->addAction(QStringLiteral("Settings"))->setObjectName(QStringLiteral("action_settings"));
        menus = new QMenuBar(this);
        menus->setObjectName(QStringLiteral("menubar"));
        setMenuBar(menus);
        menus->addMenu(QStringLiteral("File"));
        menus->addMenu(QString())->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
        menus->addMenu(QStringLiteral("Help"));
        status = new HLVStatusBar(this);
        setStatusBar(status);
    }
    QToolBar* frame_toolbar() const override { return toolbar; }
    QMenuBar* frame_menubar() const override { return menus; }
    IStatusBar* frame_statusbar() const override { return status; }
    QTabWidget* frame_tab_holder() const override { return tabs; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return nullptr; }

    QTabWidget* tabs;
    QToolBar* toolbar;
    QMenuBar* menus;
    HLVStatusBar* status;
};

// Runs the event loop until pred() holds: checked after every batch of
// events, and at least every millisecond.
bool spin_until(const std::function<bool()>& pred, int timeout_ms = 120000) {
    QElapsedTimer t;
    t.start();
    QTimer tick;
    // The ticking timer is what wakes the wait below. Without it a quiet event queue would block
    // processEvents, and neither the condition nor the time limit would be looked at again.
    tick.start(1);
    // The condition is tested first, so one that already holds returns at once. A condition that
    // stays false turns the function into a timed wait that still handles events, which the idle
    // windows rely on.
    while (!pred()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The longest gap between the ticks of a 10 ms timer while it lives.
class StallMeter {
public:
    // The timer can fire only when the event loop gets to run, so blocked GUI code shows up as a
    // late tick. With ticks at 10 and 20 ms and the next at 65, the gap is 45 ms and the excess
    // 35.
    StallMeter() {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worst_ = std::max(worst_, double(now - last_) / 1e6);
            last_ = now;
        });
        // Qt's default coarse timers may drift by some percent, which would show up as small
        // stalls.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.start(10);
    }
    // The normal 10 ms interval is taken off, leaving just the delay.
    double worst_excess_ms() const { return std::max(0.0, worst_ - 10.0); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    // Starts at the nominal interval, so a meter without a late tick reports an excess of 0.
    double worst_ = 10.0;
};

// The fixture shared by the benchmarks: a window, a context built on it, a page built on the
// context and eight running nodes. Operations go through the page, and their end is seen from
// outside, by counting change signals and message boxes in the log.
struct Env {
    QTemporaryDir home;
    QString box_log;
    std::unique_ptr<Window> win;
    std::unique_ptr<RuntimeContext> ctx;
    std::unique_ptr<FleetPage> page;
    QList<CloudNodePtr> nodes;  // 8 running nodes
    // Counts the cloud-nodes-changed signals. Waiting code remembers the value before an action
    // and waits for it to grow.
    int changed = 0;

    CloudManager* cm() const { return ctx->cloud_manager.get(); }

    // Counts occurrences of the text in the message box log. The log keeps the boxes of earlier
    // repetitions, so callers compare with a count taken beforehand. A log that cannot be opened
    // yet counts as 0.
    int boxes_with(const QString& text) const {
        QFile f(box_log);
        if (!f.open(QIODevice::ReadOnly)) return 0;
        return int(f.readAll().count(text.toUtf8()));
    }
    // Waits rather than just asking: it runs the event loop until the dynamic threads and the
    // page's refresh thread are finished, and gives false when the time limit passes first.
    bool jobs_done() const {
        return spin_until([&] {
            return ctx->thread_manager->dynamic_threads().isEmpty() &&
                   (!page->refresh_nodes_thread || page->refresh_nodes_thread->isFinished());
        });
    }
    // Looks the row up by instance id each time, because a refresh rebuilds the model and an
    // earlier index would no longer be valid. Gives false if there is no model or no such node.
    bool select(const CloudNodePtr& n) {
        auto* m = qobject_cast<HLVCloudNodeHierarchyModel*>(page->nodes_tree_view->model());
        for (int row = 0; m && row < m->rowCount(); ++row) {
            const QModelIndex id = m->index(row, HLVCloudNodeHierarchyModel::COLUMN_INDEX_INSTANCE_ID);
            if (m->data(id).toString() == n->instance_id) {
                page->nodes_tree_view->setCurrentIndex(id);
                return true;
            }
        }
        return false;
    }
    // Uses the toolbar action, so the page's own handler runs as it would on a click.
    void trigger(const QString& action) { page->_find_action(action)->toolbar_action->trigger(); }
    // Launches through the API rather than the page and blocks until the node is ready. Failure
    // ends the program, since the figures depend on the expected nodes.
    CloudNodePtr launch(const QString& name) {
        APIManager api(cm());
        CloudInstanceConfig conf;
        conf.name = name;
        auto [n, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, conf, "bench");
        if (!r.success || !api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, n->instance_id))
            qFatal("no node: %s", qPrintable(r.msg));
        return n;
    }
    bool refresh() {
        // Read before the reload starts, so a signal that arrives early is still counted. The wait
        // for the jobs then makes sure no thread runs on into the next measurement.
        const int before = changed;
        page->_on_reload();
        return spin_until([&] { return changed > before; }) && jobs_done();
    }
};

// Built on first use. It stays on the heap and is not deleted, so no destructor runs at exit after
// the interpreter has stopped; main takes its parts down in order instead.
Env& env() {
    static Env* e = [] {
        auto* x = new Env;
        x->box_log = x->home.filePath("boxes.jsonl");
        // Both variables are set before the window and the page exist, so message boxes are logged
        // and answered with Yes, and no benchmark waits for a user.
        qputenv("HALVORA_MSGBOX_LOG", x->box_log.toUtf8());
        qputenv("HALVORA_MSGBOX_ANSWER", "Yes");
        icons_glbl.reset_icons();
        x->win = std::make_unique<Window>();
        x->ctx = std::make_unique<RuntimeContext>(x->win.get());
        // Connected ahead of opening the page, so the page's first refresh is counted and can be
        // waited for below.
        x->ctx->signals->connect_to_on_cloud_nodes_changed([x] { ++x->changed; }, x->win.get());
        // The nodes are launched before the page opens, so its first refresh already finds all
        // eight.
        for (int i = 0; i < 8; ++i) x->nodes << x->launch(QStringLiteral("Node %1").arg(i + 1));
        x->page = Tab::create<FleetPage>(1, QStringLiteral("Cloud Nodes"), x->ctx.get(), TabState::READY);
        x->page->open();
        if (!spin_until([x] { return x->changed > 0; }) || !x->jobs_done()) qFatal("the tab did not refresh");
        return x;
    }();
    return *e;
}

// A plain QWebSocket to a node's own endpoint, as the node's protocol has it.
class PlainSocket {
public:
    // Returns when connected or after 10 seconds, so users have to ask connected() if a failed
    // connection matters to them.
    PlainSocket(quint16 port, const QByteArray& token) {
        QNetworkRequest req(QUrl(QStringLiteral("ws://127.0.0.1:%1/node").arg(port)));
        req.setRawHeader("Authorization", "Bearer " + token);
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString&) { ++answers_; });
        ws_.open(req);
        spin_until([&] { return ws_.state() == QAbstractSocket::ConnectedState; }, 10000);
    }
    // One status request until its answer.
    double round_trip_ms() {
        const int before = answers_;
        const QString msg = QJsonDocument(QJsonObject{{"id", double(++id_)}, {"type", "NodeStatusRequest"},
                                                      {"payload", QJsonObject()}})
                                .toJson(QJsonDocument::Compact);
        // The message is already built, so the time covers sending, the node's work and the
        // answer, not the JSON formatting.
        QElapsedTimer t;
        t.start();
        ws_.sendTextMessage(msg);
        QEventLoop loop;
        // Connected after the counting slot, so the counter has been raised by the time the loop
        // quits.
        QMetaObject::Connection c = QObject::connect(&ws_, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
        // Bounds the wait: without an answer the result is about 10,000 ms. The loop is the
        // timer's context object, so a timeout still pending is dropped once the loop is gone.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        if (answers_ == before) loop.exec();
        QObject::disconnect(c);
        return double(t.nsecsElapsed()) / 1e6;
    }
    bool connected() const { return ws_.state() == QAbstractSocket::ConnectedState; }

private:
    QWebSocket ws_;
    int answers_ = 0;
    int id_ = 0;
};

// Read from the file on each call; a file that cannot be opened gives an empty token.
QByteArray token_of(const CloudNodePtr& n) {
    QFile f(n->token_path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// The baseline for the refresh and reset figures. The fastest of the repetitions on one open
// connection is taken, so connecting is not included; 0 means that no connection was made.
double best_round_trip(const CloudNodePtr& n, int reps = 20) {
    PlainSocket s(n->ws_port, token_of(n));
    if (!s.connected()) return 0;
    s.round_trip_ms();  // the first one sets things up
    double best = 1e300;
    for (int i = 0; i < reps; ++i) best = std::min(best, s.round_trip_ms());
    return best;
}

// A bare halvora-node in a folder of its own: started, asked its status once
// over a plain socket, ended by SIGTERM.
class BareNode {
public:
    BareNode() : dir_(QDir(tmp_.path()).filePath("node")) { QDir().mkpath(dir_ + "/home"); }
    // From the process start to the first status answer.
    double start_ms() {
        // A file left by an earlier start would hand out the old port at once, so it is removed
        // before the new process begins.
        QFile::remove(dir_ + ".json");
        QElapsedTimer t;
        t.start();
        proc_.setProgram(QStringLiteral(HALVORA_NODE_EXE));
        proc_.setArguments({QStringLiteral("--node-dir"), dir_});
        // Output is discarded, so no pipe has to be read while the node runs.
        proc_.setStandardOutputFile(QProcess::nullDevice());
        proc_.setStandardErrorFile(QProcess::nullDevice());
        proc_.start();
        quint16 port = 0;
        // The file may not exist yet or be half written. A failed open or parse leaves the port at
        // 0, and the polling goes on until a real port is there.
        spin_until([&] {
            QFile f(dir_ + ".json");
            if (!f.open(QIODevice::ReadOnly)) return false;
            port = quint16(QJsonDocument::fromJson(f.readAll()).object().value("port").toInt());
            return port != 0;
        });
        QFile tf(dir_ + ".token");
        tf.open(QIODevice::ReadOnly);
        // Connecting and the first request are inside the time, because the figure runs to the
        // first status answer.
        PlainSocket s(port, tf.readAll().trimmed());
        s.round_trip_ms();
        return double(t.nsecsElapsed()) / 1e6;
    }
    double sigterm_ms() {
        QElapsedTimer t;
        t.start();
        // On Unix terminate() sends SIGTERM; the time ends when the process has exited, or after
        // 10 seconds at most.
        proc_.terminate();
        proc_.waitForFinished(10000);
        return double(t.nsecsElapsed()) / 1e6;
    }

private:
    QTemporaryDir tmp_;
    QString dir_;
    QProcess proc_;
};

double avg(const QList<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.isEmpty() ? 0 : s / v.size();
}

// Each repetition stops the node directly through the manager, refreshes so the page knows it is
// stopped, then selects and starts it through the page. A bare node is started in the same
// repetition, so both sides meet similar machine conditions.
void BM_StartUntilReadyBox(benchmark::State& state) {
    Env& e = env();
    const CloudNodePtr n = e.nodes.first();
    const QString box = QStringLiteral("Your cloud node is ready: ") + n->name;
    // Larger than any real time, so the first measurement replaces it.
    double ours = 1e300, base = 1e300;
    for (auto _ : state) {
        for (int rep = 0; rep < 5; ++rep) {
            e.cm()->stop_node(CloudManager::local_region(), nullptr, n->instance_id);
            e.refresh();
            e.select(n);
            // The log still holds this node's ready boxes from earlier repetitions, so the wait
            // below looks for one more than now.
            const int before = e.boxes_with(box);
            ours = std::min(ours, bench_pairs::ms_of([&] {
                e.trigger("start");
                spin_until([&] { return e.boxes_with(box) > before; });
            }));
            // Work that goes on after the box is waited for outside the timed part, so it does not
            // overlap the bare node's start.
            e.jobs_done();
            BareNode bare;
            base = std::min(base, bare.start_ms());
            bare.sigterm_ms();
        }
    }
    bench_pairs::report(state, {{"start of a stopped node here until the ready box ÷ a bare halvora-node start to "
                                 "its first status answer",
                                 ours, base, Goal::ratio_at_most, 1.5}});
}

void BM_Stop(benchmark::State& state) {
    Env& e = env();
    const CloudNodePtr n = e.nodes.first();
    double ours = 1e300, base = 1e300;
    for (auto _ : state) {
        for (int rep = 0; rep < 5; ++rep) {
            // The node was restarted behind the page's back at the end of the last repetition, so
            // the page has to learn that it runs before it is asked to stop it.
            e.refresh();
            e.select(n);
            const int before = e.changed;
            ours = std::min(ours, bench_pairs::ms_of([&] {
                e.trigger("stop");
                // The time ends when two further change signals have arrived and the process is
                // gone; neither condition is enough alone.
                spin_until([&] { return e.changed >= before + 2 && !LocalProvider::running(n); });
            }));
            e.jobs_done();
            // Brings the node back for the next repetition and for later benchmarks, which expect
            // eight running nodes. The waiting here is not timed.
            e.cm()->start_node(CloudManager::local_region(), nullptr, n->instance_id);
            APIManager(e.cm()).wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, n->instance_id);
            BareNode bare;
            bare.start_ms();
            base = std::min(base, bare.sigterm_ms());
        }
    }
    bench_pairs::report(state, {{"stop until the process is gone ÷ the process's own SIGTERM-to-exit", ours, base,
                                 Goal::ratio_at_most, 1.5}});
}

void BM_Refresh(benchmark::State& state) {
    Env& e = env();
    // A first refresh outside the timing, so one-time costs do not count.
    e.refresh();
    double ours = 1e300;
    const double base = best_round_trip(e.nodes.last());
    // Its two parts on their own: the core asking the 8 nodes, and the table
    // rebuilt on the GUI thread (a new model, the State column resized).
    double asking = 1e300, table = 1e300;
    for (auto _ : state)
        for (int rep = 0; rep < 10; ++rep) {
            // The whole refresh as the user sees it, from the reload until the change signal has
            // come and the jobs are done. The two parts below are timed in separate calls and keep
            // their own best values, so they need not add up to this figure.
            ours = std::min(ours, bench_pairs::ms_of([&] { e.refresh(); }));
            asking = std::min(asking, bench_pairs::ms_of([&] {
                e.cm()->refresh_node_list(CloudManager::local_region(), nullptr);
            }));
            table = std::min(table, bench_pairs::ms_of([&] { e.page->_refresh_nodes_tree_view(); }));
        }
    bench_pairs::report(state, {{"refresh of 8 running nodes ÷ one plain QWebSocket status round trip to one node",
                                 ours, base, Goal::ratio_at_most, 2},
                                {"of it: the core asking the 8 nodes ÷ the same round trip", asking, base,
                                 Goal::report, 0},
                                {"of it: the node table rebuilt ÷ the same round trip", table, base, Goal::report, 0}});
}

void BM_RefreshOneHung(benchmark::State& state) {
    Env& e = env();
    core_conf_glbl.init();
    // The section may already exist in the settings, so it is added only when it is not there.
    if (!core_conf_glbl.config.has_section("node")) core_conf_glbl.config.add_section("node");
    core_conf_glbl.config.set("node", "request_time_limit_sec", "1");
    // The limit set above, in ms. The two have to be changed together, since this value is the
    // baseline of the ratio.
    const double limit = 1000;
    const CloudNodePtr hung = e.nodes.last();
    double ours = 1e300;
    for (auto _ : state) {
        for (int rep = 0; rep < 2; ++rep) {
            const auto run = LocalProvider::running(hung);
            // kill() treats 0 and negative numbers as process groups, and 1 is the init process,
            // so anything up to 1 is refused before a signal is sent.
            if (!run || run->first <= 1) qFatal("no process to stop");
            ::kill(pid_t(run->first), SIGSTOP);
            // The stopped process still exists but cannot answer, so the refresh has to run into
            // the time limit for this node.
            ours = std::min(ours, bench_pairs::ms_of([&] { e.refresh(); }));
            ::kill(pid_t(run->first), SIGCONT);
            // A refresh after SIGCONT brings the page back to eight answering nodes before the
            // next repetition.
            e.refresh();
        }
    }
    // Removes the short limit, so the benchmarks that follow run with the usual one.
    core_conf_glbl.config.remove_option("node", "request_time_limit_sec");
    bench_pairs::report(state, {{"refresh of 8 nodes, one SIGSTOPped ÷ the status time limit (1 s here)", ours, limit,
                                 Goal::ratio_at_most, 1.1}});
}

void BM_GuiStall(benchmark::State& state) {
    Env& e = env();
    double idle = 0, busy = 0;
    for (auto _ : state) {
        // A node of its own, because the sequence ends by terminating it and the eight shared
        // nodes have to survive.
        const CloudNodePtr spare = e.launch(QStringLiteral("Spare"));
        e.refresh();
        // Records how long the busy phase took, so the idle window can be matched to it.
        QElapsedTimer span;
        span.start();
        {
            // The meter lives through the whole sequence, so its result is the worst stall of all
            // the operations together.
            StallMeter m;
            e.refresh();
            e.select(spare);
            const int before = e.changed;
            e.trigger("stop");
            spin_until([&] { return e.changed >= before + 2 && !LocalProvider::running(spare); });
            e.jobs_done();
            e.select(spare);
            const QString box = QStringLiteral("Your cloud node is ready: Spare");
            const int boxes = e.boxes_with(box);
            e.trigger("start");
            spin_until([&] { return e.boxes_with(box) > boxes; });
            e.jobs_done();
            // The node log: its dialog is closed as soon as it shows.
            e.select(spare);
            // The polling timer is started before the action. If the dialog runs its own event
            // loop inside the trigger, the timer still fires there and closes it; code placed
            // after the trigger would come too late.
            QTimer closer;
            bool log_shown = false;
            QObject::connect(&closer, &QTimer::timeout, [&] {
                if (QWidget* w = QApplication::activeModalWidget()) {
                    log_shown = true;
                    w->close();
                }
            });
            closer.start(5);
            e.trigger("node_log");
            spin_until([&] { return log_shown; }, 30000);
            closer.stop();
            e.select(spare);
            e.trigger("terminate");
            // Waits on the node's own state instead of a signal count, so the sequence is over
            // only when the termination has been recorded.
            spin_until([&] { return spare->state.load() == NodeState::TERMINATED; });
            e.jobs_done();
            busy = m.worst_excess_ms();
            // A step that ran into its time limit would otherwise leave a stall figure for an
            // incomplete sequence.
            if (!log_shown || spare->state.load() != NodeState::TERMINATED) state.SkipWithError("an operation did not end");
        }
        const qint64 ms = span.elapsed();
        StallMeter m;
        // The condition never holds, so this just lets the loop run for as long as the operations
        // took, up to 5 seconds. A longer window gives chance delays more room, hence the similar
        // length.
        spin_until([&] { return false; }, int(std::min<qint64>(ms, 5000)));
        idle = m.worst_excess_ms();
    }
    bench_pairs::report(state, {{"longest stall of a 10 ms GUI timer during refresh, stop, start, node log and "
                                 "terminate, beyond an idle window",
                                 busy, idle, Goal::excess_at_most, 40}});
}

// Times just the trigger call, meaning the work done before control returns to the event loop. The
// reset itself goes on afterwards and is waited for untimed, so that repetitions do not overlap.
void BM_Reset(benchmark::State& state) {
    Env& e = env();
    const CloudNodePtr n = e.nodes.at(1);
    const QString box = QStringLiteral("Your cloud node is ready: ") + n->name;
    double ours = 1e300;
    const double base = best_round_trip(n);
    for (auto _ : state) {
        for (int rep = 0; rep < 5; ++rep) {
            e.refresh();
            e.select(n);
            const int boxes = e.boxes_with(box);
            ours = std::min(ours, bench_pairs::ms_of([&] { e.trigger("reset"); }));
            spin_until([&] { return e.boxes_with(box) > boxes; });
            e.jobs_done();
        }
    }
    bench_pairs::report(state, {{"reset of a healthy node, its part on the GUI thread ÷ one plain status round trip",
                                 ours, base, Goal::ratio_at_most, 3}});
}

// The dialog's OK: the preparation on the GUI thread, the launch job, the
// readiness wait, until the ready box.
void BM_Launch(benchmark::State& state) {
    Env& e = env();
    double ours = 1e300, base = 1e300, gui = 1e300, crypto = 1e300;
    for (auto _ : state) {
        for (int rep = 0; rep < 5; ++rep) {
            // The name is different in each repetition, so its ready box and its node can be told
            // from the others.
            const QString name = QStringLiteral("Launched %1").arg(rep);
            std::unique_ptr<CloudLaunchDialog> d(
                HLVDialog::create<CloudLaunchDialog>(e.page->tab_widget, e.ctx.get()));
            // OK becomes available only once the dialog is ready, so that preparation is waited
            // for and left out of the time.
            spin_until([&] { return d->button_box->isEnabled(); });
            d->advanced_options_widget->ui->name_edit->setText(name);
            const QString box = QStringLiteral("Your cloud node is ready: ") + name;
            const int before = e.boxes_with(box);
            ours = std::min(ours, bench_pairs::ms_of([&] {
                // Nested timing: the inner figure is the accept handler alone, the outer one goes
                // on until the ready box. The handler is called directly, without showing the
                // dialog.
                gui = std::min(gui, bench_pairs::ms_of([&] { e.page->_launch_accepted(d.get()); }));
                spin_until([&] { return e.boxes_with(box) > before; });
            }));
            e.jobs_done();
            // The launched node is found by its name and ended, so leftover processes do not
            // burden the next repetition.
            for (const auto& n : e.cm()->node_list())
                if (n->name == name) e.cm()->terminate_node(CloudManager::local_region(), nullptr, n->instance_id);
            BareNode bare;
            base = std::min(base, bare.start_ms());
            bare.sigterm_ms();
            // The baseline for the GUI part: the Python call that creates the session material,
            // including taking the lock. After the first time the import is just a lookup, and the
            // best of five counts.
            crypto = std::min(crypto, bench_pairs::ms_of([] {
                Gil gil;
                py::module_::import("hlv_engine.api").attr("cloud_session_package")();
            }));
        }
    }
    bench_pairs::report(
        state, {{"launch here, from OK until the ready box ÷ a bare halvora-node start to its first status answer",
                 ours, base, Goal::ratio_at_most, 1.5},
                {"the GUI thread's part of OK (material, key pair, files, job start) ÷ the cryptography calls alone",
                 gui, crypto, Goal::ratio_at_most, 1.5}});
}

// The interpreter reads its environment once: both copies change.
void set_aws_endpoint(const QByteArray& url) {
    if (url.isEmpty()) qunsetenv("HALVORA_AWS_ENDPOINT_URL");
    else qputenv("HALVORA_AWS_ENDPOINT_URL", url);
    Gil gil;
    py::object env = py::module_::import("os").attr("environ");
    // The None default makes the removal harmless when the variable is not set; without it Python
    // would raise a KeyError.
    if (url.isEmpty()) env.attr("pop")("HALVORA_AWS_ENDPOINT_URL", py::none());
    else env["HALVORA_AWS_ENDPOINT_URL"] = py::str(url.toStdString());
}

void BM_LaunchDialogStall(benchmark::State& state) {
    Env& e = env();
    double busy = 0, idle = 0;
    QTcpServer silent;  // takes connections, never answers
    // No port is given, so the system picks a free one, which is then read back for the endpoint
    // address.
    silent.listen(QHostAddress::LocalHost);
    set_aws_endpoint("http://127.0.0.1:" + QByteArray::number(silent.serverPort()));
    // The entry becomes the default configuration, so the dialog opened below starts out with this
    // AWS region.
    core_conf_glbl.add_cloud_config_as_default(
        CloudConf("AWS", "eu-west-1", "123456789012", "bench", "AKIABENCH", "secret", QString()));
    for (auto _ : state) {
        {
            // The meter is started before the dialog is created and read after it is destroyed, so
            // a block while opening or closing counts as well as one during the two-second wait.
            StallMeter m;
            std::unique_ptr<CloudLaunchDialog> d(
                HLVDialog::create<CloudLaunchDialog>(e.page->tab_widget, e.ctx.get()));
            d->show();
            spin_until([&] { return false; }, 2000);
            d->reject();
            d.reset();
            busy = m.worst_excess_ms();
        }
        // Jobs the dialog started may still be waiting on the silent server; they have to end
        // first, or the idle window would not be idle.
        e.jobs_done();
        StallMeter m;
        spin_until([&] { return false; }, 2000);
        idle = m.worst_excess_ms();
    }
    // Puts the first configuration back as the default and removes the endpoint, so nothing after
    // this is pointed at the silent server.
    core_conf_glbl.set_cloud__default_config_index(0);
    set_aws_endpoint(QByteArray());
    bench_pairs::report(state, {{"longest stall of a 10 ms GUI timer while the launch dialog waits on an AWS region "
                                 "that never answers, beyond an idle window",
                                 busy, idle, Goal::excess_at_most, 40}});
}

}  // namespace

// Run in this order, the first benchmark to execute also builds the shared environment. These
// registrations use no manual time, so the library's own time includes setup and waiting; the
// figures that matter are the reported pairs.
BENCHMARK(BM_StartUntilReadyBox)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Stop)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefreshOneHung)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GuiStall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Reset)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Launch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LaunchDialogStall)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Set before the application and the interpreter start, so settings and node files go into the
    // temporary home. The directory is declared first and therefore removed last.
    qputenv("HOME", home.path().toUtf8());
    // Has to be decided before QApplication is constructed, which is when Qt picks its platform. A
    // value set by the caller wins, so the window can be shown on a real display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE")) qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
    QApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // If a filter left no benchmark to run, this call builds the environment just to take it down
    // again.
    Env& e = env();
    e.jobs_done();
    // Local nodes are separate processes and would outlive this program, so those not yet
    // terminated are ended here. An exception from one does not keep the others from being
    // handled.
    for (const auto& n : e.cm()->node_list())
        if (n->is_local_machine_node() && n->state.load() != NodeState::TERMINATED) try {
                e.cm()->terminate_node(CloudManager::local_region(), nullptr, n->instance_id);
            } catch (...) {
            }
    // Taken down in the reverse of the order they were built, as the page uses the context and the
    // context uses the window, and all of it before the interpreter stops.
    e.page.reset();
    e.ctx.reset();
    e.win.reset();
    PyRuntime::stop();
    return 0;
}
