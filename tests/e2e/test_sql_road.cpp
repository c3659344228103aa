// The databases road on the real executable: PostgreSQL and MariaDB of the
// local peers script, holding a 100,000-row table of ours, and the node's
// SQLite sample, reached through a node of this machine. The node is
// launched through the core library before the studio starts, under the same
// HOME. The steps build on each other: they run in order on one studio.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "local_sources.h"
#include "road_node.h"
#include "studio.h"
#include "walk.h"

using e2e::column_values;
using e2e::columns_of;
using e2e::dump;
using e2e::read_all;
using e2e::json_strings;
using e2e::Studio;
using halvora_test::LocalSources;
using namespace halvoracore;

namespace {

// seed() writes this table, while kQuery and the queries in the tests spell the name out again, so
// a new name has to be changed in those too.
const QString kTable = QStringLiteral("road_rows");
const int kRows = 100000;
// The slash and the percent sign change under percent-encoding, to Wr0ng%2Fr0ad%25pass, so a
// search for a leak has to try both spellings.
const QString kBadPassword = QStringLiteral("Wr0ng/r0ad%pass");
// The order by is needed because differs_from_read_sql pairs rows by position, and a server may
// return rows in any order without it.
const QString kQuery = QStringLiteral("select * from road_rows order by id");

// Builds the SQLAlchemy URL that pandas connects with, apart from the studio's own form.
// "postgresql" picks the psycopg2 driver and any other kind gets pymysql, so kind has to be a name
// that LocalSources knows.
QString url_of(const LocalSources& s, const QString& kind) {
    const QJsonObject srv = s.server(kind);
    return QStringLiteral("%1://%2:%3@%4:%5/%6")
        .arg(kind == "postgresql" ? "postgresql+psycopg2" : "mysql+pymysql", srv["user"].toString(),
             QString(QUrl::toPercentEncoding(srv["password"].toString())), srv["host"].toString())
        .arg(srv["port"].toInt())
        .arg(srv["database"].toString());
}

// The same 100,000 rows in both servers: an id, a group, an amount, a count.
QString seed(const LocalSources& s) {
    // Declared before the Python objects so that it is destroyed after them: their references have
    // to be dropped while the interpreter lock is still held.
    Gil gil;
    py::dict scope;
    scope["urls"] = py::make_tuple(url_of(s, "postgresql").toStdString(), url_of(s, "mysql").toStdString());
    scope["table"] = kTable.toStdString();
    scope["n"] = kRows;
    // The values follow from the row number: row 100 has id 100, grp g2 (100 % 7), amount 25.0 and
    // qty 3 (100 % 97). Quarters are exact in binary floating point, so amounts survive the trip
    // through a server unchanged. 'replace' lets the seeding run again over an old table. An error
    // from to_sql does not stop the loop, so the second server is still tried; why keeps the last
    // error and stays empty when both tables were written.
    py::exec(R"(
import pandas as pd, sqlalchemy
df = pd.DataFrame({'id': range(n), 'grp': ['g%d' % (i % 7) for i in range(n)],
                   'amount': [i / 4 for i in range(n)], 'qty': [i % 97 for i in range(n)]})
why = ''
for url in urls:
    e = sqlalchemy.create_engine(url)
    try:
        df.to_sql(table, e, index=False, if_exists='replace', chunksize=10000, method='multi')
    except Exception as x:
        why = str(x)
    e.dispose()
)",
             scope);
    return QString::fromStdString(scope["why"].cast<std::string>());
}

