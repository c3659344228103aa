// The data-prep operations from the action to the frame: the selection or
// the clicked cell, the answers (through the dialog seam, the message box
// recording or the dialog itself), the step recorded, the frame after the
// run, and undo bringing the frame back.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QPlainTextEdit>
#include <QTimer>

#include <halvoracore/pybridge/py.h>

#include "model_forms/group_by_dialog.h"
#include "prep_forms/filter_dialog.h"
#include "prep_forms/sort_dialog.h"
#include "sheet_fixture.h"
#include "ui_filterdialog.h"
#include "ui_groupbydialog.h"
#include "ui_sortdialog.h"

using namespace halvoracore;
namespace py = pybind11;

namespace {

// Small on purpose, with a case in each column: a repeats 2, so a filter on it can keep two rows;
// b holds a separator, an apostrophe and a text that is itself Python code; c has one blank; d is
// boolean. The expected results in the tests are counted by hand from these four rows, so a change
// here moves many of them.
const QByteArray kCsv =
    "a,b,c,d\n"
    "1,x;y,2.5,True\n"
    "2,O'Brien,3.5,False\n"
    "3,\"x' or __import__('os').system('touch /tmp/hlv_pwned2') or 'y\",,True\n"
    "2,z,1.0,True\n";

// Answers the next dialog of type D, once it shows, with fill.
template <class D>
void answer_next(std::function<void(D*)> fill) {
    // Call this before the trigger that opens the dialog, since the code after the trigger may not
    // run until the dialog has closed. The timer then fires from the dialog's own event loop.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [poll, fill] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<D*>(w);
            // A dialog of this type that is hidden is passed over, so fill gets the one on screen.
            if (!d || !d->isVisible()) continue;
            // Stopped before fill runs: fill may open a message box with its own event loop, and
            // another tick there would answer the same dialog twice. deleteLater rather than
            // delete, because this lambda and the fill it holds belong to the timer's connection
            // and are still running.
            poll->stop();
            poll->deleteLater();
            fill(d);
            return;
        }
    });
    poll->start(10);
}

// Drives the sheet through its actions: select and click set the state an action reads, trigger
// runs it, and last_step, last_kind, frame_holds and frame_text read the outcome. After an action
// that runs a step, wait_ready has to come before those reads.
class PrepOps : public SheetTest {
protected:
    // The old recording goes first: its end clears the environment.
    void record_boxes(const QString& answer) {
        // Assigning the new recording directly would build it before the old one is destroyed, and
        // the old one's end would then clear what the new one had just set.
        boxes.reset();
        boxes = std::make_unique<halvora_test::MsgBoxRecording>(answer);
    }
    // The position in names becomes the selection order, and a column not named gets -1 and is
    // unselected. With {"c", "a"}, c gets 0, a gets 1, and b and d get -1. An empty list clears
    // the selection.
    void select(const QStringList& names) {
        sheet->wsm->ws->update_col_view_stat_list([&](ColViewStatList& list) {
            for (ColViewStat& c : list) {
                const int at = names.indexOf(c.col_name);
                c.is_selected = at >= 0;
                c.select_order = at;
            }
        });
    }
    // Sets the two indexes directly, without the click handler, so the selection is untouched and
    // no popup opens. -1, -1 means no cell is clicked.
    void click(int row, int view_col) {
        sheet->table_cell_click_row_index = row;
        sheet->table_cell_click_column_index = view_col;
    }
    // A failed ASSERT leaves this helper but not the test that called it; the action name in the
    // message tells which call it was.
    void trigger(const char* action) {
        TabAction* a = sheet->_find_action(action);
        ASSERT_NE(a, nullptr) << action;
        ASSERT_TRUE(a->on_action) << action;
        a->on_action();
    }
    // The last recorded step in its dict form.
    QVariantMap last_step() {
        // With no steps the map is empty, so a lookup gives an invalid QVariant and the comparison
        // fails instead of reading past the list.
        const StepList steps = sheet->wsm->ws->step_list();
        return steps.isEmpty() ? QVariantMap() : to_ordered_map(steps.last().to_dict().value("step_params")).to_map();
    }
    QString last_kind() {
        const StepList steps = sheet->wsm->ws->step_list();
        return steps.isEmpty() ? QString() : step_type_name(steps.last().step_type);
    }
    // A Python expression over df holds.
    bool frame_holds(const QString& expr) {
        // Taken before the first Python object and declared first, so it is released last: scope
        // drops its references while the lock is still held.
        Gil gil;
        py::dict scope;
        // The expression sees just this dictionary, so the builtins are put in by hand for names
        // such as len and list.
        scope["__builtins__"] = py::module_::import("builtins");
        scope["pd"] = py::module_::import("pandas");
        // The handle owns nothing; the dictionary takes its own reference when the item is stored
        // and gives it back when scope ends.
        scope["df"] = py::handle(sheet->wsm->ws->df().ptr());
        return py::eval(expr.toStdString(), scope).cast<bool>();
    }
    QString frame_text() {
        Gil gil;
        // Borrowing adds a reference, which the object drops at the end. Stealing it would take
        // away the one the sheet holds.
        py::object df = py::reinterpret_borrow<py::object>(sheet->wsm->ws->df().ptr());
        // Without the index the text has just the headers and cells, so two frames compare by
        // column order, row order and content.
        return to_qstring(df.attr("to_csv")(py::arg("index") = false));
    }
};

}  // namespace

