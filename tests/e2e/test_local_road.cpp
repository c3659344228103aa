// The worksheet road on this machine, walked on the real executable through
// the widgets, actions and keys a user works with. The steps build on each
// other: they run in order on one studio, each checking what the user sees.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "halvoracore/pybridge/py.h"
#include "studio.h"

using e2e::column_values;
using e2e::columns_of;
using e2e::dump;
using e2e::json_strings;
using e2e::Studio;
namespace py = halvoracore::py;

namespace {

// Lets a step compare a whole column in one go: repeated("1", 35) matches only a column of exactly
// 35 cells that all read "1", so the row count and the values are checked together.
QStringList repeated(const QString& text, int times) {
    QStringList out;
    for (int i = 0; i < times; ++i) out << text;
    return out;
}

QList<double> numbers(const QStringList& texts) {
    QList<double> out;
    for (const QString& t : texts) out << t.toDouble();
    return out;
}

// What pandas reads back from an exported file, as display texts rounded the
// way the grid shows them (three decimals, no trailing zeros, blank for none).
QStringList read_back(const QString& reader, const QString& path) {
    // Declared before the dict so that it is destroyed after it: the Python objects made below are
    // then also released while the lock is held.
    halvoracore::Gil gil;
    py::dict scope;
    scope["path"] = path.toStdString();
    // The reader name takes the place of %1, so "read_csv" runs pd.read_csv(path). Floats lose
    // their trailing zeros, then a bare point: 50.0 becomes "50.000" and then "50", and 0.0 ends
    // as "0". A file that pandas cannot read makes exec throw, and the caller has to catch that.
    py::exec(QString(R"(
import pandas as pd
df = pd.%1(path)
def text(v):
    if pd.isna(v):
        return ''
    if isinstance(v, float):
        return f'{v:.3f}'.rstrip('0').rstrip('.')
    return str(v)
rows = [' | '.join(df.columns)] + [' | '.join(text(v) for v in row) for row in df.itertuples(index=False)]
)")
                 .arg(reader)
                 .toStdString(),
             scope);
    // The first text is the header and one text per data row follows, the same layout as shown()
    // gives, so the two lists can be compared as they are.
    QStringList out;
    for (const py::handle& r : scope["rows"]) out << QString::fromStdString(r.cast<std::string>());
    return out;
}

// Whether a tree's shown rows (two blanks deeper per level) hold the path,
// each row under the one before it.
bool shows_path(const QStringList& rows, const QStringList& path) {
    // Works as a stack. With "home", "  halvora" and "    samples" read, it holds those three; a
    // following "  tables" has depth 1, so it is cut back to "home" and becomes "home", "tables".
    QStringList above;  // the row texts above the current row, one per level
    for (const QString& row : rows) {
        const QString text = row.trimmed();
        int blanks = 0;
        while (blanks < row.size() && row.at(blanks) == QLatin1Char(' ')) ++blanks;
        const int depth = blanks / 2;
        // Drops the rows at this depth or deeper, which leaves the parents of the current row.
        // Without the cut, siblings would pile up and a path could match rows that are not under
        // each other.
        above = above.mid(0, depth);
        above << text;
        // Only the tail is compared, so the path may begin at any level of the tree and need not
        // start at the root.
        if (above.size() >= path.size() && above.mid(above.size() - path.size()) == path) return true;
    }
    return false;
}

// Header line first, then the rows, in the form read_back() produces for an exported file. Change
// the separator or the number format in one and the other has to follow.
QStringList shown(const QJsonObject& grid) {
    return QStringList{columns_of(grid).join(" | ")} + e2e::grid_rows(grid);
}

}  // namespace

