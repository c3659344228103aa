// csv export of the whole frame: the engine's export (written whole, then
// renamed into place), pandas' to_csv and DuckDB's COPY … TO. The engine's
// bytes are compared with to_csv's once before the timing.
#include <filesystem>

#include "big_tables.h"

using namespace big_tables;

namespace {

// Times writing the whole frame to csv by the engine, by pandas and by DuckDB. csv_check first has
// the engine and pandas write one file each and compares them in blocks of 16 MiB; only when the
// bytes agree does time_three run. Each side writes to its own path in the shared folder, and all
// three files are removed after the timing.
const char* const csv_code = R"py(
def csv_engine(path):
    api.export_to_csv(frame, path)

def csv_plain(path):
    frame.to_csv(path, index=False, encoding="utf-8")

def csv_check(ours, theirs):
    csv_engine(ours)
    csv_plain(theirs)
    with open(ours, "rb") as a, open(theirs, "rb") as b:
        while True:
            x, y = a.read(1 << 24), b.read(1 << 24)
            assert x == y, "the export's bytes differ from to_csv's"
            if not x:
                break
    os.remove(theirs)
)py";

void csv_export(benchmark::State& state) {
    py::object engine, plain;
    const std::filesystem::path dir(folder());
    const std::string ours = (dir / "export_engine.csv").string(), theirs = (dir / "export_pandas.csv").string(),
                      duck_file = (dir / "export_duckdb.csv").string();
    {
        halvoracore::Gil gil;
        py::exec(csv_code, scope());
        // time_three calls its callables without arguments, so partial binds each path beforehand.
        const py::object functools = py::module_::import("functools");
        engine = functools.attr("partial")(scope()["csv_engine"], ours);
        plain = functools.attr("partial")(scope()["csv_plain"], theirs);
        try {
            scope()["csv_check"](ours, theirs);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            engine = plain = py::object();
            for (auto _ : state) {
            }
            return;
        }
    }
    // after_duck is empty because COPY leaves no table to drop, and 0.5 allows the engine at most
    // half of pandas' time.
    time_three(state, "csv export of " + std::to_string(rows()) + " rows", engine, plain,
               "COPY big TO " + sql_text(duck_file) + " (HEADER, DELIMITER ',')", "", 0.5);
    for (const auto& f : {ours, theirs, duck_file}) std::filesystem::remove(f);
}

}  // namespace

BENCHMARK(csv_export)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
