// A folder of 100,000 files in the explorers' tree: the plain QDir listing;
// the elements made from it (each file's size and time read); the model and
// a laid-out, painted tree view over them, with the rows shown in batches
// and, beside it, every row inserted first; and the whole first screen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeView>

#include "glyph_store/glyph_store.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"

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

QList<HLVDirectoryTreeElementPtr> elements(const QFileInfoList& infos) {
    QList<HLVDirectoryTreeElementPtr> out;
    out.reserve(infos.size());
    for (const QFileInfo& fi : infos)
        out << std::make_shared<HLVDirectoryTreeElement>(fi.fileName(), fi.absoluteFilePath(), big_folder(),
                                                         fi.size(), fi.isDir(), fi.lastModified(),
                                                         QList<TreeElementPtr>(), false);
    return out;
}

void show_first_screen(HLVDirectoryHierarchyModel& model) {
    QTreeView view;
    view.resize(900, 700);
    view.setModel(&model);
    view.show();
    QApplication::processEvents();
    view.repaint();
}

void BM_PlainEntryInfoList(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(listing().size());
}

void BM_Elements(benchmark::State& state) {
    const QFileInfoList infos = listing();
    for (auto _ : state) benchmark::DoNotOptimize(elements(infos).size());
}

void BM_ModelAndViewOnly(benchmark::State& state) {
    const auto list = elements(listing());
    for (auto _ : state) {
        HLVDirectoryHierarchyModel model(list);
        show_first_screen(model);
    }
}

void BM_ModelAndViewEveryRowInserted(benchmark::State& state) {
    const auto list = elements(listing());
    for (auto _ : state) {
        HLVDirectoryHierarchyModel model(list);
        while (model.canFetchMore(QModelIndex())) model.fetchMore(QModelIndex());
        show_first_screen(model);
    }
}

void BM_FirstScreen(benchmark::State& state) {
    for (auto _ : state) {
        HLVDirectoryHierarchyModel model(elements(listing()));
        show_first_screen(model);
    }
}

void BM_FirstScreenEveryRowInserted(benchmark::State& state) {
    for (auto _ : state) {
        HLVDirectoryHierarchyModel model(elements(listing()));
        while (model.canFetchMore(QModelIndex())) model.fetchMore(QModelIndex());
        show_first_screen(model);
    }
}

}  // namespace

BENCHMARK(BM_PlainEntryInfoList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Elements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelAndViewOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelAndViewEveryRowInserted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstScreenEveryRowInserted)->Unit(benchmark::kMillisecond);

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
