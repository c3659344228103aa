// The worksheet road on a node of this machine, walked on the real
// executable. The node is launched through the core library before the
// studio starts, under the same HOME, so the studio finds it among the
// stored nodes. The steps build on each other: they run in order on one
// studio and one node.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "road_node.h"
#include "studio.h"

using e2e::column_values;
using e2e::columns_of;
using e2e::dump;
using e2e::json_strings;
using e2e::Studio;
using namespace halvoracore;

namespace {

const QString kNodeName = QStringLiteral("Walk node");

// boston.csv with AGE blanked where CRIM is above 20, so that missing values
// have something to fill among the rows the filter keeps.
QByteArray boston_with_gaps(const QString& source, int* blanked) {
    // An unreadable source gives an empty array and leaves blanked untouched, so the caller checks
    // the result before it looks at the count.
    QFile f(source);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    // Trimming takes off a line ending such as \r, which would otherwise stay glued to the last
    // column's name after the split on \n.
    const QList<QByteArray> header = lines.value(0).trimmed().split(',');
    const int crim = header.indexOf("CRIM"), age = header.indexOf("AGE");
    *blanked = 0;
    for (int i = 1; i < lines.size(); ++i) {
        QList<QByteArray> cells = lines[i].split(',');
        // The size test passes over the empty piece that split leaves after a final newline, and
        // lines with a different number of cells. They go back into the output unchanged. A CRIM
        // of exactly 20 is not blanked.
        if (cells.size() != header.size() || cells[crim].toDouble() <= 20) continue;
        // Only the text goes; the cell stays in the list, so the joined line keeps its commas and
        // the columns after AGE do not shift.
        cells[age].clear();
        lines[i] = cells.join(',');
        ++*blanked;
    }
    return lines.join('\n');
}

}  // namespace