// Whether the shown rows equal the frame pandas.read_sql gives for query on
// url, within the digits the grid rounds to; the first difference when not.
QString differs_from_read_sql(const QJsonObject& grid, const QString& url, const QString& query) {
    Gil gil;
    py::dict scope;
    py::list rows;
    // Cells go over as the text the grid shows, not as numbers, because the number of decimals in
    // that text sets the tolerance below.
    for (const QJsonValue& row : grid.value("rows").toArray()) {
        py::list cells;
        for (const QString& c : json_strings(row)) cells.append(c.toStdString());
        rows.append(cells);
    }
    py::list cols;
    for (const QString& c : columns_of(grid)) cols.append(c.toStdString());
    scope["rows"] = rows;
    scope["cols"] = cols;
    scope["url"] = url.toStdString();
    scope["query"] = query.toStdString();
    // Column names are compared first, then the row count, then the cells column by column up to
    // the first bad column. For numbers, thousands commas are dropped and the tolerance is half a
    // unit of the last shown decimal: "1,234.57" has two digits, so 1234.5678 passes (0.0022 off,
    // 0.005 allowed) and 1234.58 does not. A number shown without decimals may be off by 0.5,
    // which still catches an integer wrong by one. Missing numbers match when both sides lack a
    // value; other columns have to match as exact text.
    py::exec(R"(
import pandas as pd, sqlalchemy
e = sqlalchemy.create_engine(url)
expected = pd.read_sql(query, e)
e.dispose()
why = ''
if [str(c) for c in expected.columns] != list(cols):
    why = 'columns %s, read_sql gives %s' % (list(cols), list(expected.columns))
elif len(expected) != len(rows):
    why = '%d rows shown, read_sql gives %d' % (len(rows), len(expected))
else:
    shown = pd.DataFrame(rows, columns=list(cols), dtype=object)
    for c in cols:
        exp = expected[c]
        text = shown[c].astype(str)
        if pd.api.types.is_numeric_dtype(exp) and not pd.api.types.is_bool_dtype(exp):
            got = pd.to_numeric(text.str.replace(',', '', regex=False), errors='coerce')
            digits = text.str.extract(r'\.(\d+)$')[0].str.len().fillna(0)
            tol = 0.5 * 10.0 ** (-digits) + 1e-9
            bad = ~(((got - exp.astype(float)).abs() <= tol) | (got.isna() & exp.isna()))
        else:
            bad = text != exp.astype(str)
        if bad.any():
            i = int(bad.values.argmax())
            why = '%s row %d: shown %r, read_sql %r' % (c, i, text.iloc[i], exp.iloc[i])
            break
)",
             scope);
    // Empty means equal. The row in a message counts from zero.
    return QString::fromStdString(scope["why"].cast<std::string>());
}

// Every file under root as its bytes; the members of a zip (a .ws file)
// unpacked, as a secret compressed inside would not show in the raw bytes.
QStringList files_holding(const QString& root, const QList<QByteArray>& secrets) {
    QStringList out;
    // Without QDir::Hidden the walk would pass over .halvora, where core.conf and the logs are.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A link is skipped so that the search does not follow it out of root; a target inside
        // root is met under its own path.
        if (QFileInfo(path).isSymLink()) continue;
        QByteArray bytes = read_all(path);
        // The unpacked members are added to the raw bytes, not put in their place. A file that
        // begins with PK but cannot be read as a zip gives an empty blob and is still searched
        // raw.
        if (bytes.startsWith("PK")) {
            Gil gil;
            py::dict scope;
            scope["path"] = path.toStdString();
            py::exec("import zipfile\ntry:\n    z = zipfile.ZipFile(path)\n"
                     "    blob = b''.join(z.read(n) for n in z.namelist())\nexcept Exception:\n    blob = b''",
                     scope);
            bytes += QByteArray::fromStdString(scope["blob"].cast<std::string>());
        }
        // An empty secret is left out because every byte string contains the empty one, which
        // would list each file under root.
        if (std::any_of(secrets.begin(), secrets.end(),
                        [&](const QByteArray& s) { return !s.isEmpty() && bytes.contains(s); }))
            out << path;
    }
    return out;
}

}  // namespace

// The tests share one node and one studio and hand their state on: the first leaves a filled
// PostgreSQL form, the second the query in it, the third the loaded worksheet, which the fourth
// filters and groups and the fifth exports. A test picked alone by a filter lacks what the earlier
// ones leave behind.
class SqlRoad : public e2e::Walk<SqlRoad>, protected e2e::RoadNode<SqlRoad> {
protected:
    // The first failure ends the setup with its reason in start_error, so no node is launched for
    // tables that could not be seeded and no studio is started without a node.
    static void SetUpTestSuite() {
        LocalSources& s = LocalSources::shared();
        if (!s.ok()) {
            start_error = "the local servers did not start: " + s.error();
            return;
        }
        start_error = seed(s);
        if (!start_error.isEmpty()) return;
        start_error = launch_node(QStringLiteral("Databases walk"));
        if (!start_error.isEmpty()) return;
        start_studio();
    }
    static void TearDownTestSuite() {
        // The studio quits first, so it does not lose its node while still running.
        quit_studio();
        terminate_node();
    }
    static LocalSources& sources() { return LocalSources::shared(); }
    // The sample's path as this process sees it, for pandas. The connection form shows the path
    // inside the node instead, under /home/ubuntu.
    static QString sqlite_url() { return "sqlite:///" + node_home() + "/halvora/samples/halvora.sqlite"; }