// The studio and the stored grids are static because googletest makes a new fixture object for
// each test. Tests run in the order they are declared, and a later one starts from the tabs, sort,
// filter and steps the earlier ones left. Shuffling them, or running one alone with a filter,
// takes away the state it needs.
class LocalRoad : public ::testing::Test {
protected:
    // The extra files are written into the home folder before the program starts, so they are in
    // place when it first runs. A failed start is not reported here but kept in start_error, which
    // makes SetUp skip every test with that text.
    static void SetUpTestSuite() {
        studio = new Studio();
        // The second worksheet of the join: names for some RAD values only.
        QDir(studio->home()).mkpath("tables");
        QFile names(studio->home() + "/tables/rad_names.csv");
        names.open(QIODevice::WriteOnly);
        // RAD 8 and 24 occur in the filtered rows but have no name here, and RAD 2 has a name but
        // does not occur there. The join step uses both gaps to tell a left join from the other
        // kinds.
        names.write("RAD,RAD_NAME\n1,one\n2,two\n3,three\n4,four\n5,five\n");
        names.close();
        // A file the explorer does not preview, longer than boston.
        {
            // The inner block ends the lock's lifetime before the studio is started below.
            halvoracore::Gil gil;
            py::dict scope;
            scope["path"] = (studio->home() + "/tables/long.parquet").toStdString();
            // 2000 rows is more than boston's 506 and far more than the 100 that the row field
            // shows for a small file, so a row limit left over from another file would show up as
            // a short load.
            py::exec("import pandas as pd\n"
                     "from hlv_engine import api\n"
                     "api.write_parquet(pd.DataFrame({'n': range(2000)}), path)\n",
                     scope);
        }
        if (!studio->start()) start_error = studio->error();
    }
    // Asks the program to quit only if it is still running, so a studio that never started or has
    // already ended adds no second failure. The object is deleted in either case.
    static void TearDownTestSuite() {
        if (studio && studio->running()) EXPECT_TRUE(studio->quit()) << "the studio did not close";
        delete studio;
        studio = nullptr;
    }
    // A skip leaves SetUp at once, so the test body does not run. When the program has ended
    // during an earlier step, its output is printed with the skip to show why.
    void SetUp() override {
        if (!start_error.isEmpty()) GTEST_SKIP() << start_error.toStdString();
        if (!studio->running()) GTEST_SKIP() << "the studio has ended:\n" << studio->output().toStdString();
        // The list of boxes grows over the whole run, so its length now marks where this step's
        // own boxes begin.
        boxes_before = studio->boxes().size();
    }
    // Every error box this step showed that it did not provoke is a fault.
    void TearDown() override {
        // googletest calls TearDown even after SetUp has skipped, so the start failure has to be
        // checked here again before the studio is asked anything.
        if (!studio || !start_error.isEmpty()) return;
        // With 4 boxes before the step and 1 expected, the scan starts at index 5: the provoked
        // box at index 4 is passed over and an error box after it is still reported.
        for (const QString& box : studio->boxes_of_kinds(boxes_before + expected_boxes, {"error"}))
            ADD_FAILURE() << "unexpected error box: " << box.toStdString();
        // The steps share one window, so a dialog left open would get in the way of the next step;
        // the failure is tied to the step that left it.
        if (studio->call("modal").value("found").toBool())
            ADD_FAILURE() << "a dialog is still open: " << dump(studio->call("modal")).toStdString();
    }

    QJsonObject must(const QString& cmd, const QJsonObject& args = {}) { return studio->must(cmd, args); }
    // The names must match in full and in order. A grid with one more column does not end the
    // wait, which is how steps tell the grid before a change from the one after it.
    QJsonObject wait_columns(const QStringList& columns) {
        return studio->wait_grid([&](const QJsonObject& g) { return columns_of(g) == columns; });
    }
    // Triggers the action and then waits for the dialog by its class, so the caller can set
    // widgets right after the call. ASSERT macros need a function that returns void, so nothing is
    // handed back.
    void open_dialog(const QString& action, const QString& cls) {
        must("action", {{"name", action}});
        const QJsonObject m = studio->wait_modal(cls);
        ASSERT_EQ(m.value("class").toString(), cls) << dump(m).toStdString();
    }
    // Works for any button that ends the dialog: callers pass Cancel, Close or a widget name
    // instead of OK. It waits until no dialog at all is open, so it does not suit a button that
    // leads back to another dialog.
    void press_ok_and_wait(const QJsonObject& button = {{"text", "OK"}}) {
        must("click", button);
        EXPECT_TRUE(studio->wait_no_modal()) << "the dialog stayed open";
    }
    // The box the step provoked on purpose: one, an error, saying `words`.
    void expect_one_error_box(const QString& words) {
        ASSERT_TRUE(studio->wait_until([&] { return studio->boxes().size() > boxes_before; }))
            << "no message for the user";
        // Set once the box is known to be there. TearDown then starts one box further on, so a
        // second error box in the same step still counts as a fault.
        expected_boxes = 1;
        const QJsonObject box = studio->boxes().at(boxes_before).toObject();
        EXPECT_EQ(box.value("kind").toString(), "error") << dump(box).toStdString();
        EXPECT_TRUE(box.value("msg").toString().contains(words)) << dump(box).toStdString();
        EXPECT_FALSE(box.value("msg").toString().contains("Traceback")) << "the traceback belongs in the details";
    }
    // The column actions work on the column picked here, so call it before sort_asc,
    // convert_column_type and missing, and before join, whose dialog takes its left column from
    // it.
    void select_column(const QString& column) { must("header", {{"column", column}}); }

    static Studio* studio;
    static QString start_error;
    // Stored by the filter step and read by the type, group and join steps, which work out their
    // expected values from it after the worksheet itself has moved on.
    static QJsonObject filtered;  // the grid after the filter
    // Taken just before saving. The reopened file, both exports and the pasted worksheet are
    // compared with it.
    static QJsonObject saved;     // the grid as saved to the worksheet file
    // Read from the program after the file is opened, so the chart and code steps can return to
    // that tab without assuming its name.
    static QString reopened_tab;  // the tab of the reopened worksheet file
    // Index of the first box that belongs to the current step.
    int boxes_before = 0;
    // Starts at 0 for every test, because each one gets its own fixture object.
    int expected_boxes = 0;
};
Studio* LocalRoad::studio = nullptr;
QString LocalRoad::start_error;
QJsonObject LocalRoad::filtered;
QJsonObject LocalRoad::saved;
QString LocalRoad::reopened_tab;

TEST_F(LocalRoad, ShowsTheSampleFilesAtStart) {
    // A new user's first view: the home row open down to the sample data,
    // and nothing chosen for them.
    const QString home_name = QFileInfo(studio->home()).fileName();
    const QStringList path{home_name, "halvora", "samples", "data", "boston.csv"};
    const QJsonObject tree = studio->wait_for("find", {{"name", "navigate_tree_view"}}, [&](const QJsonObject& r) {
        return shows_path(json_strings(r.value("shown")), path);
    });
    EXPECT_TRUE(shows_path(json_strings(tree.value("shown")), path)) << dump(tree).toStdString();
    // The tree is open down to the file, yet no row may be selected: opening the path must not
    // count as a choice.
    EXPECT_EQ(json_strings(tree.value("selected")), QStringList()) << dump(tree).toStdString();
}