// GoogleTest makes a new fixture object for each step, so what the walk carries along (the studio,
// the start error, the name of the broken step) is static, while the box counters start at 0 each
// time. SetUp skips a step when the start failed, the studio has ended or an earlier step failed;
// TearDown records such a failure for the steps that follow.
class NodeRoad : public ::testing::Test, protected e2e::RoadNode<NodeRoad> {
protected:
    // The node comes first because the studio reads the stored nodes it finds under HOME. A
    // failure is kept in start_error instead of being asserted here, and SetUp turns it into a
    // skip of each step. When the node does not launch, studio stays null.
    static void SetUpTestSuite() {
        // The node's folder, the stored node list and the studio all live in
        // this test's private HOME.
        start_error = launch_node(kNodeName);
        if (!start_error.isEmpty()) return;
        studio = new Studio();
        studio->set_env("HOME", QDir::homePath());
        if (!studio->start()) start_error = studio->error();
    }
    // The studio closes before its node is terminated. It can be null here when the node did not
    // launch, or no longer running when it ended during a step; in both cases there is nothing to
    // quit, but the node is still terminated.
    static void TearDownTestSuite() {
        if (studio && studio->running()) EXPECT_TRUE(studio->quit()) << "the studio did not close";
        delete studio;
        studio = nullptr;
        terminate_node();
    }
    // The start error has to be tested first: with a failed launch studio is null, and the next
    // check would dereference it.
    void SetUp() override {
        if (!start_error.isEmpty()) GTEST_SKIP() << start_error.toStdString();
        if (!studio->running()) GTEST_SKIP() << "the studio has ended:\n" << studio->output().toStdString();
        if (!broken_at.isEmpty()) GTEST_SKIP() << "the walk broke at " << broken_at.toStdString();
        // The studio keeps its boxes over the whole walk. This count marks where the step's own
        // begin, for both new_boxes and TearDown.
        boxes_before = studio->boxes().size();
    }
    // Every error or warning this step showed that it did not provoke is a
    // fault; a success notice is not.
    // A failed step breaks the walk: the later ones build on it.
    void TearDown() override {
        // A skipped step left SetUp before boxes_before was set. With the 0 it still holds, the
        // boxes of earlier steps would be reported again as faults of this one.
        if (!studio || !start_error.isEmpty() || IsSkipped()) return;
        const QStringList faults = {"error", "critical", "warning"};
        // The search starts behind the boxes the step has accounted for: with 3 boxes before the
        // step and 1 expected, it starts at index 4. That works when the expected boxes are the
        // first ones of the step.
        for (const QString& box : studio->boxes_of_kinds(boxes_before + expected_boxes, faults))
            ADD_FAILURE() << "unexpected box: " << box.toStdString();
        // The failures added just above count here too, so an unexpected box breaks the walk just
        // as a failed check does.
        if (HasFailure()) broken_at = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // The boxes this step showed.
    QJsonArray new_boxes() const {
        QJsonArray out;
        const QJsonArray boxes = studio->boxes();
        for (int i = boxes_before; i < boxes.size(); ++i) out << boxes.at(i);
        return out;
    }
    // Runs a worksheet action and waits until the tab is ready again.
    void act(const QString& action) {
        // An action that asks a question needs its answer set with answer_prompt before this call,
        // as the type and missing-value steps do. Steps that fill in a dialog send the action
        // themselves and wait for the modal.
        studio->must("action", {{"name", action}});
        studio->wait_ready();
    }
    // The frame in scope["cols"] and scope["rows"] (repr texts, "" for a gap)
    // equals what the grid shows, within the digits the grid rounds to.
    static void expect_frame_shown(const py::dict& scope, const QJsonObject& shown) {
        // The casts read Python objects, so the caller must still hold the GIL when it calls this.
        const auto cols = scope["cols"].cast<std::vector<std::string>>();
        QStringList columns;
        for (const auto& c : cols) columns << QString::fromStdString(c);
        EXPECT_EQ(columns, columns_of(shown));
        const auto rows = scope["rows"].cast<std::vector<std::vector<std::string>>>();
        // A different row count ends the comparison here, before cells are paired row by row. It
        // returns from this helper only; the failure it records still fails the step.
        ASSERT_EQ(int(rows.size()), shown.value("row_count").toInt());
        const QJsonArray grid_rows = shown.value("rows").toArray();
        for (int r = 0; r < int(rows.size()); ++r) {
            const QStringList cells = json_strings(grid_rows.at(r));
            for (int c = 0; c < int(cols.size()); ++c) {
                // repr puts quotes around text, so a TAX value turned to text arrives as '296'
                // with its quotes and is compared as 296. Numbers have no quotes and pass through
                // unchanged.
                const QString file = QString::fromStdString(rows[r][c]).remove('\'');
                const QString text = cells.value(c);
                bool a = false, b = false;
                const double x = file.toDouble(&a), y = QString(text).remove(',').toDouble(&b);
                // The grid rounds for display: equal within its last shown digit.
                const int dot = text.indexOf('.');
                // Half a unit of the last shown decimal. For "0.0063" the size is 6 and the dot is
                // at 1, which gives 4 decimals and a tolerance of 0.00005; for "18" there is no
                // dot and it is 0.5. The 1e-9 absorbs floating point error at the edge.
                const double tol = 0.5 * std::pow(10.0, -(dot < 0 ? 0 : text.size() - dot - 1)) + 1e-9;
                // Two numbers are compared within the tolerance, everything else as text. A gap is
                // "" on both sides and matches; a number against an empty cell goes to the text
                // branch and fails.
                if (a && b)
                    EXPECT_NEAR(x, y, tol) << "row " << r << " " << columns[c].toStdString();
                else
                    EXPECT_EQ(file, cells.value(c)) << "row " << r << " " << columns[c].toStdString();
            }
        }
    }
    // The workers the node runs now.
    static int node_workers() {
        // No answer, an answer of another type or a failed request all give -1, which cannot be
        // mistaken for a node with no workers.
        NodeStatusRequest req;
        auto resp = std::dynamic_pointer_cast<NodeStatusResponse>(cm->node_client(node)->request(req));
        return resp && resp->op_result.success ? resp->worker_id_list.size() : -1;
    }

    static Studio* studio;
    static QString start_error;
    // Holds the name of the first step that failed. The steps after it are skipped and return
    // early from TearDown, so the name is not overwritten.
    static QString broken_at;
    static int blanked;
    int boxes_before = 0;
    // Set by a step that provokes boxes on purpose, to the number it has looked at itself.
    // TearDown leaves that many out.
    int expected_boxes = 0;
};
Studio* NodeRoad::studio = nullptr;
QString NodeRoad::start_error;
QString NodeRoad::broken_at;
int NodeRoad::blanked = 0;

// Writes the prepared csv into the node's data folder, then takes the user's way to it: choose the
// node, switch the Explore tab to the node's files, preview, load. The worksheet it leaves open is
// the one the next steps work on.
TEST_F(NodeRoad, PicksTheNodeAndLoadsBostonFromItsFiles) {
    Studio& s = *studio;
    const QByteArray csv =
        boston_with_gaps(QDir::homePath() + "/halvora/samples/data/boston.csv", &blanked);
    ASSERT_FALSE(csv.isEmpty());
    // The step that fills missing values needs gaps to fill. Without this check a source with no
    // CRIM above 20 would only show up as a failure two steps later.
    ASSERT_GT(blanked, 0);
    QDir().mkpath(node_home() + "/data");
    QFile out(node_home() + "/data/boston.csv");
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(csv);
    // Closing flushes the buffered bytes to disk before the studio is asked to preview and load
    // the file.
    out.close();

    // The stored node comes back in the toolbar's selector.
    const QString entry = node->name;
    ASSERT_TRUE(s.choose_node(entry));
    EXPECT_EQ(s.must("text", {{"name", "cloud_node_combobox"}}).value("text").toString(), entry);

    // The Explore tab opens on this machine's files first; then the node's.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject&) { return true; });
    s.must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"Cloud Node File"}}});
    ASSERT_EQ(s.must("text", {{"name", "conn_type_list_widget"}}).value("text").toString(), "Cloud Node File");
    // The folder is expanded first so that its entries are listed; boston.csv is then looked for
    // below it. Both are polled because the listing comes from the node.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data"}}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data", "boston.csv"}}},
               [](const QJsonObject&) { return true; });
    const QJsonObject preview = s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 3}},
                                           [](const QJsonObject& g) { return g.value("row_count").toInt() > 0; });
    EXPECT_EQ(json_strings(preview.value("columns")).mid(0, 3), (QStringList{"CRIM", "ZN", "INDUS"}))
        << dump(preview).toStdString();

    // Taken right before the load, so that the check at the end sees just the worker the new
    // worksheet adds.
    const int workers_before = node_workers();
    s.must("click", {{"text", "Load"}, {"scope", "tab"}});
    s.wait_for("tabs", {}, [](const QJsonObject& t) { return t.value("tabs").toArray().size() == 2; });
    // Blanking empties cells but drops no rows, so the load still has the 506 rows of the source.
    const QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; });
    EXPECT_EQ(grid.value("row_count").toInt(), 506) << dump(grid).toStdString();
    EXPECT_EQ(columns_of(grid).size(), 14);
    // The first row's CRIM of 0.00632 is far below 20, so this row was not touched by the
    // blanking.
    EXPECT_EQ(json_strings(grid.value("rows").toArray().at(0)).mid(0, 3), (QStringList{"0.00632", "18", "2.31"}));
    // The worksheet lives on the node: it has its own worker there.
    EXPECT_EQ(node_workers(), workers_before + 1);
}

