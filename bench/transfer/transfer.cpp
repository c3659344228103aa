// File copies with a node on this machine beside QFile::copy of the same
// bytes on the same disk: a 1 GB file each way, within the node and on this
// machine, with the peak memory of the studio and the node; 10,000 small
// files through the File Transfer tab with the window's longest stall; and
// the quick upload of a 1,000,000 x 10 frame against to_csv plus a copy; and
// the same 10,000 files pasted into a node in the real studio, its window
// pinged every 10 ms through the automation channel.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include "bench_node.h"
#include "bench_pairs.h"
#include "common_widgets/hlv_status_bar.h"
#include "event_hub/event_hub.h"
#include "fast_send/fast_send.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/transfer/file_transfer_mgr.h"
#include "halvoracore/transfer/node_file_io.h"
#include "halvoracore/worksheet/ws.h"
#include "halvoracore/worksheet/wsm.h"
#include "msg_box/msg_box.h"
#include "relay_page/relay_page.h"
#include "relay_page/relay_page_ui.h"
#include "runtime_context/runtime_context.h"
#include "studio.h"

using namespace halvoracore;
using bench_pairs::Goal;
using bench_pairs::Measure;

namespace {

// The least window a RuntimeContext and a RelayPage can be given here: real bars and a real tab
// holder, all children of the window and so deleted with it, but no page deck. frame_page_deck()
// answers null, so the benchmarks make, open and drop their pages themselves instead of leaving
// that to a deck.
class BenchWindow : public QMainWindow, public IMainFrame {
public:
    BenchWindow() {
        tab_holder = new QTabWidget(this);
        setCentralWidget(tab_holder);
        toolbar = addToolBar(QStringLiteral("main"));
        menubar = new QMenuBar(this);
        setMenuBar(menubar);
        statusbar = new HLVStatusBar(this);
        setStatusBar(statusbar);
        // Neither this action nor the menu below has a text; the object name is all that tells
        // them apart, so its spelling matters.
        toolbar->addAction(QString())->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
        menubar->addMenu(QString())->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
    }
    QToolBar* frame_toolbar() const override { return toolbar; }
    QMenuBar* frame_menubar() const override { return menubar; }
    IStatusBar* frame_statusbar() const override { return statusbar; }
    QTabWidget* frame_tab_holder() const override { return tab_holder; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return nullptr; }
    QTabWidget* tab_holder;
    QToolBar* toolbar;
    QMenuBar* menubar;
    HLVStatusBar* statusbar;
};

// home is the directory on this machine that the node sees as /home/ubuntu, so a file put at home
// + "/big.bin" is /home/ubuntu/big.bin in a request to the node. This lets the benchmarks place
// sources and remove results directly on the disk, without going through the node.
struct Env {
    QTemporaryDir dir;
    std::unique_ptr<BenchWindow> win;
    std::unique_ptr<RuntimeContext> ctx;
    CloudNodePtr node;
    QString home;
    pid_t node_pid = 0;
};

// Built at the first call and kept for the whole program, so the benchmarks share one window and
// one node. Each of them calls it ahead of its loop, which keeps the launch out of the
// measurements. The object is never deleted: its destructors do not run, and main has to end the
// node and remove dir itself. A QApplication and the running interpreter are needed before the
// first call.
Env& env() {
    static Env* e = [] {
        auto* x = new Env;
        x->win = std::make_unique<BenchWindow>();
        x->ctx = std::make_unique<RuntimeContext>(x->win.get());
        APIManager api(x->ctx->cloud_manager.get());
        const CloudNodePtr n = bench_node::launch_ready(api);
        x->node = n;
        x->ctx->set_current_ready_node(n);
        x->home = LocalProvider::node_dir(n) + "/home";
        // The node's run file lies beside its directory, not in it, and holds the process id that
        // the memory readings need. JSON numbers are read as double, hence the cast; a missing
        // file or entry gives 0.
        QFile run(LocalProvider::node_dir(n) + ".json");
        run.open(QIODevice::ReadOnly);
        x->node_pid = pid_t(QJsonDocument::fromJson(run.readAll()).object().value("pid").toDouble());
        return x;
    }();
    return *e;
}

// Peak resident memory since the last reset, in MB.
void reset_peak(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // On Linux, writing 5 here sets the process's VmHWM back to its present resident size, so the
    // next reading shows the peak from this moment on. If the file cannot be opened, the old peak
    // stays.
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}
// Reads the VmHWM line, which is in kB: after the six characters of the label, "204800 kB" becomes
// 204800 / 1024 = 200 MB. A process whose status cannot be read gives 0.
double peak_mb(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// Size and time are read at path, but the result carries shown. For a local file the two are the
// same; for a file on the node, path is its place on this machine's disk and shown is the name the
// node knows it by.
FileStatus status_of(const QString& path, const QString& shown) {
    const QFileInfo fi(path);
    FileStatus f;
    f.file_path = shown;
    f.file_size = fi.size();
    // Seconds with the milliseconds as a fraction: 1,500 ms become 1.5.
    f.file_epoch = double(fi.lastModified().toMSecsSinceEpoch()) / 1000.0;
    return f;
}

void write_big(const QString& path, qint64 size) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(8 << 20, Qt::Uninitialized);
    // Gives varied bytes rather than a run of one value. The product is unsigned and wraps at 32
    // bits, and its top byte is kept: i = 1 gives 158, i = 2 gives 60.
    for (int i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 24);
    // The last write is cut to what is left: 20 MB would go out as 8, 8 and 4. The 1 GB asked for
    // below is exactly 128 whole blocks.
    for (qint64 done = 0; done < size; done += block.size()) f.write(block.constData(), std::min<qint64>(block.size(), size - done));
}

// Times four copies, each in turn with the same QFile::copy, and then makes separate single passes
// for the memory, so that resetting and reading the peaks does not disturb the timings.
void BM_OneGigabyteEachWay(benchmark::State& state) {
    Env& e = env();
    const qint64 size = qint64(1) << 30;
    const QString big = e.dir.path() + "/big.bin";
    write_big(big, size);
    // Put straight into the node's home, because the download and the copy within the node need a
    // source there.
    QFile::copy(big, e.home + "/big.bin");
    const FileStatus local = status_of(big, big);
    const FileStatus on_node = status_of(e.home + "/big.bin", "/home/ubuntu/big.bin");
    const WebSocketClientPtr client = e.ctx->cloud_manager->node_client(e.node);
    const file_io::Pace pace = file_io::Pace::from_settings();
    const QString base_copy = e.dir.path() + "/base.bin";
    auto base = [&] { QFile::copy(big, base_copy); };
    // QFile::copy does not overwrite: with base.bin still there it would fail at once and the next
    // turn would time nothing. Every target is removed, whichever copy made it; removing one that
    // does not exist does no harm.
    auto clear = [&] {
        QFile::remove(base_copy);
        QFile::remove(e.home + "/up.bin");
        QFile::remove(e.home + "/same.bin");
        QFile::remove(e.dir.path() + "/down.bin");
        QFile::remove(e.dir.path() + "/local.bin");
    };
    std::vector<Measure> m;
    for (auto _ : state) {
        const auto up = bench_pairs::best_in_turn(
            2, [&] { file_io::upload_local_file(client, local, "/home/ubuntu/up.bin", pace, nullptr, nullptr); }, base, clear);
        const auto down = bench_pairs::best_in_turn(
            2, [&] { file_io::download_node_file(client, on_node, e.dir.path() + "/down.bin", pace, nullptr, nullptr); }, base,
            clear);
        const auto same = bench_pairs::best_in_turn(
            2, [&] { file_io::copy_within_node(client, on_node, "/home/ubuntu/same.bin", pace, nullptr, nullptr); }, base,
            clear);
        const auto here = bench_pairs::best_in_turn(
            2, [&] { file_io::copy_local_file(local, e.dir.path() + "/local.bin", pace, nullptr, nullptr); }, base, clear);

        // Peak memory of each side during the copy, beside QFile::copy's.
        const pid_t self = getpid();
        clear();
        // Both peaks are reset after the clearing and right before the copy, so that what ran
        // earlier does not count.
        reset_peak(self);
        reset_peak(e.node_pid);
        base();
        // QFile::copy runs in this process, so the node's figure here is its level while idle.
        const double base_self = peak_mb(self), base_node = peak_mb(e.node_pid);
        clear();
        reset_peak(self);
        reset_peak(e.node_pid);
        file_io::upload_local_file(client, local, "/home/ubuntu/up.bin", pace, nullptr, nullptr);
        const double up_self = peak_mb(self), up_node = peak_mb(e.node_pid);
        // Without this second reset the upload's peak would still stand in the download's figures.
        // No clearing is needed in between, as the two write to different files.
        reset_peak(self);
        reset_peak(e.node_pid);
        file_io::download_node_file(client, on_node, e.dir.path() + "/down.bin", pace, nullptr, nullptr);
        const double down_self = peak_mb(self), down_node = peak_mb(e.node_pid);
        clear();
        // The memory lines compare by difference, not by ratio: a studio peak of 300 MB beside 250
        // MB for QFile::copy is an excess of 50, within the 64 allowed.
        m = {
            {"1 GB this machine to node ÷ QFile::copy", up.first, up.second, Goal::ratio_at_most, 2.5},
            {"1 GB node to this machine ÷ QFile::copy", down.first, down.second, Goal::ratio_at_most, 2.5},
            {"1 GB within the node ÷ QFile::copy", same.first, same.second, Goal::ratio_at_most, 1.2},
            {"1 GB this machine to this machine ÷ QFile::copy", here.first, here.second, Goal::ratio_at_most, 1.2},
            {"studio peak memory, 1 GB upload − QFile::copy's", up_self, base_self, Goal::excess_at_most, 64, "MB"},
            {"node peak memory, 1 GB upload − QFile::copy's", up_node, base_node, Goal::excess_at_most, 64, "MB"},
            {"studio peak memory, 1 GB download − QFile::copy's", down_self, base_self, Goal::excess_at_most, 64, "MB"},
            {"node peak memory, 1 GB download − QFile::copy's", down_node, base_node, Goal::excess_at_most, 64, "MB"},
        };
    }
    QFile::remove(big);
    QFile::remove(e.home + "/big.bin");
    bench_pairs::report(state, m);
}

// Runs the event loop until done() holds, timing a 10 ms timer's longest gap.
double longest_gap_ms_until(const std::function<bool()>& done, int limit_ms = 600000) {
    // since restarts at each tick and measures one gap; total runs on and ends the wait at
    // limit_ms even if done() never holds. The return value does not tell the two endings apart.
    QElapsedTimer since, total;
    since.start();
    total.start();
    double longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, double(since.elapsed()));
        since.restart();
    });
    tick.start();
    while (!done() && total.elapsed() < limit_ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // The timer's own interval is taken off, so a gap of 52 ms counts as a stall of 42 ms, and a
    // window that is never late gives 0.
    return std::max(0.0, longest - 10);
}