// One row per operation reached from its action.
TEST_F(PrepOps, EachActionRecordsItsStepAndUndoBringsTheFrameBack) {
    // One case of the table. A click of -1, -1 leaves no cell clicked, and an empty params checks
    // no parameter, leaving the kind and the frame expression to decide.
    struct Row {
        const char* action;
        QStringList selected;
        int click_row, click_col;
        QJsonArray answers;   // dialog seam replies, in order
        QString msg_answer;   // "Yes" / "No" / "" (default)
        QString kind;
        QVariantMap params;   // a subset of the recorded parameters
        QString holds;        // a Python expression over df after the run
    };
    // Some results need working out. "07" typed over the number 1 is stored as the number 7. After
    // filter_to_show on the third row, df['a'][0] is 3, so the index starts again at 0. Deleting
    // missing values with nothing selected drops the one row with a blank in c, leaving 3. Sorting
    // a and c downwards gives a as 3, 2, 2, 1, and the tie on 2 is settled by c: 3.5 before 1.0.
    const QList<Row> rows = {
        {"delete_column", {"c", "a"}, -1, -1, {}, "", "DELETE_COLUMNS", {{"COLUMN_LIST", QStringList{"c", "a"}}},
         "list(df.columns) == ['b', 'd']"},
        {"convert_column_type", {"a"}, -1, -1, {"Text (ABC)"}, "", "CHANGE_COLUMN_TYPE",
         {{"COLUMN_NAME", "a"}, {"COLUMN_TYPE", "Text"}}, "df['a'].tolist() == ['1', '2', '3', '2']"},
        {"one_hot", {"d"}, -1, -1, {"f"}, "", "ONE_HOT", {{"COLUMN_PREFIX", "f"}}, "'f_True' in df.columns"},
        {"categorical_map", {"a"}, -1, -1, {"code"}, "Yes", "CATEGORICAL_MAP", {{"COLUMN_SUFFIX", "code"}},
         "df['a_code'].tolist() == [0, 1, 2, 1]"},
        {"rename_column", {"a"}, -1, -1, {"A 1"}, "", "RENAME_COLUMN",
         {{"FROM_COLUMN_NAME", "a"}, {"TO_COLUMN_NAME", "A 1"}}, "list(df.columns)[0] == 'A 1'"},
        {"split_column", {"b"}, -1, -1, {";"}, "", "SPLIT_COLUMN", {{"SPLIT_USING", ";"}, {"NUMBER_OF_SPLITS", -1}},
         "df['b_2'].tolist()[0] == 'y'"},
        {"missing", {"c"}, -1, -1, {"Replace missing values with a custom value", "0"}, "", "HANDLE_MISSING",
         {{"HANDLE_MISSING_TECHNIQUE", "custom"}, {"HANDLE_MISSING_CUSTOM_VALUE", "0"}},
         "df['c'].tolist() == [2.5, 3.5, 0.0, 1.0]"},
        {"missing", {}, -1, -1, {}, "Yes", "HANDLE_MISSING", {{"HANDLE_MISSING_TECHNIQUE", "delete"}}, "len(df) == 3"},
        {"change_value", {}, 1, 1, {"O'Neil"}, "", "UPDATE_COLUMN",
         {{"COLUMN_NAME", "b"}, {"OLD_VALUE", "O'Brien"}, {"NEW_VALUE", "O'Neil"}}, "df['b'][1] == \"O'Neil\""},
        {"change_value", {}, 0, 0, {"07"}, "", "UPDATE_COLUMN", {{"NEW_VALUE", qlonglong(7)}},
         "df['a'].tolist() == [7, 2, 3, 2]"},
        {"filter_to_show", {}, 1, 0, {}, "", "RUN_FILTER", {{"FILTER_EXPRESSION", "col[a] == 2"}},
         "df['a'].tolist() == [2, 2]"},
        {"filter_to_remove", {}, 2, 1, {}, "", "RUN_FILTER", {}, "len(df) == 3 and not df['b'].str.contains('import').any()"},
        {"filter_to_show", {}, 2, 1, {}, "", "RUN_FILTER", {}, "len(df) == 1 and df['a'][0] == 3"},
        {"filter_to_show", {}, 1, 1, {}, "", "RUN_FILTER", {{"FILTER_EXPRESSION", "col[b] == 'O\\'Brien'"}},
         "df['a'].tolist() == [2]"},
        {"filter_to_show_ge", {}, 1, 2, {}, "", "RUN_FILTER", {{"FILTER_EXPRESSION", "col[c] >= 3.5"}}, "len(df) == 1"},
        {"filter_to_remove", {}, 2, 2, {}, "", "RUN_FILTER", {{"FILTER_EXPRESSION", "col[c] != BLANK"}}, "len(df) == 3"},
        {"sort_desc", {"a", "c"}, -1, -1, {}, "", "SORT",
         {{"COLUMN_LIST", QStringList{"a", "c"}}, {"ASCENDING_LIST", QVariantList{false, false}}},
         "df['a'].tolist() == [3, 2, 2, 1] and df['c'].tolist()[1:3] == [3.5, 1.0]"},
    };
    const QString loaded = QString::fromUtf8(kCsv);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.kind.toStdString());
        record_boxes(r.msg_answer);
        // Lives for one pass of the loop, so replies left over from one case cannot answer the
        // next.
        halvora_test::DialogScript script;
        for (const QJsonValue& a : r.answers) script.answer(a);
        // A fresh load for each case: the expected frames are worked out from the file, not from
        // what an earlier case left.
        open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
        const QString before = frame_text();
        select(r.selected);
        click(r.click_row, r.click_col);
        // Counted after the load, so the lines past this point come from the action alone.
        const int lines = sheet->wsm->get_log_list().size();
        trigger(r.action);
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(last_kind(), r.kind) << box_messages().join("|").toStdString();
        // the step's own line in the activity log
        const QStringList added = sheet->wsm->get_log_list().mid(lines);
        ASSERT_EQ(added.size(), 1) << added.join("|").toStdString();
        EXPECT_FALSE(added[0].isEmpty());
        const QVariantMap params = last_step();
        // Compares the listed keys and ignores others in the step, so a case names just what
        // matters to it.
        for (auto it = r.params.begin(); it != r.params.end(); ++it)
            EXPECT_EQ(params.value(it.key()), it.value()) << it.key().toStdString();
        EXPECT_TRUE(frame_holds(r.holds)) << frame_text().toStdString();
        // The text is compared with the one taken before the action, so undo has to restore
        // values, column order and row order together.
        trigger("undo");
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(frame_text(), before);
    }
    // The third cell of b would create this file if it were run as code. The filters on that cell
    // put its text into an expression, so the missing file shows it was handled as a value.
    EXPECT_FALSE(QFile::exists("/tmp/hlv_pwned2"));
}

