// Big-frame steps timed three ways in one process, in turn: the engine's
// step through run_step, pandas' own call, and DuckDB's C API on the same
// rows (as many threads as cores). Each row's frames are compared before it
// is timed. The rows themselves live in the *_rows.cpp files beside this.
#include "big_tables.h"

#include <sched.h>
#include <unistd.h>

#include <malloc.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "halvoracore/pybridge/py_runtime.h"

using namespace halvoracore;

namespace big_tables {

namespace {
// Holds what the rows share: the data file, the DuckDB tables, the Python scope and the code that
// times or weighs a step. A normal run makes or finds the parquet file, loads it into DuckDB and
// then into Python, and runs the registered benchmarks. Memory figures come from starting this
// same program again with --memory-child and reading two numbers from its stdout. make_file sets
// the two path strings, so it must run before scope(), which copies them into Python.
std::string g_data;
std::string g_folder;
}  // namespace

// Text that is no number, zero and negative counts fall back to the default: HALVORA_BIG_ROWS=abc
// gives atol 0 and so 10,000,000 rows, while 50000 gives 50,000.
long rows() {
    const char* v = std::getenv("HALVORA_BIG_ROWS");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? n : 10'000'000;
}

// Counts the cores this process may run on, not those of the machine: under taskset -c 0,1 it
// gives 2, which also holds DuckDB to two threads.
int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

const std::string& data_path() { return g_data; }

const std::string& label_suffix() {
    static const std::string s = std::getenv("HALVORA_BIG_LABEL") ? std::getenv("HALVORA_BIG_LABEL") : "";
    return s;
}
const std::string& folder() { return g_folder; }

Duck::Duck() {
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess)
        throw std::runtime_error("DuckDB does not open");
    run("SET threads = " + std::to_string(cores()));
}

Duck::~Duck() {
    duckdb_disconnect(&con);
    duckdb_close(&db);
}

void Duck::run(const std::string& sql) {
    duckdb_result r;
    const bool ok = duckdb_query(con, sql.c_str(), &r) == DuckDBSuccess;
    // The error text belongs to the result, so it is copied out before the result is destroyed; a
    // failed query's result needs destroying too.
    const std::string why = ok ? "" : duckdb_result_error(&r);
    duckdb_destroy_result(&r);
    if (!ok) throw std::runtime_error(sql + ": " + why);
}

Duck& duck() {
    static Duck d;
    return d;
}

// Doubles each single quote, so a path such as it's.csv becomes 'it''s.csv' and stays one SQL
// literal.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The frame: an id, an integer key 0-999, a normal float, an integer 0-10^6,
// texts of 5,000 and of about 1,000,000 distinct values, a float with 10 %
// missing, a timestamp.
void make_file() {
    const long n = rows();
    const char* dir = std::getenv("HALVORA_BIG_DATA");
    g_folder = dir ? dir : (std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "bench-data").string();
    std::filesystem::create_directories(g_folder);
    // The row count is part of the name, so runs of different sizes keep separate files. An
    // existing file is taken as it is: after a change to the SELECT below, delete it or the old
    // data stays in use.
    g_data = (std::filesystem::path(g_folder) / ("big_tables_" + std::to_string(n) + ".parquet")).string();
    Duck& d = duck();
    if (!std::filesystem::exists(g_data)) {
        // Written under another name and renamed when complete, so an interrupted run leaves no
        // half file that the next one would take as finished.
        const std::string tmp = g_data + ".part";
        // A repeatable number from 0 up to but not including 1, made from the row's id and a salt;
        // a new salt for each use keeps the columns unrelated.
        const auto u = [](int salt) { return "((hash(i, " + std::to_string(salt) + ") % 1000000007) / 1000000007.0)"; };
        // f is a Box-Muller draw from two such numbers, and the floor of 1e-12 keeps ln away from
        // zero. The remainders set the ranges: % 1000001 gives 0 to 1,000,000, and hash % 10 = 0
        // blanks about one m in ten.
        d.run("COPY (SELECT i AS id, (hash(i, 1) % 1000)::BIGINT AS key, "
              "sqrt(-2 * ln(greatest(" + u(2) + ", 1e-12))) * cos(2 * pi() * " + u(3) + ") AS f, "
              "(hash(i, 4) % 1000001)::BIGINT AS n, "
              "'v' || (hash(i, 5) % 5000)::VARCHAR AS few, "
              "'u' || (hash(i, 6) % 1000000)::VARCHAR AS many, "
              "CASE WHEN hash(i, 7) % 10 = 0 THEN NULL ELSE (hash(i, 8) % 1000) / 10.0 END AS m, "
              "TIMESTAMP '2000-01-01' + to_seconds((hash(i, 9) % 700000000)::BIGINT) AS d "
              "FROM range(" + std::to_string(n) + ") t(i) ORDER BY i) TO " + sql_text(tmp) + " (FORMAT parquet)");
        std::filesystem::rename(tmp, g_data);
    }
}

