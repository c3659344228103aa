// A user's whole road through the studio's worksheet manager, as its jobs
// run it: the csv loaded, sorted, filtered, saved as a ".ws" and reopened,
// beside the engine's own calls for the same steps one after another. What
// the road costs above the engine alone is its own copies and bookkeeping.
// The reopened frames of both are compared before the timing.
#include <filesystem>

#include "big_tables.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/wsm.h"

using namespace big_tables;
using namespace halvoracore;

namespace {

const char* const road_code = R"py(
road_csv = os.path.join(folder, "big_%d.csv" % len(_as_loaded))
_ROAD_SORT = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["n"], "ASCENDING_LIST": [True]}}
_ROAD_FILTER = {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[f] > 0.5"}}

def road_engine():
    loaded = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": road_csv})
    df = api.run_step(loaded["df"], _ROAD_SORT)["df"]
    df = api.run_step(df, _ROAD_FILTER)["df"]
    ws = os.path.join(folder, "road_engine.ws")
    api.save_ws(ws, {"df": df, "original_df": loaded["df"], "steps": loaded["steps"] + [_ROAD_SORT, _ROAD_FILTER]})
    # the loaded sheet is kept, as the road keeps its own
    return loaded, df, api.load({"conn_conf_type": "LocalFileConnConf", "file_path": ws})

def road_check(df, original, theirs):
    assert 0 < len(df) < len(original), "the filter kept every row or none"
    assert_same(df, theirs[2]["df"])
    assert_same(original, theirs[2]["original_df"])
)py";

struct Road {
    std::unique_ptr<WorksheetManager> loaded, reopened;
};

void must(const OPResult& r, const char* what) {
    if (!r.success) throw std::runtime_error(std::string(what) + ": " + (r.msg + " " + r.details).toStdString());
}

// The road, each call as its job makes it; the reopened sheet is kept.
Road road(const QString& csv, const QString& ws) {
    Road out{std::make_unique<WorksheetManager>(), std::make_unique<WorksheetManager>()};
    WorksheetManager& wsm = *out.loaded;
    must(wsm.load(std::make_shared<LocalFileConnConf>(csv)), "the csv load");
    const Step sort(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"n"}}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
    const Step filter(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[f] > 0.5")}});
    for (const Step& step : {sort, filter}) {
        const QVector<OPResult> r = wsm.run_step_list({step});
        must(r.value(0, OPResult::make_error("no result")), "a step");
        wsm.refresh_col_view_stat();
    }
    must(wsm.save_ws(std::make_shared<LocalFileConnConf>(ws, "ALL")), "the save");
    must(out.reopened->load(std::make_shared<LocalFileConnConf>(ws)), "the reopen");
    return out;
}

void road_row(benchmark::State& state) {
    QString csv;
    const QString ws = QString::fromStdString((std::filesystem::path(folder()) / "road.ws").string());
    py::object engine;
    try {
        {
            Gil gil;
            py::exec(road_code, scope());
            csv = QString::fromStdString(scope()["road_csv"].cast<std::string>());
            engine = scope()["road_engine"];
        }
        // the csv as the csv rows make it
        write_big_csv(csv.toStdString());
        Road ours = road(csv, ws);
        Gil gil;
        const WorksheetPtr back = ours.reopened->ws.get();
        scope()["road_check"](py::handle(back->df().ptr()), py::handle(back->original_df().ptr()), engine());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        Gil gil;
        engine = py::object();
        return;
    }
    // each result is let go outside the timings
    Road kept;
    py::object kept_engine;
    const auto let_go = [&] {
        kept = Road();
        Gil gil;
        kept_engine = py::object();
    };
    for (auto _ : state) {
        const auto [ours, base] = bench_pairs::best_in_turn(
            2, [&] { kept = road(csv, ws); },
            [&] {
                Gil gil;
                kept_engine = engine();
            },
            let_go);
        let_go();
        state.SetIterationTime(ours / 1000.0);
        bench_pairs::report(state, {{"csv load, sort, filter, .ws save and reopen of " + std::to_string(rows()) +
                                         " rows through the worksheet manager" + label_suffix() +
                                         " ÷ the engine's calls alone",
                                     ours, base, bench_pairs::Goal::ratio_at_most, 1.1}});
    }
    Gil gil;
    engine = py::object();
}

}  // namespace

BENCHMARK(road_row)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