TEST_F(NodeRoad, SortsFiltersAndAddsAFormula) {
    Studio& s = *studio;
    // The selected header is what the sort works on. With RM ascending, the smallest value, 3.561,
    // has to reach the first row, and the wait looks for it.
    s.must("header", {{"column", "RM"}});
    act("sort_asc");
    QJsonObject grid =
        studio->wait_grid([](const QJsonObject& g) { return column_values(g, "RM").value(0) == "3.561"; });
    EXPECT_EQ(column_values(grid, "RM").value(0), "3.561") << dump(grid).toStdString();

    s.must("action", {{"name", "filter_column"}});
    s.wait_modal("FilterDialog");
    s.must("set", {{"name", "filterTextEdit"}, {"value", "col[CRIM] > 0.1"}});
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    // A row count below 506 only tells that the filter has been applied. Whether it kept the right
    // rows is checked on the values of the full grid below.
    grid = studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() < 506; });
    const QJsonObject all = studio->full_grid();
    const QStringList crim = column_values(all, "CRIM");
    // Makes sure that full_grid brought as many values as there are rows, so that the two checks
    // below cover the whole column and not just a first part of it.
    ASSERT_EQ(crim.size(), all.value("row_count").toInt());
    EXPECT_GT(crim.size(), 100);
    EXPECT_TRUE(std::all_of(crim.begin(), crim.end(), [](const QString& v) { return v.toDouble() > 0.1; }));
    const QStringList rm = column_values(all, "RM");
    // The filter must keep the order the sort gave. Values are compared as numbers, since as text
    // "10" would come before "9".
    EXPECT_TRUE(std::is_sorted(rm.begin(), rm.end(),
                               [](const QString& a, const QString& b) { return a.toDouble() < b.toDouble(); }));

    s.must("action", {{"name", "formula"}});
    s.wait_modal("FormulaDialog");
    s.must("set", {{"name", "formulaTextEdit"}, {"value", "col[RM] * 2"}});
    s.must("set", {{"name", "newColumnNameLineEdit"}, {"value", "RM2"}});
    s.must("click", {{"name", "okPushButton"}});
    ASSERT_TRUE(s.wait_no_modal());
    grid = studio->wait_grid([](const QJsonObject& g) { return columns_of(g).contains("RM2"); });
    const QStringList rm_now = column_values(grid, "RM"), rm2 = column_values(grid, "RM2");
    ASSERT_FALSE(rm2.isEmpty()) << dump(grid).toStdString();
    for (int i = 0; i < rm2.size(); ++i) EXPECT_NEAR(rm2[i].toDouble(), 2 * rm_now[i].toDouble(), 1e-9) << i;
}

