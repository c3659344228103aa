// The spreadsheet round trip and step-command files on real worksheets, and
// the data export read back: locally, and to a file of a node launched on
// this machine.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "event_hub/event_hub.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "model_forms/save_dialog.h"
#include "model_forms/save_mode.h"
#include "node_sheet_fixture.h"
#include "prep_forms/steps_dialog.h"
#include "prep_forms/xl_prep_dialog.h"
#include "sheet_fixture.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "source_contracts/explore_task.h"
#include "ui_savedialog.h"
#include "ui_stepsdialog.h"
#include "ui_xlprepdialog.h"
#include "frame_object.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::wait_until;

namespace {

// Reports a difference as a non-fatal failure, so the test goes on. The caller must hold the GIL
// as well, because got is a Python object that is made and dropped on its side.
void expect_frame_equal(py::object got, const DataFrameHandle& want) {
    Gil gil;
    try {
        py::module_::import("pandas.testing").attr("assert_frame_equal")(got, py_of(want));
    } catch (py::error_already_set& e) {
        ADD_FAILURE() << e.what();
    }
}

// A program standing in for the desktop's opener: it records what it is given.
class FakeOpener {
public:
    // Puts a folder with its own xdg-open at the front of PATH, so that a lookup by name finds
    // this script before the real one. The old value is saved by the initialiser, before PATH is
    // changed.
    explicit FakeOpener(const QString& dir) : log_(dir + "/opened.txt"), old_path_(qgetenv("PATH")) {
        QDir().mkpath(dir + "/bin");
        QFile f(dir + "/bin/xdg-open");
        f.open(QIODevice::WriteOnly);
        // The script appends each argument on a line of its own. arg replaces only numbered
        // markers, so %1 becomes the log path while %s is left for printf.
        f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1'\n").arg(log_).toUtf8());
        f.close();
        // Without the execute bit the lookup would pass over the script.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (dir + "/bin:").toUtf8() + old_path_);
    }
    // PATH belongs to the whole process, so it is put back for the tests that follow.
    ~FakeOpener() { qputenv("PATH", old_path_); }
    QStringList opened() const {
        QFile f(log_);
        // The log does not exist until the script has run, so a file that cannot be opened counts
        // as nothing opened.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private:
    QString log_;
    QByteArray old_path_;
};

// ---------------------------------------------------------------- this machine

class XlOps : public SheetTest {
protected:
    // Runs Excel Prep and exports through the dialog to path.
    void export_to(const QString& path) {
        // Both answers have to be in place before on_xl_prep: the path for the file dialog, and
        // the handler that presses export in the prep dialog.
        script.answer(path);
        on_next_dialog<XLPrepDialog>([](XLPrepDialog* d) { d->_on_export(); });
        sheet->on_xl_prep();
    }
    bool export_done() {
        // The slot is empty until the export starts, hence the null test. The end of the thread is
        // not enough, since the tab becomes ready again only when the result has been handled.
        return wait_until([&] { return sheet->xl_export_thread && sheet->xl_export_thread->isFinished(); }, 60000) &&
               wait_ready();
    }
    // One recording at a time: the old one's end clears what the new one set.
    void answer_boxes(const QString& answer) {
        boxes.reset();
        boxes = std::make_unique<halvora_test::MsgBoxRecording>(answer);
    }
    DialogScript script;
};

TEST_F(XlOps, ExportAsksToOpenTheWorkbookAndOpensItOnYes) {
    SheetView* s = open_csv();
    // Has to exist before the export, because the question and its answer follow directly on the
    // end of the job.
    FakeOpener opener(dir.path());
    answer_boxes("No");
    // A backslash is part of a file name here, but the question names the
    // part after it, as on every system.
    const QString path = dir.filePath("sales\\sample.xlsx");
    export_to(path);
    EXPECT_EQ(s->state, TabState::PROCESSING);
    ASSERT_TRUE(export_done());
    EXPECT_EQ(s->xl_export_thread->export_file_path, path);
    // What the dialog gives when nothing is changed in it: the whole sheet, here three rows.
    EXPECT_EQ(s->xl_export_thread->sampling_technique, "ALL");
    EXPECT_EQ(s->xl_export_thread->sample_size, 3);
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0]["title"].toString(), "Export completed");
    EXPECT_EQ(boxes->boxes()[0]["msg"].toString(),
              "Export to sample.xlsx is completed.\n\nWould you like to open the file in Excel?");
    // A success goes to the status bar in the export's own words.
    EXPECT_TRUE(win->statusbar->currentMessage().startsWith("Exported 3 rows to "))
        << win->statusbar->currentMessage().toStdString();
    EXPECT_TRUE(opener.opened().isEmpty());
    EXPECT_EQ(ctx->last_used_folder, dir.path());
    {
        // Reads the file back with pandas, so the check covers what was written and not just the
        // message about it.
        Gil gil;
        expect_frame_equal(py::module_::import("pandas").attr("read_excel")(to_py(path)), s->wsm->ws->df());
    }

