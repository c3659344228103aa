// A click on a 200 MB csv in the local explorer: the core's read statistics
// and the preview panel's display of the first 1,000 rows, against pandas
// reading the whole file, in turn. The total-rows estimate is reported beside
// the true count.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <halvoracore/sources/local_file.h>
#include <halvoracore/pybridge/py.h>

#include "bench_pairs.h"
#include "glyph_store/glyph_store.h"
#include "peek_panel/preview_manager.h"

using namespace halvoracore;

namespace {

QString csv_path;
// Data rows in the csv, header not counted; set by make_csv and compared with the estimate.
qint64 true_rows = 0;

// About 200 MB: numbers, text of varying length, dates and blanks.
void make_csv(const QString& path) {
    // Whole chunks of 500,000 rows are appended until the position reaches 209,715,200, so the
    // file ends somewhat above that and the row count is a multiple of 500,000. Only the first
    // chunk writes a header.
    Gil gil;
    py::dict scope;
    scope["path"] = path.toStdString();
    py::exec(R"(
import numpy as np, pandas as pd
rng = np.random.default_rng(11)
n = 500_000
words = np.array(['Paris', 'Lyon', 'Marseille', 'a much longer city name here', 'Nice', ''])
chunk = pd.DataFrame({
    'id': np.arange(n),
    'price': rng.random(n) * 1000,
    'qty': rng.integers(0, 100000, n),
    'city': words[rng.integers(0, len(words), n)],
    'when': pd.Timestamp('2020-01-01') + pd.to_timedelta(rng.integers(0, 10**8, n), unit='s'),
    'note': np.where(rng.random(n) < 0.1, '', 'x' * 40),
    'ratio': np.where(rng.random(n) < 0.05, np.nan, rng.random(n)),
})
rows = 0
with open(path, 'w') as f:
    header = True
    while f.tell() < 200 * 1024 * 1024:
        chunk.to_csv(f, index=False, header=header)
        header = False
        rows += n
)",
             scope);
    true_rows = scope["rows"].cast<qint64>();
}

void BM_LocalPreview(benchmark::State& state) {
    // Declared before the preview, which is given pointers to it and its layout, so it is
    // destroyed after it.
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    layout->addStretch();
    PreviewManager preview(&page, nullptr, layout, [] {});
    LocalFile local_file;
    qint64 estimated = 0;
    // One click is both steps, reading the statistics and filling the panel, so both count in the
    // time.
    const auto click = [&] {
        const FileReadStats stats = local_file.get_file_read_stats(csv_path);
        // A file of 200,000,000 bytes with 2,000,000 estimated rows gives 100 bytes a row, and so
        // 100,000 bytes for the 1,000 rows passed to display. An estimate of zero gives 0 rather
        // than a division by zero.
        const double per_row = stats.estimated_rows ? double(stats.file_size) / double(stats.estimated_rows) : 0;
        preview.display(stats.preview_df, stats.file_size, qint64(1000 * per_row), double(stats.estimated_rows),
                        per_row);
        estimated = stats.estimated_rows;
    };
    // Each call has a fresh scope, and the script deletes the frame itself, so freeing it is part
    // of pandas' time.
    const auto whole_file = [] {
        Gil gil;
        py::dict scope;
        scope["path"] = csv_path.toStdString();
        py::exec("import pandas as pd\ndf = pd.read_csv(path)\nn = len(df)\ndel df\n", scope);
        benchmark::DoNotOptimize(scope["n"].cast<qint64>());
    };
    for (auto _ : state) {
        const auto [ours, pandas] = bench_pairs::best_in_turn(2, click, whole_file);
        state.SetIterationTime(ours / 1000.0);
        // The first entry holds times: at 0.02, a whole read of 3,000 ms allows 60 ms. The second
        // holds row counts: 5 percent of 2,000,000 rows is 100,000.
        bench_pairs::report(state, {
            {"preview of a 200 MB csv (read statistics, first 1,000 rows shown) ÷ pd.read_csv of the whole file", ours,
             pandas, bench_pairs::Goal::ratio_at_most, 0.02},
            {"the preview's total-rows estimate beside the true count", double(estimated), double(true_rows),
             bench_pairs::Goal::off_by_pct_at_most, 5, "rows"},
        });
    }
}

}  // namespace

// One iteration is enough because best_in_turn repeats the calls itself; manual time makes
// SetIterationTime the figure shown.
BENCHMARK(BM_LocalPreview)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so this must come before it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PyRuntime::start();
    icons_glbl.reset_icons();
    // Removes the csv with itself when main returns.
    QTemporaryDir dir;
    csv_path = dir.filePath("big.csv");
    // Needs the interpreter started above, and must precede the benchmarks, which read csv_path
    // and true_rows.
    make_csv(csv_path);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyRuntime::stop();
    return 0;
}
