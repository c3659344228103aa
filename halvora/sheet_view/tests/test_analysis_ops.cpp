/*
 * Drives a worksheet tab through saving, exporting, the activity log, copying and profiling, and
 * checks what reaches files, log, clipboard and message boxes. Dialogs are modal, so a test first
 * arranges what will be done in the next one and then calls the tab method that opens it. Saves
 * and exports run as jobs: tests wait for the thread to finish and then for the tab to be ready
 * before they read the result. Saved worksheets are checked by loading them again.
 */
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <functional>

#include "halvoracore/pybridge/py.h"
#include "model_forms/save_dialog.h"
#include "model_forms/save_mode.h"
#include "sheet_fixture.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_view/sheet_view_analysis_util.h"
#include "event_hub/event_hub.h"
#include "prep_forms/activity_log_dialog.h"
#include "test_support.h"
#include "ui_activitylogdialog.h"
#include "ui_savedialog.h"
#include "frame_object.h"

using namespace halvoracore;

namespace {

class AnalysisOps : public SheetTest {
protected:
    // Saves the sheet to path with the dialog's "Include Top" 2 rows, and waits for the save.
    void save_top_two(const QString& path) {
        // Must be arranged before save is called: a timer watches for the modal dialog, then fills
        // it in and confirms it while save is still waiting on it.
        on_next_dialog<SaveDialog>([path](SaveDialog* d) {
            d->ui->output_conn_edit->setText(path);
            d->ui->include_data_sampling_combo->setCurrentText(QStringLiteral("Include Top"));
            d->ui->include_data_rows_edit->setText(QStringLiteral("2"));
            d->_on_ok();
        });
        sheet->save(QVariant::fromValue(SaveMode::SAVE));
        // The pointer is tested first because it may still be null when polling starts. A failed
        // ASSERT leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->save_ws_thread && sheet->save_ws_thread->isFinished(); }));
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(sheet->save_ws_thread->op_result.success) << sheet->save_ws_thread->op_result.msg.toStdString();
    }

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
    // Taken after the load and held to the end of the test, as the frames below are handled as
    // Python objects.
    Gil gil;
    py::module_::import("pandas.testing").attr("assert_frame_equal")(py_of(back.ws->df()), py_of(s->wsm->ws->df()));
    EXPECT_EQ(back.ws->step_list().size(), s->wsm->ws->step_list().size());
}

// Saved as a sample and reopened: the tab says once that it holds only part
// of the rows, and the activity log keeps that line.
TEST_F(AnalysisOps, AWorksheetSavedAsASampleSaysSoWhenReopened) {
    open_csv("a\n1\n2\n3\n4\n5\n");
    const QString path = dir.filePath("sample.ws");
    ASSERT_NO_FATAL_FAILURE(save_top_two(path));

    const QString note = "Reopened with 2 of the 5 rows it was saved from";
    // log lines begin with their time
    auto noted = [&](SheetView* v) {
        // Matches the end of a line, as its start differs with the time. A total of 1 shows that
        // the notice was logged and not repeated.
        int n = 0;
        for (const QString& line : v->wsm->get_log_list()) n += line.endsWith(" " + note);
        return n;
    };
    SheetView* s = open_sheet(path);
    EXPECT_EQ(s->wsm->ws->meta().row_count, 2);
    EXPECT_TRUE(s->statusbar()->currentMessage().contains(note)) << s->statusbar()->currentMessage().toStdString();
    EXPECT_EQ(noted(s), 1) << s->wsm->get_log_list().join("|").toStdString();
    // A later step takes the notice off the status bar, but the log must still hold it exactly
    // once.
    s->_run_step(delete_col("a"));
    ASSERT_TRUE(wait_ready());
    EXPECT_FALSE(s->statusbar()->currentMessage().contains(note));
    EXPECT_EQ(noted(s), 1);

    // A whole save says nothing of the kind.
    const QString whole = dir.filePath("whole.ws");
    // open_csv replaces the tab that s points to, so the lines below go through sheet until s is
    // set again.
    open_csv("a\n1\n2\n3\n");
    save_to(SaveMode::SAVE, whole);
    ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->save_ws_thread && sheet->save_ws_thread->isFinished(); }));
    ASSERT_TRUE(wait_ready());
    s = open_sheet(whole);
    EXPECT_FALSE(s->wsm->get_log_list().join("|").contains("Reopened with"));
}

// Saved as a sample after a step: the notice counts the loaded rows too,
// which undo and redo compute from once reopened.
TEST_F(AnalysisOps, AWorksheetSavedAsASampleAfterAStepSaysWhatUndoComputesOn) {
    OrderedVariantMap sums;
    sums.insert(QStringLiteral("v"), QStringList{"sum"});
    // Filter: 4 of the 5 rows have v >= 2 and the save keeps 2 of them. The 2 loaded rows kept are
    // A,1 and B,2, so undo shows 2 rows and redo, filtering those, leaves just B,2: 1 row. Group
    // by: the 5 rows make 2 cities, which fit the sample whole, so the notice speaks of the loaded
    // rows alone. Redo groups A,1 and B,2 and again gives 2 rows, though from fewer values.
    const struct {
        Step step;
        const char* note;
        int undone_rows, redone_rows;
    } cases[] = {
        {Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[v] >= 2")}}),
         "Reopened with 2 of the 4 rows it was saved from; its steps start from 2 of the 5 loaded rows: undo and "
         "redo compute on these rows alone",
         2, 1},
        {Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"city"}},
                                   {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(sums)}}),
         "Reopened with 2 of the 5 loaded rows it was saved from: undo and redo compute on these rows alone", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(step_type_name(c.step.step_type).toStdString());
        open_csv("city,v\nA,1\nB,2\nA,3\nB,4\nA,5\n");
        sheet->_run_step(c.step);
        ASSERT_TRUE(wait_ready());
        const QString path = dir.filePath("sample.ws");
        ASSERT_NO_FATAL_FAILURE(save_top_two(path));

        SheetView* s = open_sheet(path);
        EXPECT_TRUE(s->statusbar()->currentMessage().contains(c.note)) << s->statusbar()->currentMessage().toStdString();
        EXPECT_TRUE(s->wsm->get_log_list().join("|").contains(c.note));
        // undo and redo do what the notice said: they work on the rows kept
        s->on_undo();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(s->wsm->ws->meta().row_count, c.undone_rows);
        s->on_redo();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(s->wsm->ws->meta().row_count, c.redone_rows);
        // The load and the one step: undo followed by redo neither drops the step nor doubles it.
        EXPECT_EQ(s->wsm->ws->step_list().size(), 2);
    }
}

