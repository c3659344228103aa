// The 1,000 most frequent values of a text of few and of many values (the
// pick-value dialog's values: the engine counts them all and hands back the
// top without the counts, DuckDB and pandas give the top with its counts);
// statistics of a float column and of one with missing values (the quick statistics' describe and the mini histogram).
// Each compared with pandas' and numpy's own results before it is timed.
#include <filesystem>
#include <stdexcept>

#include "big_tables.h"

using namespace big_tables;

namespace {

// counts_engine must return the values in rising order, not by count, hence the sorted() around
// pandas' index. For DuckDB only values above the last count are compared: with counts 9, 7, 7
// just the value counted 9 must agree, as ties at the cut may be chosen differently. figures_plain
// drops NaN first and takes the histogram's range from the smallest and largest value. The figures
// are compared exactly, with no tolerance.
const char* const values_code = R"py(
def counts_engine(col):
    return api.unique_values(frame, col, 1000)

def counts_plain(col):
    return frame[col].value_counts().head(1000)

def figures_engine(one, col):
    return api.quick_stats(one), api.column_stats(frame, col)

def figures_plain(one, col):
    arr = np.asarray(frame[col], dtype="float64")
    arr = arr[~np.isnan(arr)]
    q = np.percentile(arr, [0, 25, 50, 75, 100])
    counts, edges = np.histogram(arr, bins=10, range=(q[0], q[-1]))
    return one.describe(), (int(arr.size), counts, edges, arr.mean(), arr.std(ddof=1), q)

def values_check(kind, *args):
    if kind == "counts":
        theirs = counts_plain(*args)
        # the pick dialog's values are pandas' top, in order
        assert counts_engine(*args) == sorted(theirs.index.tolist()), "the values differ"
        # DuckDB breaks ties by value, pandas as its sort leaves them: the
        # same counts, and the same values above the last count
        duck = api.read_parquet(duck_top_path)
        assert duck["n"].tolist() == theirs.tolist(), "DuckDB's counts differ"
        last = theirs.iloc[-1]
        assert set(duck.iloc[:, 0][duck["n"] > last]) == set(theirs.index[theirs > last]), "DuckDB's values differ"
        return
    (ours, hist), (theirs, plain) = figures_engine(*args), figures_plain(*args)
    pdt.assert_frame_equal(ours, theirs, check_exact=True)
    n, counts, edges, mean, std, q = plain
    st = hist["stats"]
    assert [st[k] for k in ("count", "mean", "std")] == [n, float(mean), float(std)], "the column's figures differ"
    assert [st[k] for k in ("min", "25%", "50%", "75%", "max")] == q.tolist(), "the quartiles differ"
    assert hist["hist_values"] == counts.tolist() and hist["bin_edges"] == edges.tolist(), "the histogram differs"
)py";

// duck_check: DuckDB's result as a query, compared before the timing
void run_row(benchmark::State& state, const std::string& label, const char* kind, const std::string& col,
             const std::string& duck_sql, const std::string& after_duck, const std::string& duck_check = "") {
    // Builds the two callables for one column, checks their results, then times them. "counts"
    // selects the value counts; any other kind is treated as figures. The counts check reads
    // duck_top_path, so a counts row must pass a duck_check.
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        // Defined once for all rows of this kind of benchmark; a throw leaves the static unset, so
        // the next call tries again.
        static const bool defined = (define(values_code), true);
        (void)defined;
        const py::object functools = py::module_::import("functools");
        py::tuple args = py::make_tuple(col);
        if (std::string(kind) != "counts") {
            // Indexing with a list gives a frame of one column rather than a series, which
            // assert_frame_equal needs from describe. For "m" the arguments become (frame[["m"]],
            // "m").
            py::list cols;
            cols.append(col);
            args = py::make_tuple(scope()["frame"][cols], col);  // made once, outside the timing
        }
        // The prefix of the Python names: "counts" leads to counts_engine and counts_plain.
        const std::string which = std::string(kind) == "counts" ? "counts" : "figures";
        // The tuple is unpacked into the partial, so the timed call takes no arguments, and the
        // one-column frame stays alive with it.
        engine = functools.attr("partial")(scope()[(which + "_engine").c_str()], *args);
        plain = functools.attr("partial")(scope()[(which + "_plain").c_str()], *args);
        try {
            if (!duck_check.empty()) {
                // The name is the same for each counts row, so a later row writes over the earlier
                // one's file.
                const std::string top = (std::filesystem::path(folder()) / "duck_top.parquet").string();
                duck().run("COPY (" + duck_check + ") TO " + sql_text(top) + " (FORMAT parquet)");
                // Must be set before values_check runs, which reads it as a global.
                scope()["duck_top_path"] = top;
            }
            scope()["values_check"](kind, *args);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            // Released while the GIL is still held, because both objects outlive the lock on this
            // return.
            engine = plain = py::object();
            for (auto _ : state) {
            }
            return;
        }
    }
    time_three(state, label + " (" + std::to_string(rows()) + " rows)", engine, plain, duck_sql, after_duck, 0.5);
}

// The same query is timed and checked. Missing values are filtered out because value_counts leaves
// them out too, and the value as second sort key makes the choice at the limit repeatable. The
// check reads the value as the first column and the count by the name n, so keep both. col is
// pasted unquoted and must be a plain SQL name.
void counts_row(benchmark::State& state, const std::string& what, const std::string& col) {
    const std::string top = "SELECT " + col + ", count(*) AS n FROM big WHERE " + col + " IS NOT NULL GROUP BY " +
                            col + " ORDER BY n DESC, " + col + " LIMIT 1000";
    run_row(state, "top 1,000 values and counts of " + what, "counts", col,
            "CREATE OR REPLACE TABLE counted AS " + top, "DROP TABLE counted", top);
}

void figures_row(benchmark::State& state, const std::string& what, const std::string& col) {
    run_row(state, "statistics of " + what + " (describe, histogram)", "figures", col,
            "CREATE OR REPLACE TABLE figures AS SELECT count(" + col + ") AS n, min(" + col + ") AS lo, max(" + col +
                ") AS hi, avg(" + col + ") AS mean, stddev_samp(" + col + ") AS sd, quantile_cont(" + col +
                ", [0.25, 0.5, 0.75]) AS q FROM big",
            "DROP TABLE figures");
}

}  // namespace

BENCHMARK_CAPTURE(counts_row, few, "a text of 5,000 values", "few")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(counts_row, many, "a text of 1,000,000 values", "many")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(figures_row, float, "a float", "f")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// Here the NaN filter in figures_plain matters: without it np.percentile would return NaN and the
// histogram would have no valid range.
BENCHMARK_CAPTURE(figures_row, missing, "a float with 10 % missing", "m")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