// The same 10,000 files go once through a File Transfer tab and once through a plain loop of
// QFile::copy. The source folder is written ahead of the loop, outside both timings.
void BM_TenThousandSmallFilesThroughTheTab(benchmark::State& state) {
    Env& e = env();
    const QString folder = e.dir.path() + "/small";
    QDir().mkpath(folder);
    const QByteArray four_k(4096, 'x');
    QStringList files;
    for (int i = 0; i < 10000; ++i) {
        const QString p = QStringLiteral("%1/f%2.txt").arg(folder).arg(i, 5, 10, QLatin1Char('0'));
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write(four_k);
        files << p;
    }
    std::vector<Measure> m;
    for (auto _ : state) {
        FileTransferDef d;
        d.source_conn_conf = std::make_shared<LocalFileConnConf>();
        d.target_conn_conf = std::make_shared<NodeFileConnConf>("/home/ubuntu");
        d.target_node = e.node;
        d.source_path_list = QStringList{folder};
        d.target_dir_path = "/home/ubuntu/many";
        d.source_path_to_cut = e.dir.path();
        // The transfer starts without a click on the tab's button, so the time holds no wait for
        // one.
        d.auto_start_transfer = true;
        QElapsedTimer t;
        t.start();
        auto page = Tab::create<RelayPage>(1, QStringLiteral("File Transfer"), e.ctx.get(),
                                           std::make_shared<FileTransferDef>(d), TabState::READY);
        page->open();
        // The end is recognised by the button's text. If that label is ever reworded, this has to
        // follow, or the wait runs to its limit of ten minutes.
        const double stall = longest_gap_ms_until(
            [&] { return page->ui->start_transfer_button->text() == QLatin1String("File transfer completed - close tab"); });
        // Counted from before the tab was created, so making and opening it are part of the time.
        const double ours = double(t.elapsed());
        // The tab is gone before the idle window is measured, so nothing of it adds to the idle
        // figure.
        page->delete_tab();
        page.reset();
        // Runs the same event loop for two seconds with no transfer going on. The captured timer
        // starts out invalid and is started by the first call, so the two seconds begin with the
        // measurement itself.
        const double idle = longest_gap_ms_until([&, t0 = QElapsedTimer()]() mutable {
            if (!t0.isValid()) t0.start();
            return t0.elapsed() > 2000;
        });
        const QString copies = e.dir.path() + "/copies";
        QDir().mkpath(copies);
        const double base = bench_pairs::ms_of([&] {
            for (const QString& f : files) QFile::copy(f, copies + "/" + QFileInfo(f).fileName());
        });
        // Both copies are removed so that another iteration starts from empty targets; QFile::copy
        // would fail on files already there.
        QDir(copies).removeRecursively();
        QDir(e.home + "/many").removeRecursively();
        m = {
            {"10,000 files of 4 KB to the node through the tab ÷ QFile::copy", ours, base, Goal::ratio_at_most, 4},
            {"longest stall of a 10 ms timer meanwhile − idle window", stall, idle, Goal::excess_at_most, 40},
        };
    }
    QDir(folder).removeRecursively();
    bench_pairs::report(state, m);
}

