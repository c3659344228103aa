// A node on this machine beside the same work done in one process: a one-step
// batch from run_step_list_on_node to the first non-busy state against the
// step run locally; the 1,000,000 x 10 frame fetched from a worker against
// the core's own DuckDB write and read of it; a worker killed mid-step until
// the caller has its failure, against a step that fails by itself. The Dask
// group-by figures come from node_dask.py beside this file, run at the end
// (into HALVORA_BENCH_RESULTS when set). The node's peak memory while it
// serves a 2.2 GB download in ranged reads, relays a large answer of a
// worker and passes on a large record.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <atomic>
#include <functional>
#include <thread>

#include "bench_node.h"
#include "bench_pairs.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/transfer/node_file_io.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;

namespace {

// Measures what it costs to run work through a node process instead of in this one, in time and in
// the node's memory. env() launches a single node on first use and writes the input files into its
// home directory; the benchmarks share that node and open their own worksheets or workers on it. A
// file written under env().home is the one the node knows under /home/ubuntu, so both paths appear
// for the same data. The local step has to run before the batch on the node, because its mean is
// handed over through a static. main sets the environment before anything starts, terminates the
// node after the benchmarks and then decides whether the Dask script runs.
struct Env {
    std::unique_ptr<CloudManager> cm;
    CloudNodePtr node;
    QString home;
};

// The static is built once, on the first call, so the launch and the writing of the files fall to
// whichever benchmark asks first. They stay out of the measured times because each benchmark calls
// env() before its timed part.
Env& env() {
    static Env e = [] {
        Env x;
        // Held by pointer, so the manager keeps its address when the struct is returned, and raw
        // pointers taken from it stay valid.
        x.cm = std::make_unique<CloudManager>();
        APIManager api(x.cm.get());
        const CloudNodePtr n = bench_node::launch_ready(api);
        x.node = n;
        x.home = CloudManager::local_nodes_dir() + "/" + n->uuid + "/home";
        Gil gil;
        py::dict scope;
        scope["home"] = x.home.toStdString();
        // The parquet file holds all 1,000,000 rows and the csv the first 100,000 of them. The
        // seed is fixed, so repeated runs work on the same values.
        py::exec(R"(
import numpy as np, pandas as pd
from hlv_engine import api
n = 1000000
rng = np.random.default_rng(7)
big = pd.DataFrame({'id': np.arange(n), 'a': rng.normal(size=n), 'b': rng.random(n), 'c': rng.integers(0, 1000, n),
                    'd': rng.integers(0, 10**9, n), 'name': ['n%d' % (i % 5000) for i in range(n)],
                    'city': ['c%d' % (i % 97) for i in range(n)], 'flag': rng.random(n) < 0.5,
                    'when': pd.date_range('2001-01-01', periods=n, freq='37s'), 'e': rng.normal(size=n)})
api.write_parquet(big, home + '/big.parquet')
small = big.head(100000)
small.to_csv(home + '/small.csv', index=False)
)",
                 scope);
        return x;
    }();
    return e;
}

// Column a holds random normal values, so the sort gets unordered input.
StepList one_sort() {
    return steps_from_dict_list(QJsonDocument::fromJson(
        R"([{"step_type":"SORT","step_params":{"COLUMN_LIST":["a"],"ASCENDING_LIST":[true]}}])").array().toVariantList());
}

// As the studio waits: the node holds each question until the batch ends.
bool wait_free(WorksheetManager& wsm) {
    GetWSStateRequest held;
    // The loop has no sleep of its own; the pause between questions comes from the node holding
    // each one.
    held.wait_ms = 250;
    for (;;) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(wsm.api_manager->get_response(wsm.webs_client, held));
        // A missing reply, one of another type or an unsuccessful one all return false.
        // BM_WorkerKilledMidStep relies on this to notice the failure. There is no time limit
        // here, so a batch that stays busy keeps the caller waiting.
        if (!st || !st->op_result.success) return false;
        if (!st->busy) return true;
    }
}

using bench_pairs::Goal;

// Carries the local mean from BM_StepLocal to BM_StepBatchOnNode. It is 0 until the former has
// run, so a filter that selects only the batch reports its whole time as the excess.
double& local_step_ms() {
    static double ms = 0;
    return ms;
}

void BM_StepLocal(benchmark::State& state) {
    // A null node makes the worksheet work in this process.
    WorksheetManager wsm(nullptr, env().cm.get());
    if (!wsm.load(std::make_shared<LocalFileConnConf>(env().home + "/small.csv")).success) state.SkipWithError("load");
    const StepList steps = one_sort();
    double total = 0;
    for (auto _ : state) total += bench_pairs::ms_of([&] { wsm.run_step_list(steps, true); });
    // The mean over the iterations, in milliseconds, not the best time.
    local_step_ms() = total / double(state.iterations());
}