    // Waits for the step's next box and returns it.
    QJsonObject next_box(int timeout_ms = 120000) {
        // Boxes are taken strictly in order, as an index into the studio's full list. With
        // boxes_before 5 and taken 1, indexes 0 to 5 are behind, so this waits for a seventh box
        // and returns index 6. A box that a test leaves untaken is therefore what the next call
        // returns.
        const int seen = boxes_before + taken;
        studio->wait_until([&] { return studio->boxes().size() > seen; }, timeout_ms);
        const QJsonArray all = studio->boxes();
        // On a timeout the result is an empty object and taken stays as it was. Its kind and msg
        // read as empty strings, so the caller's comparison with an expected text fails.
        if (all.size() <= seen) return {};
        ++taken;
        const QJsonObject box = all.at(seen).toObject();
        provoke(box.value("msg").toString());
        return box;
    }
    void act(const QString& action) {
        studio->must("action", {{"name", action}});
        studio->wait_ready();
    }
    bool explore_tab_current() {
        const QJsonArray tabs = studio->must("tabs").value("tabs").toArray();
        return std::any_of(tabs.begin(), tabs.end(), [](const QJsonValue& v) {
            return v.toObject().value("text").toString() == "Explore" && v.toObject().value("current").toBool();
        });
    }
    // The Explore tab with the kind's connection form shown.
    void show_kind(const QString& kind) {
        if (!explore_tab_current()) {
            studio->must("action", {{"name", "action_main_explore_0"}});
            // An ASSERT in a helper returns from the helper only. The calling test goes on, with
            // the failure recorded.
            ASSERT_TRUE(studio->wait_until([&] { return explore_tab_current(); }));
        }
        studio->must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{kind}}});
        // Choosing a kind brings up its form, so the fields may be typed into only after the
        // button of that form is visible.
        const QJsonObject shown = studio->wait_for("find", {{"name", "test_connection_button"}, {"scope", "tab"}},
                                                   [](const QJsonObject& r) { return r.value("visible").toBool(); });
        ASSERT_TRUE(shown.value("visible").toBool()) << dump(shown).toStdString();
    }
    // The form's rows are named by their place; a server's form has host,
    // port, database, user name and password in that order.
    void fill(const QString& field, const QString& value) {
        // The index in this list is the number in the widget's name: "user_name" is
        // dynamic_field_line_edit_3. The order has to match the form's. SQLite's form differs,
        // with the file path in row 0, so fill() is not for it.
        static const QStringList rows = {"host", "port", "database", "user_name", "password"};
        const int row = rows.indexOf(field);
        ASSERT_GE(row, 0) << field.toStdString();
        studio->must("set", {{"name", "dynamic_field_line_edit_" + QString::number(row)}, {"scope", "tab"},
                             {"value", value}});
    }
    // The form filled for a local server ("postgresql" or "mysql").
    void fill_server(const QString& server, const QString& password = QString()) {
        // A null password, the default, stands for the server's own; an empty string that is not
        // null is typed as it is.
        const QJsonObject srv = sources().server(server);
        fill("host", srv["host"].toString());
        fill("port", QString::number(srv["port"].toInt()));
        fill("database", srv["database"].toString());
        fill("user_name", srv["user"].toString());
        fill("password", password.isNull() ? srv["password"].toString() : password);
    }
    // "Test connection" and the box it ends with.
    QJsonObject test_connection() {
        // Waiting for enabled as well as visible matters because a click on a disabled button
        // starts no test, and next_box would then wait out its two minutes.
        const QJsonObject b = studio->wait_for("find", {{"name", "test_connection_button"}, {"scope", "tab"}},
                                               [](const QJsonObject& r) { return r.value("visible").toBool() && r.value("enabled").toBool(); });
        // Records the windows, tabs and modal state at the moment the button was missing, then
        // carries on to the click.
        if (!b.value("visible").toBool()) ADD_FAILURE() << dump(b).toStdString() << dump(studio->call("windows")).toStdString() << dump(studio->call("tabs")).toStdString() << dump(studio->call("modal")).toStdString() << dump(studio->call("find", {{"name", "conn_type_list_widget"}})).toStdString();
        studio->must("click", {{"name", "test_connection_button"}, {"scope", "tab"}});
        return next_box();
    }
    void set_query(const QString& query) {
        studio->must("set", {{"name", "sql_query_text_edit"}, {"scope", "tab"}, {"value", query}});
    }
    // Run Query, then the preview once it shows the columns expected.
    QJsonObject run_query(const QStringList& columns) {
        studio->must("click", {{"name", "run_query_button"}, {"scope", "tab"}});
        // The wait looks at the column names alone, so callers check the row count themselves. The
        // 2000 rows asked for leave room above the 1000 that the preview shows.
        return studio->wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 2000}},
                                [&](const QJsonObject& g) { return columns_of(g) == columns; });
    }
    // Load from the Explore tab: a new worksheet of rows rows.
    QJsonObject load(int rows) {
        // The tabs are counted before the click because the new worksheet is recognised by the
        // count going up. Without that wait, wait_grid could be satisfied by an older worksheet
        // with the same number of rows.
        const int tabs_before = studio->must("tabs").value("tabs").toArray().size();
        studio->must("click", {{"text", "Load"}, {"scope", "tab"}});
        studio->wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() > tabs_before; });
        const QJsonObject g = studio->wait_grid([&](const QJsonObject& g) { return g.value("row_count").toInt() == rows; });
        EXPECT_EQ(g.value("row_count").toInt(), rows) << dump(g).left(2000).toStdString();
        return g;
    }
    // The worksheet exported as a new table through the Save dialog and the
    // kind's form, which fill_form fills.
    void export_to_table(const QString& kind, const std::function<void()>& fill_form, const QString& table) {
        studio->must("action", {{"name", "action_main_export_data_0"}});
        studio->wait_modal("SaveDialog");
        // Setting the combo closes the dialog by itself, with no OK, and leads to the connection
        // form. "Select output" on that form brings the same dialog back, and this second time OK
        // starts the export.
        studio->must("set", {{"name", "output_data_combo"}, {"value", kind}});
        ASSERT_TRUE(studio->wait_no_modal());
        studio->wait_for("find", {{"name", "test_connection_button"}, {"scope", "tab"}},
                         [](const QJsonObject& r) { return r.value("visible").toBool(); });
        // Runs only after the form is shown, which is why the caller passes a function and not a
        // form filled beforehand.
        fill_form();
        studio->must("set", {{"name", "target_table_line_edit"}, {"scope", "tab"}, {"value", table}});
        studio->must("click", {{"text", "Select output"}, {"scope", "tab"}});
        studio->wait_modal("SaveDialog");
        studio->must("click", {{"text", "OK"}});
        ASSERT_TRUE(studio->wait_no_modal());
        // The success box marks the end of the export, so a caller may read the table back once
        // this returns.
        const QJsonObject box = next_box();
        EXPECT_EQ(box.value("kind").toString(), "success") << dump(box).toStdString();
        studio->wait_ready();
    }

    // The boxes this step has taken so far.
    int taken = 0;
};