// The slowest answer to a ping every 10 ms until done() holds (asked every
// 50 pings), in ms.
double slowest_ping_ms_until(e2e::Studio& s, const std::function<bool()>& done, int limit_ms = 600000) {
    QElapsedTimer total;
    total.start();
    double slowest = 0;
    // done() is asked at pings 50, 100 and so on, outside the timed part, because it may send
    // calls of its own to the studio. The time limit also ends the loop, with the same kind of
    // result.
    for (int n = 1; total.elapsed() < limit_ms; ++n) {
        QElapsedTimer t;
        t.start();
        s.call(QStringLiteral("ping"));
        slowest = std::max(slowest, double(t.nsecsElapsed()) / 1e6);
        QThread::msleep(10);
        if (n % 50 == 0 && done()) break;
    }
    return slowest;
}

// Drives a separate studio process through its automation calls, where the benchmark above runs
// the tab in this process. Here the window's stalls show as slow answers to a ping.
void BM_TenThousandSmallFilesUnderThePing(benchmark::State& state) {
    Env& e = env();
    const QString folder = QDir::homePath() + "/many_up";
    const QByteArray four_k(4096, 'x');
    QDir().mkpath(folder);
    for (int i = 0; i < 10000; ++i) {
        QFile f(QStringLiteral("%1/f%2.txt").arg(folder).arg(i, 5, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write(four_k);
    }
    // Made directly on the disk before the studio starts, since the paste below needs this folder
    // to be listed in the node's tree.
    QDir().mkpath(e.home + "/data");
    e2e::Studio s;
    // main has pointed HOME at a temporary directory. The studio gets the same one, so its tree
    // shows the many_up folder written above.
    s.set_env(QStringLiteral("HOME"), QDir::homePath());
    std::vector<Measure> m;
    // A studio that does not start still leaves a line in the report: zeros, with the error as its
    // note.
    if (!s.start()) {
        m = {{"slowest ping answer while 10,000 files go to the node − idle", 0, 0, Goal::excess_at_most, 40, "ms",
              ("the studio did not start: " + s.error()).toStdString()}};
        bench_pairs::report(state, m);
        return;
    }
    // Repeats the request until the studio answers ok, since a tree may still be loading its rows;
    // false means the row did not come in time.
    auto item = [&](const QString& tree, const QJsonArray& path, bool anywhere) {
        return s.wait_for(QStringLiteral("item"), {{"name", tree}, {"path", path}, {"anywhere", anywhere}},
                          [](const QJsonObject& r) { return r.value("ok").toBool(); })
            .value("ok")
            .toBool();
    };
    auto button = [&] {
        return s.call(QStringLiteral("find"), {{"name", "start_transfer_button"}, {"scope", "tab"}});
    };
    for (auto _ : state) {
        std::string note;
        s.choose_node(e.node->name);
        // As a user does: copy the folder in the Explore tab, paste it into the node's data folder.
        const bool listed = item("navigate_tree_view", {QFileInfo(QDir::homePath()).fileName(), "many_up"}, true);
        s.call(QStringLiteral("action"), {{"name", "copy"}});
        s.call(QStringLiteral("item"), {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"Cloud Node File"}}});
        const bool node_listed = item("navigate_tree_view", {"data"}, false);
        if (!listed || !node_listed) note = "the folders were not listed";
        // done() is true at once but is not asked before ping 50, so this ends there or after one
        // second, whichever comes first.
        const double idle = slowest_ping_ms_until(s, [] { return true; }, 1000);
        s.call(QStringLiteral("action"), {{"name", "paste"}});
        // done() is asked many times while the transfer runs. The flag keeps it from clicking the
        // button again after the first time it was found enabled and ready to start.
        bool started = false;
        const double busy = slowest_ping_ms_until(s, [&] {
            const QJsonObject b = button();
            const QString text = b.value("text").toString();
            if (!started && text == QLatin1String("Start Transfer") && b.value("enabled").toBool()) {
                started = true;
                s.call(QStringLiteral("click"), {{"name", "start_transfer_button"}, {"scope", "tab"}});
            }
            return text == QLatin1String("File transfer completed - close tab");
        });
        // The loop above also ends on its time limit, so the button is asked once more to tell a
        // finished transfer from one that ran out of time.
        if (button().value("text").toString() != QLatin1String("File transfer completed - close tab"))
            note = "the transfer did not end";
        // The same button that started the transfer now closes the tab.
        s.call(QStringLiteral("click"), {{"name", "start_transfer_button"}, {"scope", "tab"}});
        QDir(e.home + "/data/many_up").removeRecursively();
        m = {{"slowest ping answer while 10,000 files go to the node − idle", busy, idle, Goal::excess_at_most, 40,
              "ms", note}};
    }
    // The studio ends before its source folder is removed.
    s.quit();
    QDir(folder).removeRecursively();
    bench_pairs::report(state, m);
}

