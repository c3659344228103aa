// The database explorers through a real node on this machine, against the
// local PostgreSQL and MariaDB and the node's SQLite sample: connection
// tests from the button, and Run Query previews.
#include <gtest/gtest.h>

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>

#include "common_widgets/hlv_sql_text_edit.h"
#include "enabled_spy.h"
#include "explore_fixture.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "local_sources.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include <QLabel>
#include "shared/app_def.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_view/sheet_view.h"
#include "sql_sources/relational_explorers.h"
#include "sql_sources/relational_widget.h"
#include "sql_sources/sql_query_widget.h"
#include "test_support.h"

using namespace halvoracore;
using halvora_test::LocalSources;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// Drives the relational connection forms through a running node and checks what they report
// against what the databases themselves hold. The suite seeds one table of 30 rows in both
// servers; each test then starts a node, makes explorers through the fixture, fills in their forms
// and waits for a message box, a preview or a loaded sheet. Direct Python connections that bypass
// the node count rows or read the same query as a reference. The seeded table is shared by the
// tests, so none of them may change it.
const QString kBadPassword = QStringLiteral("Wr0ng/p@ss%word");

// A table of known rows in the servers' database "halvora".
void seed_boston(const LocalSources& s) {
    // The lock is declared before the dict, so the dict is destroyed first, while the lock is
    // still held. The other Python helpers here keep the same order.
    Gil gil;
    py::dict scope;
    for (const char* kind : {"postgresql", "mysql"}) {
        const QJsonObject srv = s.server(kind);
        scope["url"] = QStringLiteral("%1://%2:%3@%4:%5/%6")
                           .arg(QLatin1String(kind) == "postgresql" ? "postgresql+psycopg2" : "mysql+pymysql",
                                srv["user"].toString(), srv["password"].toString(), srv["host"].toString())
                           .arg(srv["port"].toInt())
                           .arg(srv["database"].toString())
                           .toStdString();
        // Gives 30 rows: crim runs from 0.0 to 2.9, rm from 0 to 29 without repeats, and chas
        // cycles through a, b, c. Replacing the table makes the seeding repeatable, and
        // index=False keeps the frame's index from becoming a fourth column.
        py::exec(R"(
import pandas as pd, sqlalchemy
e = sqlalchemy.create_engine(url)
pd.DataFrame({'crim': [0.1 * i for i in range(30)], 'rm': list(range(30)), 'chas': ['a', 'b', 'c'] * 10}).to_sql(
    'boston', e, index=False, if_exists='replace')
e.dispose()
)",
                 scope);
    }
}

// Counts the rows over a connection of its own to PostgreSQL, so the answer does not depend on the
// node under test. The seeded table gives 30.
int boston_rows(const LocalSources& s) {
    Gil gil;
    py::dict scope;
    const QJsonObject srv = s.server("postgresql");
    scope["url"] = QStringLiteral("postgresql+psycopg2://%1:%2@%3:%4/%5")
                       .arg(srv["user"].toString(), srv["password"].toString(), srv["host"].toString())
                       .arg(srv["port"].toInt())
                       .arg(srv["database"].toString())
                       .toStdString();
    // The dict serves as the script's global scope, so n is still there to be read after the
    // script ends.
    py::exec("import sqlalchemy\ne = sqlalchemy.create_engine(url)\n"
             "with e.connect() as c: n = c.exec_driver_sql('select count(*) from boston').scalar()\n"
             "e.dispose()",
             scope);
    return scope["n"].cast<int>();
}