TEST_F(NodeRoad, ChangesATypeAndFillsMissingValues) {
    Studio& s = *studio;
    s.must("header", {{"column", "TAX"}});
    // The answer is set before the action, because act does not return until the tab is ready
    // again and the question comes up in between.
    s.answer_prompt("Text (ABC)");
    act("convert_column_type");

    // Counts a gap in either form it can be shown in, as an empty cell or as "nan".
    const auto gaps = [](const QJsonObject& g) {
        const QStringList age = column_values(g, "AGE");
        return std::count_if(age.begin(), age.end(), [](const QString& v) { return v.isEmpty() || v == "nan"; });
    };
    // The gaps sit in rows with CRIM above 20, which the earlier filter on CRIM > 0.1 keeps. Were
    // there none left, the count of 0 after the fill would prove nothing.
    ASSERT_GT(gaps(studio->full_grid()), 0);
    s.must("header", {{"column", "AGE"}});
    s.answer_prompt("Replace missing values with column average");
    act("missing");
    EXPECT_EQ(gaps(studio->full_grid()), 0);
}

TEST_F(NodeRoad, GroupsByThenUndoesTwiceAndRedoesOnce) {
    Studio& s = *studio;
    // Used twice: the expected groups are counted from it, and it is the state that two undos and
    // one redo must bring back.
    const QJsonObject before = studio->full_grid();
    s.must("action", {{"name", "groupby_columns"}});
    s.wait_modal("GroupByDialog");
    // Two keys, the second before the first in the frame: the grid shows
    // them as chosen.
    s.must("set", {{"name", "groupBy1ComboBox"}, {"value", "CHAS"}});
    s.must("set", {{"name", "group_by_combo_2"}, {"value", "ZN"}});
    s.must("set", {{"name", "summary1ComboBox"}, {"value", "MEDV"}});
    s.must("set", {{"name", "summaryMethod1ComboBox"}, {"value", "Mean (Average)"}});
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    // One entry per distinct pair of keys, so its size is the number of groups: rows with 0|18,
    // 0|18 and 1|0 give 2. The bar keeps the two values apart, as 1 and 10 would otherwise read
    // like 11 and 0.
    QSet<QString> pairs;
    const QStringList chas = column_values(before, "CHAS"), zn = column_values(before, "ZN");
    for (int i = 0; i < chas.size(); ++i) pairs.insert(chas[i] + "|" + zn[i]);
    const QJsonObject grouped = studio->wait_grid(
        [&](const QJsonObject& g) { return g.value("row_count").toInt() == pairs.size(); });
    EXPECT_EQ(grouped.value("row_count").toInt(), pairs.size()) << dump(grouped).toStdString();
    EXPECT_EQ(columns_of(grouped).join(", ").toStdString(), "CHAS, ZN, MEDV_mean");

    // The first undo takes back the grouping, the second the filling of missing values. The fill
    // changed neither rows nor columns, so the row count and the names already match while AGE has
    // its gaps again.
    act("undo");
    act("undo");
    const QJsonObject undone = studio->wait_grid([&](const QJsonObject& g) {
        return g.value("row_count").toInt() == before.value("row_count").toInt();
    });
    EXPECT_EQ(columns_of(undone), columns_of(before));
    // The redo brings the fill back but not the grouping, so now the cells too must equal the
    // frame from before. This also leaves the worksheet with the steps the next test counts.
    act("redo");
    EXPECT_EQ(e2e::grid_rows(studio->full_grid()), e2e::grid_rows(before));
}

