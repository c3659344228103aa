#pragma once
// What the big-table rows share: the frame (10,000,000 rows unless
// HALVORA_BIG_ROWS says otherwise), made once by DuckDB and kept as parquet
// under the build tree (HALVORA_BIG_DATA overrides the folder), read by the
// engine into `frame` and by DuckDB into the table `big`; and the timing of
// one kind of work three ways in turn.
#include <benchmark/benchmark.h>
#include <duckdb.h>

#include <string>
#include <utility>

#include "bench_pairs.h"
#include "halvoracore/pybridge/py.h"

namespace big_tables {

namespace py = pybind11;

long rows();
int cores();
// The parquet file of the frame and its folder, for scratch files.
const std::string& data_path();
const std::string& folder();

struct Duck {
    duckdb_database db = nullptr;
    duckdb_connection con = nullptr;
    Duck();
    ~Duck();
    void run(const std::string& sql);
};
Duck& duck();
std::string sql_text(const std::string& s);

// Made in main, before any row.
void make_data();
// The frame as csv at path, written by DuckDB the first time it is asked for.
void write_big_csv(const std::string& path);
// " on 2 cores" in the run main repeats under taskset -c 0,1, else empty:
// every row's label ends with it.
const std::string& label_suffix();
// The Python scope every row's code runs in: `frame`, `api`, `np`, `pd`, `pdt`.
py::dict& scope();
// Runs code in the scope once (a row's functions), with the GIL.
void define(const char* code);

// One row: engine() and plain() (Python callables, each the same work) and
// the DuckDB statement, best of two each in turn (pandas timed once: its
// goals hold by far, and its side is most of the run); after_duck runs after each
// DuckDB run (dropping its table); engine and plain are let go at the end,
// with the GIL (call this without it). Reports engine ÷ DuckDB (every
// everyday step at or ahead of DuckDB: at most 1) and engine ÷ pandas (at
// most pandas_goal, none when 0).
void time_three(benchmark::State& state, const std::string& label, py::object& engine, py::object& plain,
                const std::string& duck_sql, const std::string& after_duck, double pandas_goal);

// In a fresh process of this program, with the frame and setup loaded:
// (the peak above that while code runs, what stays once it has), in MB.
std::pair<double, double> child_memory_mb(const std::string& setup, const std::string& code);

// A memory row: the peak resident memory above what the frame (and setup,
// Python run first) holds while `engine` runs, against the same for `plain`,
// each in a fresh process of this program; at most 1.2 × pandas'.
void memory_row(benchmark::State& state, const std::string& label, const std::string& setup, const std::string& engine,
                const std::string& plain);
// The same, against another of our own steps (base_name) and at most limit
// × its memory: the peak and what stays once the step's result is kept.
void memory_vs(benchmark::State& state, const std::string& label, const std::string& setup, const std::string& ours,
               const std::string& base, const std::string& base_name, double limit);

}  // namespace big_tables
