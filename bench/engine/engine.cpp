// The worksheet engine beside the plain pandas code doing the same work, in
// the same run, on a 1,000,000 x 10 frame of mixed types with missing values.
// Each figure is the best of a few alternated runs. Memory is measured in
// fresh child processes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "bench_pairs.h"
#include "mixed_csv.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;
using bench_pairs::ms_of;

namespace {

constexpr int kRows = 1000000;
// Repetitions of each side in a comparison; the best one counts, which filters out runs slowed by
// other work on the machine.
constexpr int kReps = 3;

// Made on the first call and removed with its files when the process exits normally. Child
// processes get full paths as arguments, as a call of their own would make a different, empty
// directory.
QTemporaryDir& work_dir() {
    static QTemporaryDir d;
    return d;
}
QString csv_path() { return work_dir().filePath("bench.csv"); }
QString ws_path() { return work_dir().filePath("bench.ws"); }

// The namespace shared by the Python snippets. It is allocated on the heap and not deleted,
// because a static dict would be destroyed after main has stopped the interpreter; main empties it
// instead. Callers hold the interpreter lock, since even the first call creates a dict and runs
// imports.
py::dict& globals() {
    static py::dict* g = nullptr;
    if (!g) {
        g = new py::dict;
        py::exec("import pandas as pd, numpy as np", *g);
    }
    return *g;
}

// Takes the lock itself, so timed lambdas can call it directly. The snippets end by deleting what
// they made, which keeps large results from piling up in the shared namespace between repetitions.
void run_py(const char* code) {
    Gil gil;
    py::exec(code, globals());
}

// Alternates the two and keeps the best time of each.
void compare(benchmark::State& state, const std::string& name, double goal, const std::function<void()>& engine,
             const std::function<void()>& pandas, const std::function<void()>& between = {}) {
    for (auto _ : state) {
        // The optional between callback is how a benchmark undoes what its engine side did to the
        // shared worksheet. Errors are thrown from the callbacks, so a failed run cannot pass as a
        // very fast one.
        const auto [e, p] = bench_pairs::best_in_turn(kReps, engine, pandas, between);
        // Only the engine's time becomes the iteration time, converted from ms to seconds; the
        // pandas time appears in the report alone.
        state.SetIterationTime(e / 1000.0);
        bench_pairs::report(state, {{name, e, p, bench_pairs::Goal::ratio_at_most, goal}});
    }
}

// Publishes the path to Python too, so pandas reads the same file the engine loads.
void write_data() {
    bench_data::write_mixed_csv(csv_path(), kRows);
    Gil gil;
    globals()["path"] = to_py(csv_path());
}

// The worksheet that the step and statistics benchmarks share. It holds frames, so main resets it
// under the lock before the interpreter stops.
std::shared_ptr<WorksheetManager>& wsm() {
    static std::shared_ptr<WorksheetManager> m;
    return m;
}
// The frame each changing benchmark goes back to through update_df. Like the worksheet, it has to
// be emptied before the interpreter stops.
DataFrameHandle& base_frame() {
    static DataFrameHandle f;
    return f;
}

// Needs the CSV on disk. The dt column is converted before the frame is kept, so the engine and
// the pandas snippets both start from the converted frame and neither pays for the conversion in
// its time.
void prepare_worksheet() {
    auto m = std::make_shared<WorksheetManager>();
    OPResult r = m->load(std::make_shared<LocalFileConnConf>(csv_path()));
    if (!r.success) throw RuntimeError("load failed: " + r.msg);
    // One step goes in, so its outcome is the first result.
    const auto res = m->run_step_list(
        {Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "dt"}, {StepParam::COLUMN_TYPE, "Date Time"}})}, false);
    if (!res[0].success) throw RuntimeError("type change failed: " + res[0].msg);
    base_frame() = m->ws->df();
    wsm() = m;
    Gil gil;
    // Python gets the same frame object under the name base, not a copy, so both sides work on
    // identical data.
    globals()["base"] = py::handle(base_frame().ptr());
}