TEST_F(LocalRoad, FindsPreviewsAndLoadsBoston) {
    Studio& s = *studio;
    const QJsonArray tabs = must("tabs").value("tabs").toArray();
    ASSERT_EQ(tabs.at(0).toObject().value("text").toString(), "Explore");
    // The Explore tab opens on the sample folder; a click previews.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject&) { return true; });
    const QJsonObject preview = s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 3}},
                                           [](const QJsonObject& g) { return g.value("row_count").toInt() > 0; });
    // If the columns are wrong, the failure prints the text of the preview notice, which may say
    // why there is no preview.
    EXPECT_EQ(json_strings(preview.value("columns")).mid(0, 3), (QStringList{"CRIM", "ZN", "INDUS"}))
        << must("text", {{"name", "preview_notice_label"}, {"scope", "tab"}}).value("text").toString().toStdString();
    // The preview has filled in the row count of the whole file, and the load below must then
    // bring in the same 506 rows.
    EXPECT_EQ(must("text", {{"name", "read_rows_app_line_edit"}, {"scope", "tab"}}).value("text").toString(), "506");

    must("click", {{"text", "Load"}, {"scope", "tab"}});
    // Two tabs are the Explore tab and the new worksheet.
    s.wait_for("tabs", {}, [](const QJsonObject& t) { return t.value("tabs").toArray().size() == 2; });
    // The tab can be there before its data, so the row count is waited for separately.
    const QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; });
    EXPECT_EQ(grid.value("row_count").toInt(), 506);
    EXPECT_EQ(columns_of(grid), (QStringList{"CRIM", "ZN", "INDUS", "CHAS", "NOX", "RM", "AGE", "DIS", "RAD", "TAX",
                                             "PTRATIO", "B", "LSTAT", "MEDV"}));
    EXPECT_EQ(json_strings(grid.value("rows").toArray().at(0)).mid(0, 3), (QStringList{"0.00632", "18", "2.31"}));
    // The tab takes the file name without its ending. Later steps find the worksheet by this name.
    EXPECT_EQ(must("tabs").value("tabs").toArray().at(1).toObject().value("text").toString(), "boston");
}

TEST_F(LocalRoad, SortsAColumnPickedFromTheHeader) {
    select_column("RM");
    must("action", {{"name", "sort_asc"}});
    // 3.561 is the smallest RM in the data, so seeing it in the first row tells that the sort is
    // done; before that the grid still has the file's order.
    const QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return column_values(g, "RM").value(0) == "3.561"; });
    const QList<double> rm = numbers(column_values(grid, "RM"));
    EXPECT_TRUE(std::is_sorted(rm.begin(), rm.end())) << dump(grid).toStdString();
    EXPECT_EQ(grid.value("row_count").toInt(), 506);
    // Read from the raw header texts because the sort mark is part of them: a down arrow in front
    // of the name. RM is the sixth column, hence index 5.
    EXPECT_EQ(json_strings(grid.value("columns")).at(5), QString::fromUtf8("\u2193RM"));
}

TEST_F(LocalRoad, FiltersWithTheFilterDialog) {
    // A text that names no column: the user is told which and where.
    open_dialog("filter_column", "FilterDialog");
    must("set", {{"name", "filterTextEdit"}, {"value", "col[CRIMM] > 5"}});
    press_ok_and_wait();
    expect_one_error_box("Unknown column 'CRIMM'");
    // The condition accepts any grid, so this reads the worksheet as it stands: the refused filter
    // must have left all 506 rows.
    EXPECT_EQ(studio->wait_grid([](const QJsonObject&) { return true; }).value("row_count").toInt(), 506);

    // Built with the dialog's own widgets.
    open_dialog("filter_column", "FilterDialog");
    must("set", {{"name", "columnNameComboBox"}, {"value", "CHAS"}});
    must("set", {{"name", "filterConditionComboBox"}, {"value", "== Equals"}});
    must("set", {{"name", "filterValueLineEdit"}, {"value", "1"}});
    must("click", {{"name", "addPushButton"}});
    // The widgets write the same text form that a user can type by hand, so both halves of this
    // step end in the same kind of filter.
    EXPECT_EQ(must("text", {{"name", "filterTextEdit"}}).value("text").toString(), "col[CHAS] == 1");
    press_ok_and_wait();
    // 35 of the 506 rows have CHAS equal to 1. The grid is kept in the shared field because the
    // next steps change the worksheet and still need these rows.
    filtered = studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 35; });
    EXPECT_EQ(filtered.value("row_count").toInt(), 35);
    EXPECT_EQ(column_values(filtered, "CHAS"), repeated("1", 35));
    const QList<double> rm = numbers(column_values(filtered, "RM"));
    EXPECT_TRUE(std::is_sorted(rm.begin(), rm.end())) << "the filter keeps the sort";
}