// Sends a frame of ten columns, eight of random numbers, an id and a name, through the quick
// upload, and compares the time until it is on the node with writing it as csv and copying that
// file once.
void BM_QuickUploadOfAMillionRows(benchmark::State& state) {
    Env& e = env();
    DataFrameHandle frame;
    {
        Gil gil;
        py::dict scope;
        py::exec(R"(
import numpy as np, pandas as pd
n = 1000000
rng = np.random.default_rng(3)
df = pd.DataFrame({f'c{i}': rng.normal(size=n) for i in range(8)})
df['id'] = np.arange(n)
df['name'] = ['n%d' % (i % 5000) for i in range(n)]
)",
                 scope);
        // The handle needs its own reference to the frame, as scope goes at the end of this block
        // while the frame is used in every iteration. It is made while the interpreter's lock is
        // still held.
        frame = DataFrameHandle::from_borrowed(py::object(scope["df"]).ptr());
    }
    // As the page deck does: a tab per request, closing itself by id.
    std::unique_ptr<RelayPage> page;
    bool landed = false;
    // The two handlers below hold page and landed by reference. receiver is declared after both
    // and so is destroyed before them.
    QObject receiver;
    e.ctx->signals->connect_to_on_file_transfer_request(
        [&](const QVariant& v) {
            page = Tab::create<RelayPage>(2, QStringLiteral("File Transfer"), e.ctx.get(),
                                          std::make_shared<FileTransferDef>(v.value<FileTransferDef>()), TabState::READY);
            // The page asks to be closed by its id, and with no deck here that request is ignored;
            // the page stays alive until the reset after the timing.
            page->close_request_handler = [&](int) {};
            page->open();
        },
        &receiver);
    // The request to open the uploaded file as a sheet is taken as the sign that it has arrived;
    // no sheet is opened.
    e.ctx->signals->connect_to_on_open_sheet_view_from_node(
        [&](const CloudNodePtr&, const QString&, const QString&, bool) { landed = true; }, &receiver);
    MsgBox box;
    std::vector<Measure> m;
    for (auto _ : state) {
        auto wsm = std::make_shared<WorksheetManager>();
        wsm->tab_name = "quick";
        wsm->ws = std::make_shared<Worksheet>(frame);
        // Reset for each iteration, or the wait below would end at once on the landing before.
        landed = false;
        const double ours = bench_pairs::ms_of([&] {
            CloudNodeFastSend(e.ctx.get(), std::make_shared<LocalFileConnConf>("/nowhere/quick.csv"), wsm, &box)
                .ask_for_cloud_node();
            // Used here for its event loop, not for its result: the upload needs events to be
            // processed until it lands. If it never does, the wait ends after ten minutes and the
            // report carries the note "did not land".
            longest_gap_ms_until([&] { return landed; });
        });
        page.reset();
        const QString csv = e.dir.path() + "/quick.csv";
        // The interpreter's lock is held for to_csv alone and given back before the copy, though
        // both are in the timed part.
        const double base = bench_pairs::ms_of([&] {
            {
                Gil gil;
                py::reinterpret_borrow<py::object>(frame.ptr()).attr("to_csv")(to_py(csv), py::arg("index") = false);
            }
            QFile::copy(csv, e.dir.path() + "/quick_copy.csv");
        });
        QFile::remove(csv);
        QFile::remove(e.dir.path() + "/quick_copy.csv");
        // Clears what the upload left in the node's home, so the next iteration does not meet an
        // older file.
        QDir(e.home + "/uploads").removeRecursively();
        m = {{"quick upload of 1,000,000 x 10 until on the node ÷ to_csv + QFile::copy", ours, base, Goal::ratio_at_most,
              1.2, "ms", landed ? "" : "did not land"}};
    }
    bench_pairs::report(state, m);
}

}  // namespace

// One iteration each: the bodies are long, and they repeat the short parts themselves where that
// is needed.
BENCHMARK(BM_OneGigabyteEachWay)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TenThousandSmallFilesThroughTheTab)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TenThousandSmallFilesUnderThePing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuickUploadOfAMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    // A fresh home keeps the run away from the user's own files and settings. It is set before
    // QApplication and before the node starts, so that both see it, and as the first local it is
    // removed last.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    icons_glbl.reset_icons();
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The shared Env is never destroyed, so the node is ended here by hand, while the interpreter
    // is still running.
    env().ctx->cloud_manager->terminate_node(CloudManager::local_region(), nullptr, env().node->instance_id);
    // For the same reason the QTemporaryDir inside it does not remove itself.
    QDir(env().dir.path()).removeRecursively();
    PyRuntime::stop();
    return 0;
}