// Reported beside the local step, which runs first.
void BM_StepBatchOnNode(benchmark::State& state) {
    WorksheetManager wsm(env().node, env().cm.get());
    if (!wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv")).success) state.SkipWithError("load");
    const StepList steps = one_sort();
    double total = 0;
    for (auto _ : state) {
        // Covers both sending the batch and waiting for it, since the call alone does not show
        // that the step has finished.
        total += bench_pairs::ms_of([&] {
            wsm.run_step_list_on_node(steps, true);
            if (!wait_free(wsm)) state.SkipWithError("state");
        });
    }
    // The goal is on the difference of the two means: 58 ms on the node against 50 ms locally is
    // an excess of 8, within the limit of 10.
    bench_pairs::report(state, {{"one-step batch on a node, run_step_list_on_node to the first non-busy state, "
                                 "beyond the same step locally",
                                 total / double(state.iterations()), local_step_ms(), Goal::excess_at_most, 10}});
}

// Both in turn, so a machine busy with other work weighs on each alike: the
// fetch of the frame from a worker against the core's own DuckDB write and
// read of it in one process.
void BM_GetDFRatioInTurn(benchmark::State& state) {
    WorksheetManager wsm(env().node, env().cm.get());
    if (!wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/big.parquet")).success) state.SkipWithError("load");
    double node_ms = 0, local_ms = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        auto [df, r] = wsm.api_manager->get_df(wsm.webs_client, GetDFRequest());
        if (!r.success) state.SkipWithError("get_df");
        node_ms += t.nsecsElapsed() / 1e6;
        // Taken after the node's time has been added up, so waiting for the lock does not count
        // towards the fetch.
        Gil gil;
        py::module_ api = py::module_::import("hlv_engine.api");
        // Restarted after the import, which would otherwise weigh on the first local measure.
        t.restart();
        // Borrowing adds a reference of its own, so the fetched frame stays owned by df as well.
        // The same frame is thus used for both sides.
        py::object b = api.attr("frame_to_wire")(py::reinterpret_borrow<py::object>(df.ptr()));
        benchmark::DoNotOptimize(api.attr("frame_from_wire")(b));
        local_ms += t.nsecsElapsed() / 1e6;
    }
    const double n = double(state.iterations());
    bench_pairs::report(state, {{"GetDFRequest of the 1,000,000 x 10 frame ÷ DuckDB write and read of it in one "
                                 "process, in turn",
                                 node_ms / n, local_ms / n, Goal::ratio_at_most, 1.1}});
}

// Sends the code as plain text, as the second parameter tells the step. Nothing is returned about
// the outcome; callers learn of it through wait_free().
void run_code_on_node(WorksheetManager& wsm, const char* code) {
    const QJsonObject params{{"CODE_BLOCK", code}, {"CODE_BLOCK_IS_ENCODED", false}};
    const QJsonArray list{QJsonObject{{"step_type", "RUN_CODE"}, {"step_params", params}}};
    wsm.run_step_list_on_node(steps_from_dict_list(list.toVariantList()));
}

// Time from the kill of a worker in a long step to the caller's failure,
// beside a step whose code fails at once, from its start to the failure.
void BM_WorkerKilledMidStep(benchmark::State& state) {
    double killed = 0, raised = 0;
    for (auto _ : state) {
        // A new worksheet for each iteration, because the worker behind it does not survive.
        WorksheetManager wsm(env().node, env().cm.get());
        wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv"));
        // The sleep keeps the step running far longer than the pause and the kill below, so the
        // wait ends through the kill and not through the step's own end.
        run_code_on_node(wsm, "import time\ndef f(df):\n    time.sleep(60)\n    return df\n");
        QElapsedTimer t;
        std::atomic<qint64> failed_at{-1};
        // The wait runs on its own thread so that a question is already pending when the worker
        // dies. The clock it reads is started later, by the main thread, just before the search
        // for the process.
        std::thread poll([&] {
            wait_free(wsm);
            failed_at = t.nsecsElapsed();
        });
        // Gives the step time to be under way before the kill.
        QThread::msleep(300);
        const QString wid = WebSocketClientPtr(wsm.webs_client)->worker_id;
        t.start();
        // Finds the worker by the id in its environment, which /proc shows for each process. Child
        // processes that inherited the variable match too and are killed as well; processes whose
        // environment cannot be read are passed over. The clock is already running, so the search
        // is part of the measured time.
        for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
            QFile f("/proc/" + e + "/environ");
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains("HALVORA_WORKER_ID=" + wid.toUtf8())) ::kill(e.toInt(), SIGKILL);
        }
        // Must come before failed_at is read, which stays at -1 until the thread has stored its
        // time.
        poll.join();
        // The library takes seconds and the report milliseconds, so the same nanoseconds are
        // divided by 1e9 here and by 1e6 below.
        state.SetIterationTime(double(failed_at) / 1e9);
        killed += double(failed_at) / 1e6;

        // A second worksheet, as the first one has lost its worker. Its creation and load are
        // outside the timed part.
        WorksheetManager other(env().node, env().cm.get());
        other.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv"));
        raised += bench_pairs::ms_of([&] {
            run_code_on_node(other, "def f(df):\n    raise ValueError('stop')\n");
            wait_free(other);
        });
    }
    const double n = double(state.iterations());
    bench_pairs::report(state, {{"worker killed (SIGKILL) mid-step until the caller's failure ÷ a step whose code "
                                 "fails at once, from its start",
                                 killed / n, raised / n, Goal::ours_at_most, 2000}});
}