    // Yes opens the workbook; the handler reads the job that ended, not
    // whatever the slot holds by then.
    answer_boxes("Yes");
    const QString second = dir.filePath("second.xlsx");
    export_to(second);
    // Kept aside because the next line puts another job into the slot. That one is never started
    // and names other.xlsx, so a handler that read the slot would show the wrong file.
    XLExportThread* ended = s->xl_export_thread;
    s->xl_export_thread = new XLExportThread(win.get(), ctx.get(), s->wsm, dir.filePath("other.xlsx"));
    ASSERT_TRUE(wait_until([&] { return ended->isFinished() && s->state == TabState::READY; }, 60000));
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_TRUE(boxes->boxes()[0]["msg"].toString().startsWith("Export to second.xlsx is completed."));
    // The opener runs as a process of its own, so its log can appear some time after the box was
    // answered.
    ASSERT_TRUE(wait_until([&] { return !opener.opened().isEmpty(); }, 10000));
    EXPECT_EQ(opener.opened(), QStringList{second});
}

TEST_F(XlOps, AFailedExportOnlyReportsAndARefusedOneStartsNothing) {
    SheetView* s = open_csv();
    // The folder does not exist, so the job itself fails after a normal start.
    export_to(dir.filePath("missing/folder/out.xlsx"));
    ASSERT_TRUE(export_done());
    EXPECT_FALSE(s->xl_export_thread->op_result.success);
    // One box, the error: the question about opening the file must not follow a failure.
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0]["kind"].toString(), "error");
    EXPECT_TRUE(boxes->boxes()[0]["msg"].toString().startsWith("Could not export to Excel"))
        << boxes->boxes()[0]["msg"].toString().toStdString();

    // Cancelled: the earlier job stays, the folder too.
    XLExportThread* earlier = s->xl_export_thread;
    // A value no dialog would give, so any write to the folder by the cancelled run would show.
    ctx->last_used_folder = "/kept";
    on_next_dialog<XLPrepDialog>([](XLPrepDialog* d) { d->reject(); });
    s->on_xl_prep();
    EXPECT_EQ(s->xl_export_thread.data(), earlier);
    EXPECT_EQ(ctx->last_used_folder, "/kept");

    // Busy: the busy box and no dialog.
    boxes->clear();
    s->_set_ready(false);
    s->on_xl_prep();
    EXPECT_EQ(box_messages(), QStringList{"Worksheet is busy.."});
    s->_set_ready(true);
}

TEST_F(XlOps, DataExportWritesXlsxThatReadsBackEqual) {
    // The rows bring a letter outside ASCII and a missing price, both of which have to survive the
    // round trip.
    SheetView* s = open_csv("id,city,price,when\n1,London,12.5,2021-03-04\n2,Zürich,,2021-05-06\n3,London,7.25,\n");
    // The step makes the frame differ from the source file, so the export has to take the current
    // frame and not read the source again.
    s->_run_step(delete_col("when"));
    ASSERT_TRUE(wait_ready());
    const QString path = dir.filePath("out.xlsx");
    on_next_dialog<SaveDialog>([path](SaveDialog* d) {
        d->ui->output_conn_edit->setText(path);
        d->_on_ok();
    });
    s->save(QVariant::fromValue(SaveMode::EXPORT_DATA));
    ASSERT_TRUE(wait_until([&] { return s->export_data_thread && s->export_data_thread->isFinished(); }, 60000));
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(s->export_data_thread->op_result.success) << s->export_data_thread->op_result.msg.toStdString();
    // Taken after the waits, so that this thread does not hold the GIL while the export runs.
    Gil gil;
    expect_frame_equal(py::module_::import("pandas").attr("read_excel")(to_py(path)), s->wsm->ws->df());
}

// ---------------------------------------------------------------- a node

