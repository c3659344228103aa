// A 1,000,000-row frame written to and read from parquet through DuckDB,
// numeric columns alone and with text, beside pandas' own pickle of the same
// frame (no conversion at all) in the same run.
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
import os, tempfile
import numpy as np, pandas as pd
from hlv_engine import parquet
rng = np.random.default_rng(7)
n = 1_000_000
numeric = pd.DataFrame({
    "i": rng.integers(0, 1 << 40, n),
    "f": rng.uniform(0, 200, n),
    "b": rng.uniform(size=n) > 0.5,
    "t": pd.date_range("2000-01-01", periods=n, freq="s"),
    "I": pd.array(np.where(rng.uniform(size=n) > 0.1, rng.integers(0, 100, n), None), dtype="Int64"),
})
mixed = numeric.assign(city=rng.choice(["Paris", "Lyon", "Nice", "a longer text value"], n).astype(object))
folder = tempfile.mkdtemp(prefix="hlv-bench-")
path = os.path.join(folder, "f.parquet")
pkl = os.path.join(folder, "f.pkl")

def write(df):
    parquet.write_frame(df, path)

def read(df):
    parquet.read_frame(path)

def pickle_write(df):
    df.to_pickle(pkl)

def pickle_read(df):
    pd.read_pickle(pkl)

for df in (numeric, mixed):
    write(df)
    assert parquet.read_frame(path).equals(df)
)py", *d);
        return d;
    }();
    return *s;
}

void run(benchmark::State& state, const char* frame, const char* prepare, const char* fn) {
    py::object f, df, prep;
    {
        Gil gil;
        f = scope()[fn];
        df = scope()[frame];
        prep = scope()[prepare];
        prep(df);
    }
    for (auto _ : state) {
        Gil gil;
        f(df);
    }
    Gil gil;
    f = df = prep = py::object();
}

}  // namespace

BENCHMARK_CAPTURE(run, numeric_write_parquet, "numeric", "write", "write")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, numeric_write_pickle, "numeric", "pickle_write", "pickle_write")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, numeric_read_parquet, "numeric", "write", "read")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, numeric_read_pickle, "numeric", "pickle_write", "pickle_read")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, with_text_write_parquet, "mixed", "write", "write")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, with_text_write_pickle, "mixed", "pickle_write", "pickle_write")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, with_text_read_parquet, "mixed", "write", "read")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, with_text_read_pickle, "mixed", "pickle_write", "pickle_read")->Unit(benchmark::kMillisecond);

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
        py::exec("import shutil; shutil.rmtree(folder, ignore_errors=True)", scope());
        scope().clear();
    }
    PyRuntime::stop();
    return 0;
}
