// The grid over a 1,000,000 x 10 and a 10,000,000 x 10 frame of mixed
// dtypes: building the model and its first screen, random jumps, one-row
// scrolling, and beside them the raw pandas work for the same windows and a
// QTableView over a plain model of the same shape. Opening a frame of 100,000
// columns beside one of 10 columns and as many cells; painting cells of 10 MB
// beside cells of 1 KB.
#include <benchmark/benchmark.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTableView>
#include <algorithm>
#include <random>
#include <vector>

#include "bench_pairs.h"
#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"

using namespace halvoracore;

namespace {

constexpr int kSmallRows = 1000000;
// The report labels spell out "10,000,000 rows", "1,000 random jumps" and "10,000 one-row scroll
// steps" as literal text, so a change to these constants needs the labels changed by hand.
constexpr int kBigRows = 10000000;
constexpr int kScreenRows = 40;
constexpr int kJumps = 1000;
constexpr int kScrollSteps = 10000;

// The generator has a fixed seed, so runs get the same data. The slices put missing values in at
// different strides (17, 29, 13, 31, 19), so that gaps fall on different rows in different
// columns. The Gil is declared before the scope, so the dict's references are dropped while it is
// still held.
DataFrameHandle make_frame(int n) {
    Gil gil;
    py::dict scope;
    scope["n"] = n;
    py::exec(R"(
import numpy as np, pandas as pd
rng = np.random.default_rng(7)
f = rng.normal(1000, 500, n); f[::17] = np.nan
f2 = rng.random(n) * 1e7; f2[::29] = np.nan
s = np.array(['name %d' % i for i in range(n)], dtype=object); s[::13] = None
# one object per distinct city, as a csv load shares them
s2 = np.array(['city-%d' % i for i in range(997)], dtype=object)[np.arange(n) % 997]; s2[::31] = None
d = pd.Series(pd.date_range('2001-01-01', periods=n, freq='37s')); d[::19] = pd.NaT
df = pd.DataFrame({'id': np.arange(n), 'amount': f, 'name': s, 'when': d, 'flag': rng.random(n) < 0.5,
                   'qty': rng.integers(0, 1000, n).astype(np.int32), 'price': f2, 'city': s2,
                   'seen': d + pd.Timedelta('3h'), 'score': rng.integers(-10**9, 10**9, n)})
del f, f2, s, s2, d
)", scope);
    return DataFrameHandle::from_borrowed(scope["df"].ptr());
}

// Both handles live behind one function so that main can clear them while Python still runs; as
// statics they are destroyed only after main returns. Any count other than kBigRows maps to the
// small slot, so a third size would share the small frame.
DataFrameHandle& slot_of(int rows) {
    static DataFrameHandle small, big;
    return rows == kBigRows ? big : small;
}

// Made on first use, dropped before the interpreter stops.
DataFrameHandle& frame_of(int rows) {
    DataFrameHandle& df = slot_of(rows);
    // The benchmarks reach this through big_sheet before their timed loop, which keeps the
    // building of the frame out of the figures. Later benchmarks of the same size reuse it.
    if (df.is_null()) df = make_frame(rows);
    return df;
}

WorksheetPtr big_sheet(int rows) {
    auto ws = std::make_shared<Worksheet>(frame_of(rows));
    ColViewStatList l;
    const QStringList names = frame_of(rows).columns();
    for (int i = 0; i < names.size(); ++i) {
        ColViewStat s;
        s.col_name = names[i];
        // With ten columns, the first, id, gets view index 9 and the last, score, gets 0, so the
        // view order differs from the frame's order.
        s.view_index = names.size() - 1 - i;  // shown in reverse
        l.append(s);
    }
    ws->set_col_view_stat_list(l);
    ws->set_step_list({Step(StepType::LOAD), Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{"amount"}}})});
    return ws;
}

