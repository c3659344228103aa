// Opening the 1,000,000 x 10 mixed csv from the Explore tab with "All": the
// studio's page deck and Explore tab in a window, the file clicked in the
// local tree and previewed, "All" chosen, then OK. Timed from the click on OK
// until the new worksheet's grid holds every row and its first screen is
// painted, beside plain pandas.read_csv of the same file, in turn.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QTreeView>
#include <chrono>
#include <cstdio>

#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/py_runtime.h>
#include <halvoracore/worksheet/wsm.h>

#include "bench_pairs.h"
#include "bench_studio.h"
#include "bench_window.h"
#include "browse_page/explore_tab.h"
#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "mixed_csv.h"
#include "page_deck/page_deck.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"
#include "source_contracts/cloud_node_explorer.h"
#include "source_contracts/i_explore_connections.h"
#include "ui_peek_panel_widget.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

constexpr int kRows = 1000000;
constexpr int kReps = 3;

using Studio = bench_studio::Studio;

Studio* studio_ = nullptr;
QString csv_;

// Notes the first paint of the grid once it holds every row.
class PaintWatch : public QObject {
public:
    SheetView* sheet = nullptr;
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && sheet && sheet->grid_model && sheet->grid_model->rowCount() == kRows)
            painted = true;
        return false;
    }
};

void wait_for(const std::function<bool()>& done, int timeout_ms = 600000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) qFatal("the studio did not get there in time");
        QApplication::processEvents(QEventLoop::AllEvents, 2);
    }
}

ExploreTab* explore() { return studio_->deck->single_explore_tab; }

// The Explore tab on the local disk, the file clicked and previewed, "All"
// chosen: what the user did before OK.
void choose_file_and_all() {
    studio_->deck->on_explore(nullptr, HLVConn::LOCAL_FILE);
    ExploreTab* tab = explore();
    if (!tab) qFatal("no Explore tab");
    QListWidget* kinds = tab->conn_type_list_widget;
    for (int i = 0; i < kinds->count(); ++i)
        if (kinds->item(i)->data(Qt::UserRole).value<HLVConn>() == HLVConn::LOCAL_FILE) kinds->setCurrentRow(i);
    auto* tree = dynamic_cast<CloudNodeExplorer*>(tab->active_conn_explorer());
    if (!tree || !tree->conn_type || *tree->conn_type != HLVConn::LOCAL_FILE) qFatal("the local explorer is not active");
    // as the main window does once it is up: the tree opened down to the samples
    static bool listed = false;
    if (!listed) tree->display_default_data();
    listed = true;
    auto* model = tree->navigate_tree_view ? dynamic_cast<HLVDirectoryHierarchyModel*>(tree->navigate_tree_view->model())
                                           : nullptr;
    const QModelIndex index = model ? model->find_by_key(csv_) : QModelIndex();
    if (!index.isValid()) qFatal("the file is not in the local tree");
    tree->navigate_tree_view->setCurrentIndex(index);
    Q_EMIT tree->navigate_tree_view->clicked(index);
    QComboBox* technique = tab->preview_manager->widget->ui->sampling_technique_combobox;
    technique->setCurrentIndex(technique->findText(QStringLiteral("All")));
    QApplication::processEvents();
    if (!tab->button_box->button(QDialogButtonBox::Ok)->isEnabled()) qFatal("OK is not enabled after the preview");
}

// OK, then the new worksheet until its full grid is painted; the worksheet is
// closed afterwards and its clean-up waited for.
double ok_to_grid() {
    choose_file_and_all();
    PaintWatch watch;
    SheetView* sheet = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    explore()->button_box->button(QDialogButtonBox::Ok)->click();
    sheet = studio_->deck->get_current_sheet_view();
    if (!sheet) qFatal("OK opened no worksheet");
    watch.sheet = sheet;
    sheet->ui->table_view->viewport()->installEventFilter(&watch);
    wait_for([&] { return sheet->load_finished() && watch.painted; });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (sheet->state != TabState::READY || sheet->grid_model->rowCount() != kRows) qFatal("the load failed");
    sheet->ui->table_view->viewport()->removeEventFilter(&watch);
    std::shared_ptr<Tab> keep;
    for (const auto& t : studio_->deck->tab_list)
        if (t.get() == sheet) keep = t;
    studio_->deck->close_tab(sheet);
    const QPointer<QThread> clean_up = sheet->clean_up_thread.data();
    keep.reset();
    wait_for([&] { return !clean_up || clean_up->isFinished(); });
    return ms;
}

void read_csv_alone() {
    Gil gil;
    py::dict scope;
    scope["path"] = to_py(csv_);
    py::exec("import pandas as pd\ndf = pd.read_csv(path)\ndel df", scope);
}

void BM_ExploreLoadAllToGrid(benchmark::State& state) {
    for (auto _ : state) {
        const auto [ours, base] = bench_pairs::best_in_turn(kReps, [] { ok_to_grid(); }, read_csv_alone);
        state.SetIterationTime(ours / 1000.0);
        bench_pairs::report(state, {{"Explore tab, 1,000,000 x 10 csv with \"All\": OK to the full grid painted ÷ "
                                     "pd.read_csv alone",
                                     ours, base, Goal::ratio_at_most, 1.0}});
    }
}

BENCHMARK(BM_ExploreLoadAllToGrid)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    bench_window::StudioApp studio(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString data = studio.home.filePath(QStringLiteral("halvora/samples/data"));
    QDir().mkpath(data);
    csv_ = QDir(data).filePath(QStringLiteral("mixed.csv"));
    bench_data::write_mixed_csv(csv_, kRows);
    bench_studio::run_benchmarks(studio_);
    benchmark::Shutdown();
    PyRuntime::stop();
    return 0;
}