// The node process's memory, in MB: its peak since the last reset, and now.
qint64 node_pid() {
    // Gives 0 when the node is not running.
    const auto run = LocalProvider::running(env().node);
    return run ? run->first : 0;
}
void reset_peak(qint64 pid) {
    // On Linux, writing 5 to clear_refs sets the peak resident size (VmHWM) back to the current
    // one; without it, an earlier and larger peak would hide that of the next piece of work.
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}
double status_mb(qint64 pid, const char* key) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // The kernel gives these values in kB: a line "VmHWM: 204800 kB" loses its key, is cut at the
    // space and yields 200 MB. A file that cannot be opened or a key that is absent gives 0.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}
// What work costs the node beyond what it held before it.
double node_growth_mb(const std::function<void()>& work) {
    // Reads the node process alone, so the memory of its workers is not counted. The order
    // matters: reset the peak, note the resident size, work, then read the peak. From 150 MB
    // resident to a peak of 190 MB the growth is 40 MB.
    const qint64 pid = node_pid();
    reset_peak(pid);
    const double before = status_mb(pid, "VmRSS:");
    work();
    return status_mb(pid, "VmHWM:") - before;
}

void write_file(const QString& path, qint64 size) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(8 << 20, Qt::Uninitialized);
    // Unsigned arithmetic wraps here, and the top byte of each product is kept, so the bytes vary
    // within a block; every block written is the same.
    for (int i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 24);
    // The last write is cut to what is left, so sizes that are no multiple of 8 MB come out exact.
    for (qint64 done = 0; done < size; done += block.size()) f.write(block.constData(), std::min<qint64>(block.size(), size - done));
}

// One text record of `bytes` sent to the worker over a connection of its own;
// true once the node answered it.
bool send_record(const QString& worker_id, qint64 bytes) {
    QFile token_file(env().node->token_path);
    token_file.open(QIODevice::ReadOnly);
    QNetworkRequest req(QUrl(QStringLiteral("ws://127.0.0.1:%1/worker/%2").arg(env().node->ws_port.load()).arg(worker_id)));
    req.setRawHeader("Authorization", "Bearer " + token_file.readAll().trimmed());
    QByteArray record = R"({"id": 1, "type": "GetWSStateRequest", "payload": {"pad": ")";
    // The 3 stands for the closing quote and two braces. The opening text has 59 bytes, so a
    // record of 100 bytes gets 38 letters of padding: 59 + 38 + 3. The size asked for must
    // therefore be at least 62.
    record += QByteArray(int(bytes - record.size() - 3), 'x') + "\"}}";
    QWebSocket ws;
    ws.setMaxAllowedIncomingMessageSize(quint64(bytes) * 2);
    bool answered = false;
    QEventLoop loop;
    QObject::connect(&ws, &QWebSocket::connected, &loop, [&] { ws.sendTextMessage(QString::fromLatin1(record)); });
    // The first text message counts as the answer, whatever it says.
    QObject::connect(&ws, &QWebSocket::textMessageReceived, &loop, [&](const QString&) {
        answered = true;
        loop.quit();
    });
    // A dropped connection or the two-minute timer also ends the loop, and answered then stays
    // false. The handlers are connected before open(), so no signal is missed.
    QObject::connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    ws.open(req);
    loop.exec();
    return answered;
}