TEST_F(NodeRoad, ReviewsTheSteps) {
    Studio& s = *studio;
    s.must("action", {{"name", "steps"}});
    s.wait_modal("StepsDialog");
    const QStringList steps = json_strings(s.must("find", {{"name", "stepsListWidget"}}).value("items"));
    // The load, then what the walk kept: sort, filter, formula, type, missing.
    ASSERT_EQ(steps.size(), 6) << steps.join("\n").toStdString();
    // The dialog numbers the steps from 1, so the entry at index 0 starts with "1) ".
    for (int i = 0; i < steps.size(); ++i) EXPECT_TRUE(steps[i].startsWith(QString::number(i + 1) + ") ")) << steps[i].toStdString();
    s.must("click", {{"text", "Cancel"}});
    ASSERT_TRUE(s.wait_no_modal());
}

TEST_F(NodeRoad, SavesAsAWorksheetFile) {
    Studio& s = *studio;
    const QString path = QDir::homePath() + "/walk/boston_node.ws";
    ASSERT_TRUE(s.save_worksheet_as(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A zip archive starts with the letters PK, and the worksheet file is one.
    EXPECT_EQ(f.read(2), QByteArray("PK"));
}

TEST_F(NodeRoad, ExportsParquetToANodeFileThatReadsBackEqual) {
    Studio& s = *studio;
    // Read before the export starts, because the pick of the output file brings the Explore tab to
    // the front in place of the worksheet.
    const QJsonObject shown = studio->full_grid();
    s.must("action", {{"name", "action_main_export_data_0"}});
    s.wait_modal("SaveDialog");
    // Picking the node as destination opens the Explore tab on the node's files.
    s.must("set", {{"name", "output_data_combo"}, {"value", "Cloud Node File"}});
    ASSERT_TRUE(s.wait_no_modal());
    s.wait_for("find", {{"name", "selected_key_line_edit"}, {"scope", "tab"}},
               [](const QJsonObject& r) { return r.value("visible").toBool(); });
    // The path is typed as the node names it. On this machine the same file turns up under
    // node_home(), where it is looked for below.
    s.must("set", {{"name", "selected_key_line_edit"}, {"scope", "tab"},
                   {"value", "/home/ubuntu/data/boston_out.parquet"}});
    s.must("click", {{"text", "Select output"}, {"scope", "tab"}});
    s.wait_modal("SaveDialog");
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    s.wait_ready();
    const QString out = node_home() + "/data/boston_out.parquet";
    // The file is written by another process, so it is polled for up to 60 seconds. QFileInfo
    // caches what it has read, hence a new one for each look.
    ASSERT_TRUE(s.wait_until([&] { return QFileInfo(out).size() > 0; }, 60000));

    // Taken once the waiting is over and held to the end of the step, as the comparison still
    // reads Python objects from scope.
    Gil gil;
    py::dict scope;
    scope["path"] = out.toStdString();
    // v != v is true for NaN, which becomes "" like a gap in the grid. Other values go through
    // repr, which writes a float with enough digits to read back as the same number.
    py::exec("from hlv_engine import api\ndf = api.read_parquet(path)\n"
             "cols = [str(c) for c in df.columns]\n"
             "rows = [[('' if v != v else repr(v)) for v in r] for r in df.itertuples(index=False)]",
             scope);
    expect_frame_shown(scope, shown);
}

// A node asked for from the toolbar while the Explore tab picks an export
// target, as its status line invites, leaves the tab and its pick in place
// whatever kind is shown; the pick then ends as a pick does.
TEST_F(NodeRoad, ANewNodeAskedForDuringAnExportPickKeepsTheExploreTab) {
    Studio& s = *studio;
    const auto current_tab = [&] {
        for (const QJsonValue& v : s.must("tabs").value("tabs").toArray())
            if (v.toObject().value("current").toBool()) return v.toObject().value("text").toString();
        return QString();
    };
    s.must("action", {{"name", "action_main_export_data_0"}});
    s.wait_modal("SaveDialog");
    s.must("set", {{"name", "output_data_combo"}, {"value", "Cloud Node File"}});
    ASSERT_TRUE(s.wait_no_modal());
    // The dialog is opened with each of three kinds shown. The list is clicked only when it does
    // not show the kind already, as in the first round, where the choice of destination has set
    // it.
    for (const QString kind : {"Cloud Node File", "AWS S3", "Local File"}) {
        SCOPED_TRACE(kind.toStdString());
        if (s.must("text", {{"name", "conn_type_list_widget"}}).value("text").toString() != kind)
            s.must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{kind}}});
        s.must("set", {{"name", "cloud_node_combobox"}, {"value", "Create New"}});
        ASSERT_EQ(s.wait_modal("CloudLaunchDialog").value("class").toString().toStdString(), "CloudLaunchDialog")
            << dump(s.must("tabs")).toStdString();
        // Cancelling means no node is launched. What matters is the state left behind: the Explore
        // tab is still in front and its "Select output" button is still there, so the pick goes
        // on.
        s.must("click", {{"text", "Cancel"}});
        ASSERT_TRUE(s.wait_no_modal());
        EXPECT_EQ(current_tab(), "Explore") << dump(s.must("tabs")).toStdString();
        EXPECT_TRUE(s.must("find", {{"text", "Select output"}, {"scope", "tab"}}).value("visible").toBool());
    }
    // The loop ended on "Local File"; the output has to go to the node, so its kind is chosen
    // again before the path is typed.
    s.must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"Cloud Node File"}}});
    s.wait_for("find", {{"name", "selected_key_line_edit"}, {"scope", "tab"}},
               [](const QJsonObject& r) { return r.value("visible").toBool(); });
    s.must("set", {{"name", "selected_key_line_edit"}, {"scope", "tab"},
                   {"value", "/home/ubuntu/data/boston_picked.csv"}});
    s.must("click", {{"text", "Select output"}, {"scope", "tab"}});
    s.wait_modal("SaveDialog");
    EXPECT_NE(current_tab(), "Explore");
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    s.wait_ready();
    EXPECT_TRUE(s.wait_until([&] { return QFileInfo(node_home() + "/data/boston_picked.csv").size() > 0; }, 60000));
}

