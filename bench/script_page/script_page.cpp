// What the custom-code tab does on the GUI thread when it opens: a sample of
// a 1,000,000-row worksheet and the grid model over it, for each sampling
// technique, beside pandas' own call for the same rows.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <halvoracore/dataprep.h>
#include <halvoracore/py.h>

#include "grid_model/hlv_tm.h"

using namespace halvoracore;

namespace {

DataFrameHandle big_frame() {
    Gil gil;
    py::dict scope;
    py::exec("import numpy as np, pandas as pd\n"
             "n = 1_000_000\n"
             "rng = np.random.default_rng(7)\n"
             "df = pd.DataFrame({f'f{i}': rng.random(n) for i in range(4)})\n"
             "df['i'] = rng.integers(0, 1000, n)\n"
             "df['t'] = pd.Series(rng.choice(['London', 'Paris', None], n), dtype=object)\n"
             "df['d'] = pd.Timestamp('2024-01-01') + pd.to_timedelta(rng.integers(0, 10**6, n), unit='s')\n"
             "df['b'] = rng.random(n) > 0.5\n"
             "df['s'] = df['t'].str.upper()\n"
             "df['g'] = rng.integers(0, 5, n).astype('int32')\n",
             scope);
    return DataFrameHandle::from_borrowed(scope["df"].ptr());
}

const DataFrameHandle& frame() {
    static const DataFrameHandle df = big_frame();
    return df;
}

const char* kTechniques[] = {"TOP", "BOTTOM", "RANDOM", "ALL"};

// The tab: sample of 10,000 rows (all rows for "ALL") and the model over it.
void tab_open_sample(benchmark::State& state) {
    const QString technique = kTechniques[state.range(0)];
    state.SetLabel(technique.toStdString());
    const DataFrameHandle& df = frame();
    DataPrepC::sample(df, technique, 10000);  // imports and first-call set-up
    for (auto _ : state) {
        const DataFrameHandle sample = DataPrepC::sample(df, technique, 10000);
        HLVTM model(nullptr, sample);
        benchmark::DoNotOptimize(model.rowCount());
    }
}

// The core's sampling alone, without the model.
void core_sample(benchmark::State& state) {
    const QString technique = kTechniques[state.range(0)];
    state.SetLabel(technique.toStdString());
    const DataFrameHandle& df = frame();
    DataPrepC::sample(df, technique, 10000);
    for (auto _ : state) benchmark::DoNotOptimize(DataPrepC::sample(df, technique, 10000).ptr());
}

// pandas alone for the same rows.
void pandas_sample(benchmark::State& state) {
    const char* calls[] = {"out = df.head(10000).copy()", "out = df.tail(10000).copy()",
                           "out = df.sample(n=10000).copy()", "out = df.copy()"};
    state.SetLabel(kTechniques[state.range(0)]);
    Gil gil;
    py::dict scope;
    scope["df"] = py::reinterpret_borrow<py::object>(frame().ptr());
    const py::object builtins = py::module_::import("builtins");
    const py::object code = builtins.attr("compile")(calls[state.range(0)], "<bench>", "exec");
    const py::object run = builtins.attr("exec");
    for (auto _ : state) {
        run(code, scope);
        benchmark::DoNotOptimize(scope["out"].ptr());
    }
}

}  // namespace

BENCHMARK(tab_open_sample)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(core_sample)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(pandas_sample)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyRuntime::stop();
    return 0;
}