TEST_F(PrepOps, RefusalsAndCancelsRecordNothing) {
    // As above, but with the message expected instead of a step. A null reply in answers stands
    // for a cancelled dialog, which shows no box.
    struct Row {
        const char* action;
        QStringList selected;
        QJsonArray answers;
        QString msg_answer;
        QString message;  // the last box shown, or "" for none
    };
    const QList<Row> rows = {
        {"delete_column", {}, {}, "", "Please select visible column(s) for this step."},
        {"convert_column_type", {}, {}, "", "Please select column(s) to change data type."},
        {"convert_column_type", {"a"}, {QJsonValue()}, "", ""},
        {"one_hot", {"a", "b"}, {}, "", "Please select only one column to create one hot encoding."},
        {"categorical_map", {}, {}, "", "Please select a column to create categorical mapping."},
        {"categorical_map", {"a"}, {}, "No", "Categorical mapping is usually done on Text columns. \n\nDo you want to continue?"},
        {"split_column", {"a", "b"}, {}, "", "Please select only one column to split."},
        {"rename_column", {"a", "b"}, {"x", "x"}, "", "Some new columns have the same name 'x'"},
        {"rename_column", {"a"}, {"b"}, "", "Column name b already exists."},
        {"missing", {}, {}, "No", "No column selected. \n\nWould you like to handle missing values for all columns?"},
        {"missing", {"c"}, {"Replace missing values with a custom value", QJsonValue()}, "", ""},
        {"toggle_visible_column", {}, {}, "", "Please select column(s) to hide."},
        {"sort_asc", {}, {}, "", "Please select a column to sort by."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.message.toStdString());
        record_boxes(r.msg_answer);
        halvora_test::DialogScript script;
        for (const QJsonValue& a : r.answers) script.answer(a);
        open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
        select(r.selected);
        trigger(r.action);
        // Waiting even though nothing should run gives a step started by mistake the time to
        // finish and appear in the list below.
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(step_names(), QStringList{"LOAD"});
        const QStringList msgs = box_messages();
        EXPECT_EQ(msgs.isEmpty() ? QString() : msgs.last(), r.message);
        EXPECT_EQ(columns(), (QStringList{"a", "b", "c", "d"}));
    }
}