// Fixture that owns the explorers a test makes and fills in their forms. The raw pointers handed
// to tests stay valid until TearDown clears the list.
class RelationalNode : public ExplorePageTest {
protected:
    // Hides the base class's static function of the same name, so that one has to be called
    // explicitly. If the local servers are not available, seeding is skipped here and SetUp
    // reports the reason for each test.
    static void SetUpTestSuite() {
        FrameTest::SetUpTestSuite();
        LocalSources& s = LocalSources::shared();
        if (s.ok()) seed_boston(s);
    }
    void SetUp() override {
        ExplorePageTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can take the
        // servers for granted.
        ASSERT_TRUE(sources().ok()) << sources().error().toStdString();
        page->show();
    }
    void TearDown() override {
        // Background threads may still be using an explorer, so they get up to 20 seconds to end
        // before the explorers are destroyed. The result is ignored: after a timeout, teardown
        // goes on.
        wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 20000);
        // The explorers were given raw pointers to the page, preview, api and context, so they go
        // before the base class tears down.
        explorers.clear();
        ExplorePageTest::TearDown();
    }
    static LocalSources& sources() { return LocalSources::shared(); }
    void start_node() {
        // A fatal failure while launching returns from this helper before the node is made the
        // current one.
        ASSERT_NO_FATAL_FAILURE(launch_node(QStringLiteral("Databases node")));
        ctx->set_current_ready_node(node);
    }

    // Builds an explorer, displays it and makes it the active one, then hands ownership to the
    // list and returns a raw pointer. The explorer made last is therefore the active one; a test
    // that goes back to an earlier one for a query must set that itself.
    template <class T>
    T* make(ExploreMode mode = ExploreMode::LOAD) {
        auto e = std::make_unique<T>(page.get(), column, preview.get(), api.get(), ctx.get(), ExploreTask::make(mode));
        T* raw = e.get();
        raw->get_name();
        raw->display();
        ctx->active_conn_explorer = raw;
        explorers.push_back(std::move(e));
        return raw;
    }
    // Finds the edit by its "field_name" property. An unknown name records a fatal failure, which
    // leaves only this function; the calling test carries on.
    static void set(RelationalExplorer* e, const QString& field, const QString& value) {
        for (QLineEdit* edit : e->widget->ui->dynamic_field_line_edits)
            if (edit->property("field_name") == field) {
                edit->setText(value);
                return;
            }
        FAIL() << "no field " << field.toStdString();
    }
    // The form filled in for one of the local servers.
    void fill_server(RelationalExplorer* e, const QString& server, const QString& password = QString()) {
        // A null password stands for the server's own. The test is for null, not empty, so a
        // non-null empty string would be typed in as an empty password.
        const QJsonObject s = sources().server(server);
        set(e, "host", s["host"].toString());
        set(e, "port", QString::number(s["port"].toInt()));
        set(e, "database", s["database"].toString());
        set(e, "user_name", s["user"].toString());
        set(e, "password", password.isNull() ? s["password"].toString() : password);
    }
    // As in fill_server, a null password selects the server's own. The URL serves both as input
    // for the custom explorer and for the direct reads in equals_read_sql.
    QString pg_url(const QString& password = QString()) const {
        const QJsonObject s = sources().server("postgresql");
        return QStringLiteral("postgresql+psycopg2://%1:%2@%3:%4/%5")
            .arg(s["user"].toString(), QString(QUrl::toPercentEncoding(password.isNull() ? s["password"].toString() : password)),
                 s["host"].toString())
            .arg(s["port"].toInt())
            .arg(s["database"].toString());
    }
    // Clicks the test button and waits for its box.
    QJsonObject run_test(RelationalExplorer* e, MsgBoxRecording& boxes) {
        // The recording keeps growing through a test, so the new box is recognised by the count
        // taken before the click.
        const int before = boxes.boxes().size();
        e->widget->ui->test_connection_button->click();
        // Checked straight after the click, before any waiting: the click handler itself has to
        // disable the button.
        EXPECT_FALSE(e->widget->ui->test_connection_button->isEnabled());
        // The explorer's thread pointer becoming null marks the end of the test. Only EXPECT
        // checks are used, because GoogleTest's fatal ones cannot stand in a function that returns
        // a value.
        EXPECT_TRUE(wait_until([&] { return !e->test_relational_conn_thread; }, 60000));
        EXPECT_TRUE(e->widget->ui->test_connection_button->isEnabled());
        const auto all = boxes.boxes();
        EXPECT_EQ(all.size(), before + 1);
        // Without a new box the result is an empty object, whose "msg" reads as empty text, rather
        // than the box of an earlier run.
        return all.size() > before ? all.last() : QJsonObject();
    }

    std::vector<std::unique_ptr<RelationalExplorer>> explorers;
};

}  // namespace