void write_big_csv(const std::string& path) {
    if (std::filesystem::exists(path)) return;
    duck().run("COPY big TO " + sql_text(path + ".part") + " (FORMAT csv, HEADER)");
    std::filesystem::rename(path + ".part", path);
}

void make_data() {
    make_file();
    duck().run("CREATE TABLE big AS SELECT * FROM read_parquet(" + sql_text(g_data) + ")");
}

// Built on the first call, when the Python code loads the frame at once. The dict stays on the
// heap so that no static destructor drops Python objects after the interpreter has stopped; main
// empties it before that.
py::dict& scope() {
    static py::dict* s = [] {
        Gil gil;
        auto* d = new py::dict();
        (*d)["data_path"] = g_data;
        (*d)["folder"] = g_folder;
        // In _same_objects, NaN against NaN passes through x != x and y != y, while None against
        // NaN already fails on the types.
        py::exec(R"py(
import os
import numpy as np, pandas as pd
import pandas.testing as pdt
from hlv_engine import api
# The frame as a user's parquet load makes it, a block per column. pandas'
# own calls merge a frame's blocks in place, so every timing starts from a
# shallow copy of it: no side is timed on a frame the other has merged.
_as_loaded = api.read_parquet(data_path)
frame = _as_loaded.copy(deep=False)

def _as_load_made():
    global frame
    frame = _as_loaded.copy(deep=False)

def _same_objects(a, b):
    # the types first: None and NaN, or a text and a number, must not pass
    if list(map(type, a)) != list(map(type, b)):
        return False
    eq = a == b
    if eq.all():
        return True
    return all(x is y or (x != x and y != y) for x, y in zip(a[~eq], b[~eq]))

def assert_same(ours, theirs):
    # assert_frame_equal(check_exact=True), but object columns compared in
    # bulk: pandas makes one Python call per cell there, minutes a column at
    # 10 M rows
    pdt.assert_frame_equal(ours.iloc[:0], theirs.iloc[:0], check_exact=True)
    pdt.assert_index_equal(ours.index, theirs.index, exact="equiv", check_exact=True)
    for i in range(ours.shape[1]):
        a, b = ours.iloc[:, i], theirs.iloc[:, i]
        if a.dtype == object:
            assert _same_objects(a.to_numpy(), b.to_numpy()), f"column {ours.columns[i]!r} differs"
        else:
            pdt.assert_series_equal(a, b, check_exact=True)
)py", *d);
        return d;
    }();
    return *s;
}

void define(const char* code) {
    Gil gil;
    py::exec(code, scope());
}

void time_three(benchmark::State& state, const std::string& label, py::object& engine, py::object& plain,
                const std::string& duck_sql, const std::string& after_duck, double pandas_goal) {
    Duck& d = duck();
    for (auto _ : state) {
        // Starts above any real time so that std::min takes the first one; engine times of 120 and
        // 100 ms leave e at 100.
        double e = 1e300, p = 1e300, k = 1e300;
        // Each result is let go after its timing, as DuckDB's table is
        // dropped after its own: all three sides make and keep a result.
        py::object kept;
        // Dropping the result changes Python reference counts, so it needs the GIL, and it stays
        // outside ms_of so that freeing a large frame is not timed.
        const auto let_go = [&] {
            Gil gil;
            kept = py::object();
        };
        const auto as_loaded = [] {
            Gil gil;
            scope()["_as_load_made"]();
        };
        for (int rep = 0; rep < 2; ++rep) {
            as_loaded();
            e = std::min(e, bench_pairs::ms_of([&] {
                Gil gil;
                kept = engine();
            }));
            let_go();
            // pandas once: its goals hold by far, and its side is most of the run
            if (plain && rep == 0) as_loaded();
            if (plain && rep == 0)
                p = std::min(p, bench_pairs::ms_of([&] {
                    Gil gil;
                    kept = plain();
                }));
            let_go();
            k = std::min(k, bench_pairs::ms_of([&] { d.run(duck_sql); }));
            if (!after_duck.empty()) d.run(after_duck);
        }
        state.SetIterationTime(e / 1000.0);
        const std::string name = label + label_suffix();
        std::vector<bench_pairs::Measure> pairs{{name + ": run_step ÷ DuckDB", e, k, bench_pairs::Goal::ratio_at_most, 1.0}};
        // With a goal of 0 pandas is still run and timed, but no pair is reported for it.
        if (plain && pandas_goal > 0)
            pairs.push_back({name + ": run_step ÷ pandas", e, p, bench_pairs::Goal::ratio_at_most, pandas_goal});
        bench_pairs::report(state, pairs);
    }
    // The caller's handles are emptied here under the GIL, so their own destructors later have
    // nothing to release.
    Gil gil;
    engine = plain = py::object();
}

namespace {

// The colon keeps a field from matching a longer name, and atol skips the padding and stops before
// the unit: "VmRSS:   2048 kB" gives 2048. A field that is not found gives 0.
long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return 0;
}

