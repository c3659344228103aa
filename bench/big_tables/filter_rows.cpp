// RUN_FILTER: the rows with the float above 0.5, as the filter language
// says it, beside the plain boolean mask and DuckDB's WHERE; and a text's
// "contains" on the frame as loaded and on the frame sorted by that text
// (its objects then lie scattered over memory), with the replay of both
// steps that undo and redo run.
#include "big_tables.h"

using namespace big_tables;

namespace {

// Times the filter step in four settings, each with an _engine and a _plain function here and a
// DuckDB statement in its Row. filter_rows finds the two functions by the row's name, has
// filter_check compare their frames, and hands them to time_three only if they match. The sorted
// frame is made once per side, in _by_many for Python and in big_by_many for DuckDB, so its sort
// stays out of the timings. The replay row sorts anew each time, since there the sort is part of
// the work.
const char* const filter_code = R"py(
def _filter_step(text):
    return {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": text}}

_SORT_MANY = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["many"], "ASCENDING_LIST": [True]}}

def filter_engine():
    return api.run_step(frame, _filter_step("col[f] > 0.5"))["df"]

def filter_plain():
    return frame[frame["f"] > 0.5]

def contains_engine():
    return api.run_step(frame, _filter_step("col[many].contains('99')"))["df"]

def contains_plain():
    return frame[frame["many"].str.contains("99", regex=False, na=False)]

_by_many = None

def sorted_by_many():
    global _by_many
    if _by_many is None:
        _by_many = api.run_step(frame, _SORT_MANY)["df"]
    return _by_many

def sorted_contains_engine():
    return api.run_step(sorted_by_many(), _filter_step("col[many].contains('99')"))["df"]

def sorted_contains_plain():
    s = sorted_by_many()
    return s[s["many"].str.contains("99", regex=False, na=False)]

def replay_engine():
    return api.run_steps(frame, [_SORT_MANY, _filter_step("col[many].contains('99')")])["df"]

def replay_plain():
    s = frame.sort_values(by=["many"], ascending=[True], kind="stable", na_position="last", ignore_index=True)
    return s[s["many"].str.contains("99", regex=False, na=False)]

def _check(ours, theirs):
    if not ours.index.equals(theirs.index):
        theirs = theirs.reset_index(drop=True)
    assert_same(ours, theirs)

def filter_check(name):
    _as_load_made()
    ours = globals()[name + "_engine"]()
    _as_load_made()
    _check(ours, globals()[name + "_plain"]())
)py";

// name is the prefix of the Python functions: sorted_contains leads to sorted_contains_engine and
// sorted_contains_plain. A pandas_goal of 0 leaves the pandas pair out of the report.
struct Row {
    const char* name;
    std::string label;
    std::string duck_sql;
    double pandas_goal;
};

void filter_rows(benchmark::State& state, const Row& row) {
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        // A static's initialiser runs once, so the four rows share one set of functions; running
        // the code again would set _by_many back to None and lose the sorted frame.
        static const bool defined = (py::exec(filter_code, scope()), true);
        (void)defined;
        try {
            scope()["filter_check"](row.name);
        } catch (const std::exception& e) {
            // After SkipWithError the range loop makes no passes, and the return keeps a step with
            // a differing frame from being timed.
            state.SkipWithError(e.what());
            for (auto _ : state) {
            }
            return;
        }
        // Taken only after the check, so on the failing path both handles are still empty and need
        // no release.
        engine = scope()[(std::string(row.name) + "_engine").c_str()];
        plain = scope()[(std::string(row.name) + "_plain").c_str()];
    }
    time_three(state, row.label, engine, plain, row.duck_sql, "DROP TABLE filtered", row.pandas_goal);
}

void sorted_in_duck() {
    static const bool made = (duck().run("CREATE TABLE IF NOT EXISTS big_by_many AS SELECT * FROM big ORDER BY many"), true);
    (void)made;
}

void plain_filter(benchmark::State& state) {
    // pandas is already ahead of DuckDB here: only the DuckDB goal holds
    filter_rows(state, {"filter", "RUN_FILTER " + std::to_string(rows()) + " rows by col[f] > 0.5",
                        "CREATE OR REPLACE TABLE filtered AS SELECT * FROM big WHERE f > 0.5", 0});
}

void contains_filter(benchmark::State& state) {
    filter_rows(state, {"contains", "RUN_FILTER " + std::to_string(rows()) + " rows by col[many].contains('99')",
                        "CREATE OR REPLACE TABLE filtered AS SELECT * FROM big WHERE contains(many, '99')", 0.5});
}

void sorted_contains_filter(benchmark::State& state) {
    // Must come before filter_rows, whose timed statement reads big_by_many.
    sorted_in_duck();
    filter_rows(state, {"sorted_contains",
                        "RUN_FILTER " + std::to_string(rows()) + " rows sorted by many, by col[many].contains('99')",
                        "CREATE OR REPLACE TABLE filtered AS SELECT * FROM big_by_many WHERE contains(many, '99')", 0.5});
}

void replayed_contains_filter(benchmark::State& state) {
    // All the statements go through one run call and are timed together, including the drop of
    // sorted; filtered is dropped afterwards, untimed.
    filter_rows(state, {"replay",
                        "undo/redo replay of SORT by many and col[many].contains('99'), " + std::to_string(rows()) + " rows",
                        // the same two steps in turn: DuckDB would filter before it sorts
                        "CREATE OR REPLACE TEMP TABLE sorted AS SELECT * FROM big ORDER BY many; "
                        "CREATE OR REPLACE TABLE filtered AS SELECT * FROM sorted WHERE contains(many, '99'); DROP TABLE sorted",
                        0.5});
}

}  // namespace

// One iteration is enough because time_three repeats the work itself, and UseManualTime makes the
// library take the time set there.
BENCHMARK(plain_filter)->Name("filter_rows")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(contains_filter)->Name("filter_rows_contains")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(sorted_contains_filter)->Name("filter_rows_sorted_contains")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(replayed_contains_filter)->Name("filter_rows_replay")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
