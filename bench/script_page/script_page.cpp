// What the custom-code tab does on the GUI thread when it opens: a sample of
// a 1,000,000-row worksheet and the grid model over it, for each sampling
// technique, beside pandas' own call for the same rows.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <halvoracore/worksheet/dataprep.h>
#include <halvoracore/pybridge/py.h>

#include "bench_pairs.h"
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

// The tab (sample of 10,000 rows, all rows for "ALL", and the model over it)
// and the core's sampling alone, each beside pandas' own call for the same rows.
void BM_OpenSample(benchmark::State& state) {
    const char* technique = kTechniques[state.range(0)];
    const char* calls[] = {"out = df.head(10000).copy()", "out = df.tail(10000).copy()",
                           "out = df.sample(n=10000).copy()", "out = df.copy()"};
    const DataFrameHandle& df = frame();
    DataPrepC::sample(df, technique, 10000);  // imports and first-call set-up
    py::object scope, code, run;
    {
        Gil gil;
        scope = py::dict();
        scope["df"] = py::reinterpret_borrow<py::object>(df.ptr());
        const py::object builtins = py::module_::import("builtins");
        code = builtins.attr("compile")(calls[state.range(0)], "<bench>", "exec");
        run = builtins.attr("exec");
    }
    const auto with_pandas = [&] {
        Gil gil;
        run(code, scope);
        benchmark::DoNotOptimize(scope["out"].ptr());
    };
    for (auto _ : state) {
        const auto [tab, pandas] = bench_pairs::best_in_turn(
            5,
            [&] {
                const DataFrameHandle sample = DataPrepC::sample(df, technique, 10000);
                HLVTM model(nullptr, sample);
                benchmark::DoNotOptimize(model.rowCount());
            },
            with_pandas);
        const auto [core, pandas2] = bench_pairs::best_in_turn(
            5, [&] { benchmark::DoNotOptimize(DataPrepC::sample(df, technique, 10000).ptr()); }, with_pandas);
        state.SetIterationTime(tab / 1000.0);
        const std::string t = technique;
        bench_pairs::report(state, {
            {"custom-code tab opening on 1,000,000 rows, " + t + " sample and its grid model ÷ pandas for the same rows",
             tab, std::min(pandas, pandas2), bench_pairs::Goal::report},
            {"the core's " + t + " sampling alone ÷ pandas", core, std::min(pandas, pandas2), bench_pairs::Goal::report},
        });
    }
    Gil gil;
    scope = code = run = py::object();
}

}  // namespace

BENCHMARK(BM_OpenSample)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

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
