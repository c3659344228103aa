// Sorting a big frame three ways in one process, in turn: the engine's SORT
// step through run_step, pandas' own sort_values, and DuckDB's C API
// (CREATE TABLE … AS SELECT … ORDER BY, as many threads as cores) on the
// same rows. The frame (10,000,000 rows unless HALVORA_BIG_ROWS says
// otherwise) is made once by DuckDB and kept as parquet under the build tree
// (HALVORA_BIG_DATA overrides the folder). Before a row is timed, the
// engine's frame is compared with pandas' and the rows' ids with DuckDB's
// order (ties broken by id, which is the stable order).
#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_pairs.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"

using namespace halvoracore;

namespace {

long rows() {
    const char* v = std::getenv("HALVORA_BIG_ROWS");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? n : 10'000'000;
}

int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string g_data;  // the frame's parquet file
std::string g_folder;

struct Duck {
    duckdb_database db = nullptr;
    duckdb_connection con = nullptr;
    Duck() {
        if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess)
            throw std::runtime_error("DuckDB does not open");
        run("SET threads = " + std::to_string(cores()));
    }
    ~Duck() {
        duckdb_disconnect(&con);
        duckdb_close(&db);
    }
    void run(const std::string& sql) {
        duckdb_result r;
        const bool ok = duckdb_query(con, sql.c_str(), &r) == DuckDBSuccess;
        const std::string why = ok ? "" : duckdb_result_error(&r);
        duckdb_destroy_result(&r);
        if (!ok) throw std::runtime_error(sql + ": " + why);
    }
};

Duck& duck() {
    static Duck d;
    return d;
}

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The frame: an id, an integer key 0-999, a normal float, an integer 0-10^6,
// texts of 5,000 and of about 1,000,000 distinct values, a float with 10 %
// missing, a timestamp.
void make_data() {
    const long n = rows();
    const char* dir = std::getenv("HALVORA_BIG_DATA");
    g_folder = dir ? dir : (std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "bench-data").string();
    std::filesystem::create_directories(g_folder);
    g_data = (std::filesystem::path(g_folder) / ("big_tables_" + std::to_string(n) + ".parquet")).string();
    Duck& d = duck();
    if (!std::filesystem::exists(g_data)) {
        const std::string tmp = g_data + ".part";
        const auto u = [](int salt) { return "((hash(i, " + std::to_string(salt) + ") % 1000000007) / 1000000007.0)"; };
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
    d.run("CREATE TABLE big AS SELECT * FROM read_parquet(" + sql_text(g_data) + ")");
}

py::dict& scope() {
    static py::dict* s = [] {
        Gil gil;
        auto* d = new py::dict();
        (*d)["data_path"] = g_data;
        (*d)["folder"] = g_folder;
        py::exec(R"py(
import os
import numpy as np, pandas as pd
import pandas.testing as pdt
from hlv_engine import api
frame = api.read_parquet(data_path)

def engine(by, asc):
    return api.run_step(frame, {"step_type": "SORT", "step_params": {"COLUMN_LIST": by, "ASCENDING_LIST": asc}})["df"]

def plain(by, asc):
    return frame.sort_values(by=by, ascending=asc, kind="stable", na_position="last", ignore_index=True)

def check(by, asc, ids_path):
    ours = engine(by, asc)
    pdt.assert_frame_equal(ours, plain(by, asc), check_exact=True)
    theirs = api.read_parquet(ids_path)["id"].to_numpy()
    os.remove(ids_path)
    assert np.array_equal(ours["id"].to_numpy(), theirs), "DuckDB's order differs"
)py", *d);
        return d;
    }();
    return *s;
}

std::string order_by(const std::vector<std::pair<std::string, bool>>& keys) {
    std::string s;
    for (const auto& [k, asc] : keys) s += (s.empty() ? "" : ", ") + k + (asc ? " ASC" : " DESC") + " NULLS LAST";
    return s;
}

void sort_rows(benchmark::State& state, const std::string& what, std::vector<std::pair<std::string, bool>> keys) {
    Duck& d = duck();
    py::object engine, plain, by, asc;
    {
        Gil gil;
        py::list b, a;
        for (const auto& [k, up] : keys) {
            b.append(k);
            a.append(up);
        }
        by = b;
        asc = a;
        engine = scope()["engine"];
        plain = scope()["plain"];
        const std::string ids = (std::filesystem::path(g_folder) / "ids.parquet").string();
        try {
            d.run("COPY (SELECT id FROM big ORDER BY " + order_by(keys) + ", id) TO " + sql_text(ids) + " (FORMAT parquet)");
            scope()["check"](by, asc, ids);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            engine = plain = by = asc = py::object();
            for (auto _ : state) {
            }
            return;
        }
    }
    const std::string sql = "CREATE OR REPLACE TABLE sorted AS SELECT * FROM big ORDER BY " + order_by(keys);
    for (auto _ : state) {
        double e = 1e300, p = 1e300, k = 1e300;
        for (int rep = 0; rep < 2; ++rep) {
            e = std::min(e, bench_pairs::ms_of([&] {
                Gil gil;
                engine(by, asc);
            }));
            p = std::min(p, bench_pairs::ms_of([&] {
                Gil gil;
                plain(by, asc);
            }));
            k = std::min(k, bench_pairs::ms_of([&] { d.run(sql); }));
            d.run("DROP TABLE sorted");
        }
        state.SetIterationTime(e / 1000.0);
        const std::string n = std::to_string(rows());
        bench_pairs::report(state, {{"SORT " + n + " rows " + what + ": run_step ÷ DuckDB ORDER BY", e, k,
                                     bench_pairs::Goal::ratio_at_most, 2.0},
                                    {"SORT " + n + " rows " + what + ": run_step ÷ pandas sort_values", e, p,
                                     bench_pairs::Goal::ratio_at_most, 0.5}});
    }
    Gil gil;
    engine = plain = by = asc = py::object();
}

}  // namespace

BENCHMARK_CAPTURE(sort_rows, float, "by a float", {{"f", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_rows, few_texts, "by a text of 5,000 values", {{"few", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_rows, many_texts, "by a text of 1,000,000 values", {{"many", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_rows, two_keys, "by a float with missing values (Z to A), then a text (A to Z)",
                  {{"m", false}, {"few", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    try {
        make_data();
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