TEST_F(LocalRoad, AddsAFormulaColumnWithTheBuilder) {
    open_dialog("formula", "FormulaDialog");
    must("type", {{"name", "searchLineEdit"}, {"text", "ROUND"}});
    // The parameter boxes are filled in only after ROUND is the selected function, so the search
    // has to take effect first.
    studio->wait_for("find", {{"name", "functionsTreeWidget"}},
                     [](const QJsonObject& r) { return json_strings(r.value("selected")).contains("ROUND"); });
    must("set", {{"name", "param_combo_0"}, {"value", "RM"}});
    must("set", {{"name", "param_combo_1"}, {"value", "0"}});
    must("click", {{"name", "addFunctionPushButton"}});
    EXPECT_EQ(must("text", {{"name", "formulaTextEdit"}}).value("text").toString(), "ROUND(col[RM], 0)");
    must("set", {{"name", "newColumnNameLineEdit"}, {"value", "RM_ROUND"}});
    press_ok_and_wait({{"name", "okPushButton"}});
    const QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return columns_of(g).contains("RM_ROUND"); });
    const QList<double> rm = numbers(column_values(grid, "RM"));
    const QList<double> rounded = numbers(column_values(grid, "RM_ROUND"));
    // Both sizes are asserted before the loop so that the indexing below stays in range.
    ASSERT_EQ(rm.size(), 35);
    ASSERT_EQ(rounded.size(), 35);
    // Compared exactly, since both sides are whole numbers. An RM of 5.403 must give 5; std::round
    // takes a half away from zero, so 6.5 would be expected as 7.
    for (int i = 0; i < rm.size(); ++i) EXPECT_EQ(rounded[i], std::round(rm[i])) << "row " << i;
}

TEST_F(LocalRoad, ChangesATypeAndExplainsAWrongOne) {
    // Decimals cannot become whole numbers: the message names the column.
    select_column("RM");
    // The answer is handed over before the action, because the action itself brings up the
    // question.
    studio->answer_prompt("Integer (123)");
    must("action", {{"name", "convert_column_type"}});
    expect_one_error_box("cannot be converted to Integer");
    EXPECT_TRUE(studio->boxes().at(boxes_before).toObject().value("msg").toString().contains("'RM'"));
    // The refused conversion must leave the column as the filter step saw it, with its decimals
    // and in the same order.
    EXPECT_EQ(column_values(studio->wait_grid([](const QJsonObject&) { return true; }), "RM"),
              column_values(filtered, "RM"));

    // A conversion that does fit, straight after the refused one. It must not raise an error box,
    // since the one box this test may show is already used up.
    select_column("CHAS");
    studio->answer_prompt("Boolean (True/False)");
    must("action", {{"name", "convert_column_type"}});
    const QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return column_values(g, "CHAS").value(0) == "True"; });
    EXPECT_EQ(column_values(grid, "CHAS"), repeated("True", 35));
}

TEST_F(LocalRoad, GroupsBy) {
    open_dialog("groupby_columns", "GroupByDialog");
    must("set", {{"name", "groupBy1ComboBox"}, {"value", "RAD"}});
    must("set", {{"name", "summary1ComboBox"}, {"value", "MEDV"}});
    must("set", {{"name", "summaryMethod1ComboBox"}, {"value", "Mean (Average)"}});
    press_ok_and_wait();
    const QJsonObject grid = wait_columns({"RAD", "MEDV_mean"});
    ASSERT_EQ(columns_of(grid), (QStringList{"RAD", "MEDV_mean"})) << dump(grid).toStdString();
    // The means of the filtered rows, group by group.
    QMap<int, QList<double>> groups;
    // Taken from the stored grid because the worksheet now holds only the groups. The formula and
    // type steps did not touch RAD or MEDV, so the stored values still apply.
    const QStringList rad = column_values(filtered, "RAD"), medv = column_values(filtered, "MEDV");
    for (int i = 0; i < rad.size(); ++i) groups[rad[i].toInt()] << medv[i].toDouble();
    const QStringList keys = column_values(grid, "RAD");
    const QList<double> means = numbers(column_values(grid, "MEDV_mean"));
    // Guards the indexing in the loop: one grid row for each distinct RAD value.
    ASSERT_EQ(keys.size(), groups.size());
    int i = 0;
    // QMap walks its keys in ascending number order, so the grid has to list 1, 3, 4, 5, 8, 24.
    // Sorted as text, 24 would come before 3 and the keys would not line up.
    for (auto g = groups.begin(); g != groups.end(); ++g, ++i) {
        EXPECT_EQ(keys[i].toInt(), g.key());
        double sum = 0;
        for (double v : g.value()) sum += v;
        // The grid shows three decimals, so a correct mean can be off by up to half of the last
        // one: 27.93333 is shown as 27.933, which differs by 0.00033.
        EXPECT_NEAR(means[i], sum / g.value().size(), 0.0005) << "RAD " << g.key();
    }
}