class NodeXl : public NodeSheetTest {
protected:
    void SetUp() override {
        NodeSheetTest::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be asked about
        // here before going on without a node.
        if (HasFatalFailure()) return;
        script = std::make_unique<DialogScript>();
        open_sales("id,city,price\n1,London,12.5\n2,Paris,\n3,London,7.25\n");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tmp.isValid());
    }
    void TearDown() override {
        // The tab goes first, while the dialog script and the node it may use are still there.
        sheet.reset();
        script.reset();
        NodeSheetTest::TearDown();
    }
    bool settle() {
        // A slot that was never filled counts as idle, so the same test serves every kind of job.
        auto idle = [](QThread* t) { return !t || !t->isRunning(); };
        // All conditions must hold at the same moment. A step has a local and a node job and
        // further runs may be queued, so one finished thread does not mean that the work is over.
        return wait_until(
            [&] {
                return idle(sheet->step_thread) && idle(sheet->step_node_thread) && idle(sheet->xl_import_thread) &&
                       idle(sheet->xl_export_thread) && idle(sheet->export_data_thread) &&
                       sheet->queued_run_count() == 0 && sheet->state == TabState::READY;
            },
            120000);
    }
    QStringList step_names() const {
        QStringList out;
        for (const auto& s : sheet->wsm->ws->step_list()) out << step_type_name(s.step_type);
        return out;
    }
    QStringList column(const QString& name) const {
        Gil gil;
        QStringList out;
        // Each value goes through Python's str, so numbers are compared as text too, 12.5 as
        // "12.5".
        for (py::handle v : py_of(sheet->wsm->ws->df())[to_py(name)].attr("tolist")()) out << to_qstring(py::str(v));
        return out;
    }
    // Runs Excel Prep's import of path.
    void import_file(const QString& path) {
        // The import's file dialog is answered with a list of paths, unlike the export's, which
        // gets a single one.
        script->answer(QJsonArray{path});
        on_next_modal<XLPrepDialog>(win.get(), [](XLPrepDialog* d) { d->_on_import(); });
        sheet->on_xl_prep();
    }
    void answer_boxes(const QString& answer) {
        boxes.reset();
        boxes = std::make_unique<halvora_test::MsgBoxRecording>(answer);
    }
    QString write_tmp(const QString& name, const QByteArray& data) {
        // Makes the folders in between, for names such as a/empty.dp.
        QDir().mkpath(QFileInfo(tmp.filePath(name)).absolutePath());
        QFile f(tmp.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The data is complete on disk once f is destroyed on return, before the caller can use
        // the path.
        f.write(data);
        return tmp.filePath(name);
    }

    std::unique_ptr<DialogScript> script;
    QTemporaryDir tmp;
};