// The lock is declared after the manager and is therefore released before the manager's destructor
// runs. That is why the worksheet is deleted explicitly here, while the lock is held. The deletion
// is part of the timed work, as the del is on the pandas side.
void load_worksheet() {
    WorksheetManager m;
    if (!m.load(std::make_shared<LocalFileConnConf>(csv_path())).success) throw RuntimeError("load failed");
    Gil gil;  // the frames go under the interpreter lock
    m.ws->delete_ws();
}

void read_csv_alone() { run_py("_df = pd.read_csv(path)\ndel _df"); }

void BM_LoadCsv(benchmark::State& state) {
    compare(state, "load csv ÷ pd.read_csv alone", 0.4, load_worksheet, read_csv_alone);
}

// The same pair in a child bound to two cores.
void BM_LoadCsvTwoCores(benchmark::State& state) {
    for (auto _ : state) {
        QProcess p;
        // The child is this same program, started through taskset so that all its threads inherit
        // the two-core limit. It takes both times itself, so process start and Python imports are
        // not in the figures.
        p.start("taskset", {"-c", "0,1", QCoreApplication::applicationFilePath(), "--child", "time_load", csv_path()});
        p.waitForFinished(-1);
        const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
        // Anything other than two numbers counts as 0 for both. A child whose load fails exits
        // without printing, and splitting its empty output gives one empty part.
        const double ours = parts.size() == 2 ? parts[0].toDouble() : 0, base = parts.size() == 2 ? parts[1].toDouble() : 0;
        // The floor of 1 ms keeps the manual time above zero when the child gave no result.
        state.SetIterationTime(std::max(ours, 1.0) / 1000.0);
        bench_pairs::report(state, {{"load csv on 2 cores (taskset -c 0,1) ÷ pd.read_csv alone", ours, base,
                                     bench_pairs::Goal::report, 0}});
    }
}

// One ascending sort by f1, shared by the timing, the stall and the memory benchmarks so that they
// all measure the same step.
Step sort_step() {
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"f1"}}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
}

// The step leaves the worksheet sorted, so the between callback puts the unsorted base frame back.
// Without it a later repetition would sort rows that are already in order, while pandas still
// sorts the original ones.
void BM_SortStep(benchmark::State& state) {
    compare(
        state, "sort step ÷ sort_values (same by, ascending, kind, na_position, index)", 1.1,
        [] {
            if (!wsm()->run_step_list({sort_step()}, false)[0].success) throw RuntimeError("sort failed");
        },
        [] {
            run_py("_s = base.sort_values(by=['f1'], ascending=[True], kind='stable', na_position='last', ignore_index=True)\n"
                   "del _s");
        },
        [] { wsm()->update_df(base_frame()); });
}

// Grouping replaces the rows with one per key pair, so the base frame is put back between runs;
// the next run would otherwise group an already grouped table.
void BM_GroupByStep(benchmark::State& state) {
    OrderedVariantMap agg;
    agg.insert("f1", QStringList{"mean", "sum"});
    agg.insert("i1", QStringList{"max"});
    // The aggregation map is a type of its own, so it has to be wrapped with fromValue to travel
    // as a step parameter.
    const Step step(StepType::GROUP_BY,
                    {{StepParam::COLUMN_LIST, QStringList{"t8", "b"}}, {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(agg)}});
    compare(
        state, "group-by step (2 keys, 3 aggregations) ÷ groupby().agg()", 1.1,
        [&] {
            const auto r = wsm()->run_step_list({step}, false);
            if (!r[0].success) throw RuntimeError("group by failed: " + r[0].msg);
        },
        [] {
            // Missing keys keep a group of their own through dropna=False. The two-level column
            // names are then joined, so ('f1', 'mean') becomes f1_mean, and the keys return to
            // being ordinary columns.
            run_py("_g = base.groupby(['t8', 'b'], sort=True, dropna=False).agg({'f1': ['mean', 'sum'], 'i1': ['max']})\n"
                   "_g.columns = [a + '_' + b for a, b in _g.columns]\n"
                   "_g = _g.reset_index()\ndel _g");
        },
        [] { wsm()->update_df(base_frame()); });
}