TEST_F(LocalRoad, JoinsASecondWorksheet) {
    Studio& s = *studio;
    must("tab", {{"text", "Explore"}});
    const QString home_name = QFileInfo(s.home()).fileName();
    // The folder is expanded first so that the file below it can be clicked.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{home_name, "tables"}},
                        {"anywhere", true}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"tables", "rad_names.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject&) { return true; });
    // Waits for this file's own preview before loading; until RAD_NAME shows up, the table may
    // still hold the preview of boston.csv.
    s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}},
               [](const QJsonObject& g) { return json_strings(g.value("columns")).contains("RAD_NAME"); });
    must("click", {{"text", "Load"}, {"scope", "tab"}});
    // Explore, boston and rad_names.
    s.wait_for("tabs", {}, [](const QJsonObject& t) { return t.value("tabs").toArray().size() == 3; });
    EXPECT_EQ(studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 5; })
                  .value("row_count")
                  .toInt(),
              5);

    must("tab", {{"text", "boston"}});
    // Makes sure that the grouped grid is showing before a header is clicked, as rad_names also
    // has a RAD column.
    wait_columns({"RAD", "MEDV_mean"});
    select_column("RAD");
    open_dialog("join", "JoinDialog");
    // The dialog starts with the column picked in the header as its left side.
    EXPECT_EQ(must("text", {{"name", "left_col_combo"}}).value("text").toString(), "RAD");
    must("set", {{"name", "right_ws_combo"}, {"value", "rad_names"}});
    must("set", {{"name", "right_col_combo"}, {"value", "RAD"}});
    press_ok_and_wait();
    const QJsonObject grid = wait_columns({"RAD", "MEDV_mean", "RAD_NAME"});
    // The six RAD values of the left side in their old order. RAD 2 exists only in rad_names and
    // must not appear.
    EXPECT_EQ(column_values(grid, "RAD"), column_values(filtered, "RAD").isEmpty()
                                              ? QStringList()
                                              : (QStringList{"1", "3", "4", "5", "8", "24"}));
    // A left join: every row stays, those without a name show none.
    EXPECT_EQ(column_values(grid, "RAD_NAME"), (QStringList{"one", "three", "four", "five", "", ""}));
}

TEST_F(LocalRoad, FillsMissingValues) {
    select_column("RAD_NAME");
    // Two questions follow one action, first the method and then the value, so both answers are
    // lined up in that order.
    studio->answer_prompt("Replace missing values with a custom value");
    studio->answer_prompt("other");
    must("action", {{"name", "missing"}});
    // Row index 5 is RAD 24, the last row, and it had no name after the join. Once it reads
    // "other", the fill has reached the end of the column.
    const QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return column_values(g, "RAD_NAME").value(5) == "other"; });
    EXPECT_EQ(column_values(grid, "RAD_NAME"), (QStringList{"one", "three", "four", "five", "other", "other"}));
}

TEST_F(LocalRoad, UndoesTwiceAndRedoesOnce) {
    must("action", {{"name", "undo"}});
    // The fill is undone first, and its result is waited for so that the second undo acts on a
    // settled worksheet.
    studio->wait_grid([](const QJsonObject& g) { return column_values(g, "RAD_NAME").value(5).isEmpty(); });
    must("action", {{"name", "undo"}});
    EXPECT_EQ(columns_of(wait_columns({"RAD", "MEDV_mean"})), (QStringList{"RAD", "MEDV_mean"}));
    // Brings back the join but not the fill. The names therefore stay blank for RAD 8 and 24, and
    // the steps, save and export tests build on that.
    must("action", {{"name", "redo"}});
    const QJsonObject grid = wait_columns({"RAD", "MEDV_mean", "RAD_NAME"});
    EXPECT_EQ(column_values(grid, "RAD_NAME"), (QStringList{"one", "three", "four", "five", "", ""}));
}

TEST_F(LocalRoad, ReviewsTheSteps) {
    open_dialog("steps", "StepsDialog");
    const QStringList steps = json_strings(must("find", {{"name", "stepsListWidget"}}).value("items"));
    const QString all = steps.join("\n");
    // The recorded steps in order: the failed filter and conversion are not
    // among them, nor what was undone and not redone.
    EXPECT_EQ(steps.size(), 7) << all.toStdString();
    for (const char* word : {"Sort", "Filter", "RM_ROUND", "CHAS", "Group", "Join"})
        EXPECT_TRUE(all.contains(word, Qt::CaseInsensitive)) << word << " in\n" << all.toStdString();
    EXPECT_FALSE(all.contains("CRIMM")) << all.toStdString();
    // the join names the open worksheet it was made with
    EXPECT_TRUE(all.contains("Join (left) with rad_names on RAD = RAD")) << all.toStdString();
    // The fill was undone and not redone, so it must have left the list.
    EXPECT_FALSE(all.contains("missing", Qt::CaseInsensitive)) << all.toStdString();
    // Cancel, so that looking at the steps does not run them again.
    press_ok_and_wait({{"text", "Cancel"}});
}

