// A node on this machine beside the same work done in one process: a one-step
// batch from run_step_list_on_node to the first non-busy state against the
// step run locally; the 1,000,000 x 10 frame fetched from a worker against
// the core's own DuckDB write and read of it; a worker killed mid-step until
// the caller has its failure, against a step that fails by itself. The Dask
// group-by figures come from node_dask.py beside this file, run at the end
// (into HALVORA_BENCH_RESULTS when set).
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
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <thread>

#include "bench_pairs.h"
#include "halvoracore/node_api/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;

namespace {

struct Env {
    std::unique_ptr<CloudManager> cm;
    CloudNodePtr node;
    QString home;
};

Env& env() {
    static Env e = [] {
        Env x;
        x.cm = std::make_unique<CloudManager>();
        APIManager api(x.cm.get());
        auto [n, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, CloudInstanceConfig(), "bench");
        if (!r.success || !api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, n->instance_id))
            qFatal("no node: %s", qPrintable(r.msg));
        x.node = n;
        x.home = CloudManager::local_nodes_dir() + "/" + n->uuid + "/home";
        Gil gil;
        py::dict scope;
        scope["home"] = x.home.toStdString();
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

StepList one_sort() {
    return steps_from_dict_list(QJsonDocument::fromJson(
        R"([{"step_type":"SORT","step_params":{"COLUMN_LIST":["a"],"ASCENDING_LIST":[true]}}])").array().toVariantList());
}

// As the studio waits: the node holds each question until the batch ends.
bool wait_free(WorksheetManager& wsm) {
    GetWSStateRequest held;
    held.wait_ms = 250;
    for (;;) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(wsm.api_manager->get_response(wsm.webs_client, held));
        if (!st || !st->op_result.success) return false;
        if (!st->busy) return true;
    }
}

using bench_pairs::Goal;

double& local_step_ms() {
    static double ms = 0;
    return ms;
}

void BM_StepLocal(benchmark::State& state) {
    WorksheetManager wsm(nullptr, env().cm.get());
    if (!wsm.load(std::make_shared<LocalFileConnConf>(env().home + "/small.csv")).success) state.SkipWithError("load");
    const StepList steps = one_sort();
    double total = 0;
    for (auto _ : state) total += bench_pairs::ms_of([&] { wsm.run_step_list(steps, true); });
    local_step_ms() = total / double(state.iterations());
}

// Reported beside the local step, which runs first.
void BM_StepBatchOnNode(benchmark::State& state) {
    WorksheetManager wsm(env().node, env().cm.get());
    if (!wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv")).success) state.SkipWithError("load");
    const StepList steps = one_sort();
    double total = 0;
    for (auto _ : state) {
        total += bench_pairs::ms_of([&] {
            wsm.run_step_list_on_node(steps, true);
            if (!wait_free(wsm)) state.SkipWithError("state");
        });
    }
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
        Gil gil;
        py::module_ api = py::module_::import("hlv_engine.api");
        t.restart();
        py::object b = api.attr("frame_to_wire")(py::reinterpret_borrow<py::object>(df.ptr()));
        benchmark::DoNotOptimize(api.attr("frame_from_wire")(b));
        local_ms += t.nsecsElapsed() / 1e6;
    }
    const double n = double(state.iterations());
    bench_pairs::report(state, {{"GetDFRequest of the 1,000,000 x 10 frame ÷ DuckDB write and read of it in one "
                                 "process, in turn",
                                 node_ms / n, local_ms / n, Goal::ratio_at_most, 1.5}});
}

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
        WorksheetManager wsm(env().node, env().cm.get());
        wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv"));
        run_code_on_node(wsm, "import time\ndef f(df):\n    time.sleep(60)\n    return df\n");
        QElapsedTimer t;
        std::atomic<qint64> failed_at{-1};
        std::thread poll([&] {
            wait_free(wsm);
            failed_at = t.nsecsElapsed();
        });
        QThread::msleep(300);
        const QString wid = WebSocketClientPtr(wsm.webs_client)->worker_id;
        t.start();
        for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
            QFile f("/proc/" + e + "/environ");
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains("HALVORA_WORKER_ID=" + wid.toUtf8())) ::kill(e.toInt(), SIGKILL);
        }
        poll.join();
        state.SetIterationTime(double(failed_at) / 1e9);
        killed += double(failed_at) / 1e6;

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

}  // namespace

BENCHMARK(BM_StepLocal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StepBatchOnNode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GetDFRatioInTurn)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerKilledMidStep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    PyRuntime::start();
    bool filtered = false;
    for (int i = 1; i < argc; ++i) filtered = filtered || QByteArray(argv[i]).startsWith("--benchmark_filter");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    env().cm->terminate_node(CloudManager::local_region(), nullptr, env().node->instance_id);
    // Dask beside pandas on a file too large for one Dask worker; left out
    // when only some figures were asked for.
    if (filtered) {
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
    dask.start("/usr/bin/python3", {script});
    dask.waitForFinished(-1);
    PyRuntime::stop();
    return 0;
}