void BM_ColumnStats(benchmark::State& state) {
    compare(
        state, "column statistics of one numeric column ÷ np.histogram + describe()", 1.2,
        [] {
            if (!wsm()->get_col_stats("f1")) throw RuntimeError("no statistics");
        },
        [] { run_py("_c = base['f1'].dropna()\n_h = np.histogram(_c, bins=10)\n_d = _c.describe()\ndel _c, _h, _d"); });
}

void BM_UniqueValues(benchmark::State& state) {
    compare(
        state, "unique values of a text column ÷ value_counts()", 1.2,
        [] {
            // An empty answer is treated as a failure, so a call that found nothing is not timed
            // as a quick success.
            if (wsm()->get_unique_values("t200k", 50000).isEmpty()) throw RuntimeError("no values");
        },
        [] { run_py("_v = base['t200k'].value_counts()\ndel _v"); });
}

void BM_ReopenWs(benchmark::State& state) {
    {
        // Earlier benchmarks may have left a sorted or grouped frame behind, so the full one is
        // put back before saving. The save happens once and outside the timing; only the reopening
        // is measured.
        wsm()->update_df(base_frame());
        const OPResult r = wsm()->save_ws(std::make_shared<LocalFileConnConf>(ws_path(), "ALL"));
        if (!r.success) throw RuntimeError("save failed: " + r.msg + "\n" + r.details);
    }
    compare(
        state, "reopen a saved .ws ÷ pd.read_csv of the same data", 0.3,
        [] {
            WorksheetManager m;
            const OPResult r = m.load(std::make_shared<LocalFileConnConf>(ws_path()));
            if (!r.success) throw RuntimeError("reopen failed: " + r.msg);
            // The lock is taken after the load and just for deleting the frames.
            Gil gil;
            m.ws->delete_ws();
        },
        [] { run_py("_df = pd.read_csv(path)\ndel _df"); });
}

// Measures how long calls on one worksheet are held up while another worksheet sorts on a second
// thread. This thread plays the GUI: it repeats a small group of calls until the sort ends and
// keeps the slowest.
void BM_GuiCallDuringSort(benchmark::State& state) {
    for (auto _ : state) {
        auto other = std::make_shared<WorksheetManager>();
        // The second manager is given the base frame from memory, and the unique count is asked
        // once before any timing, so the first call's cost is not taken for a stall.
        other->load(std::make_shared<InMemoryConnConf>(base_frame()));
        (void)other->get_unique_values_count("t8");
        // One sample covers four calls together, so the reported figure is the time of the whole
        // group.
        const auto gui_call = [&] {
            return ms_of([&] {
                (void)other->ws->row_count();
                other->refresh_col_view_stat();
                (void)other->get_unique_values_count("t8");
                (void)other->ws->meta();
            });
        };
        wsm()->update_df(base_frame());
        // Written by the sorting thread and polled by this one, hence atomic.
        std::atomic<bool> done{false};
        std::thread sorter([&] {
            // Three sorts in a row lengthen the window, which gives the polling loop more samples.
            wsm()->run_step_list({sort_step(), sort_step(), sort_step()}, false);
            done = true;
        });
        double longest = 0;
        long calls = 0;
        while (!done) {
            longest = std::max(longest, gui_call());
            ++calls;
        }
        // The thread has to be finished before the quiet samples are taken, or they would still
        // compete with it.
        sorter.join();
        // the same number of calls with no step running
        double quiet = 0;
        // A maximum tends to grow with the number of samples. Had the busy loop made 400 calls, a
        // quiet maximum over 10 would look better than it is, so the counts are kept equal.
        for (long i = 0; i < calls; ++i) quiet = std::max(quiet, gui_call());
        state.SetIterationTime(longest / 1000.0);
        // Reported without a limit; the number of calls goes along as a note because it varies
        // with the speed of the sort.
        bench_pairs::report(state, {{"longest GUI-thread core call on a second worksheet while a 1,000,000-row sort "
                                     "runs ÷ the same calls with no sort",
                                     longest, quiet, bench_pairs::Goal::report, 0, "ms",
                                     std::to_string(calls) + " calls"}});
    }
}