// What the view asks while it paints one screen.
void paint_screen(const HLVTM& m, int top) {
    const int cols = m.columnCount();
    for (int c = 0; c < cols; ++c) benchmark::DoNotOptimize(m.headerData(c, Qt::Horizontal, Qt::DisplayRole));
    // The clamp to rowCount lets a screen near the end paint fewer rows. A full screen of 40 rows
    // by 10 columns makes 800 data calls, two for each cell, besides 10 column and 40 row headers.
    for (int r = top; r < std::min(top + kScreenRows, m.rowCount()); ++r) {
        benchmark::DoNotOptimize(m.headerData(r, Qt::Vertical, Qt::DisplayRole));
        for (int c = 0; c < cols; ++c) {
            const QModelIndex i = m.index(r, c);
            benchmark::DoNotOptimize(m.data(i, Qt::DisplayRole));
            benchmark::DoNotOptimize(m.data(i, Qt::TextAlignmentRole));
        }
    }
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: 1,000 samples give index 500. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // The index is p times the count, cut to a whole number: 0.95 of 1,000 samples gives index
    // 950. The min keeps p = 1 on the last element, and the empty test comes first because size()
    // - 1 would wrap around at zero.
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
}

std::vector<int> jump_rows(int rows) {
    std::mt19937 gen(11);
    // The upper bound is inclusive and leaves room for a full screen: with 1,000,000 rows the
    // highest top is 999,960, which paints down to row 999,999. The count must be at least
    // kScreenRows, or the range is invalid.
    std::uniform_int_distribution<int> pick(0, rows - kScreenRows);
    std::vector<int> tops(kJumps);
    for (int& r : tops) r = pick(gen);
    return tops;
}

using bench_pairs::Goal;

// The raw pandas work for the window around row r: rows to numpy, then text.
struct RawWindows {
    py::object fn, df;
    int rows;
    explicit RawWindows(int rows) : rows(rows) {
        Gil gil;
        py::dict scope;
        py::exec("def raw(df, a, b):\n    return df.iloc[a:b].to_numpy().astype(str)\n", scope);
        fn = scope["raw"];
        // Takes another reference to the shared frame and copies no data, so the raw work reads
        // the same frame as the model under test.
        df = py::reinterpret_borrow<py::object>(py::handle(frame_of(rows).ptr()));
    }
    ~RawWindows() {
        Gil gil;
        // The members' own destructors run after this body, when the Gil has been let go, so the
        // references are dropped here and only empty objects remain.
        fn = df = py::object();
    }
    // The Gil is taken before the timer starts, so waiting for it is not counted. The window is up
    // to 80 rows, cut at the frame's ends: r = 500,000 reads 499,995 to 500,074, and r = 0 reads 0
    // to 74. The result is freed within the timed statement.
    double ms(int r) const {
        Gil gil;
        QElapsedTimer t;
        t.start();
        benchmark::DoNotOptimize(fn(df, std::max(0, r - 5), std::min(rows, r + 75)).ptr());
        return t.nsecsElapsed() / 1e6;
    }
};

// A model of the grid's shape that holds nothing: what a QTableView costs by
// itself.
class PlainModel : public QAbstractTableModel {
public:
    PlainModel(int rows, int cols) : rows_(rows), cols_(cols) {}
    int rowCount(const QModelIndex& = QModelIndex()) const override { return rows_; }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return cols_; }
    QVariant data(const QModelIndex& i, int role) const override {
        if (role != Qt::DisplayRole) return {};
        // Gives a distinct number for each cell without storing anything: row 2, column 3 of 10
        // columns gives 23. The row is widened first so that the product is computed in 64 bits.
        return qlonglong(i.row()) * cols_ + i.column();
    }

private:
    int rows_, cols_;
};

// A laid-out, painted table view over the model, as a sheet shows its grid.
void show_in_view(QAbstractItemModel& m) {
    QTableView view;
    view.resize(1200, 800);
    view.setModel(&m);
    view.show();
    QApplication::processEvents();
    view.repaint();
}

void BM_ConstructAndFirstScreen(benchmark::State& state) {
    const int rows = int(state.range(0));
    auto ws = big_sheet(rows);
    const RawWindows raw(rows);
    // The starting values are larger than any real time, so the first measurement replaces them
    // and the minimum over the iterations is kept.
    double ours = 1e300, base = 1e300, view_ours = 1e300, view_base = 1e300;
    for (auto _ : state) {
        // The model is local to the lambda, so its destruction is timed along with its
        // construction and first screen.
        ours = std::min(ours, bench_pairs::ms_of([&] {
                            HLVTM m(ws);
                            paint_screen(m, 0);
                        }));
        base = std::min(base, raw.ms(0));
        const auto [o, b] = bench_pairs::best_in_turn(
            3,
            [&] {
                HLVTM m(ws);
                show_in_view(m);
            },
            [&] {
                PlainModel m(rows, int(frame_of(rows).columns().size()));
                show_in_view(m);
            });
        view_ours = std::min(view_ours, o);
        view_base = std::min(view_base, b);
    }
    const QString shape = QLocale(QLocale::English).toString(rows) + " x 10";
    bench_pairs::report(state, {
        {("model construction and first screen (" + shape + ") ÷ raw pandas first window").toStdString(), ours,
         base, Goal::report},
        {("model construction and first screen in a QTableView (" + shape +
          ") ÷ a QTableView over a plain model of the same shape")
             .toStdString(),
         view_ours, view_base, rows == kBigRows ? Goal::ratio_at_most : Goal::report, 1.5},
    });
}