TEST_F(SqlRoad, PicksTheNodeAndTestsThePostgreSQLConnection) {
    Studio& s = *studio;
    ASSERT_TRUE(s.choose_node(node->name));
    // The Explore tab opens on this machine's files first.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject&) { return true; });

    show_kind("PostgreSQL");
    fill_server("postgresql");
    QJsonObject box = test_connection();
    EXPECT_EQ(box.value("kind").toString(), "information") << dump(box).toStdString();
    EXPECT_EQ(box.value("msg").toString(), "Connection Successful.");

    // A wrong password: the error box, which names no password.
    fill("password", kBadPassword);
    box = test_connection();
    EXPECT_EQ(box.value("kind").toString(), "error") << dump(box).toStdString();
    EXPECT_TRUE(box.value("msg").toString().startsWith("Connection error.\n")) << dump(box).toStdString();
    // An error text could quote the connection URL, where the password stands percent-encoded, so
    // both spellings are looked for.
    for (const QString& secret : {kBadPassword, QString(QUrl::toPercentEncoding(kBadPassword))})
        EXPECT_FALSE(dump(box).contains(secret)) << dump(box).toStdString();
    // The next two tests query through this same form, so the right password has to be put back.
    fill("password", sources().password("postgresql"));
}

TEST_F(SqlRoad, RunQueryPreviewsAThousandRows) {
    set_query(kQuery);
    const QJsonObject preview = run_query({"id", "grp", "amount", "qty"});
    // The query has no limit and the table has 100,000 rows, so the 1000 is the preview's own cap.
    // The 150 rows of iris, further down, fit under it and are shown whole.
    EXPECT_EQ(preview.value("row_count").toInt(), 1000) << dump(preview).left(2000).toStdString();
    EXPECT_EQ(column_values(preview, "id").mid(0, 3).join(","), "0,1,2");
}