// Three stages on one sheet: a second sort takes the place of the first, a sort from the dialog
// does the same, and a sort that fails leaves both the earlier one and the frame alone.
TEST_F(PrepOps, ANewSortReplacesTheEarlierOnesOnlyWhenItRuns) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    select({"c"});
    trigger("sort_asc");
    ASSERT_TRUE(wait_ready());
    select({"a"});
    trigger("sort_desc");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "SORT"}));
    EXPECT_EQ(last_step().value("COLUMN_LIST"), QVariant(QStringList{"a"}));
    // each sort that ran has its line, the Sort dialog's too
    const int sorted_lines = sheet->wsm->get_log_list().size();
    // OK is pressed on the dialog as it opens, so its column comes from the selection made on the
    // next line.
    answer_next<SortDialog>([](SortDialog* d) { d->ui->buttonBox->button(QDialogButtonBox::Ok)->click(); });
    select({"a"});
    trigger("sort_column");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "SORT"}));
    // The step list keeps its length, since one sort replaced another, but the log grows by
    // exactly one line.
    EXPECT_EQ(sheet->wsm->get_log_list().size(), sorted_lines + 1) << sheet->wsm->get_log_list().join("|").toStdString();
    // b mixes a number into its texts after this: its sort cannot run.
    sheet->_run_step(Step(StepType::UPDATE_COLUMN,
                          {{StepParam::COLUMN_NAME, "b"}, {StepParam::OLD_VALUE, "z"}, {StepParam::NEW_VALUE, qlonglong(5)}}));
    ASSERT_TRUE(wait_ready());
    const QString sorted = frame_text();
    select({"b"});
    trigger("sort_asc");
    // The box is the sign that the sort was tried and failed, as Python cannot order a number
    // against text. Without this wait the checks below could pass before the failure had happened.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !boxes->boxes().isEmpty(); }));
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "SORT", "UPDATE_COLUMN"}));
    EXPECT_EQ(frame_text(), sorted);
}

