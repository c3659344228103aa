// RUN_FILTER: the rows with the float above 0.5, as the filter language
// says it, beside the plain boolean mask and DuckDB's WHERE.
#include "big_tables.h"

using namespace big_tables;

namespace {

const char* const filter_code = R"py(
def filter_engine():
    return api.run_step(frame, {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[f] > 0.5"}})["df"]

def filter_plain():
    return frame[frame["f"] > 0.5]

def filter_check():
    ours = filter_engine()
    theirs = filter_plain()
    if not ours.index.equals(theirs.index):
        theirs = theirs.reset_index(drop=True)
    assert_same(ours, theirs)
)py";

void filter_rows(benchmark::State& state) {
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        static const bool defined = (py::exec(filter_code, scope()), true);
        (void)defined;
        try {
            scope()["filter_check"]();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            for (auto _ : state) {
            }
            return;
        }
        engine = scope()["filter_engine"];
        plain = scope()["filter_plain"];
    }
    // pandas is already ahead of DuckDB here: only the DuckDB goal holds
    time_three(state, "RUN_FILTER " + std::to_string(rows()) + " rows by col[f] > 0.5", engine, plain,
               "CREATE OR REPLACE TABLE filtered AS SELECT * FROM big WHERE f > 0.5", "DROP TABLE filtered", 2.0, 0);
}

}  // namespace

BENCHMARK(filter_rows)->Name("filter_rows")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
