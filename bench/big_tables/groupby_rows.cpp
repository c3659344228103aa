// GROUP_BY rows: by the integer key (sum and mean of the float, count of an
// integer) and by two keys, the integer and a text of 5,000 values. The
// engine's frame is compared with pandas' own groupby first.
#include <stdexcept>

#include "big_tables.h"

using namespace big_tables;

namespace {

// Times a grouping by one key and by two, in the engine, pandas and DuckDB. The key list passed by
// each registration below is used twice: as a Python list bound to both functions, and as the
// column text of DuckDB's statement. group_check compares the engine's frame with pandas' first,
// and a mismatch or an error skips the row.
const char* const group_code = R"py(
def group_engine(keys):
    step = {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": keys,
            "GROUP_BY_AGG_DICT": {"f": ["sum", "mean"], "n": ["count"]}}}
    return api.run_step(frame, step)["df"]

def group_plain(keys):
    return frame.groupby(keys, sort=True, dropna=False).agg(
        f_sum=("f", "sum"), f_mean=("f", "mean"), n_count=("n", "count")).reset_index()

def group_check(keys):
    assert_same(group_engine(keys), group_plain(keys))
)py";

void group_rows(benchmark::State& state, const std::string& what, const std::vector<std::string>& keys) {
    py::object engine, plain;
    std::string cols;
    // {"key", "few"} becomes "key, few": the comma goes in only once cols is no longer empty.
    for (const auto& k : keys) cols += (cols.empty() ? "" : ", ") + k;
    {
        halvoracore::Gil gil;
        static const bool defined = (py::exec(group_code, scope()), true);
        (void)defined;
        py::list by;
        for (const auto& k : keys) by.append(k);
        const py::object functools = py::module_::import("functools");
        engine = functools.attr("partial")(scope()["group_engine"], by);
        plain = functools.attr("partial")(scope()["group_plain"], by);
        try {
            scope()["group_check"](by);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            // The partials already exist here, so they are let go inside the Gil block rather than
            // by destructors that run after it.
            engine = plain = py::object();
            for (auto _ : state) {
            }
            return;
        }
    }
    // ORDER BY gives DuckDB the sorting that pandas does under sort=True, so the sides do like
    // work.
    time_three(state, "GROUP_BY " + std::to_string(rows()) + " rows " + what, engine, plain,
               "CREATE OR REPLACE TABLE g AS SELECT " + cols + ", sum(f) AS f_sum, avg(f) AS f_mean, count(n) AS n_count "
               "FROM big GROUP BY " + cols + " ORDER BY " + cols + " NULLS LAST",
               "DROP TABLE g", 0.5);
}

}  // namespace

BENCHMARK_CAPTURE(group_rows, key, "by the key: sum and mean of a float, count of an integer", {"key"})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(group_rows, two_keys, "by the key and a text of 5,000 values", {"key", "few"})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