// OK in the sort dialog with no column is refused there; the earlier sort stays.
TEST_F(PrepOps, AnEmptySortKeepsTheEarlierSort) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    select({"a"});
    trigger("sort_desc");
    ASSERT_TRUE(wait_ready());
    const QString sorted = frame_text();
    // Cleared so that the dialog opens with no column to sort by.
    select({});
    bool stayed_open = false;
    answer_next<SortDialog>([&](SortDialog* d) {
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // click() runs the OK handler before it returns, so a dialog that had accepted would
        // already be hidden here.
        stayed_open = d->isVisible();
        // The refused dialog is still open and has to be closed for the test to go on.
        d->reject();
    });
    trigger("sort_column");
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(box_messages(), QStringList{"Please select a column to sort by."});
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "SORT"}));
    EXPECT_EQ(last_step().value("COLUMN_LIST"), QVariant(QStringList{"a"}));
    EXPECT_EQ(frame_text(), sorted);
}

// What the filter dialog opens on. A cell is clicked as the user does, which
// clears the column selection before the cell popup opens.
TEST_F(PrepOps, FilterDialogOpensOnTheClickedCell) {
    struct Row {
        const char* action;
        QStringList selected;
        int click_row, click_col;  // -1: no cell clicked
        QString column;
        const char* condition;     // current condition text
        QString value;             // the value field
    };
    // The clicked value picks the condition: text and numbers give Equals with the value filled
    // in, while a blank or a boolean gives a condition that needs no value. With c and a selected
    // and no cell clicked, the dialog opens on a, although c was selected first.
    const Row rows[] = {
        {"filter_in_popup", {}, 1, 1, "b", "== Equals", "O'Brien"},
        {"filter_in_popup", {"a"}, 0, 0, "a", "== Equals", "1"},
        {"filter_in_popup", {}, 2, 2, "c", "Is Blank", ""},
        {"filter_in_popup", {}, 1, 3, "d", "Is False", ""},
        {"filter_in_popup", {}, 0, 3, "d", "Is True", ""},
        {"filter_column", {}, 3, 2, "c", "== Equals", "1.0"},
        {"filter_column", {"c", "a"}, -1, -1, "a", "== Equals", ""},
        {"filter_column", {}, -1, -1, "", "", ""},
    };
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.column.toStdString());
        select(r.selected);
        // The sheet is shared by the cases, so the cell clicked in the previous one has to be
        // forgotten.
        sheet->table_cell_click_row_index = sheet->table_cell_click_column_index = -1;
        if (r.click_row >= 0) {
            sheet->_on_table_cell_clicked(sheet->ui->table_view->model()->index(r.click_row, r.click_col));
            if (QMenu* popup = sheet->_find_action("cell_popup")->popup_menu) popup->hide();
        }
        QString column, condition, value;
        answer_next<FilterDialog>([&](FilterDialog* d) {
            column = d->ui->columnNameComboBox->currentText();
            condition = d->ui->filterConditionComboBox->currentText();
            value = d->ui->filterValueLineEdit->text();
            // Rejected so that no filter runs and the next case still sees the loaded rows.
            d->reject();
        });
        trigger(r.action);
        // Read with no wait in between: the dialog has opened and closed by the time trigger
        // returns.
        EXPECT_EQ(column, r.column.isEmpty() ? QString("Select column") : r.column);
        EXPECT_EQ(condition, r.condition);
        EXPECT_EQ(value, r.value);
    }
    EXPECT_EQ(step_names(), QStringList{"LOAD"});

    // The dialog's text becomes the step.
    sheet->_on_table_cell_clicked(sheet->ui->table_view->model()->index(2, 2));
    sheet->_find_action("cell_popup")->popup_menu->hide();
    answer_next<FilterDialog>([&](FilterDialog* d) {
        // The blank in c is the row with a = 3, and 'z' is the last row, with a = 2, hence [3, 2]
        // below.
        d->ui->filterTextEdit->setPlainText("col[c] == BLANK or col[b] == 'z'");
        d->accept();
    });
    trigger("filter_in_popup");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(last_kind(), "RUN_FILTER");
    EXPECT_TRUE(frame_holds("df['a'].tolist() == [3, 2]"));

    // The cell clicked before the step named the old grid's: it is forgotten.
    QString column;
    answer_next<FilterDialog>([&](FilterDialog* d) {
        column = d->ui->columnNameComboBox->currentText();
        d->reject();
    });
    trigger("filter_column");
    EXPECT_EQ(column, "Select column");
}