TEST_F(NodeXl, AnEditedWorkbookComesBackAsStepsAppendedToTheRecordedOnes) {
    // Recorded before the export, so the imported steps must be added behind it.
    sheet->_run_step(SheetTest::delete_col("id"));
    ASSERT_TRUE(settle());
    answer_boxes("No");

    // A sample: the first two rows, the row count typed with blanks around it.
    const QString path = tmp.filePath("sales.xlsx");
    script->answer(path);
    on_next_modal<XLPrepDialog>(win.get(), [](XLPrepDialog* d) {
        d->ui->samplingTechniqueComboBox->setCurrentText("Top");
        d->ui->numberofRowsLineEdit->setText(" 2 ");
        d->_on_export();
    });
    sheet->on_xl_prep();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(sheet->xl_export_thread->op_result.success) << sheet->xl_export_thread->op_result.msg.toStdString();
    // The dialog's "Top" reaches the job as TOP, and " 2 " is trimmed to the number 2.
    EXPECT_EQ(sheet->xl_export_thread->sampling_technique, "TOP");
    EXPECT_EQ(sheet->xl_export_thread->sample_size, 2);

    // Edited as a spreadsheet program would: a header renamed, a value changed.
    {
        Gil gil;
        py::dict scope;
        scope["path"] = to_py(path);
        // The assertion on max_row expects three rows, the header and two sampled ones, and so
        // proves that the sample was cut. An assertion failing in the script surfaces here as a
        // C++ exception.
        py::exec(R"(
from openpyxl import load_workbook
wb = load_workbook(path)
ws = wb.worksheets[0]
assert ws.max_row == 3, ws.max_row
for cell in ws[1]:
    if cell.value == "price":
        cell.value = "cost"
for row in ws.iter_rows(min_row=2):
    for cell in row:
        if cell.value == "London":
            cell.value = "Londres"
wb.save(path)
)",
                 scope);
    }
    // Drops the question asked by the export, so the check for no messages below covers the import
    // alone.
    boxes->clear();
    QString title;
    int listed = -1;
    on_next_modal<StepsDialog>(win.get(), [&](StepsDialog* d) {
        title = d->windowTitle();
        listed = d->ui->stepsListWidget->count();
        d->accept();
    });
    import_file(path);
    ASSERT_TRUE(settle());
    EXPECT_EQ(title, "Detected Data Prep steps for sales");
    // One step for the renamed header and one for the changed value.
    EXPECT_EQ(listed, 2);
    // The success text is not shown, and nothing else is asked.
    EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS", "RENAME_COLUMN", "UPDATE_COLUMN"}));
    EXPECT_EQ(sheet->column_names(), (QStringList{"city", "cost"}));
    // The value changes wherever it stood, also beyond the sample.
    EXPECT_EQ(column("city"), (QStringList{"Londres", "Paris", "Londres"}));
    EXPECT_TRUE(sheet->step_node_thread && sheet->step_node_thread->op_result.success);
    EXPECT_EQ(ctx->last_used_folder, tmp.path());

    // A workbook without edits gives no step text: the dialog reviews the
    // recorded steps, and a step removed there replaces the list rather than
    // appending it a second time.
    script->answer(tmp.filePath("again.xlsx"));
    on_next_modal<XLPrepDialog>(win.get(), [](XLPrepDialog* d) { d->_on_export(); });
    sheet->on_xl_prep();
    ASSERT_TRUE(settle());
    on_next_modal<StepsDialog>(win.get(), [&](StepsDialog* d) {
        // Row 0 is LOAD, so row 1 is DELETE_COLUMNS. With it gone the remaining steps run from the
        // load again, which brings id back.
        d->ui->stepsListWidget->setCurrentRow(1);
        d->ui->removeStep->click();
        d->accept();
    });
    import_file(tmp.filePath("again.xlsx"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "RENAME_COLUMN", "UPDATE_COLUMN"}));
    EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city", "cost"}));
}

TEST_F(NodeXl, AStepFileIsReadAsUtf8AndItsCodeStepsAreAskedAbout) {
    // Base64 keeps line breaks and quotes out of the step line, where they would clash with its
    // own syntax.
    const QByteArray code = QByteArrayLiteral("def add_mass(df):\n    df['Maß'] = 1\n    return df\n").toBase64();
    // The file starts with a byte order mark, has a comment line and ends its lines with CRLF. The
    // order of the steps matters: the update names Städte, a column that exists only after the
    // rename.
    const QString path = write_tmp(
        "steps.dp", "\xEF\xBB\xBF# prepared by hand\r\n"
                    "RENAME_COLUMN FROM_COLUMN_NAME=\"city\"; TO_COLUMN_NAME=\"Städte\"\r\n"
                    "UPDATE_COLUMN COLUMN_NAME=\"Städte\"; OLD_VALUE=\"Paris\"; NEW_VALUE=\"Zürich\"\r\n"
                    "RUN_CODE CODE_BLOCK=\"" + code + "\"; CODE_BLOCK_IS_ENCODED=true\r\n");

    // No to the code question keeps the review open; cancelling it runs nothing.
    answer_boxes("No");
    QString dp_seen;
    bool still_open = false;
    on_next_modal<StepsDialog>(win.get(), [&](StepsDialog* d) {
        // Read before accept, as the text the dialog was given and not what it may leave
        // afterwards.
        dp_seen = d->dp_content;
        d->accept();
        // The refused question makes accept return with the dialog still visible and not accepted.
        still_open = d->isVisible() && d->result() != QDialog::Accepted;
        // Ends the modal dialog, which otherwise would stay open and hold up the import.
        d->reject();
    });
    import_file(path);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(still_open);
    EXPECT_FALSE(dp_seen.startsWith(QChar(0xFEFF)));
    EXPECT_FALSE(dp_seen.contains('\r'));
    EXPECT_TRUE(dp_seen.contains(QString::fromUtf8("TO_COLUMN_NAME=\"Städte\"\n")));
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0]["title"].toString(), "Imported steps run custom code");
    EXPECT_EQ(step_names(), QStringList{"LOAD"});

    // Yes runs them all, after the recorded steps, here and on the node.
    answer_boxes("Yes");
    // The question now gets Yes, so the same accept closes the review and runs the steps.
    on_next_modal<StepsDialog>(win.get(), [&](StepsDialog* d) { d->accept(); });
    import_file(path);
    ASSERT_TRUE(settle());
    // The comment line at the top of the file yields no step.
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "RENAME_COLUMN", "UPDATE_COLUMN", "RUN_CODE"}));
    EXPECT_EQ(sheet->column_names(), (QStringList{"id", QString::fromUtf8("Städte"), "price", QString::fromUtf8("Maß")}));
    EXPECT_EQ(column(QString::fromUtf8("Städte")), (QStringList{"London", QString::fromUtf8("Zürich"), "London"}));
    EXPECT_TRUE(sheet->step_node_thread && sheet->step_node_thread->op_result.success);
    EXPECT_EQ(ctx->last_used_folder, tmp.path());

    // An empty step file and endings of neither kind (compared exactly)
    // start nothing, but the folder is remembered.
    bool reviewed = false;
    // Set up once for all three files. It must never be called, and the flag would show it if it
    // were.
    on_next_modal<StepsDialog>(win.get(), [&](StepsDialog* d) {
        reviewed = true;
        d->reject();
    });
    for (const QString& name : {QStringLiteral("a/empty.dp"), QStringLiteral("b/steps.DP"), QStringLiteral("c/DATA.XLSX")}) {
        // The two files with content hold a line that looks like a step, so it is the upper-case
        // ending that turns them away and not an empty file.
        const QString p = write_tmp(name, name.endsWith(".dp") ? QByteArray() : QByteArray("RENAME_COLUMN x"));
        import_file(p);
        // Each file lies in a folder of its own, so every round has to change the remembered one.
        EXPECT_EQ(ctx->last_used_folder, QFileInfo(p).absolutePath());
        EXPECT_EQ(sheet->state, TabState::READY);
    }
    EXPECT_FALSE(reviewed);
    EXPECT_TRUE(sheet->xl_import_thread.isNull());
    // LOAD and the three steps imported above, with nothing added by these files.
    EXPECT_EQ(step_names().size(), 4);
}

