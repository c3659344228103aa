// Peak memory of each kind of step against pandas' own call, in fresh
// processes: the engine's step must not copy the frame beyond its result.
#include "big_tables.h"

using namespace big_tables;

namespace {

// Builds Python source, not a call: params is pasted in as it stands, so it must be a dict
// literal, and type must hold no single quote. Binding the result to _r keeps the frame alive
// after the statement.
std::string step(const std::string& type, const std::string& params) {
    return "_r = api.run_step(frame, {'step_type': '" + type + "', 'step_params': " + params + "})['df']";
}

// by and asc are Python list literals pasted into both texts, so both sides sort by the same keys:
// "['f']" with "[True]" becomes by=['f'], ascending=[True] for pandas.
void sort_memory(benchmark::State& state, const std::string& what, const std::string& by, const std::string& asc) {
    memory_row(state, "SORT " + std::to_string(rows()) + " rows " + what, "",
               step("SORT", "{'COLUMN_LIST': " + by + ", 'ASCENDING_LIST': " + asc + "}"),
               "_r = frame.sort_values(by=" + by + ", ascending=" + asc + ", kind='stable', na_position='last', ignore_index=True)");
}

// dropna=False makes pandas keep a group for missing keys, which it drops by default.
void group_memory(benchmark::State& state) {
    memory_row(state, "GROUP_BY " + std::to_string(rows()) + " rows by the key", "",
               step("GROUP_BY", "{'COLUMN_LIST': ['key'], 'GROUP_BY_AGG_DICT': {'f': ['sum', 'mean'], 'n': ['count']}}"),
               "_r = frame.groupby(['key'], sort=True, dropna=False).agg(f_sum=('f', 'sum'), f_mean=('f', 'mean'), "
               "n_count=('n', 'count')).reset_index()");
}

void csv_memory(benchmark::State& state) {
    // A Python expression, evaluated where the text runs, so folder must be defined there. Each
    // text removes its own export afterwards.
    const std::string path = "os.path.join(folder, 'memory_export.csv')";
    memory_row(state, "csv export of " + std::to_string(rows()) + " rows", "",
               "api.export_to_csv(frame, " + path + ")\nos.remove(" + path + ")",
               "frame.to_csv(" + path + ", index=False, encoding='utf-8')\nos.remove(" + path + ")");
}

}  // namespace

BENCHMARK_CAPTURE(sort_memory, memory_sort_float, "by a float", "['f']", "[True]")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(sort_memory, memory_sort_texts, "by a text of 1,000,000 values", "['many']", "[True]")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(csv_memory)->Name("memory_csv_export")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(group_memory)->Name("memory_group_by")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