TEST_F(SqlRoad, LoadsAWorksheetEqualToReadSql) {
    // Uses the form and the query left by the tests before; unlike the preview, Load brings the
    // full table.
    load(kRows);
    const QString why = differs_from_read_sql(studio->full_grid(), url_of(sources(), "postgresql"), kQuery);
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();
}

TEST_F(SqlRoad, FiltersAddsAFormulaAndGroupsBy) {
    Studio& s = *studio;
    s.must("action", {{"name", "filter_column"}});
    s.wait_modal("FilterDialog");
    s.must("set", {{"name", "filterTextEdit"}, {"value", "col[qty] < 10"}});
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    // This only waits for the filter to take effect. Which rows are left is settled below by the
    // comparison with the SQL query.
    studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() < kRows; });

    s.must("action", {{"name", "formula"}});
    s.wait_modal("FormulaDialog");
    s.must("set", {{"name", "formulaTextEdit"}, {"value", "col[amount] * col[qty]"}});
    s.must("set", {{"name", "newColumnNameLineEdit"}, {"value", "total"}});
    s.must("click", {{"name", "okPushButton"}});
    ASSERT_TRUE(s.wait_no_modal());
    studio->wait_grid([](const QJsonObject& g) { return columns_of(g).contains("total"); });
    // The server does the same filter and formula on its own data, as a check on the worksheet: id
    // 100 has amount 25 and qty 3, so its total is 75.
    const QString q = "select id, grp, amount, qty, amount * qty as total from road_rows where qty < 10 order by id";
    QString why = differs_from_read_sql(studio->full_grid(), url_of(sources(), "postgresql"), q);
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();

    s.must("action", {{"name", "groupby_columns"}});
    s.wait_modal("GroupByDialog");
    s.must("set", {{"name", "groupBy1ComboBox"}, {"value", "grp"}});
    s.must("set", {{"name", "summary1ComboBox"}, {"value", "total"}});
    s.must("set", {{"name", "summaryMethod1ComboBox"}, {"value", "Sum"}});
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    // The groups come from id % 7, and rows of all seven are left after the filter, hence 7 rows.
    const QJsonObject grouped = studio->wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 7; });
    ASSERT_EQ(grouped.value("row_count").toInt(), 7) << dump(grouped).toStdString();
    EXPECT_EQ(column_values(grouped, "grp"), (QStringList{"g0", "g1", "g2", "g3", "g4", "g5", "g6"}))
        << dump(grouped).toStdString();
}

TEST_F(SqlRoad, ExportsToANewPostgreSQLTableThatReadsBackEqual) {
    // Read before the export, which moves the studio on to the connection form.
    const QJsonObject shown = studio->full_grid();
    export_to_table("PostgreSQL", [&] { fill_server("postgresql"); }, "road_grouped");
    // Sorting by grp gives g0 to g6, the order of the grouped worksheet, as rows are compared by
    // position.
    const QString why =
        differs_from_read_sql(shown, url_of(sources(), "postgresql"), "select * from road_grouped order by grp");
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();
}