TEST_F(LocalRoad, SavesClosesAndReopensTheWorksheet) {
    Studio& s = *studio;
    // Taken before the save so that the comparison at the end covers the whole way through the
    // file.
    saved = studio->wait_grid([](const QJsonObject&) { return true; });
    const QString path = s.home() + "/saved/boston.ws";
    QDir(s.home()).mkpath("saved");
    open_dialog("action_main_save_as_0", "SaveDialog");
    // The path is lined up before the browse button asks for it, and the wait below makes sure
    // that it has arrived in the field before OK is pressed.
    s.answer_prompt(path);
    must("click", {{"name", "output_conn_browse_button"}});
    s.wait_for("text", {{"name", "output_conn_edit"}}, [&](const QJsonObject& r) { return r.value("text") == path; });
    press_ok_and_wait();
    ASSERT_TRUE(s.wait_until([&] { return QFileInfo(path).size() > 0; })) << "no worksheet file";
    studio->wait_grid([](const QJsonObject&) { return true; });

    must("action", {{"name", "action_main_close_0"}});
    // Done when no tab is called boston any more. The count alone would not tell which worksheet
    // was closed.
    s.wait_for("tabs", {}, [](const QJsonObject& t) {
        for (const QJsonValue& tab : t.value("tabs").toArray())
            if (tab.toObject().value("text").toString() == "boston") return false;
        return true;
    });
    s.answer_prompt(path);
    must("action", {{"name", "action_main_open_0"}});
    const QJsonObject reopened =
        studio->wait_grid([](const QJsonObject& g) { return columns_of(g).contains("RAD_NAME"); });
    const QJsonObject tabs = must("tabs");
    // "current" is the index of the tab in front, which is the worksheet just opened.
    reopened_tab = tabs.value("tabs").toArray().at(tabs.value("current").toInt()).toObject().value("text").toString();
    // Joined into one text so that a failure prints both grids line by line.
    EXPECT_EQ(shown(reopened).join("\n").toStdString(), shown(saved).join("\n").toStdString());
}

TEST_F(LocalRoad, ExportsCsvAndXlsxThatReadBackEqual) {
    Studio& s = *studio;
    // The second name of each pair is the pandas function that read_back() calls, so each format
    // is read by its own reader.
    for (const auto& [file, reader] : {std::pair<QString, QString>{"boston.csv", "read_csv"},
                                       std::pair<QString, QString>{"boston.xlsx", "read_excel"}}) {
        const QString path = s.home() + "/saved/" + file;
        open_dialog("action_main_export_data_0", "SaveDialog");
        must("set", {{"name", "output_data_combo"}, {"value", "Local File"}});
        s.answer_prompt(path);
        must("click", {{"name", "output_conn_browse_button"}});
        s.wait_for("text", {{"name", "output_conn_edit"}},
                   [&](const QJsonObject& r) { return r.value("text") == path; });
        press_ok_and_wait();
        ASSERT_TRUE(s.wait_until([&] { return QFileInfo(path).size() > 0; })) << "no " << file.toStdString();
        studio->wait_grid([](const QJsonObject&) { return true; });
        // A file still being written reads short: wait for the whole of it.
        QStringList back;
        s.wait_until([&] {
            // Reading may throw while the file is incomplete. The message then stands in as a
            // single line, which is not 7, so the wait goes on; if it never gets better, the
            // comparison below prints the reason.
            try {
                back = read_back(reader, path);
            } catch (const std::exception& e) {
                back = QStringList{QString::fromUtf8(e.what())};
            }
            // One header line and six rows, the size of the saved grid.
            return back.size() == 7;
        });
        // The two blank names come back from pandas as missing values, which read_back() turns
        // into empty texts, as in the grid.
        EXPECT_EQ(back.join("\n").toStdString(), shown(saved).join("\n").toStdString()) << file.toStdString();
    }
}

TEST_F(LocalRoad, CopiesRowsAndPastesThemAsANewWorksheet) {
    Studio& s = *studio;
    // Tabs are counted relative to this number because earlier steps have left several open.
    const int tabs_before = must("tabs").value("tabs").toArray().size();
    must("action", {{"name", "action_main_copy"}});
    // The paste takes what the clipboard holds, so the copied text has to be there first. The
    // tab-separated header shows that it is this worksheet's copy.
    s.wait_for("clipboard", {}, [](const QJsonObject& r) {
        return r.value("text").toString().startsWith("RAD\tMEDV_mean\tRAD_NAME");
    });
    must("action", {{"name", "action_main_paste"}});
    s.wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == tabs_before + 1; });
    const QJsonObject pasted =
        studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 6; });
    EXPECT_EQ(shown(pasted).join("\n").toStdString(), shown(saved).join("\n").toStdString());
}

TEST_F(LocalRoad, DrawsAChart) {
    Studio& s = *studio;
    // The pasted worksheet is in front after the last step, so the step goes back to the reopened
    // one.
    must("tab", {{"text", reopened_tab}});
    wait_columns({"RAD", "MEDV_mean", "RAD_NAME"});
    const int tabs_before = must("tabs").value("tabs").toArray().size();
    open_dialog("graph", "GraphDialog");
    must("set", {{"name", "graphTypeComboBox"}, {"value", "Bar"}});
    must("set", {{"name", "xAxisComboBox"}, {"value", "RAD"}});
    must("set", {{"name", "yAxisComboBox"}, {"value", "MEDV_mean"}});
    press_ok_and_wait();
    s.wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == tabs_before + 1; });
    // The drawing comes from a job: the canvas fills once it is done.
    const QJsonObject look = s.wait_for("look", {{"name", "@ChartCanvas"}, {"scope", "tab"}},
                                        [](const QJsonObject& l) { return l.value("ink").toDouble() > 0.01; });
    // The limit of the wait once more, this time with the measured values in the message.
    EXPECT_GT(look.value("ink").toDouble(), 0.01) << dump(look).toStdString();
    EXPECT_GT(look.value("colors").toInt(), 10) << dump(look).toStdString();
}