// --- memory, in fresh processes -------------------------------------------------

qint64 rss_kb() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

// The highest resident memory so far, read like the current one but from VmHWM. It covers the time
// since the process started or since the mark was last reset through clear_refs.
qint64 peak_kb() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Runs in a child: prints "<added kB> <memory_usage(deep=True) bytes> <peak added kB>",
// or for "time_load" the best load and read_csv times in ms.
int child(const QString& mode, const QString& path) {
    // Child mode returns from main before the parent's setup, so the interpreter is started here.
    PyRuntime::start();
    {
        Gil gil;
        // The heavy modules are imported before the baseline is read, so their memory is not
        // charged to the load.
        py::exec("import pandas as pd, numpy as np, hlv_engine.api", globals());
        globals()["path"] = to_py(path);
    }
    if (mode == "time_load") {
        const auto load = [&] {
            WorksheetManager m;
            // Leaves without printing, which the parent recognises by the missing numbers.
            if (!m.load(std::make_shared<LocalFileConnConf>(path)).success) std::_Exit(2);
            Gil gil;
            m.ws->delete_ws();
        };
        const auto [o, b] = bench_pairs::best_in_turn(kReps, load, read_csv_alone);
        std::printf("%f %f\n", o, b);
        // _Exit does not flush stdio buffers, so without this the parent could receive nothing.
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Hands free heap pages back to the system, so that leftovers of the imports do not raise the
    // baseline and hide part of the growth.
    malloc_trim(0);
    {
        // the peak is counted from here
        QFile f("/proc/self/clear_refs");
        // Writing 5 makes Linux reset the high-water mark to the current resident size; otherwise
        // a peak reached during the imports could be reported as the load's.
        if (f.open(QIODevice::WriteOnly)) f.write("5");
    }
    const qint64 before = rss_kb();
    qint64 deep = 0;
    // Declared outside the branch so that the worksheet is still alive when memory is read at the
    // end; inside it, the frames would be gone by then.
    std::shared_ptr<WorksheetManager> m;
    // Matches both "engine" and "engine_sort"; the second adds the sort step after the same load.
    if (mode.startsWith("engine")) {
        m = std::make_shared<WorksheetManager>();
        if (!m->load(std::make_shared<LocalFileConnConf>(path)).success) return 2;
        if (mode == "engine_sort") m->run_step_list({sort_step()}, false);
        Gil gil;
        // The name is deleted again right after the sizing, so the namespace does not hold on to
        // the frame.
        globals()["_df"] = py::handle(m->ws->df().ptr());
        py::exec("_deep = int(_df.memory_usage(deep=True).sum())\ndel _df", globals());
        deep = globals()["_deep"].cast<qint64>();
    } else {
        // Three pandas modes share the load. pandas_sort rebinds _df, which lets go of the loaded
        // frame, while pandas_sort_kept stores the result as _s, so both frames stay in memory.
        // The deep size is that of _df in each case.
        Gil gil;
        py::exec("_df = pd.read_csv(path)\n", globals());
        if (mode == "pandas_sort")
            py::exec("_df = _df.sort_values(by=['f1'], ascending=[True], kind='stable', na_position='last', "
                     "ignore_index=True)\n",
                     globals());
        if (mode == "pandas_sort_kept")
            py::exec("_s = _df.sort_values(by=['f1'], ascending=[True], kind='stable', na_position='last', "
                     "ignore_index=True)\n",
                     globals());
        py::exec("_deep = int(_df.memory_usage(deep=True).sum())\n", globals());
        deep = globals()["_deep"].cast<qint64>();
    }
    const qint64 peak = peak_kb();
    // Trimmed again as before the baseline, so the difference counts memory still in use, not free
    // pages the allocator has kept.
    malloc_trim(0);
    const qint64 after = rss_kb();
    // With 200000 kB before, 300000 after and a peak of 350000, the first number is 100000 and the
    // last 150000.
    std::printf("%lld %lld %lld\n", (long long)(after - before), (long long)deep, (long long)(peak - before));
    std::fflush(stdout);
    std::_Exit(0);  // the measurement is taken; no orderly teardown needed
}

// A child that loads one file and prints its peak added kB (a refusal is
// what a hostile file should get).
int file_peak_child(const QString& path) {
    // The same preparation as in the other child mode: imports, trim and a reset peak before the
    // baseline.
    PyRuntime::start();
    {
        Gil gil;
        py::exec("import pandas as pd, numpy as np, hlv_engine.api", globals());
    }
    malloc_trim(0);
    {
        QFile f("/proc/self/clear_refs");
        if (f.open(QIODevice::WriteOnly)) f.write("5");
    }
    const qint64 before = rss_kb();
    {
        // The manager may be destroyed before the peak is read, because a high-water mark does not
        // drop when memory is freed.
        WorksheetManager m;
        const OPResult r = m.load(std::make_shared<LocalFileConnConf>(path));
        // The outcome goes to stderr because the parent parses stdout as a single number.
        std::fprintf(stderr, "%s: %s\n", qPrintable(QFileInfo(path).fileName()),
                     r.success ? "loaded" : qPrintable(r.msg));
    }
    std::printf("%lld\n", (long long)(peak_kb() - before));
    std::fflush(stdout);
    std::_Exit(0);
}

struct ChildMemory {
    double added = 0, deep = 0, peak = 0;  // MB
};

// The child reports kB, bytes and kB, and all three become MB here: 102400 kB is 100 MB, as is
// 104857600 bytes. A child that fails prints nothing, which leaves a wrong number of parts and
// yields zeros.
ChildMemory measure_child(const QString& mode) {
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {"--child", mode, csv_path()});
    p.waitForFinished(-1);
    const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
    if (parts.size() != 3) return {};
    return {parts[0].toDouble() / 1024.0, parts[1].toDouble() / (1024.0 * 1024.0), parts[2].toDouble() / 1024.0};
}

