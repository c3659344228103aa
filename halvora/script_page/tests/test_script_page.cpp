/*
 * Drives the page through its widgets and handlers against an in-memory worksheet of 12000 rows.
 * SetUp loads the sheet first and opens the page on it, since the page takes its manager and
 * preview rows from there. Tests that run code go through test_code and wait_for_test, then read
 * the console, the grid and the job the page still holds. Others check the console text, the start
 * line, the swapping of grid models and the apply signal without a job. The ids 4 and 12 given in
 * SetUp come back in the expected values.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "common_widgets/hlv_code_text_edit.h"
#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "grid_model/hlv_tm.h"
#include "script_page/script_page.h"
#include "script_page/test_code_thread.h"
#include "sheet_view/sheet_view.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Builds one column, a, counting from 0: three rows hold 0, 1 and 2. The Gil comes first so that
// the Python objects after it are released while it is held.
DataFrameHandle frame_of_rows(int rows) {
    Gil gil;
    py::dict data;
    data["a"] = py::module_::import("builtins").attr("range")(rows);
    py::object df = py::module_::import("pandas").attr("DataFrame")(data);
    return DataFrameHandle::from_borrowed(df.ptr());
}

// An empty handle gives an empty list, so a comparison fails readably instead of asking a missing
// frame for its columns.
QStringList columns_of(const DataFrameHandle& df) { return df ? df.columns() : QStringList(); }

class ScriptPageTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // More rows than the default sample size of 10000, so that the preview has something to
        // cut.
        sheet = Tab::create<SheetView>(4, "Sales", ctx.get(), std::make_shared<InMemoryConnConf>(frame_of_rows(12000)));
        sheet->open();
        // The page reads the worksheet's frame once, in open(); without this wait it could find
        // none and show an empty grid.
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }, 60000));
        page = Tab::create<ScriptPage>(12, "Sales_code", ctx.get(), sheet.get());
        ASSERT_TRUE(page->open());
    }
    void TearDown() override {
        // A test may already have deleted and reset the page. Otherwise it goes before the sheet
        // it was built from.
        if (page) page->delete_tab();
        page.reset();
        sheet.reset();
        FrameTest::TearDown();
    }
    // Calls the handler directly, as the shortcut does, so it gets through even while the button
    // is disabled.
    void test_code(const QString& code) {
        page->code_text_edit->setPlainText(code);
        page->_on_test();
    }
    bool wait_for_test(int ms = 20000) {
        // The finish handler enables the button again, so waiting for that as well as for the
        // thread shows that the handler has been entered, not just that the code has ended.
        // Without a job this gives false after ms.
        return halvora_test::wait_until([&] { return page->test_code_thread && !page->test_is_running() &&
                                                     page->test_button->isEnabled(); },
                                        ms);
    }
    QString console() const { return page->console_text_edit->toPlainText(); }

    std::unique_ptr<SheetView> sheet;
    std::unique_ptr<ScriptPage> page;
};

}  // namespace

TEST_F(ScriptPageTest, OpensWithTheSampleFunctionAndTheWorksheetsTopRows) {
    // The name ends in the tab id from SetUp.
    EXPECT_EQ(page->tab_widget->objectName(), "tabwidget_12");
    EXPECT_EQ(page->tab_widget->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(page->code_text_edit->toPlainText(),
              "def some_operation(df):\n    \n    df['new_column'] = df['some_column'] * 2\n\n    return df\n");
    EXPECT_EQ(console(), "Test code result will appear here.. \n");
    EXPECT_EQ(page->engine_combo->count(), 2);
    EXPECT_EQ(page->engine_combo->currentText(), "Local (Pandas)");
    EXPECT_EQ(page->engine_combo->itemText(1), "Cloud Node (?)");
    QStringList sampling;
    for (int i = 0; i < page->sampling_combo->count(); ++i) sampling << page->sampling_combo->itemText(i);
    EXPECT_EQ(sampling, (QStringList{"Top", "Bottom", "Random", "All"}));
    EXPECT_EQ(page->sample_size_edit->text(), "10000");
    ASSERT_NE(page->grid_model, nullptr);
    EXPECT_EQ(page->code_result_table_view->model(), page->grid_model);
    // The worksheet's 12000 rows cut to the first 10000.
    EXPECT_EQ(page->grid_model->rowCount(), 10000);

    struct Named {
        const char* name;
        const char* text;
    };
    // Finding the labels by object name checks those names along with the texts.
    for (const Named& n : {Named{"test_label", "Test using"}, Named{"rows_label", "rows.   Engine:"},
                           Named{"console_label", "Test Run Status:"}}) {
        auto* label = page->tab_widget->findChild<QLabel*>(n.name);
        ASSERT_NE(label, nullptr) << n.name;
        EXPECT_EQ(label->text(), n.text);
    }
    // The stop button is left out because each row here must be enabled, and that one starts
    // disabled.
    for (const Named& n : {Named{"test_button", "Test Code"}, Named{"apply_button", "Apply Code"},
                           Named{"cancel_button", "Cancel"}}) {
        auto* button = page->tab_widget->findChild<QPushButton*>(n.name);
        ASSERT_NE(button, nullptr) << n.name;
        EXPECT_EQ(button->text(), n.text);
        EXPECT_TRUE(button->isEnabled());
    }
    EXPECT_EQ(page->code_result_table_view->maximumHeight(), 300);
    EXPECT_EQ(page->console_text_edit->maximumHeight(), 120);
    EXPECT_EQ(page->sample_size_edit->maximumWidth(), 70);
    EXPECT_TRUE(page->console_text_edit->isReadOnly());
    EXPECT_EQ(page->code_result_table_view->selectionMode(), QAbstractItemView::SingleSelection);

    QStringList actions;
    for (const auto& a : page->tab_action_list) actions << a->name;
    // Actions are listed in the order _create_actions makes them, with the menu entry before its
    // children.
    EXPECT_EQ(actions, (QStringList{"code_menu", "test", "apply", "cancel"}));
    EXPECT_EQ(page->_find_action("test")->popup_action->shortcut(), QKeySequence("Shift+F10"));
}

TEST_F(ScriptPageTest, ConsoleKeepsTheNewestEntryOnTop) {
    struct Row {
        QString before;
        QString message;
        bool top;
        QString after;
    };
    const QString sep = "\n\n--- Previous message ---\n";
    // Rows cover the edges: an empty message changes nothing in either direction, a message on top
    // of an empty console still gets the separator, and one added below an empty console starts
    // with a newline.
    for (const Row& r : {Row{"old", "", true, "old"}, Row{"old", "", false, "old"}, Row{"", "m", true, "m" + sep},
                         Row{"", "m", false, "\nm"}, Row{"old", "m", true, "m" + sep + "old"},
                         Row{ScriptPage::console_hint(), "m", false, ScriptPage::console_hint() + "\nm"}}) {
        page->console_text_edit->setPlainText(r.before);
        page->add_to_console_text(r.message, r.top);
        EXPECT_EQ(console(), r.after) << r.message.toStdString() << r.top;
    }
}

TEST_F(ScriptPageTest, StartLineNamesWhereAndWhen) {
    // A fixed time keeps the expected text independent of the clock.
    const QDateTime when(QDate(2024, 3, 7), QTime(14, 5, 9));
    EXPECT_EQ(ScriptPage::test_start_line(true, when, 0),
              "Started testing code locally using " + hlv_eng_name(HLVEng::PANDAS) + " at 2024-03-07 14:05:09\n\n");
    // 42 microseconds are padded to six digits; the call with 0 above shows no fraction at all.
    EXPECT_EQ(ScriptPage::test_start_line(false, when, 42),
              "Started testing code in cloud using " + hlv_eng_name(HLVEng::PANDAS) +
                  " at 2024-03-07 14:05:09.000042\n\n");
}

TEST_F(ScriptPageTest, BadInputsAreRefusedBeforeAnyJob) {
    struct Row {
        const char* sampling;
        const char* size;
        const char* code;
        const char* box;  // "" when a job starts
    };
    const char* good = "def f(df):\n    return df\n";
    const QString no_function = "Please have at least one data processing function defined";
    // The "1 000" row is wrong twice, in its size and in its code, and expects the size message,
    // which pins the order of the checks. "letters" is accepted with All because the field is then
    // not read, and "-3" counts as an integer and must still run to completion.
    for (const Row& r : {Row{"Top", "5e3", good, "Please enter an integer for sample size"},
                         Row{"Top", "", good, "Please enter an integer for sample size"},
                         Row{"Bottom", "1 000", "x = 1\n", "Please enter an integer for sample size"},
                         Row{"Top", "10", "def _hidden(df):\n    return df\n", "Please have"},
                         Row{"All", "letters", good, ""}, Row{"Random", "  25 ", good, ""},
                         Row{"Top", "-3", good, ""}}) {
        halvora_test::MsgBoxRecording rec;
        // Null until the first accepted row. A refused row must leave both this pointer and the
        // console text as they were.
        TestCodeThread* before = page->test_code_thread;
        const QString console_before = console();
        page->sampling_combo->setCurrentText(r.sampling);
        page->sample_size_edit->setText(r.size);
        test_code(r.code);
        if (*r.box) {
            ASSERT_EQ(rec.boxes().size(), 1) << r.size;
            EXPECT_TRUE(rec.boxes()[0]["msg"].toString().startsWith(r.box)) << r.size;
            EXPECT_EQ(page->test_code_thread, before);
            EXPECT_EQ(console(), console_before);
            continue;
        }
        ASSERT_NE(page->test_code_thread, before) << r.sampling;
        EXPECT_EQ(page->test_code_thread->sampling_method, QString(r.sampling).toUpper());
        // No size may reach the job for All, whatever the field holds; the other methods get the
        // trimmed number, so "  25 " arrives as 25.
        if (QString(r.sampling) == "All")
            EXPECT_FALSE(page->test_code_thread->sample_size.has_value());
        else
            EXPECT_EQ(page->test_code_thread->sample_size, QString(r.size).trimmed().toLongLong());
        ASSERT_TRUE(wait_for_test());
        EXPECT_TRUE(rec.boxes().isEmpty()) << rec.boxes()[0]["msg"].toString().toStdString();
        // Accepted rows put the newest entry on top, so the outcome comes before the start line.
        EXPECT_TRUE(console().startsWith("Completed running code, displaying results in table.."));
    }
}

TEST_F(ScriptPageTest, AGoodFunctionFillsTheGridAndLeavesTheWorksheetAlone) {
    halvora_test::MsgBoxRecording rec;
    page->sample_size_edit->setText("20");
    test_code("import math\n\ndef double(df):\n    df['b'] = df['a'] * 2\n    return df\n");
    // Looked at before waiting: while the job is pending the button is off and the start line is
    // the newest entry.
    EXPECT_FALSE(page->test_button->isEnabled());
    EXPECT_TRUE(console().startsWith("Started testing code locally using "));
    ASSERT_TRUE(wait_for_test());
    EXPECT_TRUE(rec.boxes().isEmpty());
    // Both entries of the run in one text, with the result above the start line.
    EXPECT_TRUE(console().startsWith("Completed running code, displaying results in table..\n\n--- Previous message "
                                     "---\nStarted testing code locally"));
    EXPECT_EQ(page->grid_model->rowCount(), 20);
    EXPECT_EQ(columns_of(page->test_code_thread->test_df), (QStringList{"a", "b"}));
    // The user's function adds column b to the frame it is given, so this fails if the sample
    // shares its columns with the worksheet's frame.
    EXPECT_EQ(columns_of(sheet->wsm->ws->df()), QStringList{"a"});
}

TEST_F(ScriptPageTest, ARaisingFunctionReportsItsLineAndKeepsTheGrid) {
    // Kept to compare pointers: a failed run must not build a new model, even one with the same
    // rows.
    HLVTM* before = page->grid_model;
    halvora_test::MsgBoxRecording rec;
    test_code("def broken(df):\n    return df['no_such_column']\n");
    ASSERT_TRUE(wait_for_test());
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["kind"].toString(), "error");
    EXPECT_TRUE(rec.boxes()[0]["msg"].toString().startsWith("Could not test code"));
    EXPECT_TRUE(console().startsWith("Could not test code\n"));
    EXPECT_TRUE(console().contains("broken, line 2")) << console().toStdString();
    EXPECT_EQ(page->grid_model, before);
}

TEST_F(ScriptPageTest, ALoopingFunctionIsStoppedAndASecondTestWaits) {
    halvora_test::MsgBoxRecording rec;
    test_code("def spin(df):\n    while True:\n        pass\n");
    TestCodeThread* running = page->test_code_thread;
    ASSERT_NE(running, nullptr);
    // The loop has no end of its own, so the job is bound to be running for the checks below.
    EXPECT_TRUE(page->test_is_running());
    EXPECT_FALSE(page->test_button->isEnabled());
    EXPECT_FALSE(page->_find_action("test")->popup_action->isEnabled());
    EXPECT_TRUE(page->stop_button->isEnabled());
    // The shortcut still reaches the handler: it must not start a second job.
    test_code("def f(df):\n    return df\n");
    // The same pointer means the second call was refused and did not replace the job.
    EXPECT_EQ(page->test_code_thread, running);
    // Goes through the button to cover its wiring as well as the handler.
    page->stop_button->click();
    ASSERT_TRUE(wait_for_test(10000));
    EXPECT_EQ(page->test_code_thread, running);
    EXPECT_TRUE(console().startsWith("Code test stopped\n\n--- Previous message ---\n"));
    // A stop the user asked for is no error: the finish handler returns before it would notify
    // about the failure.
    EXPECT_TRUE(rec.boxes().isEmpty());
    EXPECT_FALSE(page->stop_button->isEnabled());
    EXPECT_TRUE(page->_find_action("test")->popup_action->isEnabled());
}

TEST_F(ScriptPageTest, DeletingThePageStopsItsTest) {
    test_code("def spin(df):\n    while True:\n        pass\n");
    // A QPointer because the job may be deleted before the wait below looks at it; gone and
    // finished are both accepted as stopped.
    QPointer<TestCodeThread> job = page->test_code_thread;
    ASSERT_TRUE(page->test_is_running());
    page->delete_tab();
    // Runs the page's destructor while the user's code may still be looping. TearDown then finds
    // no page and skips its own delete.
    page.reset();
    EXPECT_TRUE(halvora_test::wait_until([&] { return !job || job->isFinished(); }, 10000));
}

TEST_F(ScriptPageTest, GridModelsReplaceEachOther) {
    page->code_result_table_view->selectRow(1);
    // Makes sure there is a selection to lose; without it the check after the swap would pass on
    // an empty one.
    ASSERT_TRUE(page->code_result_table_view->selectionModel()->hasSelection());
    page->update_grid_model(frame_of_rows(3));
    EXPECT_FALSE(page->code_result_table_view->selectionModel()->hasSelection());
    page->update_grid_model(frame_of_rows(5));
    EXPECT_EQ(page->code_result_table_view->model()->rowCount(), 5);
    HLVTM* shown = page->grid_model;
    // A frame the model refuses leaves the grid on the model it shows.
    EXPECT_ANY_THROW(page->update_grid_model(DataFrameHandle()));
    // grid_model was cleared before the build failed, while the view goes on showing the five-row
    // model.
    EXPECT_EQ(page->grid_model, nullptr);
    EXPECT_EQ(page->code_result_table_view->model(), shown);
    EXPECT_EQ(page->code_result_table_view->model()->rowCount(), 5);
}

TEST_F(ScriptPageTest, ApplySendsTheWholeTextToTheWorksheet) {
    QList<std::tuple<int, int, QString>> applied;
    // Records each signal's ids and text in order, so the two applies can be told apart.
    ctx->signals->connect_to_on_apply_code(
        [&](int sv, int sp, const QString& code) { applied.append({sv, sp, code}); }, win.get());
    // First through the button with the sample text untouched, then by a direct call with an empty
    // editor, which is sent as well because apply does not check the code.
    page->apply_button->click();
    page->code_text_edit->setPlainText(QString());
    page->_on_apply();
    ASSERT_EQ(applied.size(), 2);
    // 4 is the sheet's id and 12 the page's, in the order the signal passes them.
    EXPECT_EQ(applied[0], std::make_tuple(4, 12, ScriptPage::sample_code()));
    EXPECT_EQ(applied[1], std::make_tuple(4, 12, QString()));
}
