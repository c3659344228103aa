// Memory given back once worksheets close: in the studio's own page deck, a
// csv of HALVORA_BIG_ROWS rows (2,000,000 unless set) is loaded, sorted,
// filtered, grouped and saved as a .ws, and every tab closed; the resident
// memory read once the last tab's clean-up job has ended and its frames are
// freed, against the same after a first load and close of a 1,000-row file.
// Twice: a round must leave nothing behind for the next. And the window
// while such a tab closes: sorted by a near-unique text and filtered, it is
// closed while another tab's grid repaints, and a 10 ms timer on the
// window's thread records its longest wait. The csv files are written once
// by a child of this program under HALVORA_BIG_DATA (or the build's
// bench-data).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include <halvoracore/pybridge/frame_release.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/py_runtime.h>
#include <halvoracore/worksheet/wsm.h>

#include "bench_pairs.h"
#include "bench_studio.h"
#include "bench_window.h"
#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "mixed_csv.h"
#include "page_deck/page_deck.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

int big_rows() {
    const char* v = std::getenv("HALVORA_BIG_ROWS");
    const long n = v ? std::atol(v) : 0;
    return n > 0 ? int(n) : 2'000'000;
}

using Studio = bench_studio::Studio;

Studio* studio_ = nullptr;
QString folder_;

void wait_for(const std::function<bool()>& done, const char* what, int timeout_ms = 1800000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) qFatal("the studio did not get there in time: %s", what);
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

double rss_mb() {
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

QString csv_of(int rows) {
    const QString path = QDir(folder_).filePath(QStringLiteral("studio_mixed_%1.csv").arg(rows));
    if (!QFileInfo::exists(path)) {
        // written by a child: the writing's own memory stays out of this process
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QCoreApplication::applicationFilePath(), {"--write-csv", path + ".part", QString::number(rows)});
        p.waitForFinished(-1);
        if (p.exitCode() != 0 || !QFile::rename(path + ".part", path)) qFatal("the csv was not written");
    }
    return path;
}

void wait_ready(SheetView* sheet, const char* what) {
    wait_for([&] { return sheet->load_finished() && sheet->state == TabState::READY; }, what);
}

std::shared_ptr<SheetView> open_sheet(const QString& path) {
    std::shared_ptr<SheetView> sheet = studio_->deck->create_sheet_view(std::make_shared<LocalFileConnConf>(path),
                                                                        QFileInfo(path).baseName(), nullptr, nullptr);
    studio_->deck->open_and_add_tab(sheet);
    wait_ready(sheet.get(), "load");
    if (!sheet->wsm->ws || sheet->grid_model->rowCount() == 0) qFatal("the load failed");
    return sheet;
}

void run_steps(SheetView* sheet, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        const int before = int(sheet->wsm->ws->step_list().size());
        sheet->_run_step_list({s});
        wait_for([&] { return sheet->state == TabState::READY && (!sheet->step_thread || sheet->step_thread->isFinished()); },
                 "step");
        if (int(sheet->wsm->ws->step_list().size()) <= before) {
            QFile boxes(QString::fromLocal8Bit(qgetenv("HALVORA_MSGBOX_LOG")));
            boxes.open(QIODevice::ReadOnly);
            qFatal("a step failed: %s", boxes.readAll().right(2000).constData());
        }
    }
}

// Closes the tab through the deck and waits until its clean-up has ended,
// the tab is gone and its frames are freed.
void close_and_wait(std::shared_ptr<SheetView>& sheet) {
    studio_->deck->close_tab(sheet.get());
    const QPointer<CleanUpThread> clean_up = sheet->clean_up_thread.data();
    const std::weak_ptr<SheetView> gone = sheet;
    sheet.reset();
    // its finish handler, queued to this thread, lets the worksheet go last
    wait_for([&] { return !clean_up || (clean_up->isFinished() && !clean_up->wsm); }, "clean-up");
    wait_for([&] { return gone.expired(); }, "tab deleted", 60000);
    wait_for([] { return FrameRelease::wait_idle(0); }, "frames freed");
}

// Opens path as a worksheet; with work, sorts, filters, groups and saves it.
// Then every tab is closed and the last clean-up waited for.
void round_trip(const QString& path, bool work) {
    std::shared_ptr<SheetView> sheet = open_sheet(path);
    if (work) {
        run_steps(sheet.get(),
                  {
                      Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{"t200k"}}, {StepParam::ASCENDING_LIST, QVariantList{true}}}),
                      Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[f1] > 90"}}),
                      Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariantList{"t8"}},
                                                {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"f3", QVariantList{"sum"}}}}}),
                  });
        const QString ws = QDir(folder_).filePath(QStringLiteral("studio_memory.ws"));
        QFile::remove(ws);
        sheet->_save_ws(std::make_shared<LocalFileConnConf>(ws));
        wait_for([&] { return sheet->state == TabState::READY && (!sheet->save_ws_thread || sheet->save_ws_thread->isFinished()); }, "save");
        if (!QFileInfo::exists(ws)) qFatal("the worksheet was not saved");
        QFile::remove(ws);
    }
    close_and_wait(sheet);
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Frames of more than 1,000 rows the interpreter still holds: none once
// every worksheet is closed.
int big_frames_alive() {
    Gil gil;
    py::dict scope;
    py::exec("import gc, pandas as pd\n"
             "n = sum(1 for o in gc.get_objects() if isinstance(o, pd.DataFrame) and len(o) > 1000)\n",
             scope);
    return scope["n"].cast<int>();
}