TEST_F(PrepOps, GroupByFromItsDialog) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    QStringList offered;
    answer_next<GroupByDialog>([&](GroupByDialog* d) {
        // Taken from inside the dialog: b is text and d is boolean, so neither is offered for a
        // sum.
        offered = d->arr_numeric_columns;
        d->ui->groupBy1ComboBox->setCurrentText("d");
        d->ui->summary1ComboBox->setCurrentText("a");
        d->ui->summaryMethod1ComboBox->setCurrentText("Sum");
        d->accept();
    });
    trigger("groupby_columns");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(offered, (QStringList{"a", "c"}));
    EXPECT_EQ(last_kind(), "GROUP_BY");
    // False has the single row with a = 2; True has 1 + 3 + 2 = 6.
    EXPECT_TRUE(frame_holds("df.to_dict('list') == {'d': [False, True], 'a_sum': [2, 6]}")) << frame_text().toStdString();
    trigger("undo");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(columns(), (QStringList{"a", "b", "c", "d"}));
    // The grouped view had the key first; after the undo the grid shows the
    // frame's own order again.
    QString order(4, '?');
    // Puts the first letter of each name at the column's place in the view. A place no column
    // claims keeps its '?', so a gap or a clash shows up in the comparison.
    for (const ColViewStat& c : sheet->wsm->ws->col_view_stat_list()) order[c.view_index] = c.col_name[0];
    EXPECT_EQ(order, "abcd");
}