// Formats both deep sizes as one note, for example "memory_usage(deep=True): 612.3 MB / 840.1 MB";
// snprintf cuts anything past the buffer.
std::string deep_note(double ours, double base) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "memory_usage(deep=True): %.1f MB / %.1f MB", ours, base);
    return buf;
}

void BM_MemoryOfLoad(benchmark::State& state) {
    for (auto _ : state) {
        const auto e = measure_child("engine"), p = measure_child("pandas");
        // Manual timing needs some value, so a nominal 1 ms is set; the results here are the
        // memory figures in the report.
        state.SetIterationTime(1e-3);
        bench_pairs::report(
            state, {{"resident memory added by a load ÷ plain pd.read_csv (fresh processes)", e.added, p.added,
                     bench_pairs::Goal::ratio_at_most, 1.0, "MB", deep_note(e.deep, p.deep)},
                    {"peak resident memory during the load ÷ pd.read_csv's (fresh processes)", e.peak, p.peak,
                     bench_pairs::Goal::ratio_at_most, 1.3, "MB"}});
    }
}

void BM_MemoryAfterSort(benchmark::State& state) {
    for (auto _ : state) {
        // Each variant has its own process, since memory that one load leaves in the allocator
        // would distort the next.
        const auto e = measure_child("engine_sort"), kept = measure_child("pandas_sort_kept"),
                   dropped = measure_child("pandas_sort");
        state.SetIterationTime(1e-3);
        // The engine's figure is set against two baselines: with both pandas frames kept it has a
        // limit, with the loaded frame dropped it is just reported.
        bench_pairs::report(
            state, {{"memory after one full-size SORT step ÷ read_csv + sort_values, both frames kept (undo needs "
                     "the loaded frame)",
                     e.added, kept.added, bench_pairs::Goal::ratio_at_most, 0.85, "MB"},
                    {"the same ÷ read_csv + sort_values with the loaded frame dropped", e.added, dropped.added,
                     bench_pairs::Goal::report, 0, "MB", deep_note(e.deep, dropped.deep)}});
    }
}

