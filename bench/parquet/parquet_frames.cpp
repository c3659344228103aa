// A 1,000,000-row frame written to and read from parquet through DuckDB,
// numeric columns alone and with text, beside pandas' own pickle of the same
// frame (no conversion at all) in the same run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>

#include "bench_pairs.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"

using namespace halvoracore;

namespace {

// Hands out the one Python namespace in which the frames, paths and functions live. The first call
// runs the script and later calls return the same dict. The GIL is held here only while the script
// runs, so a caller must hold it itself to index the result.
py::dict& scope() {
    static py::dict* s = [] {
        Gil gil;
        // Held by a pointer that is not deleted, so no static destructor drops Python references
        // after PyRuntime::stop; main empties the dict instead.
        auto* d = new py::dict();
        // Each function takes a frame, even where it ignores it, so that compare can call any of
        // them as f(df). The check loop leaves the mixed frame at path, which is why numeric is
        // written again before its bytes are read into numeric_bytes.
        py::exec(R"py(
import os, tempfile
import numpy as np, pandas as pd
from hlv_engine import api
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
    api.write_parquet(df, path)

def read(df):
    api.read_parquet(path)

def pickle_write(df):
    df.to_pickle(pkl)

def durable(target, fill):
    # what write_parquet also pays: a temporary file synced, renamed, its folder synced
    with open(target + ".tmp", "wb") as f:
        fill(f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(target + ".tmp", target)
    fd = os.open(folder, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)

def pickle_write_durable(df):
    durable(pkl, df.to_pickle)

def pickle_read(df):
    pd.read_pickle(pkl)

def settle():
    # Untimed, before each call: what the call before left to write back
    # (to_pickle's 34 MB start on its close) is on the disk, so neither
    # side's sync waits behind the other's bytes.
    os.sync()

for df in (numeric, mixed):
    write(df)
    assert api.read_parquet(path).equals(df)
write(numeric)
with open(path, "rb") as f:
    numeric_bytes = f.read()
raw = os.path.join(folder, "f.bytes")

def bytes_durable(df):
    # the disk's part of a durable write: the file's bytes as they stand, synced the same way
    durable(raw, lambda f: f.write(numeric_bytes))
)py", *d);
        return d;
    }();
    return *s;
}

// Parquet through DuckDB and pandas' pickle of the same frame, in turn; reads
// find their file written before.
void compare(benchmark::State& state, const std::string& name, const char* frame, const char* ours, const char* base,
             bool reads, double goal) {
    // Declared outside the block so they outlive its GIL; they start empty and are filled only
    // once it is held.
    py::object df, o, b, write_o, write_b, settle;
    {
        Gil gil;
        df = scope()[frame];
        o = scope()[ours];
        b = scope()[base];
        write_o = scope()["write"];
        write_b = scope()["pickle_write"];
        settle = scope()["settle"];
        // The cases share path and pkl, so the files there may hold another case's frame. Both are
        // written anew from df, outside the timing.
        if (reads) {
            write_o(df);
            write_b(df);
        }
    }
    // The GIL is taken inside the call, so both sides pay for it alike.
    const auto call = [&](const py::object& f) {
        Gil gil;
        f(df);
    };
    for (auto _ : state) {
        const auto [ours_ms, base_ms] = bench_pairs::best_in_turn(
            5, [&] { call(o); }, [&] { call(b); },
            [&] {
                Gil gil;
                settle();
            });
        // The library wants seconds: 250 ms is passed as 0.25. Only our side becomes the
        // benchmark's time; the pickle's goes to the report.
        state.SetIterationTime(ours_ms / 1000.0);
        bench_pairs::report(state, {{name, ours_ms, base_ms,
                                     goal > 0 ? bench_pairs::Goal::ratio_at_most : bench_pairs::Goal::report, goal}});
    }
    // Locals are destroyed in reverse order, so this GIL would be released before the handles
    // above. Emptying them here drops their references while it is still held.
    Gil gil;
    df = o = b = write_o = write_b = settle = py::object();
}

}  // namespace

// The goal of 2.0 is set against a pickle that is not synced, though the parquet side pays for its
// sync.
BENCHMARK_CAPTURE(compare, numeric_write, "write 1,000,000 rows of numbers to parquet ÷ DataFrame.to_pickle", "numeric",
                  "write", "pickle_write", false, 2.0)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// A goal of 0 makes compare choose Goal::report, so this ratio has no limit.
BENCHMARK_CAPTURE(compare, numeric_write_durable,
                  "write 1,000,000 rows of numbers to parquet ÷ to_pickle of a temporary file, synced, renamed",
                  "numeric", "write", "pickle_write_durable", false, 0)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(compare, numeric_write_disk,
                  "write 1,000,000 rows of numbers to parquet ÷ its bytes written as they stand, synced, renamed "
                  "(the disk's bound)",
                  "numeric", "write", "bytes_durable", false, 0)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(compare, numeric_read, "read 1,000,000 rows of numbers from parquet ÷ pd.read_pickle", "numeric", "read", "pickle_read", true, 1.0)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(compare, with_text_write, "write 1,000,000 rows with a text column to parquet ÷ to_pickle", "mixed",
                  "write", "pickle_write", false, 0)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// With a goal of 0.6, a pickle read of 1,000 ms allows 600 ms for parquet.
BENCHMARK_CAPTURE(compare, with_text_read, "read 1,000,000 rows with a text column from parquet ÷ pd.read_pickle", "mixed", "read", "pickle_read", true, 0.6)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    // Building the scope here keeps its cost out of the timings, and a failed script or round-trip
    // check ends the run before any benchmark.
    try {
        scope();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        // The folder's name lives in the scope, so the removal must come before clear(). The block
        // releases the GIL before the interpreter is stopped.
        Gil gil;
        py::exec("import shutil; shutil.rmtree(folder, ignore_errors=True)", scope());
        scope().clear();
    }
    PyRuntime::stop();
    return 0;
}
