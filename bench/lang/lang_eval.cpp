// The filter and formula steps and the live formula test against the plain
// pandas code for the same result, on a 1,000,000-row frame, in one run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>

#include "halvoracore/py.h"
#include "halvoracore/py_runtime.h"

using namespace halvoracore;

namespace {

py::dict& scope() {
    static py::dict* s = [] {
        Gil gil;
        auto* d = new py::dict();
        py::exec(R"py(
import numpy as np, pandas as pd
from hlv_engine.filter_eval import apply_filter
from hlv_engine.formula_eval import apply_formula, instant_eval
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
    return apply_filter(df, FILTER)

def plain_filter():
    return df[(df.price > 100) & (df.city == 'Paris')].reset_index(drop=True)

def step_formula():
    return apply_formula(df, "new", FORMULA, [])

def plain_formula():
    df2 = df.copy(deep=False)
    df2["new"] = df.city.str.slice(0, 3).str.upper() + "-"
    return df2

def live_formula():
    return instant_eval(FORMULA, df, 765_432, [])

def live_window():
    return instant_eval("MOVING_AVG(col[price], 30)", df, 765_432, [])

assert step_filter().equals(plain_filter())
assert step_formula().equals(plain_formula())
)py", *d);
        return d;
    }();
    return *s;
}

void run(benchmark::State& state, const char* fn) {
    py::object f;
    {
        Gil gil;
        f = scope()[fn];
    }
    for (auto _ : state) {
        Gil gil;
        benchmark::DoNotOptimize(f().ptr());
    }
    Gil gil;
    f = py::object();
}

}  // namespace

BENCHMARK_CAPTURE(run, filter_step, "step_filter")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, filter_plain_pandas, "plain_filter")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, formula_step, "step_formula")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, formula_plain_pandas, "plain_formula")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, instant_eval_one_row, "live_formula")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, instant_eval_window_30, "live_window")->Unit(benchmark::kMillisecond);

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
        scope().clear();
    }
    PyRuntime::stop();
    return 0;
}
