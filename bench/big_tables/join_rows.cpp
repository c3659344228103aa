// JOIN rows: the frame joined on `key` with a 1,000-row right side and on
// `n` with a 1,000,000-row one (a few of the frame's n left unmatched),
// inner and left. Each right side is made once by DuckDB and read by the
// engine from the same parquet file. DuckDB's rows come in another order:
// their count is compared with the engine's, the engine's frame with
// pandas' merge exactly.
#include <filesystem>
#include <stdexcept>

#include "big_tables.h"

using namespace big_tables;

namespace {

const char* const join_code = R"py(
rights = {}

def join_engine(side, key, how):
    params = {"CONN_CONF": {"in_memory_ws_uuid": side}, "RIGHT_WS_UUID": side, "LEFT_KEY_COLUMN_NAME": key,
              "RIGHT_KEY_COLUMN_NAME": key, "JOIN_TECHNIQUE": how, "JOIN_SUFFIX_FOR_OVERLAP": "_right",
              "JOIN_SUMMARY_COLUMN": False}
    return api.run_step(frame, {"step_type": "JOIN", "step_params": params}, {"frames": {side: rights[side]}})["df"]

def join_plain(side, key, how):
    return frame.merge(rights[side], how=how, left_on=key, right_on=key, suffixes=("", "_right"))

def join_check(side, key, how, count_path):
    ours = join_engine(side, key, how)
    assert_same(ours, join_plain(side, key, how).reset_index(drop=True))
    theirs = int(api.read_parquet(count_path)["c"].iloc[0])
    os.remove(count_path)
    assert len(ours) == theirs, f"DuckDB joined {theirs} rows, the engine {len(ours)}"
)py";

// The right side `side`: made by DuckDB from select, kept as a table and read into `rights`.
void make_side(const std::string& side, const std::string& select) {
    const std::string path = (std::filesystem::path(folder()) / (side + "_" + std::to_string(rows()) + ".parquet")).string();
    Duck& d = duck();
    if (!std::filesystem::exists(path)) {
        d.run("COPY (" + select + ") TO " + sql_text(path + ".part") + " (FORMAT parquet)");
        std::filesystem::rename(path + ".part", path);
    }
    d.run("CREATE OR REPLACE TABLE " + side + " AS SELECT * FROM read_parquet(" + sql_text(path) + ")");
    scope()["rights"][py::str(side)] = scope()["api"].attr("read_parquet")(path);
}

void join_rows(benchmark::State& state, const std::string& what, const std::string& side, const std::string& key,
               const std::string& how) {
    py::object engine, plain;
    const std::string join = std::string(how == "left" ? "LEFT JOIN " : "JOIN ") + side + " USING (" + key + ")";
    {
        halvoracore::Gil gil;
        static const bool defined = [] {
            py::exec(join_code, scope());
            make_side("right_key", "SELECT i AS key, 'k' || i::VARCHAR AS label, (hash(i, 11) % 1000) / 7.0 AS weight "
                                   "FROM range(1000) t(i)");
            // n runs to 1,000,000 in the frame: its largest value finds no match
            make_side("right_n", "SELECT i AS n, (hash(i, 12) % 1000)::BIGINT AS grade, (hash(i, 13) % 997) / 3.0 AS score "
                                 "FROM range(1000000) t(i)");
            return true;
        }();
        (void)defined;
        const py::object functools = py::module_::import("functools");
        engine = functools.attr("partial")(scope()["join_engine"], side, key, how);
        plain = functools.attr("partial")(scope()["join_plain"], side, key, how);
        const std::string count = (std::filesystem::path(folder()) / "count.parquet").string();
        try {
            duck().run("COPY (SELECT count(*) AS c FROM big " + join + ") TO " + sql_text(count) + " (FORMAT parquet)");
            scope()["join_check"](side, key, how, count);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            engine = plain = py::object();
            for (auto _ : state) {
            }
            return;
        }
    }
    time_three(state, "JOIN " + std::to_string(rows()) + " rows " + what, engine, plain,
               "CREATE OR REPLACE TABLE j AS SELECT * FROM big " + join, "DROP TABLE j", 0.5);
}

}  // namespace

BENCHMARK_CAPTURE(join_rows, key_inner, "inner, on key with 1,000 rows", "right_key", "key", "inner")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(join_rows, key_left, "left, on key with 1,000 rows", "right_key", "key", "left")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(join_rows, n_inner, "inner, on n with 1,000,000 rows", "right_n", "n", "inner")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(join_rows, n_left, "left, on n with 1,000,000 rows", "right_n", "n", "left")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
