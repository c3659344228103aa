// A chart of a 1,000,000-row worksheet drawn by the chart tab's job (drawing
// and rendering into the image the tab shows) against matplotlib's own time
// for the same plot drawn with its Agg canvas.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <halvoracore/pybridge/py.h>

#include "bench_pairs.h"
#include "chart_page/graph_drawer_thread.h"
#include "shared/app_def.h"

using namespace halvoracore;

namespace {

// The fixed seed gives each run the same million points. The lock is declared before the dict, so
// the dict is released while the lock is still held; the returned handle carries the frame out.
DataFrameHandle big_frame() {
    Gil gil;
    py::dict scope;
    py::exec("import numpy as np, pandas as pd\n"
             "rng = np.random.default_rng(7)\n"
             "df = pd.DataFrame({'x': rng.random(1_000_000), 'y': rng.random(1_000_000).cumsum()})\n",
             scope);
    return DataFrameHandle::from_borrowed(scope["df"].ptr());
}

// Runs the job's body on the calling thread.
class BenchDrawer : public GraphDrawerThread {
public:
    using GraphDrawerThread::GraphDrawerThread;
    // Calling the body directly keeps thread start and scheduling out of the time, and job.image
    // is filled in once this returns.
    void run_here() { _run(); }
};

// The figure and the job are made anew on each call, so no drawing from an earlier repetition is
// reused.
void draw_in_tab(const DataFrameHandle& df) {
    const QList<GraphLayer> layers{{{"type", "plot"}, {"x", "x"}, {"y", "y"}}};
    auto fig = ChartFigure::create(false, AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT,
                                   AppDef::GRAPH_MATPLOTLIB_CHUNK_SIZE);
    BenchDrawer job(nullptr, nullptr, df, fig, true, layers);
    job.run_here();
    // Using the pixels keeps the compiler from treating the rendering as work without a result.
    benchmark::DoNotOptimize(job.image.image.bits());
}

// The x values are random and a line joins its points in row order, so the sort belongs to the
// timed work. A chunk size of 5000 splits the 1,000,000 points into about 200 pieces for Agg.
void draw_with_matplotlib(const DataFrameHandle& df) {
    Gil gil;
    py::dict scope;
    scope["df"] = py::reinterpret_borrow<py::object>(df.ptr());
    py::exec("import matplotlib\n"
             "matplotlib.rcParams['agg.path.chunksize'] = 5000\n"
             "from matplotlib.figure import Figure\n"
             "from matplotlib.backends.backend_agg import FigureCanvasAgg\n"
             "fig = Figure(figsize=(8, 6)); canvas = FigureCanvasAgg(fig); ax = fig.subplots()\n"
             "ax.plot('x', 'y', data=df.sort_values(by='x'), zorder=0, alpha=1.0)\n"
             "ax.set_xlabel('x'); ax.set_ylabel('y'); ax.legend()\n"
             "canvas.draw(); buf = canvas.buffer_rgba()\n",
             scope);
}

void BM_TabPlot(benchmark::State& state) {
    // Built ahead of the loop, so making the random data is not timed.
    const DataFrameHandle df = big_frame();
    for (auto _ : state) {
        const auto [tab, plain] =
            bench_pairs::best_in_turn(3, [&] { draw_in_tab(df); }, [&] { draw_with_matplotlib(df); });
        // The benchmark library wants seconds: 250 ms is handed over as 0.25.
        state.SetIterationTime(tab / 1000.0);
        bench_pairs::report(state, {{"line chart of a 1,000,000-row worksheet drawn by the chart tab's job ÷ "
                                     "matplotlib's Agg canvas alone",
                                     tab, plain, bench_pairs::Goal::ratio_at_most, 1.2}});
    }
}

}  // namespace

// One iteration is enough because best_in_turn does the repeating. Manual time makes the reported
// figure the tab's own, without matplotlib's runs in it.
BENCHMARK(BM_TabPlot)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The interpreter must be running before a benchmark takes the lock, and the frame handle is local
// to the benchmark, so it is gone before the stop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyRuntime::stop();
    return 0;
}
