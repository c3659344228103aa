// The grid over a 1,000,000 x 10 frame of mixed dtypes: building the model
// and its first screen, random jumps, one-row scrolling, and beside them the
// raw pandas work for the same windows.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <random>
#include <vector>

#include "bench_pairs.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"

using namespace halvoracore;

namespace {

constexpr int kRows = 1000000;
constexpr int kScreenRows = 40;
constexpr int kJumps = 1000;
constexpr int kScrollSteps = 10000;

DataFrameHandle& big_frame() {
    static DataFrameHandle df = [] {
        Gil gil;
        py::dict scope;
        py::exec(R"(
import numpy as np, pandas as pd
n = 1000000
rng = np.random.default_rng(7)
f = rng.normal(1000, 500, n); f[::17] = np.nan
f2 = rng.random(n) * 1e7; f2[::29] = np.nan
s = np.array(['name %d' % i for i in range(n)], dtype=object); s[::13] = None
s2 = np.array(['city-%d' % (i % 997) for i in range(n)], dtype=object); s2[::31] = None
d = pd.Series(pd.date_range('2001-01-01', periods=n, freq='37s')); d[::19] = pd.NaT
df = pd.DataFrame({'id': np.arange(n), 'amount': f, 'name': s, 'when': d, 'flag': rng.random(n) < 0.5,
                   'qty': rng.integers(0, 1000, n).astype(np.int32), 'price': f2, 'city': s2,
                   'seen': d + pd.Timedelta('3h'), 'score': rng.integers(-10**9, 10**9, n)})
)", scope);
        return DataFrameHandle::from_borrowed(scope["df"].ptr());
    }();
    return df;
}

WorksheetPtr big_sheet() {
    auto ws = std::make_shared<Worksheet>(big_frame());
    ColViewStatList l;
    const QStringList names = big_frame().columns();
    for (int i = 0; i < names.size(); ++i) {
        ColViewStat s;
        s.col_name = names[i];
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
    for (int r = top; r < std::min(top + kScreenRows, m.rowCount()); ++r) {
        benchmark::DoNotOptimize(m.headerData(r, Qt::Vertical, Qt::DisplayRole));
        for (int c = 0; c < cols; ++c) {
            const QModelIndex i = m.index(r, c);
            benchmark::DoNotOptimize(m.data(i, Qt::DisplayRole));
            benchmark::DoNotOptimize(m.data(i, Qt::TextAlignmentRole));
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * v.size()))];
}

std::vector<int> jump_rows() {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> pick(0, kRows - kScreenRows);
    std::vector<int> rows(kJumps);
    for (int& r : rows) r = pick(gen);
    return rows;
}

using bench_pairs::Goal;

// The raw pandas work for the window around row r: rows to numpy, then text.
struct RawWindows {
    py::object fn, df;
    RawWindows() {
        Gil gil;
        py::dict scope;
        py::exec("def raw(df, a, b):\n    return df.iloc[a:b].to_numpy().astype(str)\n", scope);
        fn = scope["raw"];
        df = py::reinterpret_borrow<py::object>(py::handle(big_frame().ptr()));
    }
    ~RawWindows() {
        Gil gil;
        fn = df = py::object();
    }
    double ms(int r) const {
        Gil gil;
        QElapsedTimer t;
        t.start();
        benchmark::DoNotOptimize(fn(df, std::max(0, r - 5), std::min(kRows, r + 75)).ptr());
        return t.nsecsElapsed() / 1e6;
    }
};

void BM_ConstructAndFirstScreen(benchmark::State& state) {
    auto ws = big_sheet();
    const RawWindows raw;
    double ours = 1e300, base = 1e300;
    for (auto _ : state) {
        ours = std::min(ours, bench_pairs::ms_of([&] {
                            HLVTM m(ws);
                            paint_screen(m, 0);
                        }));
        base = std::min(base, raw.ms(0));
    }
    bench_pairs::report(state, {{"model construction and first screen ÷ raw pandas first window", ours, base,
                                 Goal::report}});
}

// Each jump painted by the model, and the raw pandas work for the same window
// right after it.
void BM_RandomJumps(benchmark::State& state) {
    auto ws = big_sheet();
    const auto rows = jump_rows();
    const RawWindows raw;
    std::vector<double> ms, raw_ms;
    for (auto _ : state) {
        HLVTM m(ws);
        ms.clear();
        raw_ms.clear();
        for (int r : rows) {
            QElapsedTimer t;
            t.start();
            paint_screen(m, r);
            ms.push_back(t.nsecsElapsed() / 1e6);
            raw_ms.push_back(raw.ms(r));
        }
    }
    const double med = median(ms), raw_med = median(raw_ms);
    bench_pairs::report(state, {
        {"1,000 random jumps, one screen painted each, median ÷ raw pandas (iloc + to text) of the same window", med,
         raw_med, Goal::ratio_at_most, 1.5},
        {"the same median, against its 2 ms bound", med, raw_med, Goal::ours_at_most, 2},
        {"the same, 95th percentile ÷ raw pandas", percentile(ms, 0.95), percentile(raw_ms, 0.95), Goal::report},
    });
}

void BM_OneRowScroll(benchmark::State& state) {
    auto ws = big_sheet();
    const RawWindows raw;
    std::vector<double> ms, raw_ms;
    int quiet = 0;
    for (auto _ : state) {
        HLVTM m(ws);
        ms.clear();
        raw_ms.clear();
        quiet = 0;
        for (int top = 500000; top < 500000 + kScrollSteps; ++top) {
            const quint64 before = HLVTM::python_call_count();
            QElapsedTimer t;
            t.start();
            paint_screen(m, top);
            ms.push_back(t.nsecsElapsed() / 1e6);
            quiet += HLVTM::python_call_count() == before;
            if (top % 100 == 0) raw_ms.push_back(raw.ms(top));
        }
    }
    bench_pairs::report(state, {
        {"10,000 one-row scroll steps, median ÷ raw pandas of one window", median(ms), median(raw_ms), Goal::report},
        {"one-row scroll steps without a Python call", 100.0 * quiet / kScrollSteps, 0, Goal::ours_at_least, 95, "%"},
    });
}

}  // namespace

BENCHMARK(BM_ConstructAndFirstScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomJumps)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OneRowScroll)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    big_frame();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        Gil gil;  // the frame goes before the interpreter
        big_frame() = DataFrameHandle();
    }
    PyRuntime::stop();
    return 0;
}
