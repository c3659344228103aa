// The predict dialog's work when a model is shown: the greedy matching of
// features to columns beside one stable sort of every pair, and the feature
// grid built and matched beside the same rows made with plain Qt calls.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QTabWidget>
#include <algorithm>
#include <cstdio>
#include <random>

#include <halvoracore/pybridge/py_runtime.h>

#include "bench_pairs.h"
#include "model_forms/model_form_rules.h"
#include "model_forms/predict_dialog.h"
#include "runtime_context/runtime_context.h"

namespace {

// Every cell scanned on every pass, as the plain reading of the rule does;
// the reference the fast assignment must equal.
std::vector<std::pair<int, int>> scan_every_pass(std::vector<double> s, int f, int c) {
    std::vector<std::pair<int, int>> taken;
    // Flags for the features and columns already paired; fl and cl below count those still free.
    std::vector<char> fd(std::size_t(f), 0), cd(std::size_t(c), 0);
    int fl = f, cl = c;
    for (int pass = 0;; ++pass) {
        // Starting at 0 with a strict comparison means that zero scores and spent cells are not
        // picked, and that among equal scores the lowest index wins.
        double best = 0;
        int bi = -1;
        for (int i = 0; i < f * c; ++i)
            if (s[std::size_t(i)] > best) best = s[std::size_t(i)], bi = i;
        // Ends the matching once the best score left is under 0.6; a score of exactly 0.6 is still
        // accepted.
        if (bi < 0 || best < 0.6) break;
        // The cell is spent even if its feature or column turns out to be taken, otherwise the
        // next pass would find it again. The scores were passed by value, so the caller's vector
        // keeps its contents.
        s[std::size_t(bi)] = -1;
        // Scores lie row by row, one row per feature: with 300 columns, index 605 is feature 2,
        // column 5.
        const int fi = bi / c, ci = bi % c;
        if (!fd[std::size_t(fi)] && !cd[std::size_t(ci)]) {
            fd[std::size_t(fi)] = cd[std::size_t(ci)] = 1;
            --fl;
            --cl;
            taken.emplace_back(fi, ci);
        }
        // Passes that pair nothing count towards the 10,000 as well, so the limit can end the
        // matching while features and columns are still free.
        if (fl == 0 || cl == 0 || pass + 1 > 10000) break;
    }
    return taken;
}

// Similarities in tenths and hundredths, so ties are common.
std::vector<double> similarities(int f, int c, unsigned seed) {
    std::mt19937 rng(seed);
    // Both ends are included, giving 101 possible scores from 0.00 to 1.00.
    std::uniform_int_distribution<int> d(0, 100);
    std::vector<double> s(std::size_t(f) * std::size_t(c));
    for (double& v : s) v = d(rng) / 100.0;
    return s;
}

void BM_GreedyMatch(benchmark::State& state) {
    const int f = 200, c = 300;
    const std::vector<double> s = similarities(f, c, 11);
    // Compares the pairs in the order they were taken, not just as a set, so a different choice
    // between equal scores counts as a difference. It runs once, outside the timed calls.
    const bool same = model_rules::greedy_feature_match(s, f, c) == scan_every_pass(s, f, c);
    if (!same) state.SkipWithError("the assignment differs from the scan of every cell");
    for (auto _ : state) {
        const auto [ours, sort] = bench_pairs::best_in_turn(
            20, [&] { benchmark::DoNotOptimize(model_rules::greedy_feature_match(s, f, c).size()); },
            [&] {
                // The baseline includes building the list of scores and indexes, since the
                // matching also starts from the bare scores.
                std::vector<std::pair<double, int>> pairs;
                pairs.reserve(s.size());
                for (std::size_t i = 0; i < s.size(); ++i) pairs.emplace_back(s[i], int(i));
                // Only the scores are compared, so equal ones stay in index order, the same tie
                // rule as in scan_every_pass.
                std::stable_sort(pairs.begin(), pairs.end(),
                                 [](const auto& a, const auto& b) { return a.first > b.first; });
                benchmark::DoNotOptimize(pairs.data());
            });
        state.SetIterationTime(ours / 1000.0);
        bench_pairs::report(state, {{"feature matching, 200 features x 300 columns (same assignment as the scan "
                                     "of every cell) ÷ one std::stable_sort of the 60,000 pairs",
                                     ours, sort, bench_pairs::Goal::ratio_at_most, 1.3}});
    }
}

// The least of a main window that a runtime context takes.
class BenchWindow : public QMainWindow, public IMainFrame {
public:
    BenchWindow() : tabs(new QTabWidget(this)) { setCentralWidget(tabs); }
    // The toolbar, menu bar, status bar and page deck are null here, so whatever the dialog runs
    // in this benchmark must do without them; only the tab holder is real.
    QToolBar* frame_toolbar() const override { return nullptr; }
    QMenuBar* frame_menubar() const override { return nullptr; }
    IStatusBar* frame_statusbar() const override { return nullptr; }
    QTabWidget* frame_tab_holder() const override { return tabs; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return nullptr; }
    QTabWidget* tabs;
};

// Every `every`-th name has the form customer_i_value, whatever the stem; the rest join the stem
// to a scattered number, such as col_7919 for i = 1. With steps of 12 over 500 columns and 3 over
// 40 features, the two lists share exactly the names for 0, 12, 24 and 36.
QStringList names(const char* stem, int n, int every) {
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << (i % every == 0 ? QStringLiteral("customer_%1_value").arg(i)
                               : QStringLiteral("%1_%2").arg(QLatin1String(stem)).arg(i * 7919 % 100003));
    return out;
}

void BM_FeatureGrid(benchmark::State& state) {
    const QStringList columns = names("col", 500, 12);
    const QStringList features = names("in", 40, 3);
    BenchWindow win;
    RuntimeContext ctx(&win);
    PredictDialog* dialog = HLVDialog::create<PredictDialog>(&win, &ctx, nullptr, 1, columns,
                                                             PredictDialog::DialogOkHandler());
    // The features are set directly, so no model has to be loaded to fill the grid.
    dialog->features_list = features;
    QStringList items;
    // One blank entry and the 500 columns give the 501 items of each plain combo.
    items << QString("") << columns;
    for (auto _ : state) {
        int matched = 0;
        const auto [ours, plain] = bench_pairs::best_in_turn(
            5,
            [&] {
                // Cleaning comes first because every round works on the same dialog, and its cost
                // is part of the measured time.
                dialog->_clean_model_details_widgets();
                dialog->_display_features();
                dialog->_fuzzy_match_features();
                // Reset in each round, so the counter shows the matches of the last round rather
                // than a sum over all of them.
                matched = 0;
                for (const QString& t : dialog->get_selected_features()) matched += !t.isEmpty();
            },
            [&] {
                // The frame owns the labels and combos, so destroying them at the end of the
                // lambda is timed too.
                QFrame frame;
                auto* grid = new QGridLayout(&frame);
                for (int k = 0; k < features.size(); ++k) {
                    auto* label = new QLabel(features[k] + QStringLiteral(" : "), &frame);
                    auto* combo = new QComboBox(&frame);
                    combo->addItems(items);
                    grid->addWidget(label, k, 0);
                    grid->addWidget(combo, k, 1);
                }
                benchmark::DoNotOptimize(grid->count());
            });
        state.SetIterationTime(ours / 1000.0);
        state.counters["matched"] = matched;
        bench_pairs::report(state, {{"predict dialog, 40 features over 500 columns, grid built and matched ÷ the "
                                     "same 40 label and combo rows (501 items each) with plain Qt calls",
                                     ours, plain, bench_pairs::Goal::ratio_at_most, 1.5}});
    }
    // Deleted by hand while ctx and win, which it was given, still exist.
    delete dialog;
}

}  // namespace

BENCHMARK(BM_GreedyMatch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FeatureGrid)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    // Must precede the QApplication, which chooses its platform plugin when constructed; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    halvoracore::PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    halvoracore::PyRuntime::stop();
    return 0;
}