void BM_StudioMemoryAfterClose(benchmark::State& state) {
    for (auto _ : state) {
        round_trip(csv_of(1000), false);
        const double base = rss_mb();
        const QString big = csv_of(big_rows());
        round_trip(big, true);
        const double first = rss_mb();
        round_trip(big, true);
        const double second = rss_mb();
        const int alive = big_frames_alive();
        state.SetIterationTime(1e-3);
        const QString rows = QString::number(big_rows());
        bench_pairs::report(
            state, {{"studio resident memory after " + rows.toStdString() +
                         " rows loaded, sorted, filtered, grouped, saved and closed ÷ after a 1,000-row file",
                     first, base, Goal::ratio_at_most, 1.2, "MB"},
                    {"the same after a second round ÷ after a 1,000-row file", second, base, Goal::ratio_at_most, 1.2,
                     "MB"},
                    {"growth of the second round over the first", second, first, Goal::report, 0, "MB"},
                    {"frames of more than 1,000 rows alive after the close", double(alive), 0, Goal::ours_at_most, 0,
                     "frames"}});
    }
}

BENCHMARK(BM_StudioMemoryAfterClose)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The longest wait of a 10 ms timer on the window's thread while fn runs.
class Ping {
public:
    Ping() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { note_(); });
    }
    void start() {
        clock_.start();
        last_ = 0;
        worst_ = 0;
        timer_.start();
    }
    qint64 stop() {
        note_();
        timer_.stop();
        return worst_;
    }

private:
    void note_() {
        const qint64 now = clock_.elapsed();
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0, worst_ = 0;
};

// A tab of HALVORA_BIG_ROWS rows sorted by its near-unique text (the
// timestamps kept as text) and filtered, closed while the grid of another
// tab, of 100,000 rows, is scrolled to rows it has not shown and repainted
// every 10 ms: the window's longest wait, from just before the close until
// the frames are freed, beside the same with a tab of 1,000 rows closed.
void BM_WindowWhileBigTabCloses(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<SheetView> other = open_sheet(csv_of(100000));
        QTableView* view = other->ui->table_view;
        const auto wait_while_closing = [&](const QString& path, bool work, qint64* freed_ms) {
            std::shared_ptr<SheetView> sheet = open_sheet(path);
            if (work)
                run_steps(sheet.get(), {
                                           Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{"dt"}},
                                                                 {StepParam::ASCENDING_LIST, QVariantList{true}}}),
                                           Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[f1] > 60"}}),
                                       });
            studio_->win.holder->setCurrentWidget(other->tab_widget);
            int row = 0;
            QTimer repaint;
            repaint.setInterval(10);
            QObject::connect(&repaint, &QTimer::timeout, [&] {
                // far from the rows shown before: the grid converts them afresh
                row = (row + 7919) % 100000;
                view->scrollTo(view->model()->index(row, 0), QAbstractItemView::PositionAtTop);
                view->viewport()->repaint();
            });
            repaint.start();
            for (int i = 0; i < 30; ++i) {
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                QThread::msleep(10);
            }
            Ping ping;
            ping.start();
            QElapsedTimer since_close;
            since_close.start();
            close_and_wait(sheet);
            if (freed_ms) *freed_ms = since_close.elapsed();
            // a little longer, for what comes after the frames
            for (int i = 0; i < 20; ++i) {
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                QThread::msleep(5);
            }
            const qint64 worst = ping.stop();
            repaint.stop();
            return worst;
        };
        const qint64 small = wait_while_closing(csv_of(1000), false, nullptr);
        qint64 freed_ms = 0;
        const qint64 big = wait_while_closing(csv_of(big_rows()), true, &freed_ms);
        close_and_wait(other);
        state.SetIterationTime(1e-3);
        const std::string rows = std::to_string(big_rows());
        bench_pairs::report(
            state, {{"the window's longest wait while a tab of " + rows +
                         " rows sorted by a near-unique text and filtered closes, another tab repainting",
                     double(big), 0, Goal::ours_at_most, 100, "ms"},
                    {"the same for a tab of 1,000 rows", double(small), 0, Goal::report, 0, "ms"},
                    {"from the close until that tab's frames are freed", double(freed_ms), 0, Goal::report, 0, "ms"}});
    }
}

BENCHMARK(BM_WindowWhileBigTabCloses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && QByteArray(argv[1]) == "--write-csv") {
        QCoreApplication app(argc, argv);
        PyRuntime::start();
        bench_data::write_mixed_csv(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
        std::_Exit(0);
    }
    bench_window::StudioApp studio(argc, argv);
    benchmark::Initialize(&argc, argv);
    const char* dir = std::getenv("HALVORA_BIG_DATA");
    folder_ = dir ? QString::fromLocal8Bit(dir) : QCoreApplication::applicationDirPath() + QStringLiteral("/../bench-data");
    QDir().mkpath(folder_);
    bench_studio::run_benchmarks(studio_);
    benchmark::Shutdown();
    PyRuntime::stop();
    return 0;
}