TEST_F(NodeXl, ParquetExportToANodeFileReadsBackEqual) {
    // The path as the node sees it. On this machine the same folder is found under home(), which
    // is where the file is read back at the end.
    const QString node_path = "/home/ubuntu/exports/sales.parquet";
    QDir().mkpath(home() + "/exports");
    // The Explore tab's answer: the node file, chosen on this worksheet's node.
    ctx->signals->connect_to_on_start_explore_task(
        [&](const QVariant& t) {
            auto task = t.value<ExploreTaskPtr>();
            // The answer is put off to the next turn of the event loop, so the request has
            // returned before its result arrives, as with a user's choice. The lambda copies task
            // because the outer handler has ended by then.
            QTimer::singleShot(0, win.get(), [this, task, node_path] {
                // The save dialog comes up again once the file is chosen, so its handler must be
                // in place before the task is completed.
                on_next_modal<SaveDialog>(win.get(), [](SaveDialog* d) { d->_on_ok(); });
                auto result = std::make_shared<ExploreResult>();
                result->conn_conf = std::make_shared<NodeFileConnConf>(node_path);
                result->node = node;
                task->task_complete_handler(task, result);
            });
        },
        win.get());
    on_next_modal<SaveDialog>(win.get(), [](SaveDialog* d) {
        QComboBox* combo = d->ui->output_data_combo;
        // Looks for the entry by its data and not by its text. Entries without data are passed
        // over. Choosing the node file here is what starts the explore task, so this handler does
        // not press OK.
        for (int i = 0; i < combo->count(); ++i)
            if (combo->itemData(i).isValid() && combo->itemData(i).value<HLVConn>() == HLVConn::NODE_FILE)
                combo->setCurrentIndex(i);
    });
    sheet->save(QVariant::fromValue(SaveMode::EXPORT_DATA));
    // The slot stays empty until both dialogs and the explore task are through, so its null test
    // covers that stretch too.
    ASSERT_TRUE(wait_until([&] { return sheet->export_data_thread && sheet->export_data_thread->isFinished(); }, 120000))
        << messages().join("|").toStdString();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(sheet->export_data_thread->op_result.success) << sheet->export_data_thread->op_result.msg.toStdString();
    Gil gil;
    // Reads the file through the engine's own reader and compares it with the frame on this side.
    expect_frame_equal(py::module_::import("hlv_engine.api").attr("read_parquet")(to_py(home() + "/exports/sales.parquet")),
                       sheet->wsm->ws->df());
}

}  // namespace
