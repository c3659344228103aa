// A sheet sorted by the text of about 1,000,000 values: the undo of a
// filter through the worksheet manager, beside the replay from the loaded
// data that an undo is by definition; and a sheet's ".ws" with all data reopened
// in a fresh process, sorted by a near-unique text, beside what the sheet
// held before the save (the loaded frame and the sorted one made of it).
// Each result is compared first.
#include <filesystem>
#include <memory>

#include "big_tables.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/wsm.h"

using namespace big_tables;
using namespace halvoracore;

namespace {

Step sort_by_text() {
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"many"}}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
}

Step filter_step() { return Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[m] > 50"}}); }

bool all_done(const QVector<OPResult>& results) {
    for (const OPResult& r : results)
        if (!r.success) return false;
    return !results.isEmpty();
}

void check_same(const DataFrameHandle& a, const DataFrameHandle& b) {
    Gil gil;
    scope()["assert_same"](py::handle(a.ptr()), py::handle(b.ptr()));
}

void undo_filter(benchmark::State& state) {
    DataFrameHandle loaded;
    {
        Gil gil;
        loaded = DataFrameHandle::from_borrowed(scope()["_as_loaded"].ptr());
    }
    WorksheetManager wsm;
    const auto sheet = [&] {
        if (!wsm.load(std::make_shared<InMemoryConnConf>(loaded)).success) return false;
        return all_done(wsm.run_step_list({sort_by_text()})) && all_done(wsm.run_step_list({filter_step()}));
    };
    if (!sheet()) {
        state.SkipWithError("the sheet could not be made");
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        // the undo as the studio asks for it: every step but the last, from the loaded data
        DataFrameHandle ours, full;
        double kept_ms = 0, full_ms = 0;
        bool ok = true;
        kept_ms = bench_pairs::ms_of([&] { ok = all_done(wsm.run_step_list({sort_by_text()}, true)) && ok; });
        ours = wsm.ws->df();
        // the filter again, then the same undo without the kept frame (the
        // steps written back as they are drop it)
        ok = all_done(wsm.run_step_list({filter_step()})) && ok;
        wsm.update_steps(wsm.ws->step_list());
        full_ms = bench_pairs::ms_of([&] { ok = all_done(wsm.run_step_list({sort_by_text()}, true)) && ok; });
        full = wsm.ws->df();
        if (!ok) {
            state.SkipWithError("a step failed");
            continue;
        }
        check_same(ours, full);
        {
            Gil gil;
            ours = full = DataFrameHandle();
        }
        state.SetIterationTime(kept_ms / 1000.0);
        bench_pairs::report(state, {{"undo of a filter on " + std::to_string(rows()) +
                                         " rows sorted by a text of 1,000,000 values ÷ the replay from the loaded data" +
                                         label_suffix(),
                                     kept_ms, full_ms, bench_pairs::Goal::ratio_at_most, 0.1}});
    }
    Gil gil;
    wsm.ws->delete_ws();
    loaded = DataFrameHandle();
}

// The frame with a near-unique text beside: every id as a text of its own,
// scrambled (a multiplicative hash modulo a prime is one to one).
const char* const sorted_ws_code = R"py(
sorted_ws_path = os.path.join(folder, "big_sorted_text.ws")
_SORT_U = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["u"], "ASCENDING_LIST": [True]}}

def _near_unique():
    # read afresh: its texts its own, as a loaded frame's are
    out = api.read_parquet(data_path)
    out["u"] = pd.Series((out["id"].to_numpy() * 2654435761) % 4294967291).astype(str).to_numpy(dtype=object)
    return out

def sorted_ws_save():
    o = _near_unique()
    s = api.run_step(o, _SORT_U)["df"]
    api.save_ws(sorted_ws_path, {"df": s, "original_df": o, "steps": [_SORT_U]})
    back = api.read_ws(sorted_ws_path)
    assert_same(back["df"], s)
    assert_same(back["original_df"], o)
)py";

void sorted_ws_reopen_memory(benchmark::State& state) {
    try {
        define(sorted_ws_code);
        Gil gil;
        scope()["sorted_ws_save"]();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        return;
    }
    const std::string setup = sorted_ws_code;
    for (auto _ : state) {
        std::pair<double, double> reopened, before;
        try {
            reopened = child_memory_mb(setup, "_r = api.read_ws(sorted_ws_path)");
            before = child_memory_mb(setup, "_o = _near_unique()\n_s = api.run_step(_o, _SORT_U)['df']");
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            continue;
        }
        state.SetIterationTime(1e-3);
        const std::string name = "reopen a .ws with all data of " + std::to_string(rows()) +
                                 " rows sorted by a near-unique text (fresh process)" + label_suffix();
        bench_pairs::report(state, {{name + ": memory kept ÷ the sheet's before the save", reopened.second,
                                     before.second, bench_pairs::Goal::ratio_at_most, 1.0, "MB"},
                                    {name + ": peak memory ÷ the sheet's load and sort", reopened.first, before.first,
                                     bench_pairs::Goal::report, 0, "MB"}});
    }
}

}  // namespace

BENCHMARK(undo_filter)->Name("undo_filter_sorted_by_text")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(sorted_ws_reopen_memory)->Name("memory_ws_reopen_sorted_by_text")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