TEST_F(RelationalNode, ConnectionTestsFromTheButtonSayWhatHappened) {
    start_node();
    MsgBoxRecording boxes;
    auto* pg = make<PostgreSQLExplorer>();
    fill_server(pg, "postgresql");
    // The button stays disabled from the click until the box has been closed.
    EnabledSpy spy(&boxes);
    pg->widget->ui->test_connection_button->installEventFilter(&spy);
    QJsonObject box = run_test(pg, boxes);
    // The spy watches this one run only; the button is clicked again further down.
    pg->widget->ui->test_connection_button->removeEventFilter(&spy);
    EXPECT_EQ(box["msg"].toString(), "Connection Successful.");
    EXPECT_EQ(box["kind"].toString(), "information");
    // Two changes are expected: disabled while 0 boxes are recorded, then enabled once there is 1.
    EXPECT_EQ(spy.seen, (QList<QPair<bool, int>>{{false, 0}, {true, 1}}));

    // Redshift speaks PostgreSQL's protocol; MariaDB for MySQL; the custom
    // kind by URL, to the server and to the node's sample file.
    auto* rs = make<RedshiftExplorer>();
    fill_server(rs, "postgresql");
    auto* my = make<MYSQLExplorer>();
    fill_server(my, "mysql");
    auto* custom = make<CustomExplorer>();
    set(custom, "connection_url", pg_url());
    auto* custom_lite = make<CustomExplorer>();
    set(custom_lite, "connection_url", "sqlite:////home/ubuntu/halvora/samples/halvora.sqlite");
    // No field is filled in, so this explorer has to connect with what its form holds from the
    // start.
    auto* lite = make<SqLiteExplorer>();
    // A braced list in a range-based for needs one common element type, hence the casts to the
    // base class.
    for (RelationalExplorer* e : {static_cast<RelationalExplorer*>(rs), static_cast<RelationalExplorer*>(my),
                                  static_cast<RelationalExplorer*>(custom), static_cast<RelationalExplorer*>(custom_lite),
                                  static_cast<RelationalExplorer*>(lite)}) {
        box = run_test(e, boxes);
        EXPECT_EQ(box["msg"].toString(), "Connection Successful.") << e->get_name().toStdString() << ": "
                                                                   << box["msg"].toString().toStdString();
    }

    // A wrong password: an error that names no password, anywhere.
    const QString log_path = log_manager_glbl.log_file_path();
    // Remembers where the log ends now, so that only what is written from the wrong-password
    // attempts onwards is searched below.
    const qint64 log_before = QFileInfo(log_path).size();
    fill_server(pg, "postgresql", kBadPassword);
    box = run_test(pg, boxes);
    EXPECT_TRUE(box["msg"].toString().startsWith("Connection error.\n")) << box["msg"].toString().toStdString();
    EXPECT_TRUE(box["user_error"].toBool());
    set(custom, "connection_url", pg_url(kBadPassword));
    const QJsonObject url_box = run_test(custom, boxes);
    EXPECT_TRUE(url_box["msg"].toString().startsWith("Connection error.\n"));
    QFile mlog(qEnvironmentVariable("HALVORA_MSGBOX_LOG"));
    ASSERT_TRUE(mlog.open(QIODevice::ReadOnly));
    const QByteArray recorded = mlog.readAll();
    QFile log(log_path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    log.seek(log_before);
    const QByteArray studio_log = log.readAll();
    // Collects the log of worker "0" first, then those of the workers behind both explorers that
    // tried the wrong password.
    QString node_logs = std::get<0>(api->view_logs(node, "0"));
    for (const auto& client : pg->node_instance_id_webs_client_dict)
        node_logs += std::get<0>(api->view_logs(node, client->worker_id));
    for (const auto& client : custom->node_instance_id_webs_client_dict)
        node_logs += std::get<0>(api->view_logs(node, client->worker_id));
    // Empty logs would pass the search below without proving anything.
    EXPECT_FALSE(node_logs.isEmpty());
    // The wrong password contains characters that are escaped in URLs, so it has two spellings:
    // Wr0ng/p@ss%word and Wr0ng%2Fp%40ss%25word. A search for one would miss the other.
    for (const QString& secret : {kBadPassword, QString(QUrl::toPercentEncoding(kBadPassword)),
                                  sources().password("postgresql")}) {
        EXPECT_FALSE(recorded.contains(secret.toUtf8())) << secret.toStdString();
        EXPECT_FALSE(studio_log.contains(secret.toUtf8())) << secret.toStdString();
        EXPECT_FALSE(node_logs.contains(secret)) << secret.toStdString();
    }

    // A typo in the SQLite file: refused, and no file is made on the node.
    set(lite, "database", "/home/ubuntu/halvora/samples/halvora.sqlit");
    // SQLite normally creates a missing database file when it connects, so a mistyped path could
    // pass as a successful test and leave an empty file behind. Both the message and the absence
    // of the file are checked.
    box = run_test(lite, boxes);
    EXPECT_TRUE(box["msg"].toString().startsWith("Connection error.\n"));
    EXPECT_TRUE(box["msg"].toString().contains("no database file")) << box["msg"].toString().toStdString();
    EXPECT_FALSE(QFileInfo::exists(home() + "/halvora/samples/halvora.sqlit"));

    // A test still running when its explorer is hidden reports all the same.
    fill_server(pg, "postgresql");
    // run_test is not used here, since the explorer has to be hidden between the click and the
    // result.
    const int n = boxes.boxes().size();
    pg->widget->ui->test_connection_button->click();
    pg->hide();
    // Displays another explorer and makes it active while the first one's test is pending. The
    // hidden one stays alive in the fixture's list, so its result still has somewhere to arrive.
    make<SqLiteExplorer>();
    ASSERT_TRUE(wait_until([&] { return !pg->test_relational_conn_thread; }, 60000));
    ASSERT_EQ(boxes.boxes().size(), n + 1);
    EXPECT_EQ(boxes.boxes().last()["msg"].toString(), "Connection Successful.");
    EXPECT_TRUE(pg->widget->ui->test_connection_button->isEnabled());
}

// Covers two ways to lack a driver: an explorer kind whose Python package is named in the message,
// and a custom URL that asks for a driver by name.
TEST_F(RelationalNode, KindsWithoutADriverHereSayWhatIsMissing) {
    start_node();
    MsgBoxRecording boxes;
    auto* sf = make<SnowflakeExplorer>();
    for (const char* f : {"account", "database", "user_name", "password"}) set(sf, f, "x");
    QJsonObject box = run_test(sf, boxes);
    EXPECT_TRUE(box["msg"].toString().contains("snowflake-connector-python")) << box["msg"].toString().toStdString();
    auto* custom = make<CustomExplorer>();
    set(custom, "connection_url", "oracle+cx_oracle://u:p@127.0.0.1:1/x");
    box = run_test(custom, boxes);
    EXPECT_TRUE(box["msg"].toString().startsWith("Connection error.\n")) << box["msg"].toString().toStdString();
    // Looks for the password as it stands in the URL, between colon and at sign; the bare letter p
    // would match ordinary words of the message.
    EXPECT_FALSE(box["msg"].toString().contains(":p@"));
}

// A worker that answers a test without any result: never a success.
TEST_F(RelationalNode, AnAnswerWithoutAResultIsAConnectionError) {
    // Python imports a module named sitecustomize at startup if it finds one on its path. This one
    // replaces the handler for connection tests with a function that returns an empty answer. The
    // folder is deleted when the test ends, so it outlasts the node's start.
    QTemporaryDir patch;
    QFile site(patch.path() + "/sitecustomize.py");
    ASSERT_TRUE(site.open(QIODevice::WriteOnly));
    site.write("from hlv_engine.node.handlers import storage\n"
               "storage.HANDLERS['TestRelationalConnRequest'] = lambda worker, payload, bins: {}\n");
    site.close();
    const QByteArray old = qgetenv("HALVORA_PYTHONPATH");
    // The patch folder comes first, ahead of the source and native folders that the engine is
    // imported from. The variable has to be set before the node starts and is put back right
    // after, so that later tests start an unpatched node.
    qputenv("HALVORA_PYTHONPATH", (patch.path() + ":" HALVORA_PYTHON_SRC_DIR ":" HALVORA_NATIVE_DIR).toUtf8());
    start_node();
    // A null value means the variable was not set before, so it is removed again instead of being
    // left behind as an empty one.
    if (old.isNull())
        qunsetenv("HALVORA_PYTHONPATH");
    else
        qputenv("HALVORA_PYTHONPATH", old);
    MsgBoxRecording boxes;
    auto* pg = make<PostgreSQLExplorer>();
    fill_server(pg, "postgresql");
    const QJsonObject box = run_test(pg, boxes);
    EXPECT_TRUE(box["msg"].toString().startsWith("Connection error.\nThe node answered without a result"))
        << box["msg"].toString().toStdString();
}

TEST_F(RelationalNode, RunQueryPreviewsRowsAndNeverChangesTheTable) {
    start_node();
    MsgBoxRecording boxes;
    auto* pg = make<PostgreSQLExplorer>();
    fill_server(pg, "postgresql");
    // The filter is commented out and must stay so: applied, crim > 1 would leave only the 19 rows
    // with rm from 11 to 29. Thirty rows show that the comment was respected.
    pg->sql_query_widget->sql_query_text_edit->setPlainText("select * \nfrom boston \n-- where crim > 1\nlimit 1000");
    pg->sql_query_widget->run_query_button->click();
    // The streamed details, including the last 3000 bytes of the log, are gathered only if the
    // wait fails.
    ASSERT_TRUE(wait_until([&] { return preview_rows() == 30; }, 60000))
        << boxes.boxes().size() << " " << preview_rows() << " "
        << (preview->notice_label ? preview->notice_label->text().toStdString() : std::string()) << [] {
               QFile f(log_manager_glbl.log_file_path());
               f.open(QIODevice::ReadOnly);
               return f.readAll().right(3000).toStdString();
           }();
    EXPECT_TRUE(boxes.boxes().isEmpty());

    // A folder the servers' own user may write in: only the refusal keeps it empty.
    QTemporaryDir marks;
    QFile::setPermissions(marks.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    auto* my = make<MYSQLExplorer>();
    fill_server(my, "mysql");
    // Each statement tries to write in another way. In the second, PostgreSQL's standard strings
    // end at the quote after the backslash, so COMMIT and DROP TABLE are real statements; a check
    // that took the backslash as an escape would see one harmless literal. The third runs a shell
    // command on the server, and the last is a SELECT that writes a file.
    const struct {
        RelationalExplorer* e;
        QString sql;
    } refused[] = {
        {pg, "delete from boston"},
        {pg, "SELECT 'a\\' AS a; COMMIT; DROP TABLE boston; -- '"},
        {pg, "COPY (SELECT 1) TO PROGRAM 'touch " + marks.path() + "/program'"},
        {my, "SELECT 1 INTO OUTFILE '" + marks.path() + "/outfile'"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.sql.toStdString());
        const int before = boxes.boxes().size();
        // The MySQL explorer was made last and is the active one, so the explorer under test is
        // made active before its query runs.
        ctx->active_conn_explorer = r.e;
        r.e->sql_query_widget->sql_query_text_edit->setPlainText(r.sql);
        r.e->sql_query_widget->run_query_button->click();
        ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() > before; }, 60000));
        EXPECT_TRUE(boxes.boxes().last()["msg"].toString().startsWith("Preview Error:"))
            << boxes.boxes().last()["msg"].toString().toStdString();
        // Checked after each statement, so a lost row is reported under the statement that caused
        // it, which the trace above names.
        EXPECT_EQ(boston_rows(sources()), 30);
        EXPECT_TRUE(QDir(marks.path()).isEmpty());
    }
}