void BM_NodePeakMemory(benchmark::State& state) {
    // The shift by 20 turns megabytes into bytes, in 64 bits because the download's size exceeds
    // the range of a 32-bit int.
    constexpr qint64 kDownload = qint64(2200) << 20, kRelay = qint64(256) << 20, kRecord = qint64(48) << 20;
    APIManager api(env().cm.get());
    auto [client, wid, cr] = api.create_worker(env().node);
    if (!cr.success) return state.SkipWithError("worker");
    write_file(env().home + "/download.bin", kDownload);
    write_file(env().home + "/relay.bin", kRelay);
    const file_io::Pace pace = file_io::Pace::from_settings();
    // The bound reported below follows from these two: chunks of 16 MB, for example, would give
    // 1.1 x 16 x 4 + 32 = 102.4 MB. Should the number of chunks in flight change in the transfer
    // code, the 4 here has to follow.
    const double chunk_mb = double(pace.read_bytes) / (1 << 20), in_flight = 4;
    double download = 0, relay = 0, record = 0;
    for (auto _ : state) {
        // A new directory for each iteration, removed with the downloaded copy at its end.
        QTemporaryDir into;
        download = node_growth_mb([&] {
            const OPResult r = api.download_files({"/home/ubuntu/download.bin"}, into.path(), "/home/ubuntu", false,
                                                  false, client);
            if (!r.success) state.SkipWithError(r.msg.toStdString().c_str());
        });
        relay = node_growth_mb([&] {
            GetFileRequest req;
            req.node_path = "/home/ubuntu/relay.bin";
            const APIResponsePtr r = api.get_response(client, req);
            // The file has to arrive as exactly one attachment, otherwise the figure would not
            // stand for relaying the whole answer.
            if (!r->op_result.success || r->attachments.size() != 1) state.SkipWithError("relay");
        });
        record = node_growth_mb([&] {
            if (!send_record(wid, kRecord)) state.SkipWithError("record");
        });
    }
    // Both files lie in the shared node's home and take up more than 2 GB, so they go as soon as
    // the measuring ends.
    QFile::remove(env().home + "/download.bin");
    QFile::remove(env().home + "/relay.bin");
    api.kill_worker(env().node, wid);
    const double relay_mb = double(kRelay >> 20), record_mb = double(kRecord >> 20);
    bench_pairs::report(state, {
        {"node peak memory, 2.2 GB download in ranged reads, beyond its idle memory; its bound 1.1 x chunk x chunks "
         "in flight + 32 MB",
         download, chunk_mb * in_flight, Goal::ours_at_most, 1.1 * chunk_mb * in_flight + 32, "MB"},
        {"node peak memory relaying a 256 MB answer of a worker ÷ the answer's size", relay, relay_mb,
         Goal::ratio_at_most, 2.2, "MB"},
        {"node peak memory passing on a 48 MB record ÷ the record's size", record, record_mb, Goal::ratio_at_most, 4,
         "MB"},
    });
}

}  // namespace

// Benchmarks run in the order they are registered, and BM_StepLocal has to stay ahead of
// BM_StepBatchOnNode.
BENCHMARK(BM_StepLocal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StepBatchOnNode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GetDFRatioInTurn)->Unit(benchmark::kMillisecond)->Iterations(5);
// With manual time only the span from the kill to the failure is recorded; the loads, the pause
// and the second worksheet are left out.
BENCHMARK(BM_WorkerKilledMidStep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_NodePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Set before the application, Python and the node start, so that paths they derive from HOME
    // lie in the temporary directory.
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    // A path already set in the environment wins over the one beside this build.
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    PyRuntime::start();
    // Read before benchmark::Initialize, which removes the flags it knows from argv. Everything
    // after the first equals sign is kept, so "a=b" survives as a filter.
    QString filter;
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]).startsWith("--benchmark_filter="))
            filter = QString::fromLocal8Bit(argv[i]).section('=', 1);
    benchmark::Initialize(&argc, argv);
    // The count is 0 when the filter matches no benchmark. Calling env() then would launch a node
    // only to terminate it.
    if (benchmark::RunSpecifiedBenchmarks() > 0)
        env().cm->terminate_node(CloudManager::local_region(), nullptr, env().node->instance_id);
    // Dask beside pandas on a file too large for one Dask worker: its
    // measures node_dask/csv and node_dask/parquet, when the filter names them.
    const QRegularExpression wanted(filter);
    // An empty filter runs the script, and so does one that matches part of either name: "parquet"
    // does, "BM_Step" ends the program here.
    if (!filter.isEmpty() && !wanted.match("node_dask/csv").hasMatch() && !wanted.match("node_dask/parquet").hasMatch()) {
        PyRuntime::stop();
        return 0;
    }
    const QString script = QStringLiteral(HALVORA_BENCH_DIR "/node_dask.py");
    QProcess dask;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert("PYTHONPATH", QCoreApplication::applicationDirPath() + "/../lib/python");
    pe.insert("HALVORA_PY", QStringLiteral(HALVORA_BENCH_DIR "/../../halvoracore/python"));
    dask.setProcessEnvironment(pe);
    dask.setProcessChannelMode(QProcess::ForwardedChannels);
    // The script gets the filter as its argument, empty if none was given, and can choose between
    // its two measures.
    dask.start("/usr/bin/python3", {script, filter});
    // Waits without a time limit, as -1 switches off the default timeout of QProcess.
    dask.waitForFinished(-1);
    PyRuntime::stop();
    return 0;
}
