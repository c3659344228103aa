/*
 * Checks the helpers behind copying, step files, activity logs and code export, together with the
 * save job, calling them directly with no worksheet tab open. The fixture loads a small csv with
 * awkward content into a manager, and its tests compare what a helper produces with the manager's
 * own frame, steps or log. Clipboard text and saved worksheets are read back for this. Prompts are
 * answered by a script whose answers are queued before the call.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonObject>
#include <QFile>
#include <QTemporaryDir>

#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/steps.h"
#include "halvoracore/worksheet/ws.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_view/sheet_view_analysis_util.h"
#include "test_support.h"
#include "frame_object.h"

using namespace halvoracore;

namespace {

void write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray read_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class AnalysisUtil : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        csv_path = dir.filePath("städte.csv");
        // The accented names test the encoding, the empty pop makes that column floating point,
        // and the tab inside a note has to be quoted again in tab-separated clipboard text.
        write_bytes(csv_path, "city,pop,note\nZürich,415000,big\nBern,,\"a\tb\"\nGenève,203000,\n");
        wsm = std::make_shared<WorksheetManager>();
        wsm->tab_name = "städte";
        ASSERT_TRUE(wsm->load(std::make_shared<LocalFileConnConf>(csv_path)).success);
    }
    QTemporaryDir dir;
    QString csv_path;
    std::shared_ptr<WorksheetManager> wsm;
};

TEST(AnalysisUtilDp, StepFilesAreReadAsUtf8) {
    QTemporaryDir dir;
    const QString text = QString::fromUtf8("RENAME col[Größe] TO 'Höhe'\n");
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Both files must give the same text: the three-byte UTF-8 mark that opens the first is
    // dropped.
    for (const Case& c : {Case{"bom.dp", "\xEF\xBB\xBF" + text.toUtf8()}, Case{"plain.dp", text.toUtf8()}}) {
        write_bytes(dir.filePath(c.name), c.bytes);
        EXPECT_EQ(sheet_analysis::read_dp_file(dir.filePath(c.name)), text) << c.name;
    }
    // F6 and DF are ö and ß in Latin-1 but not valid UTF-8 here, so the read must throw instead of
    // substituting characters. The literal is split because the e after \xDF would otherwise be
    // taken as another hex digit.
    write_bytes(dir.filePath("latin1.dp"), "RENAME col[Gr\xF6\xDF" "e]\n");
    EXPECT_THROW(sheet_analysis::read_dp_file(dir.filePath("latin1.dp")), ValueError);
    EXPECT_THROW(sheet_analysis::read_dp_file(dir.filePath("missing.dp")), FileNotFoundError);
}

TEST(AnalysisUtilFolder, FolderFollowsThisSystemsPathRules) {
    // A backslash is an ordinary file-name character here.
    EXPECT_EQ(sheet_analysis::folder_of("/data/a\\b/steps.dp"), "/data/a\\b");
    EXPECT_EQ(sheet_analysis::folder_of("/data/x.xlsx"), "/data");
}

TEST_F(AnalysisUtil, ClipboardTextReadsBackAsTheCopiedRows) {
    const DataFrameHandle df = wsm->ws->df();
    struct Case {
        QStringList cols;
        qint64 rows;
    };
    // No names means all columns, the second case also puts the columns in another order than the
    // frame's, and asking for 100 rows of 3 gives 3, just as head does.
    for (const Case& c : {Case{{}, 3}, Case{{"note", "city"}, 2}, Case{{"pop"}, 100}}) {
        const QString text = sheet_analysis::clipboard_text(df, c.cols, c.rows);
        Gil gil;
        py::object frame = py_of(df);
        if (!c.cols.isEmpty()) {
            py::list cols;
            for (const QString& s : c.cols) cols.append(to_py(s));
            frame = frame[cols];
        }
        py::object expected = frame.attr("head")(c.rows);
        py::object back = py::module_::import("pandas").attr("read_csv")(
            py::module_::import("io").attr("StringIO")(to_py(text)), py::arg("sep") = "\t");
        // The comparison covers dtypes and column order as well as values.
        py::module_::import("pandas.testing").attr("assert_frame_equal")(back, expected);
    }
    EXPECT_THROW(sheet_analysis::clipboard_text(df, {"nope"}, 1), KeyError);
}

TEST_F(AnalysisUtil, CopyAsksForTheRowCountOfBigWorksheets) {
    // A known earlier text, so that the check below shows the copy replaced it.
    QApplication::clipboard()->setText("before");
    // Small: no question, every row.
    {
        halvora_test::DialogScript script;
        EXPECT_EQ(sheet_analysis::copy_to_clipboard(win.get(), wsm->ws->df(), {"city"}),
                  "3 rows and 1 columns copied to the clipboard");
        EXPECT_TRUE(script.prompts().isEmpty());
        EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("city\nZürich\nBern\nGenève\n"));
    }
    DataFrameHandle big;
    {
        Gil gil;
        // One row more than the 100000 that the prompt offers as its starting value, so the
        // question is asked.
        py::object df = py::module_::import("pandas").attr("DataFrame")(
            py::dict(py::arg("n") = py::module_::import("numpy").attr("arange")(100001)));
        big = DataFrameHandle::from_borrowed(df.ptr());
    }
    halvora_test::DialogScript script;
    script.answer(5);
    // A null answer cancels: the second call returns a null string and the clipboard keeps the
    // five rows of the first.
    script.answer(QJsonValue());
    EXPECT_EQ(sheet_analysis::copy_to_clipboard(win.get(), big, {}), "5 rows copied to the clipboard");
    EXPECT_EQ(QApplication::clipboard()->text(), "n\n0\n1\n2\n3\n4\n");
    EXPECT_TRUE(sheet_analysis::copy_to_clipboard(win.get(), big, {}).isNull());
    EXPECT_EQ(QApplication::clipboard()->text(), "n\n0\n1\n2\n3\n4\n");
    const auto prompts = script.prompts();
    ASSERT_EQ(prompts.size(), 2);
    EXPECT_EQ(prompts[0]["title"].toString(), "Copy Worksheet content");
    EXPECT_EQ(prompts[0]["label"].toString(), "Worksheet has 100001 rows.\nHow many would you like to copy?");
    EXPECT_EQ(prompts[0]["value"].toInt(), 100000);
}

TEST(AnalysisUtilCopy, CopiedMessage) {
    // A column count of 0 leaves the columns out of the message, as in the copy of 5 rows above.
    EXPECT_EQ(sheet_analysis::copied_message(3, 0), "3 rows copied to the clipboard");
    EXPECT_EQ(sheet_analysis::copied_message(100000, 2), "100000 rows and 2 columns copied to the clipboard");
}

TEST_F(AnalysisUtil, ActivityLogFileIsMarkdownOnlyForMd) {
    wsm->add_log("Renamed *pop*");
    const WorksheetPtr w = wsm->ws.get();
    struct Case {
        const char* name;
        bool markdown;
    };
    // The ending is compared with its case, so log.MD is written as plain text.
    for (const Case& c : {Case{"log.txt", false}, Case{"log.md", true}, Case{"log.MD", false}}) {
        const QString path = dir.filePath(c.name);
        // Longer than what replaces it, so a file opened without truncation would keep a tail and
        // fail the comparison.
        write_bytes(path, "old content that is longer than the log itself ........................................");
        sheet_analysis::save_activity_log(*w, path);
        EXPECT_EQ(QString::fromUtf8(read_bytes(path)), w->get_activity_text(c.markdown)) << c.name;
    }
    EXPECT_THROW(sheet_analysis::save_activity_log(*w, dir.filePath("no/such/dir/log.txt")), RuntimeError);
}

TEST_F(AnalysisUtil, SaveJobWritesAWorksheetThatReopensEqual) {
    StepList steps{Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"note"}}})};
    ASSERT_TRUE(wsm->run_step_list(steps).value(0).success);
    const QString target = dir.filePath("saved.ws");
    write_bytes(target, "an older file");

    bool handled = false;
    SaveWsThread* seen = nullptr;
    auto* job = new SaveWsThread(win.get(), ctx.get(), wsm, std::make_shared<LocalFileConnConf>(target, "ALL", 10),
                                 [&](SaveWsThread* j) { seen = j, handled = true; }, "Saved", "Could not save");
    job->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 60000));
    EXPECT_EQ(seen, job);
    ASSERT_TRUE(job->op_result.success) << job->op_result.msg.toStdString();
    // No other file whose name starts with "saved" may remain, such as a temporary copy beside the
    // target.
    EXPECT_EQ(QDir(dir.path()).entryList({"saved*"}, QDir::Files), QStringList{"saved.ws"});

    WorksheetManager back;
    ASSERT_TRUE(back.load(std::make_shared<LocalFileConnConf>(target)).success);
    {
        Gil gil;
        py::module_::import("pandas.testing").attr("assert_frame_equal")(py_of(back.ws->df()), py_of(wsm->ws->df()));
    }
    const StepList a = wsm->ws->step_list(), b = back.ws->step_list();
    // Fatal on a mismatch, as the loop indexes both lists by the length of a.
    ASSERT_EQ(a.size(), b.size());
    for (int i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].step_type, b[i].step_type);

    // A failed save reports the failure and leaves the earlier file intact.
    handled = false;
    // A plain file where a folder is needed: nothing can be created at plain_file/x.ws, so the job
    // has to fail.
    write_bytes(dir.filePath("plain_file"), "x");
    auto* bad = new SaveWsThread(win.get(), ctx.get(), wsm,
                                 std::make_shared<LocalFileConnConf>(dir.filePath("plain_file/x.ws"), "ALL", 10),
                                 [&](SaveWsThread*) { handled = true; }, "Saved", "Could not save");
    bad->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 60000));
    EXPECT_FALSE(bad->op_result.success);
    EXPECT_TRUE(back.load(std::make_shared<LocalFileConnConf>(target)).success);
}

}  // namespace

namespace {

TEST(AnalysisUtilCodeExport, PageAddressesCarryEncodedArguments) {
    // Space, & and # become %20, %26 and %23; left as they are, & would start a new argument and #
    // would end the query. The {port} marker stays in the result unfilled.
    EXPECT_EQ(sheet_analysis::airflow_graph_url("sales & co#1"),
              "http://127.0.0.1:{port}/graph?dag_id=sales%20%26%20co%231");
    EXPECT_EQ(sheet_analysis::airflow_graph_url(""), "http://127.0.0.1:{port}/graph?dag_id=");
}

TEST(AnalysisUtilCodeExport, FilePrefix) {
    // Stars are stripped from the first name: "*sales*" gives "sales", while "**" leaves nothing,
    // so the tab name is used instead. Names that hold a path separator, such as ../x or a tab
    // called a\b, are refused with ValueError and not altered to fit.
    EXPECT_EQ(sheet_analysis::code_file_prefix("*sales*", "tab"), "sales");
    EXPECT_EQ(sheet_analysis::code_file_prefix("**", "tab"), "tab");
    EXPECT_THROW(sheet_analysis::code_file_prefix("../x", "tab"), ValueError);
    EXPECT_THROW(sheet_analysis::code_file_prefix("", "a\\b"), ValueError);
}

}  // namespace
