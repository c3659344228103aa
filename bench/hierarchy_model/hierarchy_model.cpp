// A folder of 100,000 files in the explorers' tree beside the plain QDir
// listing of it: the local explorer's whole first screen (its listing, the
// rows' elements, the model and a laid-out, painted tree view with its columns
// sized as the explorer sizes them) with the rows shown in batches and with
// every row inserted first; and for comparison the elements made with each
// file's size and time read up front.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeView>
#include <algorithm>

#include "bench_pairs.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/sources/local_file_meta_tree.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "source_contracts/cloud_node_explorer.h"

namespace {

constexpr int kFiles = 100000;

const QString& big_folder() {
    static QTemporaryDir dir;
    static const QString path = [] {
        for (int i = 0; i < kFiles; ++i) {
            QFile f(dir.filePath(QString("file_%1.csv").arg(i, 6, 10, QChar('0'))));
            f.open(QIODevice::WriteOnly);
        }
        return dir.path();
    }();
    return path;
}

QFileInfoList listing() {
    return QDir(big_folder())
        .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
}

// Every file's size and time read while the elements are made.
QList<HLVDirectoryTreeElementPtr> elements_with_details(const QFileInfoList& infos) {
    QList<HLVDirectoryTreeElementPtr> out;
    out.reserve(infos.size());
    for (const QFileInfo& fi : infos) {
        out << std::make_shared<HLVDirectoryTreeElement>(fi.fileName(), fi.absoluteFilePath(), big_folder(),
                                                         fi.size(), fi.isDir(), fi.lastModified(),
                                                         QList<TreeElementPtr>(), false);
        benchmark::DoNotOptimize(out.back()->last_modified_text());
    }
    return out;
}

// The local explorer's listing of the folder and its rows' elements.
QList<HLVDirectoryTreeElementPtr> explorer_elements() {
    QVector<halvoracore::ObjectStorageMetaPtr> level = halvoracore::LocalFileMetaTree().get_tree(big_folder());
    return CloudNodeExplorer::_convert_to_tree_element_list(level);
}

void show_first_screen(HLVDirectoryHierarchyModel& model) {
    QTreeView view;
    view.resize(900, 700);
    view.setModel(&model);
    view.show();
    QApplication::processEvents();
    for (int c : {HLVDirectoryHierarchyModel::COLUMN_INDEX_NAME, HLVDirectoryHierarchyModel::COLUMN_INDEX_LAST_MODIFIED,
                  HLVDirectoryHierarchyModel::COLUMN_INDEX_SIZE})
        view.resizeColumnToContents(c);
    view.repaint();
}

void first_screen(bool every_row) {
    HLVDirectoryHierarchyModel model(explorer_elements());
    while (every_row && model.canFetchMore(QModelIndex())) model.fetchMore(QModelIndex());
    show_first_screen(model);
}

void plain_listing() { benchmark::DoNotOptimize(listing().size()); }

void BM_FirstScreen(benchmark::State& state) {
    for (auto _ : state) {
        const auto [batches, plain] = bench_pairs::best_in_turn(3, [] { first_screen(false); }, plain_listing);
        const auto [every_row, plain2] = bench_pairs::best_in_turn(3, [] { first_screen(true); }, plain_listing);
        const QFileInfoList infos = listing();
        const auto [made, plain3] = bench_pairs::best_in_turn(
            3, [&] { benchmark::DoNotOptimize(elements_with_details(infos).size()); }, plain_listing);
        const double base = std::min({plain, plain2, plain3});
        state.SetIterationTime(batches / 1000.0);
        bench_pairs::report(state, {
            {"first screen of a folder of 100,000 files in the explorers' tree (rows in batches) ÷ "
             "QDir::entryInfoList of it",
             batches, base, bench_pairs::Goal::ratio_at_most, 1.5},
            {"the same with every row inserted at once ÷ QDir::entryInfoList", every_row, base,
             bench_pairs::Goal::report},
            {"elements made from the listing with every file's size and time read up front ÷ QDir::entryInfoList",
             made, base,
             bench_pairs::Goal::report},
        });
    }
}

}  // namespace

BENCHMARK(BM_FirstScreen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    icons_glbl.reset_icons();
    benchmark::Initialize(&argc, argv);
    big_folder();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