TEST_F(NodeRoad, ExcelPrepBringsEditsBackAsReviewedSteps) {
    Studio& s = *studio;
    const QString xlsx = QDir::homePath() + "/walk/boston_prep.xlsx";
    // The export asks whether to open the workbook; the walk says no.
    s.must("env", {{"name", "HALVORA_MSGBOX_ANSWER"}, {"value", "No"}});
    s.must("action", {{"name", "xl_prep"}});
    s.wait_modal("XLPrepDialog");
    s.answer_prompt(xlsx);
    s.must("click", {{"name", "exportPushButton"}});
    ASSERT_TRUE(s.wait_no_modal());
    s.wait_ready();
    ASSERT_TRUE(s.wait_until([&] { return QFileInfo(xlsx).size() > 0; }, 60000));
    // Takes the prepared answer back, so that later message boxes are not answered with "No" by
    // it.
    s.must("env", {{"name", "HALVORA_MSGBOX_ANSWER"}, {"value", ""}});
    const QJsonArray shown = new_boxes();
    // The boxes up to here belong to the export and are left out in TearDown. Faults shown later
    // in this step, during the import, still count.
    expected_boxes = shown.size();
    ASSERT_GE(shown.size(), 1);
    EXPECT_EQ(shown.last().toObject().value("title").toString(), "Export completed") << dump(shown).toStdString();

    // Two cells and a column name change in the workbook, as a user would.
    {
        // The block gives the GIL back before the studio is driven again.
        Gil gil;
        py::dict scope;
        scope["path"] = xlsx.toStdString();
        // Row 1 is the header, so values are counted from row 2: with 5, 7, 5 in a column, 7 is
        // the first that occurs once, and it is in row 3. A value that occurs more than once could
        // be taken for a replacement of all its equals.
        py::exec(R"(
import openpyxl
wb = openpyxl.load_workbook(path)
ws = wb.active
header = [c.value for c in ws[1]]
ws.cell(row=1, column=header.index("B") + 1).value = "Bk"
# A cell whose value is unique in its column, so its change is one step.
def unique_row(name):
    col = header.index(name) + 1
    values = [ws.cell(row=r, column=col).value for r in range(2, ws.max_row + 1)]
    return next(r for r, v in enumerate(values, start=2) if values.count(v) == 1), col
r, c = unique_row("CRIM")
ws.cell(row=r, column=c).value = 99.5
r, c = unique_row("LSTAT")
ws.cell(row=r, column=c).value = 77.5
wb.save(path)
)",
                 scope);
    }
    s.must("action", {{"name", "xl_prep"}});
    s.wait_modal("XLPrepDialog");
    // The import prompt is answered with a list of paths, the export prompt above with a single
    // path.
    s.answer_prompt(QJsonArray{xlsx});
    s.must("click", {{"name", "importPushButton"}});
    const QJsonObject review = s.wait_modal("StepsDialog", 120000);
    ASSERT_EQ(review.value("class").toString(), "StepsDialog") << dump(review).toStdString();
    const QStringList detected = json_strings(s.must("find", {{"name", "stepsListWidget"}}).value("items"));
    // At least one step for the renamed column and one for each of the two changed cells.
    EXPECT_GE(detected.size(), 3) << detected.join("\n").toStdString();
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    const QJsonObject grid = studio->wait_grid([](const QJsonObject& g) { return columns_of(g).contains("Bk"); });
    EXPECT_FALSE(columns_of(grid).contains("B")) << dump(grid).toStdString();
    const QJsonObject all = studio->full_grid();
    EXPECT_TRUE(column_values(all, "CRIM").contains("99.5")) << column_values(all, "CRIM").mid(0, 5).join(",").toStdString();
    EXPECT_TRUE(column_values(all, "LSTAT").contains("77.5")) << column_values(all, "LSTAT").mid(0, 5).join(",").toStdString();
}