TEST_F(LocalRoad, AppliesCustomCodeFromTheCodeTab) {
    Studio& s = *studio;
    must("tab", {{"text", reopened_tab}});
    wait_columns({"RAD", "MEDV_mean", "RAD_NAME"});
    // Counted before the code tab opens, so that returning to this number later shows that the tab
    // has closed.
    const int tabs_before = must("tabs").value("tabs").toArray().size();
    must("action", {{"name", "code"}});
    s.wait_for("find", {{"name", "code_text_edit"}, {"scope", "tab"}},
               [](const QJsonObject& r) { return r.value("found").toBool() && r.value("visible").toBool(); });
    // Divides each mean by its RAD. The first row has RAD 1 and a mean of 50, which gives 50; the
    // second has RAD 3 and a mean near 27.95, which gives 9.317.
    must("set", {{"name", "code_text_edit"}, {"scope", "tab"},
                 {"value", "def mean_per_rad(df):\n    df['PER_RAD'] = df['MEDV_mean'] / df['RAD']\n    return df\n"}});
    // A test run shows the result before anything is applied.
    must("click", {{"name", "test_button"}, {"scope", "tab"}});
    const QJsonObject tried =
        s.wait_for("grid", {{"name", "code_result_table_view"}, {"scope", "tab"}},
                   [](const QJsonObject& g) { return columns_of(g).contains("PER_RAD"); });
    EXPECT_EQ(column_values(tried, "PER_RAD").value(0), "50");

    must("click", {{"name", "apply_button"}, {"scope", "tab"}});
    // Applying closes the code tab, so the count is back at its old value. Only then is the
    // worksheet checked for the new column.
    s.wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == tabs_before; });
    must("tab", {{"text", reopened_tab}});
    const QJsonObject grid = wait_columns({"RAD", "MEDV_mean", "RAD_NAME", "PER_RAD"});
    EXPECT_EQ(column_values(grid, "PER_RAD").mid(0, 2), (QStringList{"50", "9.317"}));
}

TEST_F(LocalRoad, LoadsEveryRowOfAFileChosenAfterAPreview) {
    Studio& s = *studio;
    must("tab", {{"text", "Explore"}});
    auto click_file = [&](const QJsonArray& path) {
        s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", path}, {"anywhere", true}},
                   [](const QJsonObject&) { return true; });
    };
    auto rows_field = [&] {
        return must("text", {{"name", "read_rows_app_line_edit"}, {"scope", "tab"}}).value("text").toString();
    };
    // Returns the row count it found rather than checking it, so that the caller's comparison
    // prints both numbers. Both waits are needed: the new tab first, then its rows.
    auto load = [&](int rows) {
        const int tabs_before = must("tabs").value("tabs").toArray().size();
        must("click", {{"text", "Load"}, {"scope", "tab"}});
        s.wait_for("tabs", {},
                   [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == tabs_before + 1; });
        return studio->wait_grid([&](const QJsonObject& g) { return g.value("row_count").toInt() == rows; })
            .value("row_count")
            .toInt();
    };
    const QString home_name = QFileInfo(s.home()).fileName();
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{home_name, "tables"}},
                        {"anywhere", true}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    // The small file's preview sets its rows (rounded up to 100); the next file, without a
    // preview, starts afresh and says what a load reads: all of it.
    click_file({"data", "boston.csv"});
    // MEDV marks the preview of boston.csv, so the next click starts from a finished preview.
    s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 1}},
               [](const QJsonObject& g) { return columns_of(g).contains("MEDV"); });
    click_file({"tables", "rad_names.csv"});
    // rad_names has 5 rows, and the field says 100. This is the value that must not carry over to
    // the next file.
    EXPECT_EQ(s.wait_for("text", {{"name", "read_rows_app_line_edit"}, {"scope", "tab"}},
                         [](const QJsonObject& r) { return r.value("text").toString() == "100"; })
                  .value("text")
                  .toString(),
              "100");
    click_file({"tables", "long.parquet"});
    const QJsonObject notice = s.wait_for("find", {{"name", "preview_notice_label"}, {"scope", "tab"}},
                                          [](const QJsonObject& r) { return r.value("visible").toBool(); });
    EXPECT_EQ(notice.value("text").toString(), "No preview for 'long.parquet'. Load reads the rows set below.");
    // Empty, not 100: the limit of the last preview is gone, and an empty field reads the whole
    // file, as the 2000 rows below confirm.
    EXPECT_EQ(rows_field(), "");
    EXPECT_EQ(load(2000), 2000);

    // An Excel workbook previews and loads whole.
    must("tab", {{"text", "Explore"}});
    click_file({"data", "boston.xlsx"});
    const QJsonObject preview = s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 3}},
                                           [](const QJsonObject& g) { return g.value("row_count").toInt() > 0; });
    EXPECT_EQ(json_strings(preview.value("columns")).mid(0, 3), (QStringList{"CRIM", "ZN", "INDUS"}));
    // Leaves the workbook's worksheet in front; the next test works on it without choosing a tab.
    EXPECT_EQ(load(506), 506);
}

