// A node on this machine beside the same work done in one process: a one-step
// batch from run_step_list_on_node to the first non-busy state against the
// step run locally; the 1,000,000 x 10 frame fetched from a worker against
// the core's own DuckDB write and read of it; a worker killed mid-step until
// the caller has its failure. The Dask group-by figures come from
// node_dask.py beside this file, run at the end.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

#include "halvoracore/api_manager.h"
#include "halvoracore/cloud_node.h"
#include "halvoracore/py.h"
#include "halvoracore/py_runtime.h"
#include "halvoracore/wsm.h"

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
from hlv_engine import parquet
n = 1000000
rng = np.random.default_rng(7)
big = pd.DataFrame({'id': np.arange(n), 'a': rng.normal(size=n), 'b': rng.random(n), 'c': rng.integers(0, 1000, n),
                    'd': rng.integers(0, 10**9, n), 'name': ['n%d' % (i % 5000) for i in range(n)],
                    'city': ['c%d' % (i % 97) for i in range(n)], 'flag': rng.random(n) < 0.5,
                    'when': pd.date_range('2001-01-01', periods=n, freq='37s'), 'e': rng.normal(size=n)})
parquet.write_frame(big, home + '/big.parquet')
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

bool wait_free(WorksheetManager& wsm) {
    for (;;) {
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(wsm.api_manager->get_response(wsm.webs_client, GetWSStateRequest()));
        if (!st || !st->op_result.success) return false;
        if (!st->busy) return true;
        QThread::usleep(500);
    }
}

void BM_StepBatchOnNode(benchmark::State& state) {
    WorksheetManager wsm(env().node, env().cm.get());
    if (!wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv")).success) state.SkipWithError("load");
    const StepList steps = one_sort();
    for (auto _ : state) {
        wsm.run_step_list_on_node(steps, true);
        if (!wait_free(wsm)) state.SkipWithError("state");
    }
}

void BM_StepLocal(benchmark::State& state) {
    WorksheetManager wsm(nullptr, env().cm.get());
    if (!wsm.load(std::make_shared<LocalFileConnConf>(env().home + "/small.csv")).success) state.SkipWithError("load");
    const StepList steps = one_sort();
    for (auto _ : state) wsm.run_step_list(steps, true);
}

void BM_GetDFFromNode(benchmark::State& state) {
    WorksheetManager wsm(env().node, env().cm.get());
    if (!wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/big.parquet")).success) state.SkipWithError("load");
    for (auto _ : state) {
        auto [df, r] = wsm.api_manager->get_df(wsm.webs_client, GetDFRequest());
        if (!r.success) state.SkipWithError("get_df");
    }
}

void BM_DuckDBWriteReadInProcess(benchmark::State& state) {
    Gil gil;
    py::module_ parquet = py::module_::import("hlv_engine.parquet");
    py::object df = parquet.attr("read_frame")((env().home + "/big.parquet").toStdString());
    for (auto _ : state) {
        py::object b = parquet.attr("frame_to_bytes")(df);
        benchmark::DoNotOptimize(parquet.attr("frame_from_bytes")(b));
    }
}

// Both in turn, so a machine busy with other work weighs on each alike: the
// ratio of the fetch to the in-process write and read.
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
        py::module_ parquet = py::module_::import("hlv_engine.parquet");
        t.restart();
        py::object b = parquet.attr("frame_to_bytes")(py::reinterpret_borrow<py::object>(df.ptr()));
        benchmark::DoNotOptimize(parquet.attr("frame_from_bytes")(b));
        local_ms += t.nsecsElapsed() / 1e6;
    }
    state.counters["node_ms"] = node_ms / double(state.iterations());
    state.counters["duckdb_ms"] = local_ms / double(state.iterations());
    state.counters["ratio"] = local_ms > 0 ? node_ms / local_ms : 0;
}

// Time from the kill of a worker in a long step to the caller's failure.
void BM_WorkerKilledMidStep(benchmark::State& state) {
    for (auto _ : state) {
        WorksheetManager wsm(env().node, env().cm.get());
        wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/small.csv"));
        wsm.run_step_list_on_node(steps_from_dict_list(QJsonDocument::fromJson(
            R"([{"step_type":"RUN_CODE","step_params":{"CODE_BLOCK":"import time\ndef f(df):\n    time.sleep(60)\n    return df\n","CODE_BLOCK_IS_ENCODED":false}}])")
            .array().toVariantList()));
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
    }
}

}  // namespace

BENCHMARK(BM_StepBatchOnNode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StepLocal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_GetDFFromNode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuckDBWriteReadInProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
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