TEST_F(NodeRoad, APreparedStepFileAppliesToAFreshLoad) {
    Studio& s = *studio;
    const QString dp = QDir::homePath() + "/walk/chas_by_rooms.dp";
    QFile f(dp);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The steps run in file order: RM descending because of the false, then the filter on CHAS,
    // which keeps the order. The checks at the end look for both effects.
    f.write("# rooms first, river side only\n"
            "SORT COLUMN_LIST=[\"RM\"]; ASCENDING_LIST=[false]\n"
            "RUN_FILTER FILTER_EXPRESSION=\"col[CHAS] == 1\"\n");
    f.close();

    s.must("action", {{"name", "action_main_explore_0"}});
    s.wait_for("tabs", {}, [](const QJsonObject& t) {
        const QJsonArray tabs = t.value("tabs").toArray();
        return std::any_of(tabs.begin(), tabs.end(), [](const QJsonValue& v) {
            return v.toObject().value("text").toString() == "Explore" && v.toObject().value("current").toBool();
        });
    });
    if (s.must("text", {{"name", "conn_type_list_widget"}}).value("text").toString() != "Cloud Node File")
        s.must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"Cloud Node File"}}});
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data"}}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data", "boston.csv"}}},
               [](const QJsonObject&) { return true; });
    s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 1}},
               [](const QJsonObject& g) { return g.value("row_count").toInt() > 0; });
    // Earlier steps have left tabs open, so the new worksheet is recognised by one tab more than
    // before and not by a fixed number.
    const int tabs_before = s.must("tabs").value("tabs").toArray().size();
    s.must("click", {{"text", "Load"}, {"scope", "tab"}});
    s.wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == tabs_before + 1; });
    // The fresh load has to be there in full before the step file is imported, since the 35 rows
    // expected later are what the filter leaves of these 506.
    studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; });

    s.must("action", {{"name", "xl_prep"}});
    s.wait_modal("XLPrepDialog");
    s.answer_prompt(QJsonArray{dp});
    s.must("click", {{"name", "importPushButton"}});
    s.wait_modal("StepsDialog");
    const QStringList listed = json_strings(s.must("find", {{"name", "stepsListWidget"}}).value("items"));
    EXPECT_GE(listed.size(), 2) << listed.join("\n").toStdString();
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    const QJsonObject grid = studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 35; });
    ASSERT_EQ(grid.value("row_count").toInt(), 35) << dump(grid).toStdString();
    const QJsonObject all = studio->full_grid();
    const QStringList chas = column_values(all, "CHAS"), rm = column_values(all, "RM");
    EXPECT_TRUE(std::all_of(chas.begin(), chas.end(), [](const QString& v) { return v == "1"; }));
    EXPECT_TRUE(std::is_sorted(rm.begin(), rm.end(),
                               [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); }));
}