// --- hostile files ------------------------------------------------------------------

QString hostile_path(const char* name) { return work_dir().filePath(name); }

// Writes the workbooks and .ws files that the peak and xlsx benchmarks load. The 1 GB members are
// streamed as 1024 writes of one 1 MiB block, so this process needs little memory to produce them.
// far.xlsx holds just two cells, but they lie at opposite corners of the largest sheet, 1,048,576
// rows by 16,384 columns.
void write_hostile_files() {
    Gil gil;
    globals()["work"] = to_py(work_dir().path());
    // The shared dict serves as globals and locals alike, so deflated can see the zipfile import
    // and the script finds work, pd and np already set.
    py::exec(R"PY(
import os, zipfile
def deflated(path, members):
    """members: (name, text or (unit, repeats)) written streaming, never whole."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in members:
            with z.open(name, "w", force_zip64=True) as out:
                if isinstance(body, tuple):
                    for _ in range(body[1]):
                        out.write(body[0])
                else:
                    out.write(body.encode())
ct = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override '
      'PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>')
wb = ('<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" '
      'r:id="rId1"/></sheets></workbook>')
wb_rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
           '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
           'Target="worksheets/sheet1.xml"/></Relationships>')
head = '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
cells = "".join('<row r="%d">%s</row>' % (r, "".join('<c r="%s%d"><v>%d</v></c>' % (c, r, r) for c in "ABCD"))
                for r in range(1, 240))
parts = [("[Content_Types].xml", ct), ("_rels/.rels", rels), ("xl/workbook.xml", wb), ("xl/_rels/workbook.xml.rels", wb_rels)]
deflated(os.path.join(work, "valid.xlsx"), parts + [("xl/worksheets/sheet1.xml", head + cells + "</sheetData></worksheet>")])
far = '<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>1</v></c></row>'
deflated(os.path.join(work, "far.xlsx"), parts + [("xl/worksheets/sheet1.xml", head + far + "</sheetData></worksheet>")])
gb = (b" " * (1 << 20), 1024)
deflated(os.path.join(work, "bomb.xlsx"), parts + [("xl/worksheets/sheet1.xml", head + cells + "</sheetData></worksheet>"),
                                                  ("xl/media/pad.bin", gb)])
deflated(os.path.join(work, "member_bomb.ws"), [("manifest.json", '{"format": "halvora-worksheet", "version": 2, "kind": "hlv",'
                                                 ' "frames": {"df": {"member": "data/df.parquet", "columns": []}}}'),
                                                ("data/df.parquet", (b"\0" * (1 << 20), 1024))])
# a manifest that itself inflates to 1 GB
with zipfile.ZipFile(os.path.join(work, "manifest_bomb.ws"), "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("manifest.json", "w", force_zip64=True) as out:
        out.write(b'{"format": "halvora-worksheet", "version": 2, "pad": "')
        for _ in range(1024):
            out.write(b" " * (1 << 20))
        out.write(b'"}')
rng = np.random.default_rng(5)
pd.DataFrame(rng.random((100000, 10)), columns=["c%d" % i for i in range(10)]).to_excel(
    os.path.join(work, "big.xlsx"), index=False)
)PY", globals());
}

double file_peak_mb(const QString& path) {
    QProcess p;
    // Lets the child's "loaded" or error line through to this program's stderr, while stdout stays
    // reserved for the number.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {"--child", "file_peak", path});
    p.waitForFinished(-1);
    // The child prints kB; output that is not a number becomes 0.
    return p.readAllStandardOutput().trimmed().toDouble() / 1024.0;
}

void BM_HostileFilePeaks(benchmark::State& state) {
    for (auto _ : state) {
        // The small valid workbook is measured once per iteration and is the baseline for all four
        // files, so each ratio shows what a file costs beyond an ordinary load.
        const double valid = file_peak_mb(hostile_path("valid.xlsx"));
        std::vector<bench_pairs::Measure> out;
        for (const auto& [name, what] : std::vector<std::pair<const char*, const char*>>{
                 {"far.xlsx", "a cell at XFD1048576"},
                 {"bomb.xlsx", "an xlsx member inflating to 1 GB"},
                 {"manifest_bomb.ws", "a .ws manifest inflating to 1 GB"},
                 {"member_bomb.ws", "a .ws member inflating to 1 GB"}})
            out.push_back({std::string("peak memory loading ") + what + " ÷ loading a valid 4 KB workbook (fresh processes)",
                           file_peak_mb(hostile_path(name)), valid, bench_pairs::Goal::ratio_at_most, 1.1, "MB"});
        state.SetIterationTime(1e-3);
        bench_pairs::report(state, out);
    }
}

void BM_LoadXlsx(benchmark::State& state) {
    {
        Gil gil;
        // Gives pandas the path of the same workbook the engine loads.
        globals()["xlsx"] = to_py(hostile_path("big.xlsx"));
    }
    compare(
        state, "load of a 100,000 x 10 workbook ÷ pd.read_excel", 1.15,
        [] {
            WorksheetManager m;
            if (!m.load(std::make_shared<LocalFileConnConf>(hostile_path("big.xlsx"))).success)
                throw RuntimeError("the workbook did not load");
            Gil gil;
            m.ws->delete_ws();
        },
        [] { run_py("_df = pd.read_excel(xlsx, engine='openpyxl')\ndel _df"); });
}

}  // namespace

// Benchmarks run in the order they are registered. One iteration each is enough, as the repeating
// happens inside, and manual time keeps the pandas half out of the reported time.
BENCHMARK(BM_LoadCsv)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LoadCsvTwoCores)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SortStep)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GroupByStep)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ColumnStats)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UniqueValues)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ReopenWs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GuiCallDuringSort)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// No time unit is chosen for the memory benchmarks, because their iteration time is a nominal
// value.
BENCHMARK(BM_MemoryOfLoad)->Iterations(1)->UseManualTime();
BENCHMARK(BM_MemoryAfterSort)->Iterations(1)->UseManualTime();
BENCHMARK(BM_HostileFilePeaks)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LoadXlsx)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Has to come before any setup: a child that went on would write its own data files and run
    // the whole suite. The form is --child, a mode and a path.
    if (argc == 4 && QString(argv[1]) == "--child")
        return QString(argv[2]) == "file_peak" ? file_peak_child(argv[3]) : child(argv[2], argv[3]);
    // The children and the worksheets write under a private home.
    qputenv("HOME", work_dir().path().toUtf8());
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    // The order matters: the CSV has to exist before the worksheet is prepared from it, and both
    // need the running interpreter.
    write_data();
    write_hostile_files();
    prepare_worksheet();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        // Everything that refers to Python objects is let go while the interpreter still runs. The
        // namespace dict itself stays, but empty.
        Gil gil;
        wsm().reset();
        base_frame() = DataFrameHandle();
        globals().clear();
    }
    PyRuntime::stop();
    return 0;
}