// Each jump painted by the model, and the raw pandas work for the same window
// right after it.
void BM_RandomJumps(benchmark::State& state) {
    const int rows = int(state.range(0));
    auto ws = big_sheet(rows);
    const auto tops = jump_rows(rows);
    const RawWindows raw(rows);
    std::vector<double> ms, raw_ms;
    for (auto _ : state) {
        // One model serves all the jumps, so whatever it keeps from one screen is there for the
        // next. Its construction is outside the per-jump timer.
        HLVTM m(ws);
        ms.clear();
        raw_ms.clear();
        for (int r : tops) {
            QElapsedTimer t;
            t.start();
            paint_screen(m, r);
            ms.push_back(t.nsecsElapsed() / 1e6);
            // Runs after the jump's time has been stored, so the raw work adds nothing to the
            // model's sample.
            raw_ms.push_back(raw.ms(r));
        }
    }
    const double med = median(ms), raw_med = median(raw_ms);
    const bool big = rows == kBigRows;
    const std::string of = big ? " (10,000,000 rows)" : "";
    bench_pairs::report(state, {
        {"1,000 random jumps, one screen painted each, median ÷ raw pandas (iloc + to text) of the same window" + of,
         med, raw_med, Goal::ratio_at_most, big ? 0.5 : 1.5},
        {"the same median, against its 2 ms bound" + of, med, raw_med, Goal::ours_at_most, 2},
        {"the same, 95th percentile ÷ raw pandas" + of, percentile(ms, 0.95), percentile(raw_ms, 0.95),
         Goal::report},
    });
}

void BM_OneRowScroll(benchmark::State& state) {
    const int rows = int(state.range(0));
    auto ws = big_sheet(rows);
    const RawWindows raw(rows);
    std::vector<double> ms, raw_ms;
    int quiet = 0;
    // Starts in the middle, so the steps stay clear of both ends and paint full screens: with
    // 1,000,000 rows the tops run from 500,000 to 509,999.
    const int first = rows / 2;
    for (auto _ : state) {
        HLVTM m(ws);
        ms.clear();
        raw_ms.clear();
        quiet = 0;
        for (int top = first; top < first + kScrollSteps; ++top) {
            const quint64 before = HLVTM::python_call_count();
            QElapsedTimer t;
            t.start();
            paint_screen(m, top);
            ms.push_back(t.nsecsElapsed() / 1e6);
            // Adds 1 when painting left the call counter unchanged. The check comes before the raw
            // pandas sample, and the counter is read afresh at the next step, so that sample
            // cannot spoil a step. 9,500 quiet steps of 10,000 give 95%.
            quiet += HLVTM::python_call_count() == before;
            // Sampling one step in 100 gives 100 raw times, enough for a median without running
            // pandas 10,000 times.
            if (top % 100 == 0) raw_ms.push_back(raw.ms(top));
        }
    }
    const std::string of = rows == kBigRows ? " (10,000,000 rows)" : "";
    bench_pairs::report(state, {
        {"10,000 one-row scroll steps, median ÷ raw pandas of one window" + of, median(ms), median(raw_ms),
         Goal::report},
        {"one-row scroll steps without a Python call" + of, 100.0 * quiet / kScrollSteps, 0, Goal::ours_at_least,
         95, "%"},
    });
}