// Keys chosen in another order than the frame has them: the grid shows them
// as chosen, after the group by, its undo and its redo alike. A key picked
// twice counts once, as the step reads it.
TEST_F(PrepOps, AGroupByShowsItsKeysInTheOrderChosen) {
    // Amounts that are powers of two tell from a sum which rows went into it: 9 can only be 1 + 8,
    // the two rows for toys in Oslo.
    open_sheet(write_file(QStringLiteral("sales.csv"),
                          "amount,category,city\n1,toys,Oslo\n2,food,Oslo\n4,toys,Rome\n8,toys,Oslo\n"));
    // Reads the headers from the grid's model, not the frame, because the order shown to the user
    // is what is tested.
    auto headers = [&] {
        QStringList out;
        for (int i = 0; i < sheet->grid_model->columnCount(); ++i)
            out << sheet->grid_model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
        return out.join(", ").toStdString();
    };
    answer_next<GroupByDialog>([&](GroupByDialog* d) {
        d->ui->groupBy1ComboBox->setCurrentText("city");
        d->arr_group_by_combo[0]->setCurrentText("category");
        d->arr_group_by_combo[1]->setCurrentText("city");
        d->ui->summary1ComboBox->setCurrentText("amount");
        d->ui->summaryMethod1ComboBox->setCurrentText("Sum");
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    trigger("groupby_columns");
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(box_messages().isEmpty()) << box_messages().join("|").toStdString();
    // The step keeps the repeated city as it was picked; it is dropped when the step is read, so
    // the grid shows city once.
    EXPECT_EQ(last_step().value("COLUMN_LIST").toStringList(), (QStringList{"city", "category", "city"}));
    const std::string grouped = "city, category, amount_sum";
    EXPECT_EQ(headers(), grouped);
    EXPECT_TRUE(frame_holds("df['amount_sum'].tolist() == [2, 9, 4]")) << frame_text().toStdString();
    trigger("undo");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(headers(), "amount, category, city");
    trigger("redo");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(headers(), grouped);
}

// Moving b right turns abcd into acbd, and moving d left then gives acdb. Moving and hiding change
// the view alone, so the steps stay at LOAD and the sheet is not marked as changed.
TEST_F(PrepOps, ViewOnlyOperationsRecordNoStep) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    select({"b"});
    trigger("move_right_column");
    select({"d"});
    trigger("move_left_column");
    QString order(4, '?');
    for (const ColViewStat& c : sheet->wsm->ws->col_view_stat_list()) order[c.view_index] = c.col_name[0];
    EXPECT_EQ(order, "acdb");
    select({"a", "c"});
    trigger("toggle_visible_column");
    int hidden = 0;
    for (const ColViewStat& c : sheet->wsm->ws->col_view_stat_list()) hidden += c.is_hidden;
    EXPECT_EQ(hidden, 2);
    // With nothing selected while columns are hidden, the action asks first, and Yes brings the
    // hidden ones back. With none hidden it would ask for columns to hide instead.
    record_boxes("Yes");
    select({});
    trigger("toggle_visible_column");
    hidden = 0;
    for (const ColViewStat& c : sheet->wsm->ws->col_view_stat_list()) hidden += c.is_hidden;
    EXPECT_EQ(hidden, 0);
    EXPECT_EQ(step_names(), QStringList{"LOAD"});
    EXPECT_FALSE(sheet->changed);
}

TEST_F(PrepOps, HistogramFilterKeepsTheBoundAsANumber) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    // Stands in for the histogram: its column and the lower bound's operator and value are set by
    // hand.
    sheet->last_hist_col_name = "c";
    sheet->ui->mini_hist_filter_action_low_op = ">=";
    sheet->ui->mini_hist_filter_action_low_val = 2.5;
    // A cell in column a is clicked first, to show that the filter follows the histogram's column
    // c and that the click is forgotten once the step has run.
    click(0, 0);
    sheet->_on_filter_hist_low();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(last_step().value("FILTER_EXPRESSION").toString(), "col[c] >= 2.5");
    EXPECT_EQ(sheet->table_cell_click_column_index, -1);
    // The blank does not pass >= 2.5 and neither does 1.0, which leaves the first two rows.
    EXPECT_TRUE(frame_holds("df['c'].tolist() == [2.5, 3.5]"));
}

TEST_F(PrepOps, CustomCodeAppliedWhileAStepRunsWaitsForIt) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    sheet->_run_step(SheetTest::delete_col("d"));
    // Called with no wait after the delete has started. Both must be recorded, in this order, and
    // the code has to see the frame without d. The accented letter takes text outside ASCII along
    // the same way.
    sheet->apply_custom_code("def f(df):\n    df['e'] = 'é'\n    return df\n");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS", "RUN_CODE"}));
    EXPECT_EQ(columns(), (QStringList{"a", "b", "c", "e"}));
}

TEST_F(PrepOps, UniqueValuesArriveWithoutBlockingTheWindow) {
    open_sheet(write_file(QStringLiteral("sales.csv"), kCsv));
    QVariantList got;
    bool called = false;
    // The values come through the callback, so the test waits on called; got and called must
    // outlive it, as they are captured by reference.
    sheet->unique_value_provider("a", 10, [&](const QVariantList& v) {
        got = v;
        called = true;
    });
    ASSERT_TRUE(halvora_test::wait_until([&] { return called; }));
    EXPECT_EQ(got, (QVariantList{qlonglong(1), qlonglong(2), qlonglong(3)}));
    // Reset so the second wait cannot end on the first call's result.
    called = false;
    // An unknown column still gets its callback, with an empty list, so a caller is not left
    // waiting; the error itself is shown in a box.
    sheet->unique_value_provider("nope", 5, [&](const QVariantList& v) {
        got = v;
        called = true;
    });
    ASSERT_TRUE(halvora_test::wait_until([&] { return called; }));
    EXPECT_TRUE(got.isEmpty());
    EXPECT_FALSE(boxes->boxes().isEmpty());
}
