#include <QApplication>
#include <QClipboard>
#include <QLineEdit>

#include "halvoracore/pybridge/py.h"
#include "model_forms/save_dialog.h"
#include "model_forms/save_mode.h"
#include "sheet_fixture.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_view/sheet_view_analysis_util.h"
#include "event_hub/event_hub.h"
#include "ui_savedialog.h"

using namespace halvoracore;

namespace {

py::object py_of(const DataFrameHandle& h) { return py::reinterpret_borrow<py::object>(py::handle(h.ptr())); }

class AnalysisOps : public SheetTest {
protected:
    // Runs the save dialog in mode with the path typed in and OK pressed.
    void save_to(SaveMode mode, const QString& path) {
        on_next_dialog<SaveDialog>([path](SaveDialog* d) {
            d->ui->output_conn_edit->setText(path);
            d->_on_ok();
        });
        sheet->save(QVariant::fromValue(mode));
    }
};

TEST_F(AnalysisOps, SaveWritesAWorksheetThatReopensWithFrameAndSteps) {
    SheetView* s = open_csv();
    s->_run_step(delete_col("b"));
    ASSERT_TRUE(wait_ready());
    const QString path = dir.filePath("sales.ws");
    save_to(SaveMode::SAVE, path);
    ASSERT_TRUE(halvora_test::wait_until([&] { return s->save_ws_thread && s->save_ws_thread->isFinished(); }));
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(s->save_ws_thread->op_result.success) << s->save_ws_thread->op_result.msg.toStdString();

    WorksheetManager back;
    ASSERT_TRUE(back.load(std::make_shared<LocalFileConnConf>(path)).success);
    Gil gil;
    py::module_::import("pandas.testing").attr("assert_frame_equal")(py_of(back.ws->df()), py_of(s->wsm->ws->df()));
    EXPECT_EQ(back.ws->step_list().size(), s->wsm->ws->step_list().size());
}

TEST_F(AnalysisOps, SaveAndExportAreRefusedWhileBusy) {
    SheetView* s = open_csv();
    s->_set_ready(false);
    s->save(QVariant::fromValue(SaveMode::SAVE));
    EXPECT_EQ(box_messages(), QStringList{"Worksheet is busy.."});
    EXPECT_FALSE(s->save_ws_thread);
    s->_set_ready(true);
}

TEST_F(AnalysisOps, ExportWritesCsvThatReadsBackEqual) {
    SheetView* s = open_csv();
    const QString path = dir.filePath("out.csv");
    save_to(SaveMode::EXPORT_DATA, path);
    ASSERT_TRUE(halvora_test::wait_until([&] { return s->export_data_thread && s->export_data_thread->isFinished(); }));
    ASSERT_TRUE(wait_ready());
    Gil gil;
    py::object back = py::module_::import("pandas").attr("read_csv")(to_py(path));
    py::module_::import("pandas.testing").attr("assert_frame_equal")(back, py_of(s->wsm->ws->df()));
}

TEST_F(AnalysisOps, CopyPutsTheSelectedColumnsOnTheClipboard) {
    SheetView* s = open_csv();
    s->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "a\tb\tc\td\n1\tx\t2.5\tTrue\n2\ty\t3.5\tFalse\n3\tz\t\tTrue\n");
}

TEST_F(AnalysisOps, ProfileWithoutNodeOffersToLaunchOne) {
    SheetView* s = open_csv();
    int launches = 0;
    ctx->signals->connect_to_on_create_new_node([&] { ++launches; }, win.get());
    s->on_profile();
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0]["title"].toString(), "Cloud node needed");
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(s->create_profile_thread);
}

}  // namespace
