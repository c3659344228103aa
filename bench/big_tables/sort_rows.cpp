// SORT rows: by a float, by texts of few and of many values, by two keys
// with mixed directions and missing values. DuckDB's ids (ties broken by
// id, the stable order) are compared with the engine's order first.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "big_tables.h"

using namespace big_tables;

namespace {

// The functions read frame, api, np and assert_same as globals, so scope() must hold these before
// a call. sort_check removes the ids file before its last assert, so a differing order leaves no
// file behind.
const char* const sort_code = R"py(
def sort_engine(by, asc):
    return api.run_step(frame, {"step_type": "SORT", "step_params": {"COLUMN_LIST": by, "ASCENDING_LIST": asc}})["df"]

def sort_plain(by, asc):
    return frame.sort_values(by=by, ascending=asc, kind="stable", na_position="last", ignore_index=True)

def sort_check(by, asc, ids_path):
    ours = sort_engine(by, asc)
    assert_same(ours, sort_plain(by, asc))
    theirs = api.read_parquet(ids_path)["id"].to_numpy()
    os.remove(ids_path)
    assert np.array_equal(ours["id"].to_numpy(), theirs), "DuckDB's order differs"
)py";

// A thread sorts the first 3 M rows by two keys again and again; a
// cancellation is raised into it after each delay. The worst time from the
// raise until the thread has the exception, in ms.
const char* const cancel_code = R"py(
import ctypes, threading, time

def sort_cancel_ms():
    part = frame.iloc[:3_000_000]
    params = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["m", "few"], "ASCENDING_LIST": [False, True]}}

    class Stop(BaseException):
        pass

    worst = 0.0
    for delay in (0.01, 0.03, 0.07, 0.15, 0.3, 0.5, 0.8, 1.2, 1.7, 2.5):
        started, caught = threading.Event(), []

        def again():
            while True:
                api.run_step(part, params)

        # the loop in a frame of its own: raised into the loop of the try
        # body itself, the exception was seen to pass the except clause
        def work():
            started.set()
            try:
                again()
            except Stop:
                caught.append(time.perf_counter())

        t = threading.Thread(target=work)
        t.start()
        started.wait()
        time.sleep(delay)
        raised = time.perf_counter()
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(t.ident), ctypes.py_object(Stop))
        t.join()
        assert caught, "the sorting thread ended without the cancellation"
        worst = max(worst, (caught[0] - raised) * 1000)
    return worst
)py";

// Turns the keys into the text after ORDER BY: {{"m", false}, {"few", true}} gives "m DESC NULLS
// LAST, few ASC NULLS LAST". NULLS LAST is written for both directions to match na_position="last"
// in pandas. The callers put more text around the result, so keys must not be empty, and the names
// go in unquoted.
std::string order_by(const std::vector<std::pair<std::string, bool>>& keys) {
    std::string s;
    for (const auto& [k, asc] : keys) s += (s.empty() ? "" : ", ") + k + (asc ? " ASC" : " DESC") + " NULLS LAST";
    return s;
}

// Checks the order under the GIL, then hands two Python callables and the DuckDB statements to
// time_three. engine and plain are declared outside the block because they outlive the lock.
void sort_rows(benchmark::State& state, const std::string& what, std::vector<std::pair<std::string, bool>> keys) {
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        // The static runs the Python definitions once for all the sort rows. If py::exec throws,
        // the static stays unset and the next call tries again.
        static const bool defined = (py::exec(sort_code, scope()), true);
        (void)defined;
        // Two parallel lists: entry i of asc is the direction of entry i of by.
        py::list by, asc;
        for (const auto& [k, up] : keys) {
            by.append(k);
            asc.append(up);
        }
        const py::object functools = py::module_::import("functools");
        // partial binds the keys, so both sides can be called with no arguments.
        engine = functools.attr("partial")(scope()["sort_engine"], by, asc);
        plain = functools.attr("partial")(scope()["sort_plain"], by, asc);
        const std::string ids = (std::filesystem::path(folder()) / "ids.parquet").string();
        try {
            // The id as last key makes DuckDB's order unique: rows 3 and 8 with equal keys come
            // out as 3, 8. This equals a stable sort only while the ids rise with the rows of
            // frame.
            duck().run("COPY (SELECT id FROM big ORDER BY " + order_by(keys) + ", id) TO " + sql_text(ids) + " (FORMAT parquet)");
            scope()["sort_check"](by, asc, ids);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            // Dropped here while the GIL is held: on return the lock goes first, and the two
            // objects are destroyed after it.
            engine = plain = py::object();
            for (auto _ : state) {
            }
            return;
        }
    }
    // Unlike the checked query, the timed one has no id as last key, so DuckDB may leave equal
    // keys in any order.
    time_three(state, "SORT " + std::to_string(rows()) + " rows " + what, engine, plain,
               "CREATE OR REPLACE TABLE sorted AS SELECT * FROM big ORDER BY " + order_by(keys), "DROP TABLE sorted", 0.5);
}

// Python delivers an exception raised into a thread only when that thread next runs Python code,
// so the figure includes the time the running sort needs to come back to the interpreter.
void sort_cancel(benchmark::State& state) {
    for (auto _ : state) {
        double worst = 0;
        {
            // Holding the GIL here does not block the sorting thread: the Python code gives it up
            // while it waits, sleeps and joins.
            halvoracore::Gil gil;
            static const bool defined = (py::exec(cancel_code, scope()), true);
            (void)defined;
            worst = scope()["sort_cancel_ms"]().cast<double>();
        }
        // worst is in milliseconds and the library takes seconds: 42 ms is set as 0.042.
        state.SetIterationTime(worst / 1000.0);
        // The min matches the slice in the Python code, which takes the whole frame when it has
        // fewer than 3,000,000 rows. There is no other side to compare with, so the base is 0 and
        // the limit of 100 is on the worst time itself.
        bench_pairs::report(state, {{"cancel during SORT of " + std::to_string(std::min(rows(), 3000000L)) +
                                         " rows by two keys: worst time to stop" + label_suffix(),
                                     worst, 0, bench_pairs::Goal::ours_at_most, 100}});
    }
}

}  // namespace

BENCHMARK(sort_cancel)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_rows, float, "by a float", {{"f", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_rows, few_texts, "by a text of 5,000 values", {{"few", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_rows, many_texts, "by a text of 1,000,000 values", {{"many", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// The directions are set key by key: false sorts m downwards, and its missing values still come
// last.
BENCHMARK_CAPTURE(sort_rows, two_keys, "by a float with missing values (Z to A), then a text (A to Z)",
                  {{"m", false}, {"few", true}})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