// In the child: the frame and setup loaded, the high-water mark set back to
// what is resident now, then the code; prints the peak above that and what
// stays above it afterwards (the code's results kept, the heaps trimmed), in kB.
int memory_child(const std::string& setup, const std::string& code) {
    make_file();
    scope();
    define(setup.c_str());
    // memory freed but still resident would otherwise be reused uncounted
    define("import gc\ngc.collect()");
    malloc_trim(0);
    {
        // Writing 5 sets VmHWM back to the current resident size. The inner block closes the
        // stream, and so flushes the write, before the baseline is read.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const long before = status_kb("VmRSS");
    define(code.c_str());
    const long peak = status_kb("VmHWM") - before;
    // what the results hold, not what the heaps kept free of the work
    malloc_trim(0);
    std::printf("%ld %ld\n", peak, status_kb("VmRSS") - before);
    // Needed because main leaves the child through _Exit, which does not promise to flush stdio.
    std::fflush(stdout);
    return 0;
}

}  // namespace

// The setup and the code travel as command-line arguments. The child's stdout must hold the two
// figures alone, so neither piece of code may print there. An output of "512000 2048" in kB
// becomes 500 and 2 MB.
std::pair<double, double> child_memory_mb(const std::string& setup, const std::string& code) {
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(),
            {"--memory-child", QString::fromStdString(setup), QString::fromStdString(code)});
    p.waitForFinished(-1);
    if (p.exitCode() != 0) throw std::runtime_error("the memory child failed: " + p.readAllStandardError().right(2000).toStdString());
    const QList<QByteArray> got = p.readAllStandardOutput().trimmed().split(' ');
    if (got.size() != 2) throw std::runtime_error("the memory child printed no figures");
    return {got[0].toDouble() / 1024.0, got[1].toDouble() / 1024.0};
}

void memory_row(benchmark::State& state, const std::string& label, const std::string& setup, const std::string& engine,
                const std::string& plain) {
    for (auto _ : state) {
        double e = 0, p = 0;
        try {
            e = child_memory_mb(setup, engine).first;
            p = child_memory_mb(setup, plain).first;
        } catch (const std::exception& ex) {
            state.SkipWithError(ex.what());
            continue;
        }
        // A fixed nominal time: the row's result is the memory reported below, not how long the
        // children took.
        state.SetIterationTime(1e-3);
        bench_pairs::report(state, {{label + ": peak memory, run_step ÷ pandas (fresh processes)", e, p,
                                     bench_pairs::Goal::ratio_at_most, 1.2, "MB"}});
    }
}

void memory_vs(benchmark::State& state, const std::string& label, const std::string& setup, const std::string& ours,
               const std::string& base, const std::string& base_name, double limit) {
    for (auto _ : state) {
        std::pair<double, double> o, b;
        try {
            // Each step gets its own child, so neither starts from heaps the other has grown. If
            // either throws, the row is skipped and nothing is reported.
            o = child_memory_mb(setup, ours);
            b = child_memory_mb(setup, base);
        } catch (const std::exception& ex) {
            state.SkipWithError(ex.what());
            continue;
        }
        state.SetIterationTime(1e-3);
        const std::string name = label + label_suffix();
        bench_pairs::report(state, {{name + ": peak memory ÷ " + base_name + " (fresh processes)", o.first, b.first,
                                     bench_pairs::Goal::ratio_at_most, limit, "MB"},
                                    {name + ": memory kept with the result ÷ " + base_name, o.second, b.second,
                                     bench_pairs::Goal::ratio_at_most, limit, "MB"}});
    }
}

// The same rows on two cores, written beside this run's own results.
void run_on_two_cores() {
    const char* out = std::getenv("HALVORA_BENCH_RESULTS");
    // The label check stops the repeated run from starting yet another, and with two cores or
    // fewer this run has already measured that case.
    if (!out || !label_suffix().empty() || cores() <= 2) return;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HALVORA_BIG_LABEL", " on 2 cores");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    const std::string json = (std::filesystem::path(out) / "big_tables_steps_2_cores.json").string();
    // The leading minus in the filter leaves out the benchmarks whose names match "memory".
    p.start("taskset", {"-c", "0,1", QCoreApplication::applicationFilePath(), "--benchmark_filter=-memory",
                        QString::fromStdString("--benchmark_out=" + json), "--benchmark_out_format=json"});
    p.waitForFinished(-1);
}

}  // namespace big_tables

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PyRuntime::start();
    // Tested before benchmark::Initialize, so that the library never sees the child's arguments.
    if (argc == 4 && std::string(argv[1]) == "--memory-child") {
        const int rc = big_tables::memory_child(argv[2], argv[3]);
        std::_Exit(rc);  // the frame is not worth freeing
    }
    benchmark::Initialize(&argc, argv);
    try {
        big_tables::make_data();
        big_tables::scope();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    big_tables::run_on_two_cores();
    {
        Gil gil;
        big_tables::scope().clear();
    }
    PyRuntime::stop();
    return 0;
}