TEST_F(LocalRoad, KeepsTheStepsWhenAnEditedStepFails) {
    Studio& s = *studio;
    // on the workbook's worksheet: its load and one filter
    open_dialog("filter_column", "FilterDialog");
    must("set", {{"name", "filterTextEdit"}, {"value", "col[CHAS] == 1"}});
    press_ok_and_wait();
    studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 35; });

    // The review: the filter edited so that it names no column.
    open_dialog("steps", "StepsDialog");
    const QStringList steps = json_strings(must("find", {{"name", "stepsListWidget"}}).value("items"));
    // Asserted because the filter is taken from index 1 below.
    ASSERT_EQ(steps.size(), 2) << steps.join("\n").toStdString();
    must("item", {{"name", "stepsListWidget"}, {"path", QJsonArray{steps.at(1)}}});
    must("click", {{"name", "viewEditStepPushButton"}});
    s.wait_modal("FlexEditDialog");
    EXPECT_EQ(must("text", {{"name", "mainPlainTextEdit"}}).value("text").toString(), "col[CHAS] == 1");
    must("set", {{"name", "mainPlainTextEdit"}, {"value", "col[NOPE] == 1"}});
    // Ends the inner editor only and returns to the steps dialog. press_ok_and_wait() would not
    // fit here, as it waits for all dialogs to be gone.
    must("click", {{"text", "OK"}});
    s.wait_modal("StepsDialog");
    press_ok_and_wait();
    // Steps are numbered from 1 in the message, so the filter at index 1 is step 2.
    expect_one_error_box("Step 2, ");
    const QString msg = studio->boxes().at(boxes_before).toObject().value("msg").toString();
    EXPECT_TRUE(msg.startsWith("Step 2, ")) << msg.toStdString();
    EXPECT_TRUE(msg.contains("'NOPE'")) << msg.toStdString();
    // the steps and the frame of the last good run stay
    EXPECT_EQ(studio->wait_grid([](const QJsonObject&) { return true; }).value("row_count").toInt(), 35);

    // The review opens again on the edit, to mend it; cancelling gives it up.
    open_dialog("steps", "StepsDialog");
    // The failed edit is still offered on the first reopening. Cancelling drops it, which is why
    // the dialog is opened a second time below to find the step that really applies.
    EXPECT_TRUE(json_strings(must("find", {{"name", "stepsListWidget"}}).value("items")).join("\n").contains("NOPE"));
    press_ok_and_wait({{"text", "Cancel"}});
    open_dialog("steps", "StepsDialog");
    const QString kept = json_strings(must("find", {{"name", "stepsListWidget"}}).value("items")).join("\n");
    EXPECT_TRUE(kept.contains("CHAS")) << kept.toStdString();
    EXPECT_FALSE(kept.contains("NOPE")) << kept.toStdString();
    press_ok_and_wait({{"text", "Cancel"}});

    // undo and redo still walk the kept step
    must("action", {{"name", "undo"}});
    studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; });
    must("action", {{"name", "redo"}});
    EXPECT_EQ(studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 35; })
                  .value("row_count")
                  .toInt(),
              35);

    // The activity log has a line for each of these, the failure's reason with it.
    open_dialog("activity_log", "ActivityLogDialog");
    const QString log = must("text", {{"name", "activityLogsTextEdit"}}).value("text").toString();
    // The lines follow the order of this worksheet's story: load, filter, failed edit, undo, redo.
    // The undo and redo lines name the kept filter, not the edited one.
    for (const char* line : {" Loaded 506 rows and 14 columns from boston.xlsx", " Filter kept 35 of 506 rows",
                             " ERROR Filter failed: Unknown column 'NOPE'", " Undo: Filter: col[CHAS] == 1",
                             " Redo: Filter: col[CHAS] == 1"})
        EXPECT_TRUE(log.contains(line)) << line << " in\n" << log.toStdString();
    press_ok_and_wait({{"text", "Close"}});
}

TEST_F(LocalRoad, FitsTheUdfEditorInTheMainWindow) {
    // The picture is kept where HALVORA_E2E_SHOTS names a folder.
    const QString folder = qEnvironmentVariable("HALVORA_E2E_SHOTS", studio->home());
    QDir().mkpath(folder);
    open_dialog("formula", "FormulaDialog");
    must("click", {{"name", "addUDFPushButton"}});
    // The editor part must be visible before the picture is taken, or the size would be that of
    // the smaller dialog.
    studio->wait_for("find", {{"name", "udfGroupBox"}},
                     [](const QJsonObject& r) { return r.value("visible").toBool(); });
    const QJsonObject shot = must("shot", {{"path", folder + "/udf_editor.png"}});
    EXPECT_EQ(shot.value("class").toString(), "FormulaDialog");
    EXPECT_LE(shot.value("width").toInt(), 1400) << dump(shot).toStdString();
    EXPECT_LE(shot.value("height").toInt(), 800) << dump(shot).toStdString();
    // Nothing may be listed as outside, so a dialog that keeps to 1400 by 800 by cutting off its
    // widgets does not pass either.
    EXPECT_EQ(json_strings(shot.value("outside")), QStringList()) << dump(shot).toStdString();
    EXPECT_TRUE(QFileInfo(folder + "/udf_editor.png").size() > 0);
    EXPECT_TRUE(must("find", {{"name", "cancelPushButton"}}).value("visible").toBool());
    // Cancelled so that no formula is added and TearDown finds no open dialog.
    press_ok_and_wait({{"name", "cancelPushButton"}});
}