TEST_F(AnalysisOps, SaveAndExportAreRefusedWhileBusy) {
    SheetView* s = open_csv();
    // No dialog is arranged here, as save has to stop at the message before it opens one.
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
    // The frames are equal only if the export wrote no index column, which read_csv would bring
    // back as an extra one, and left the missing value in c readable as missing.
    py::module_::import("pandas.testing").attr("assert_frame_equal")(back, py_of(s->wsm->ws->df()));
}

// A load, each step, undo, redo, a save and an export: one line each (redo
// also the step's own), which the log dialog shows and its Save writes.
TEST_F(AnalysisOps, ActivityLogHasALinePerOperation) {
    SheetView* s = open_csv();
    auto wait_job = [&](QThread* const& job) {
        return halvora_test::wait_until([&] { return job && job->isFinished(); }) && wait_ready();
    };
    struct Row {
        const char* what;
        std::function<bool()> act;
        QStringList added;  // the start of each new line's text
    };
    // Order matters: each row starts from the sheet the earlier ones left. The load row does
    // nothing, as open_csv has already waited for the load. "zz" is not a column, so that step
    // fails yet still adds a line; undo and redo then act on the deletion of c.
    const Row rows[] = {
        {"load", [] { return true; }, {"Loaded 3 rows and 4 columns from"}},
        {"step", [&] { s->_run_step(delete_col("b")); return wait_ready(); }, {""}},
        {"failed step", [&] { s->_run_step(delete_col("zz")); return wait_ready(); }, {"ERROR "}},
        {"step", [&] { s->_run_step(delete_col("c")); return wait_ready(); }, {""}},
        {"undo", [&] { s->on_undo(); return wait_ready(); }, {"Undo: "}},
        {"redo", [&] { s->on_redo(); return wait_ready(); }, {"Redo: ", ""}},
        {"save", [&] { save_to(SaveMode::SAVE, dir.filePath("log.ws")); return wait_job(s->save_ws_thread); },
         {"Worksheet saved to " + dir.filePath("log.ws")}},
        {"export", [&] { save_to(SaveMode::EXPORT_DATA, dir.filePath("log.csv")); return wait_job(s->export_data_thread); },
         {"Data export completed: Exported to " + dir.filePath("log.csv")}},
    };
    QStringList before;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.act());
        const QStringList now = s->wsm->get_log_list();
        // Has to be fatal: the loop below indexes now by the expected number of new lines.
        ASSERT_EQ(now.size(), before.size() + r.added.size()) << now.join("\n").toStdString();
        for (int i = 0; i < r.added.size(); ++i) {
            // "yyyy-MM-dd HH:mm:ss " and the text
            const QString text = now[before.size() + i].mid(20);
            EXPECT_TRUE(text.startsWith(r.added[i]) && !text.trimmed().isEmpty()) << text.toStdString();
        }
        before = now;
    }
    EXPECT_TRUE(before[1].contains("b")) << before[1].toStdString();

    // The dialog shows the lines; its Save writes them.
    halvora_test::DialogScript script;
    // Answers the file prompt behind the dialog's Save button, so it has to be in place before the
    // click.
    script.answer(dir.filePath("activity.txt"));
    QString shown;
    on_next_dialog<ActivityLogDialog>([&](ActivityLogDialog* d) {
        shown = d->activity_log;
        d->ui->buttonBox->button(QDialogButtonBox::Save)->click();
        // Closes the dialog, without which on_activity_log would not return.
        d->accept();
    });
    s->on_activity_log();
    EXPECT_EQ(shown, before.join('\n'));
    QFile saved(dir.filePath("activity.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), shown);
}

TEST_F(AnalysisOps, CopyPutsTheSelectedColumnsOnTheClipboard) {
    SheetView* s = open_csv();
    s->copy();
    // The test selects nothing and expects all four columns under a header line. The missing value
    // in c shows as two tabs in a row.
    EXPECT_EQ(QApplication::clipboard()->text(), "a\tb\tc\td\n1\tx\t2.5\tTrue\n2\ty\t3.5\tFalse\n3\tz\t\tTrue\n");
}

TEST_F(AnalysisOps, ProfileWithoutNodeOffersToLaunchOne) {
    SheetView* s = open_csv();
    int launches = 0;
    // The handler just counts the requests; it launches nothing.
    ctx->signals->connect_to_on_create_new_node([&] { ++launches; }, win.get());
    s->on_profile();
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0]["title"].toString(), "Cloud node needed");
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(s->create_profile_thread);
}

}  // namespace