// A worksheet over a frame made by `code` (it assigns df), its view state
// as a load gives it.
struct CodeSheet {
    DataFrameHandle df;
    WorksheetPtr ws;
    explicit CodeSheet(const char* code) {
        {
            Gil gil;
            py::dict scope;
            py::exec("import numpy as np, pandas as pd\n", scope);
            // Runs in the same scope as the imports, so the code can use np and pd and must leave
            // its frame in df.
            py::exec(code, scope);
            df = DataFrameHandle::from_borrowed(scope["df"].ptr());
        }
        ws = std::make_shared<Worksheet>(df);
        ColViewStatList l;
        const QStringList names = df.columns();
        for (int i = 0; i < names.size(); ++i) {
            ColViewStat st;
            st.col_name = names[i];
            // Columns keep the frame's own order here, unlike in big_sheet.
            st.view_index = i;
            l.append(st);
        }
        ws->set_col_view_stat_list(l);
    }
    ~CodeSheet() {
        Gil gil;
        // Both members are released while the Gil is held, since their own destructors run after
        // it is let go.
        ws.reset();
        df = DataFrameHandle();
    }
};

// What the window's thread does when a loaded frame is shown: the model, the
// view laid out and painted.
void open_in_view(const WorksheetPtr& ws) {
    HLVTM m(ws);
    show_in_view(m);
}

// Both frames hold 1,000,000 cells, so the ratio shows what the number of columns costs. They are
// built before the loop and are not timed.
void BM_WideFrameOpenPause(benchmark::State& state) {
    const CodeSheet wide("df = pd.DataFrame(np.random.default_rng(3).random((10, 100000)),"
                         " columns=['c%d' % i for i in range(100000)])");
    const CodeSheet narrow("df = pd.DataFrame(np.random.default_rng(3).random((100000, 10)),"
                           " columns=['c%d' % i for i in range(10)])");
    double ours = 1e300, base = 1e300;
    for (auto _ : state) {
        const auto [o, b] = bench_pairs::best_in_turn(3, [&] { open_in_view(wide.ws); }, [&] { open_in_view(narrow.ws); });
        ours = std::min(ours, o);
        base = std::min(base, b);
    }
    bench_pairs::report(state, {{"window pause showing a 10 x 100,000 frame ÷ a 100,000 x 10 frame of as many cells",
                                 ours, base, Goal::ratio_at_most, 2}});
}

void BM_LongCellsPaint(benchmark::State& state) {
    // one text object in every cell, as a load of repeated values shares them
    const CodeSheet huge("t = 'x' * (10 << 20)\n"
                         "df = pd.DataFrame({'c%d' % j: np.array([t] * 60, dtype=object) for j in range(6)})");
    const CodeSheet small("t = 'x' * 1024\n"
                          "df = pd.DataFrame({'c%d' % j: np.array([t] * 60, dtype=object) for j in range(6)})");
    double ours = 1e300, base = 1e300;
    for (auto _ : state) {
        const auto [o, b] = bench_pairs::best_in_turn(3, [&] { open_in_view(huge.ws); }, [&] { open_in_view(small.ws); });
        ours = std::min(ours, o);
        base = std::min(base, b);
    }
    bench_pairs::report(state, {{"model and first paint of 10 MB cells ÷ the same of 1 KB cells", ours, base,
                                 Goal::ratio_at_most, 2}});
}

}  // namespace

// The row counts arrive as state.range(0). Fixed iteration counts stop the library from repeating
// these long runs to fill its minimum time.
BENCHMARK(BM_ConstructAndFirstScreen)->Unit(benchmark::kMillisecond)->Arg(kSmallRows)->Arg(kBigRows)->Iterations(3);
BENCHMARK(BM_RandomJumps)->Unit(benchmark::kMillisecond)->Arg(kSmallRows)->Arg(kBigRows)->Iterations(1);
BENCHMARK(BM_OneRowScroll)->Unit(benchmark::kMillisecond)->Arg(kSmallRows)->Arg(kBigRows)->Iterations(1);
BENCHMARK(BM_WideFrameOpenPause)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongCellsPaint)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    // Must be set before QApplication is built, which picks the platform then. A value already in
    // the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    icons_glbl.reset_icons();
    PyRuntime::start();
    // QApplication has already taken its own options out of argv, so the benchmark library parses
    // what is left.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        Gil gil;  // the frames go before the interpreter
        slot_of(kSmallRows) = DataFrameHandle();
        slot_of(kBigRows) = DataFrameHandle();
    }
    PyRuntime::stop();
    return 0;
}