namespace {

// The frame pandas.read_sql gives for the query, and whether the sheet's equals it.
bool equals_read_sql(const DataFrameHandle& df, const QString& url, const QString& query, std::string* why) {
    Gil gil;
    py::dict scope;
    // Takes a reference of its own to the frame, so the handle's reference is left untouched when
    // the dict is destroyed.
    scope["df"] = py::reinterpret_borrow<py::object>(df.ptr());
    scope["url"] = url.toStdString();
    scope["query"] = query.toStdString();
    // The comparison covers column names and types as well as values. The sheet's index is dropped
    // because read_sql numbers its rows from 0. Only a mismatch is caught and turned into text; a
    // failing connection or query comes out as a C++ exception.
    py::exec(R"(
import pandas as pd, sqlalchemy
e = sqlalchemy.create_engine(url)
expected = pd.read_sql(query, e)
e.dispose()
try:
    pd.testing.assert_frame_equal(df.reset_index(drop=True), expected)
    why = ''
except AssertionError as x:
    why = str(x)
)",
             scope);
    *why = scope["why"].cast<std::string>();
    // An empty reason means the frames are equal; otherwise it holds pandas' description of the
    // difference.
    return why->empty();
}

}  // namespace

TEST_F(RelationalNode, LoadsEqualReadSqlAndSavesMakeNewTablesOnly) {
    start_node();
    MsgBoxRecording boxes;
    // The node and the reference read the table separately, and SQL promises no row order without
    // ORDER BY. The values of rm are unique, so the order is fully determined.
    const QString query = QStringLiteral("select * from boston order by rm");
    auto* pg = make<PostgreSQLExplorer>();
    fill_server(pg, "postgresql");
    auto* my = make<MYSQLExplorer>();
    fill_server(my, "mysql");
    auto* lite = make<SqLiteExplorer>();
    const QJsonObject mys = sources().server("mysql");
    const QString my_url = QStringLiteral("mysql+pymysql://%1:%2@%3:%4/%5")
                               .arg(mys["user"].toString(), QString(QUrl::toPercentEncoding(mys["password"].toString())),
                                    mys["host"].toString())
                               .arg(mys["port"].toInt())
                               .arg(mys["database"].toString());
    // seed_boston does not write this file: the sample has to bring a boston table of its own for
    // the shared query.
    const QString lite_url = "sqlite:///" + home() + "/halvora/samples/halvora.sqlite";
    // Declared outside the loop because the last sheet loaded is used afterwards. SQLite must stay
    // last in the list, since its rows are the ones exported to PostgreSQL.
    std::unique_ptr<SheetView> sheet;
    const struct {
        RelationalExplorer* e;
        QString url;
    } loads[] = {{pg, pg_url()}, {my, my_url}, {lite, lite_url}};
    int tab = 2;
    for (const auto& c : loads) {
        SCOPED_TRACE(c.e->get_name().toStdString());
        c.e->sql_query_widget->sql_query_text_edit->setPlainText(query);
        auto [conf, error] = c.e->get_conn_conf();
        ASSERT_TRUE(conf) << error.toStdString();
        sheet = Tab::create<SheetView>(tab++, QStringLiteral("boston"), ctx.get(), conf, node,
                                       std::make_shared<PandasEngConf>());
        sheet->open();
        // Waits for the end of the load first; the state checked next tells whether it succeeded.
        ASSERT_TRUE(wait_until([&] { return sheet->load_finished(); }, 120000));
        ASSERT_EQ(sheet->state, TabState::READY) << (boxes.boxes().isEmpty() ? "" : boxes.boxes().last()["msg"].toString().toStdString());
        std::string why;
        EXPECT_TRUE(equals_read_sql(sheet->data_frame(), c.url, query, &why)) << why;
    }

    // Saving the SQLite rows into PostgreSQL: a new table, then refused, then no name.
    auto* save = make<PostgreSQLExplorer>(ExploreMode::SAVE);
    fill_server(save, "postgresql");
    // The form offers a table name by itself. The first export below relies on that name not being
    // in the database yet.
    const QString table = save->widget->ui->target_table_line_edit->text();
    ASSERT_TRUE(table.startsWith("table_"));
    // Runs one export under the given name and returns the box it ends with. The job's callback
    // uses the sheet by reference, so the sheet must not be replaced before that box has appeared.
    auto export_to = [&](const QString& name) {
        save->widget->ui->target_table_line_edit->setText(name);
        auto [conf, error] = save->get_conn_conf();
        EXPECT_TRUE(conf) << error.toStdString();
        const int before = boxes.boxes().size();
        // A QPointer becomes null if the job object is deleted, so it never dangles; nothing here
        // deletes the job.
        QPointer<ExportDataThread> job = new ExportDataThread(
            sheet->tab_widget, ctx.get(), sheet->wsm, conf, nullptr, nullptr, std::nullopt,
            [&](ExportDataThread* j) { sheet->_on_export_data_finished(j); }, QStringLiteral("Data export completed"),
            QStringLiteral("Could not complete Data Export"));
        job->start();
        EXPECT_TRUE(wait_until([&] { return boxes.boxes().size() > before; }, 120000));
        return boxes.boxes().isEmpty() ? QJsonObject() : boxes.boxes().last();
    };
    QJsonObject box = export_to(table);
    EXPECT_EQ(box["kind"].toString(), "success") << box["msg"].toString().toStdString();
    std::string why;
    EXPECT_TRUE(equals_read_sql(sheet->data_frame(), pg_url(), "select * from " + table, &why)) << why;
    box = export_to(table);
    EXPECT_TRUE(box["msg"].toString().contains("exists already")) << box["msg"].toString().toStdString();
    // The refused export must leave the table as it was. Had the rows been appended, each would be
    // there twice and the comparison would fail.
    EXPECT_TRUE(equals_read_sql(sheet->data_frame(), pg_url(), "select * from " + table, &why)) << why;
    box = export_to(QString());
    EXPECT_TRUE(box["msg"].toString().contains("No destination table name given")) << box["msg"].toString().toStdString();

    // The worksheet file of a database load holds no password.
    {
        // Loads from PostgreSQL again, because the sheet left from the loop came from a SQLite
        // file and had no password to leak. Assigning the new sheet destroys the old one, which is
        // possible now that the exports are over.
        auto [conf, error] = pg->get_conn_conf();
        ASSERT_TRUE(conf);
        sheet = Tab::create<SheetView>(tab++, QStringLiteral("pg"), ctx.get(), conf, node,
                                       std::make_shared<PandasEngConf>());
        sheet->open();
        ASSERT_TRUE(wait_until([&] { return sheet->load_finished(); }, 120000));
    }
    QTemporaryDir ws_dir;
    const QString ws_path = ws_dir.filePath("boston.ws");
    // The wait below takes the file's existence as a sign of the save, so none may be there
    // beforehand.
    QFile::remove(ws_path);
    sheet->_save_ws(std::make_shared<LocalFileConnConf>(ws_path));
    // A file can exist before it is completely written, so the sheet must also be back in its
    // ready state.
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(ws_path) && sheet->state == TabState::READY; }, 120000));
    // Taken only after the last wait: holding the lock while waiting would block any other thread
    // that needs Python.
    Gil gil;
    py::dict scope;
    scope["path"] = ws_path.toStdString();
    // The worksheet file is a zip archive whose members may be compressed, so a search of the raw
    // bytes could miss the password. Every member is unpacked and joined first.
    py::exec("import zipfile\nz = zipfile.ZipFile(path)\nblob = b''.join(z.read(n) for n in z.namelist())", scope);
    const std::string blob = scope["blob"].cast<std::string>();
    // Guards the search that follows, which would succeed on an empty archive.
    EXPECT_FALSE(blob.empty());
    EXPECT_EQ(blob.find(sources().password("postgresql").toStdString()), std::string::npos);
    QFile::remove(ws_path);
}
