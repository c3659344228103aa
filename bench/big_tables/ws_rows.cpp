// Worksheet files and csv loads of the big frame: a ".ws" save with all
// data of a sheet with a step and its reopen beside DuckDB's parquet write
// and read of the same two tables, and a csv load beside DuckDB's read_csv
// and pandas.read_csv of the same file (written once by DuckDB). Each result is compared first.
#include <filesystem>

#include "big_tables.h"

using namespace big_tables;

namespace {

const char* const ws_code = R"py(
ws_path = os.path.join(folder, "big.ws")
csv_path = os.path.join(folder, "big_%d.csv" % len(frame))

# A sheet with a step, as a user's is: its frame and the loaded one are
# both written (a frame with no step is written once).
_SORT_N = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["n"], "ASCENDING_LIST": [True]}}
_sorted = None

def ws_save():
    api.save_ws(ws_path, {"df": _sorted.copy(deep=False), "original_df": frame, "steps": [_SORT_N]})

def ws_reopen():
    return api.read_ws(ws_path)

def ws_check():
    global _sorted
    if _sorted is None:
        _sorted = api.run_step(_as_loaded.copy(deep=False), _SORT_N)["df"]
    ws_save()
    back = ws_reopen()
    assert_same(back["df"], _sorted)
    assert_same(back["original_df"], frame)

def csv_engine():
    return api.load({"conn_conf_type": "LocalFileConnConf", "file_path": csv_path})["df"]

def csv_plain():
    return pd.read_csv(csv_path)

def csv_check():
    assert_same(csv_engine(), csv_plain())
)py";

std::string path_in_folder(const std::string& name) { return (std::filesystem::path(folder()) / name).string(); }

// DuckDB writes the same two frames: the loaded one and the sorted one.
std::string duck_write() {
    duck().run("CREATE TABLE IF NOT EXISTS big_sorted AS SELECT * FROM big ORDER BY n, id");
    return "COPY big TO " + sql_text(path_in_folder("duck.parquet")) + " (FORMAT parquet); COPY big_sorted TO " +
           sql_text(path_in_folder("duck_sorted.parquet")) + " (FORMAT parquet)";
}

bool prepare(benchmark::State& state, const char* check) {
    try {
        halvoracore::Gil gil;
        static const bool defined = (py::exec(ws_code, scope()), true);
        (void)defined;
        scope()[check]();
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        return false;
    }
}

void ws_save(benchmark::State& state) {
    if (!prepare(state, "ws_check")) return;
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        engine = scope()["ws_save"];
    }
    time_three(state, ".ws save with all data of a sorted sheet of " + std::to_string(rows()) + " rows", engine, plain,
               duck_write(), "", 2.0, 0);
}

void ws_reopen(benchmark::State& state) {
    if (!prepare(state, "ws_check")) return;
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        engine = scope()["ws_reopen"];
    }
    duck().run(duck_write());
    time_three(state, "reopen a .ws with all data of a sorted sheet of " + std::to_string(rows()) + " rows", engine,
               plain,
               "CREATE OR REPLACE TABLE r AS SELECT * FROM read_parquet(" + sql_text(path_in_folder("duck.parquet")) +
                   "); CREATE OR REPLACE TABLE r2 AS SELECT * FROM read_parquet(" +
                   sql_text(path_in_folder("duck_sorted.parquet")) + ")",
               "DROP TABLE r; DROP TABLE r2", 2.0, 0);
}

void csv_load(benchmark::State& state) {
    std::string csv;
    {
        halvoracore::Gil gil;
        py::exec(ws_code, scope());
        csv = scope()["csv_path"].cast<std::string>();
    }
    if (!std::filesystem::exists(csv)) {
        duck().run("COPY big TO " + sql_text(csv + ".part") + " (FORMAT csv, HEADER)");
        std::filesystem::rename(csv + ".part", csv);
    }
    if (!prepare(state, "csv_check")) return;
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        engine = scope()["csv_engine"];
        plain = scope()["csv_plain"];
    }
    time_three(state, "load csv of " + std::to_string(rows()) + " rows", engine, plain,
               "CREATE OR REPLACE TABLE c AS SELECT * FROM read_csv(" + sql_text(csv) + ")", "DROP TABLE c", 1.0,
               0.5);
}

}  // namespace

BENCHMARK(ws_save)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(ws_reopen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(csv_load)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