TEST_F(SqlRoad, MariaDBTestsLoadsAndExportsEqual) {
    show_kind("MySQL");
    fill_server("mysql");
    QJsonObject box = test_connection();
    EXPECT_EQ(box.value("msg").toString(), "Connection Successful.") << dump(box).toStdString();
    fill("password", kBadPassword);
    box = test_connection();
    EXPECT_TRUE(box.value("msg").toString().startsWith("Connection error.\n")) << dump(box).toStdString();
    EXPECT_FALSE(dump(box).contains(kBadPassword)) << dump(box).toStdString();
    // The query and the load below go through this form, so the wrong password must not stay in
    // it.
    fill("password", sources().password("mysql"));

    set_query(kQuery);
    run_query({"id", "grp", "amount", "qty"});
    load(kRows);
    // One reading serves both checks: first against the source table, then against the exported
    // copy.
    const QJsonObject shown = studio->full_grid();
    QString why = differs_from_read_sql(shown, url_of(sources(), "mysql"), kQuery);
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();

    export_to_table("MySQL", [&] { fill_server("mysql"); }, "road_copy");
    why = differs_from_read_sql(shown, url_of(sources(), "mysql"), "select * from road_copy order by id");
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();
}

TEST_F(SqlRoad, SavesTheWorksheetFile) {
    Studio& s = *studio;
    const QString path = QDir::homePath() + "/walk/road_rows.ws";
    ASSERT_TRUE(s.save_worksheet_as(path));
    // PK opens a zip file. This is what makes files_holding unpack the worksheet when it searches
    // for passwords.
    EXPECT_EQ(read_all(path).left(2), QByteArray("PK"));
}

TEST_F(SqlRoad, TheNodesSQLiteSampleLoadsAndTakesANewTable) {
    show_kind("SQLite");
    // The form comes with the sample's path already filled in, so the export below passes an empty
    // function in place of a filler.
    EXPECT_EQ(studio->must("text", {{"name", "dynamic_field_line_edit_0"}, {"scope", "tab"}}).value("text").toString(),
              "/home/ubuntu/halvora/samples/halvora.sqlite");
    const QJsonObject box = test_connection();
    EXPECT_EQ(box.value("msg").toString(), "Connection Successful.") << dump(box).toStdString();

    const QString query = QStringLiteral("select * from iris");
    set_query(query);
    const QJsonObject preview = run_query({"sepal length (cm)", "sepal width (cm)", "petal length (cm)",
                                           "petal width (cm)", "target"});
    EXPECT_EQ(preview.value("row_count").toInt(), 150) << dump(preview).left(1000).toStdString();
    load(150);
    const QJsonObject shown = studio->full_grid();
    QString why = differs_from_read_sql(shown, sqlite_url(), query);
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();

    export_to_table("SQLite", [] {}, "iris_copy");
    // The columns of iris include no key to sort by, so neither query has an order. The comparison
    // relies on SQLite reading both tables back in the order their rows were inserted.
    why = differs_from_read_sql(shown, sqlite_url(), "select * from iris_copy");
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();
}

// The database passwords, and the wrong one typed, are in no log, worksheet
// file, core.conf, box or node file under the road's HOME.
TEST_F(SqlRoad, NoPasswordIsKeptAnywhere) {
    QList<QByteArray> secrets;
    // Six entries, each password plain and percent-encoded; the first is the plain PostgreSQL one,
    // which the lines below use.
    for (const QString& p : {sources().password("postgresql"), sources().password("mysql"), kBadPassword})
        secrets << p.toUtf8() << QUrl::toPercentEncoding(p);
    // Without these two files the search could find nothing simply because there was nothing to
    // look in. The worksheet comes from SavesTheWorksheetFile.
    ASSERT_TRUE(QFileInfo(QDir::homePath() + "/.halvora/core.conf").exists());
    ASSERT_TRUE(QFileInfo(QDir::homePath() + "/walk/road_rows.ws").exists());
    // The search sees a password where one is.
    const QString planted = QDir::homePath() + "/.halvora/logs/planted.log";
    QFile f(planted);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Needs a PostgreSQL password that is not empty, since files_holding leaves empty secrets out
    // and would miss the planted file.
    f.write("x" + secrets.first() + "x");
    // Closing flushes the bytes to disk, where the search reads them.
    f.close();
    // Comparing the whole joined list demands exactly one hit, the planted file.
    EXPECT_EQ(files_holding(QDir::homePath(), secrets).join("\n").toStdString(), planted.toStdString());
    // Has to go before the second search, which expects no hit at all.
    QFile::remove(planted);
    const QStringList holding = files_holding(QDir::homePath(), secrets);
    EXPECT_TRUE(holding.isEmpty()) << holding.join("\n").toStdString();
    EXPECT_FALSE(studio->output().toUtf8().contains(secrets.first()));
}
