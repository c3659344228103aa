// Worksheet files and csv loads of the big frame: a ".ws" save with all
// data of a sheet with a step and its reopen beside DuckDB's parquet write
// and read of the same two tables, the file's size (and a sample's) beside
// DuckDB's parquet of the same frames, the reopen's memory beside a csv
// load's, and a csv load beside DuckDB's read_csv and pandas.read_csv of the
// same file (written once by DuckDB). Each result is compared first.
#include <filesystem>
#include <tuple>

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

sample_rows = 100000

def ws_sizes():
    """(the full .ws's size, the sampled one's, the sample's frame as a
    parquet file for DuckDB to write again)."""
    ws_check()
    sample_path = os.path.join(folder, "big_sample.ws")
    api.save_ws(sample_path, {"df": frame, "original_df": frame, "steps": []}, "RANDOM", sample_rows)
    sample_frame = os.path.join(folder, "big_sample.parquet")
    api.write_parquet(api.read_ws(sample_path)["df"], sample_frame)
    sizes = os.path.getsize(ws_path), os.path.getsize(sample_path), sample_frame
    os.remove(sample_path)
    return sizes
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
               duck_write(), "", 0);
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
               "DROP TABLE r; DROP TABLE r2", 0);
}

void ws_size(benchmark::State& state) {
    if (!prepare(state, "ws_check")) return;
    for (auto _ : state) {
        double full_ws = 0, full_duck = 0, sample_ws = 0, sample_duck = 0;
        {
            halvoracore::Gil gil;
            std::string sample_frame;
            std::tie(full_ws, sample_ws, sample_frame) = scope()["ws_sizes"]().cast<std::tuple<double, double, std::string>>();
            // DuckDB's own writer with its default compression, on the same frames: the sheet's
            // two (the loaded and the sorted), and the sample read back from its .ws
            const auto duck_size = [](const std::string& select) {
                const std::string out = path_in_folder("duck_size.parquet");
                duck().run("COPY (" + select + ") TO " + sql_text(out) + " (FORMAT parquet)");
                const double size = double(std::filesystem::file_size(out));
                std::filesystem::remove(out);
                return size;
            };
            duck().run("CREATE TABLE IF NOT EXISTS big_sorted AS SELECT * FROM big ORDER BY n, id");
            full_duck = duck_size("SELECT * FROM big") + duck_size("SELECT * FROM big_sorted");
            sample_duck = duck_size("SELECT * FROM read_parquet(" + sql_text(sample_frame) + ")");
            std::filesystem::remove(sample_frame);
        }
        state.SetIterationTime(1e-3);
        const double mb = 1 << 20;
        const std::string n = std::to_string(rows());
        bench_pairs::report(state, {{".ws with all data of " + n + " rows: file size ÷ DuckDB's parquet" + label_suffix(),
                                     full_ws / mb, full_duck / mb, bench_pairs::Goal::ratio_at_most, 1.0, "MB"},
                                    {".ws with a 100,000-row sample of " + n + " rows: file size ÷ DuckDB's parquet" +
                                         label_suffix(),
                                     sample_ws / mb, sample_duck / mb, bench_pairs::Goal::ratio_at_most, 1.0, "MB"}});
    }
}

// The big frame's csv, written the first time it is asked for.
std::string big_csv() {
    std::string csv;
    {
        halvoracore::Gil gil;
        py::exec(ws_code, scope());
        csv = scope()["csv_path"].cast<std::string>();
    }
    write_big_csv(csv);
    return csv;
}

// In fresh processes: the .ws that ws_check wrote, against a csv load of the
// same frame.
void ws_reopen_memory(benchmark::State& state) {
    big_csv();
    if (!prepare(state, "ws_check")) return;
    const std::string setup = "ws_path = os.path.join(folder, 'big.ws')\n"
                              "csv_path = os.path.join(folder, 'big_%d.csv' % len(frame))";
    memory_vs(state, "reopen a .ws with all data of " + std::to_string(rows()) + " rows", setup,
              "_r = api.read_ws(ws_path)",
              "_r = api.load({'conn_conf_type': 'LocalFileConnConf', 'file_path': csv_path})", "the csv load", 1.0);
}

void csv_load(benchmark::State& state) {
    const std::string csv = big_csv();
    if (!prepare(state, "csv_check")) return;
    py::object engine, plain;
    {
        halvoracore::Gil gil;
        engine = scope()["csv_engine"];
        plain = scope()["csv_plain"];
    }
    time_three(state, "load csv of " + std::to_string(rows()) + " rows", engine, plain,
               "CREATE OR REPLACE TABLE c AS SELECT * FROM read_csv(" + sql_text(csv) + ")", "DROP TABLE c", 0.5);
}

}  // namespace

BENCHMARK(ws_save)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(ws_reopen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(ws_size)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(ws_reopen_memory)->Name("memory_ws_reopen")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(csv_load)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