TEST_F(NodeRoad, ExportedCodeRebuildsTheFrame) {
    Studio& s = *studio;
    // The frame as the step file left it: sorted by RM descending, with the 35 rows where CHAS is
    // 1.
    const QJsonObject shown = studio->full_grid();
    s.must("action", {{"name", "export_code"}});
    s.wait_modal("CodeExportDialog");
    s.must("set", {{"name", "pandasCheckBox"}, {"value", true}});
    s.must("set", {{"name", "pythonLibCheckBox"}, {"value", true}});
    s.must("set", {{"name", "filePrefixLineEdit"}, {"value", "walk"}});
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    s.wait_ready();
    // The library lands in the node's files; run on the source it gives the
    // worksheet's frame.
    QString lib;
    ASSERT_TRUE(s.wait_until(
        [&] {
            // Only the start and the end of the file name are known here, and not its folder, so
            // the node's files are searched with their subfolders at each poll.
            QDirIterator it(node_home(), {"walk*_pandas.py"}, QDir::Files, QDirIterator::Subdirectories);
            if (it.hasNext()) lib = it.next();
            return !lib.isEmpty();
        },
        60000));
    Gil gil;
    py::dict scope;
    scope["lib"] = lib.toStdString();
    scope["source"] = (node_home() + "/data/boston.csv").toStdString();
    // The library is loaded from its path, as it is not on Python's module path. Its run gets the
    // csv the worksheet was loaded from, gaps included, and must arrive at the same frame by
    // itself.
    py::exec(R"(
import importlib.util
spec = importlib.util.spec_from_file_location("walk_lib", lib)
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
df = mod.run(source)
cols = [str(c) for c in df.columns]
rows = [[('' if v != v else repr(v)) for v in r] for r in df.itertuples(index=False)]
)",
             scope);
    expect_frame_shown(scope, shown);
}

TEST_F(NodeRoad, TheNodeIsOfferedAgainAfterARestart) {
    // If the studio does not close, the step ends here with the pointer still valid, and the
    // suite's tear-down can deal with it. Otherwise the new studio takes its place and is the one
    // closed at the end.
    ASSERT_TRUE(studio->quit()) << "the studio did not close";
    delete studio;
    studio = new Studio();
    studio->set_env("HOME", QDir::homePath());
    ASSERT_TRUE(studio->start()) << studio->error().toStdString();
    // The new studio starts with no boxes. With the old count, TearDown would begin its search too
    // far along and pass over the first boxes of this one.
    boxes_before = 0;
    const QString entry = node->name;
    const QJsonObject combo = studio->wait_for("find", {{"name", "cloud_node_combobox"}}, [&](const QJsonObject& r) {
        return r.value("text").toString() == entry;
    });
    EXPECT_EQ(combo.value("text").toString(), entry) << dump(combo).toStdString();
}
