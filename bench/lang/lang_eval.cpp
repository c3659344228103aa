// The filter and formula steps and the live formula test against the plain
// pandas code for the same result, on a 1,000,000-row frame, in one run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>

#include "bench_pairs.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"

using namespace halvoracore;

namespace {

// Times the engine's steps and formula evaluation against plain pandas, both sides being Python
// functions kept in one shared namespace. scope() fills that namespace on its first call, with the
// frame, the expressions and the function pairs; main makes that call before any benchmark runs,
// so a Python failure there ends the program with exit code 1. Each benchmark passes two function
// names to compare(), which looks them up, times them and reports the pair. The interpreter lock
// is taken for each use, and main must empty the namespace before the interpreter stops.
py::dict& scope() {
    static py::dict* s = [] {
        Gil gil;
        auto* d = new py::dict();
        // The dict serves as the globals of this code, so the functions find df, FILTER and
        // FORMULA in it on each later call. The two asserts stop the setup if a step's frame
        // differs from the pandas one. In the window pair, the pandas slice runs from row 765,403
        // to 765,432 inclusive, which is 30 rows.
        py::exec(R"py(
import numpy as np, pandas as pd
from hlv_engine import api, dataprep
rng = np.random.default_rng(7)
n = 1_000_000
df = pd.DataFrame({
    "price": rng.uniform(0, 200, n).round(2),
    "city": rng.choice(["Paris", "Lyon", "Nice", "Lille", "Metz"], n).astype(object),
    "qty": rng.integers(0, 50, n),
})
FILTER = "col[price] > 100 and col[city] == 'Paris'"
FORMULA = "CONCAT(UPPER(LEFT(col[city], 3)), '-')"

def step_filter():
    return api.run_step(df, {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": FILTER}})["df"]

def plain_filter():
    return df[(df.price > 100) & (df.city == 'Paris')].reset_index(drop=True)

def step_formula():
    step = {"step_type": "RUN_FORMULA", "step_params": {"NEW_COLUMN_NAME": "new", "FORMULA_EXPRESSION": FORMULA}}
    return api.run_step(df, step)["df"]

def plain_formula():
    df2 = df.copy(deep=False)
    df2["new"] = df.city.str.slice(0, 3).str.upper() + "-"
    return df2

def live_formula():
    return dataprep.instant_eval(FORMULA, df, 765_432, [])

def plain_live_formula():
    return df["city"].iloc[765_432][:3].upper() + "-"

def live_window():
    return dataprep.instant_eval("MOVING_AVG(col[price], 30)", df, 765_432, [])

def plain_live_window():
    return df["price"].iloc[765_432 - 29:765_432 + 1].mean()

assert step_filter().equals(plain_filter())
assert step_formula().equals(plain_formula())
)py", *d);
        return d;
    }();
    return *s;
}

// The engine's call and the plain pandas one in turn, best of each.
void compare(benchmark::State& state, const std::string& name, const char* ours, const char* plain,
             bench_pairs::Goal goal, double limit) {
    // Declared outside the locked block so they outlive it; empty objects hold no Python reference
    // yet.
    py::object o, p;
    {
        Gil gil;
        o = scope()[ours];
        p = scope()[plain];
    }
    const auto call = [](const py::object& f) {
        // Taken inside the timed call, so both sides pay for the lock. The returned object is
        // released at the end of the next statement, still under the lock and within the measured
        // time.
        Gil gil;
        benchmark::DoNotOptimize(f().ptr());
    };
    for (auto _ : state) {
        const auto [ours_ms, plain_ms] = bench_pairs::best_in_turn(5, [&] { call(o); }, [&] { call(p); });
        // The library expects seconds: 12 ms is passed as 0.012.
        state.SetIterationTime(ours_ms / 1000.0);
        bench_pairs::report(state, {{name, ours_ms, plain_ms, goal, limit}});
    }
    // The references must be dropped under the lock. Left to the end of the function, o and p
    // would be destroyed after this later-declared Gil had gone.
    Gil gil;
    o = p = py::object();
}

using bench_pairs::Goal;

void BM_FilterStep(benchmark::State& state) {
    compare(state, "filter step ÷ df[(df.price > 100) & (df.city == 'Paris')] (fresh index both)", "step_filter",
            "plain_filter", Goal::ratio_at_most, 1.2);
}

void BM_FormulaStep(benchmark::State& state) {
    compare(state, "formula step of three nested calls ÷ df2 = df.copy(deep=False); df2['new'] = ...", "step_formula",
            "plain_formula", Goal::ratio_at_most, 1.5);
}

void BM_InstantEvalOneRow(benchmark::State& state) {
    compare(state, "instant_eval of the formula on one row of 1,000,000 ÷ pandas on that row's cell", "live_formula",
            "plain_live_formula", Goal::ours_at_most, 5);
}

void BM_InstantEvalWindow(benchmark::State& state) {
    compare(state, "instant_eval of MOVING_AVG(col[price], 30) on one row ÷ pandas mean of its 30 rows", "live_window",
            "plain_live_window", Goal::ours_at_most, 5);
}

}  // namespace

BENCHMARK(BM_FilterStep)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FormulaStep)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_InstantEvalOneRow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_InstantEvalWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    try {
        scope();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        Gil gil;
        // Frees the frame and functions while the interpreter still runs; the dict itself stays
        // allocated.
        scope().clear();
    }
    PyRuntime::stop();
    return 0;
}
