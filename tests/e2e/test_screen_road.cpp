// The studio on small screens: on an X server of its own at 1600 x 900 and
// at 1280 x 720, a preview of every kind of source (this machine's files, a
// node's files, an S3 key, a PostgreSQL query) leaves every window inside
// the screen's available geometry, and a load then reads every row the
// source holds.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"
#include "local_sources.h"
#include "road_node.h"
#include "studio.h"

using e2e::dump;
using e2e::json_strings;
using e2e::Studio;
using halvora_test::LocalSources;
using namespace halvoracore;

namespace {

// One test body runs once per screen size, each time against a fresh studio, and drives it by
// named commands through four kinds of source in turn. The suite set-up runs once for both sizes
// and goes step by step: local servers, bucket, endpoint setting, node. The text of the first step
// that fails stays in start_error, and SetUp then skips the tests. Within the walk, to_kind brings
// up a source's form, and wait_preview waits for the grid and then measures the windows. The steps
// share one studio, so later ones build on what earlier ones selected.
const QString kBucket = QStringLiteral("screen-bucket");

// A bucket holding one small csv key, through boto3 on the local server.
QString seed_bucket(const QString& endpoint) {
    // Declared before the dict so that it is destroyed after it: Python objects may be created and
    // released only while the interpreter lock is held.
    Gil gil;
    py::dict scope;
    scope["endpoint"] = endpoint.toStdString();
    scope["bucket"] = kBucket.toStdString();
    // The dict serves as the script's global namespace, which is how endpoint and bucket get in
    // and why gets out. Because why is set to an empty string before the try, success reads back
    // as an empty result and a boto3 error as its text.
    py::exec(R"(
import boto3
why = ''
try:
    c = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='S3RVER',
                     aws_secret_access_key='S3RVER')
    c.create_bucket(Bucket=bucket)
    c.put_object(Bucket=bucket, Key='top.csv', Body=b'name,score\nada,3\nbob,5\ncy,8\n')
except Exception as x:
    why = str(x)
)",
             scope);
    return QString::fromStdString(scope["why"].cast<std::string>());
}

// The windows that do not lie within their screen's available geometry.
QStringList windows_off_screen(Studio& s) {
    QStringList out;
    for (const QJsonValue& v : s.must("windows").value("windows").toArray()) {
        const QJsonObject w = v.toObject();
        const QJsonObject f = w.value("frame").toObject(), a = w.value("available").toObject();
        // Compares all four edges, and touching an edge still counts as inside. With an available
        // area of 1280 x 720 at 0,0, a frame at x 100 with width 1180 ends at 1280 and passes,
        // while width 1181 is reported.
        const bool inside = f["x"].toInt() >= a["x"].toInt() && f["y"].toInt() >= a["y"].toInt() &&
                            f["x"].toInt() + f["width"].toInt() <= a["x"].toInt() + a["width"].toInt() &&
                            f["y"].toInt() + f["height"].toInt() <= a["y"].toInt() + a["height"].toInt();
        if (!inside) out << dump(w);
    }
    return out;
}

}  // namespace

class ScreenRoad : public ::testing::TestWithParam<const char*>, protected e2e::RoadNode<ScreenRoad> {
protected:
    static void SetUpTestSuite() {
        LocalSources& s = LocalSources::shared();
        if (!s.ok()) {
            start_error = "the local servers did not start: " + s.error();
            return;
        }
        start_error = seed_bucket(s.s3_endpoint_url());
        if (!start_error.isEmpty()) return;
        core_conf_glbl.set_s3__endpoint_url(s.s3_endpoint_url());
        start_error = launch_node(QStringLiteral("Screen walk"));
        if (!start_error.isEmpty()) return;
    }
    // GoogleTest calls this even when the set-up returned early, so terminate_node also runs when
    // launch_node was never reached.
    static void TearDownTestSuite() { terminate_node(); }
    void SetUp() override {
        // A skip raised here keeps the test body from running, so a set-up that could not finish
        // is reported as skipped, with its reason, instead of as a failed walk.
        if (!start_error.isEmpty()) GTEST_SKIP() << start_error.toStdString();
    }

    // Selects the kind, then waits until a widget of its form is visible, since being found is not
    // enough. The assertion ends only this method, not the test that called it.
    void to_kind(Studio& s, const QString& kind, const QString& shown_widget) {
        s.must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{kind}}});
        const QJsonObject r = s.wait_for("find", {{"name", shown_widget}, {"scope", "tab"}},
                                         [](const QJsonObject& f) { return f.value("visible").toBool(); });
        ASSERT_TRUE(r.value("visible").toBool()) << kind.toStdString() << " " << dump(r).toStdString();
    }
    // The preview grid once it shows rows rows (any, for a sample of a file).
    void wait_preview(Studio& s, int rows, const QString& what) {
        // Used both as the wait's condition and for the final expectation. With rows at 3 only a
        // count of exactly 3 passes; with -1 any count from 1 up does.
        const auto shown = [&](const QJsonObject& r) {
            const int n = r.value("row_count").toInt();
            return rows < 0 ? n > 0 : n == rows;
        };
        const QJsonObject g = s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 3}}, shown);
        EXPECT_TRUE(shown(g)) << what.toStdString() << " " << dump(g).left(500).toStdString();
        // Measured only after the grid has been waited for, so the frames are those the filled
        // preview leaves behind.
        const QStringList off = windows_off_screen(s);
        EXPECT_TRUE(off.isEmpty()) << "after the preview of " << what.toStdString() << ":\n"
                                   << off.join("\n").toStdString();
    }

    // Static because the suite set-up fills it before any fixture object exists, and each test
    // gets a new object.
    static inline QString start_error;
};

TEST_P(ScreenRoad, EveryKindsPreviewKeepsTheWindowsOnTheScreen) {
    Studio s;
    // Environment and screen size have to be set before start. HOME is the same folder from which
    // the sample path below is built.
    s.set_env("HOME", QDir::homePath());
    s.set_screen(GetParam());
    ASSERT_TRUE(s.start()) << s.error().toStdString();
    // The studio puts its samples in place as it starts; one goes to the node.
    const QString sample = QDir::homePath() + "/halvora/samples/data/boston.csv";
    // A new QFileInfo is made on each poll because one object may cache the size it read first.
    ASSERT_TRUE(s.wait_until([&] { return QFileInfo(sample).size() > 0; }));
    QDir().mkpath(node_home() + "/data");
    QFile in(sample), out(node_home() + "/data/boston.csv");
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    ASSERT_GT(out.write(in.readAll()), 0);
    // Flushes the buffered bytes now. Otherwise out would stay open until the test ends, and the
    // node could serve a short or empty file.
    out.close();
    // A baseline before any source is picked, so that a window already off the screen at start is
    // told apart from one moved by a preview.
    EXPECT_TRUE(windows_off_screen(s).isEmpty()) << windows_off_screen(s).join("\n").toStdString();
    ASSERT_TRUE(s.choose_node(node->name));

    // This machine's files: the start-up walk opens the sample folder.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject& r) { return r.value("ok").toBool(); });
    wait_preview(s, -1, "a local file");

    to_kind(s, "Cloud Node File", "navigate_tree_view");
    // The folder is expanded first because its child is addressed by path in the next step; both
    // waits last until the tree answers ok.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"scope", "tab"}, {"path", QJsonArray{"data"}}, {"how", "expand"}},
               [](const QJsonObject& r) { return r.value("ok").toBool(); });
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"scope", "tab"}, {"path", QJsonArray{"data", "boston.csv"}}},
               [](const QJsonObject& r) { return r.value("ok").toBool(); });
    wait_preview(s, -1, "a node file");

    to_kind(s, "AWS S3", "browse_bucket_button");
    s.must("set", {{"name", "cloud_config_combo"}, {"scope", "tab"}, {"value", "I will enter my credentials"}});
    s.must("type", {{"name", "aws_access_key_edit"}, {"scope", "tab"}, {"text", "S3RVER"}, {"clear", true}});
    s.must("type", {{"name", "aws_secret_key_edit"}, {"scope", "tab"}, {"text", "S3RVER"}, {"clear", true}});
    // This entry of the combo fetches the bucket list, so the credentials have to be typed before
    // it. The bucket itself is picked only once the list contains it.
    s.must("set", {{"name", "bucket_combo"}, {"scope", "tab"}, {"value", "Load Buckets"}});
    s.wait_for("find", {{"name", "bucket_combo"}, {"scope", "tab"}},
               [](const QJsonObject& r) { return json_strings(r.value("items")).contains(kBucket); });
    s.must("set", {{"name", "bucket_combo"}, {"scope", "tab"}, {"value", kBucket}});
    s.must("click", {{"name", "browse_bucket_button"}, {"scope", "tab"}});
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"scope", "tab"}, {"path", QJsonArray{"top.csv"}}},
               [](const QJsonObject& r) { return r.value("ok").toBool(); });
    // Three rows: ada, bob and cy; the header line of the key is not counted.
    wait_preview(s, 3, "an S3 key");

    to_kind(s, "PostgreSQL", "test_connection_button");
    const QJsonObject srv = LocalSources::shared().server("postgresql");
    // The order matters, as each value goes to the field with its index: 0 host, 1 port, 2
    // database, 3 user, 4 password.
    const QStringList values = {srv["host"].toString(), QString::number(srv["port"].toInt()),
                                srv["database"].toString(), srv["user"].toString(), srv["password"].toString()};
    for (int i = 0; i < values.size(); ++i)
        s.must("set", {{"name", "dynamic_field_line_edit_" + QString::number(i)}, {"scope", "tab"}, {"value", values[i]}});
    // generate_series includes both ends, so 1 to 4 gives the four rows awaited below.
    s.must("set", {{"name", "sql_query_text_edit"}, {"scope", "tab"},
                   {"value", "select n, n * 10 as tens from generate_series(1, 4) as n"}});
    s.must("click", {{"name", "run_query_button"}, {"scope", "tab"}});
    wait_preview(s, 4, "a query");

    // The four rows' preview set its rows field; another kind and back, and
    // the load of a longer query reads all of it.
    to_kind(s, "MySQL", "test_connection_button");
    to_kind(s, "PostgreSQL", "test_connection_button");
    // Far more rows than the preview's four, so a row limit left over from it would show as a
    // short load. No preview is run for this query.
    s.must("set", {{"name", "sql_query_text_edit"}, {"scope", "tab"},
                   {"value", "select n from generate_series(1, 506) as n"}});
    // Counted before the click; counted afterwards, the new tab might already be included and the
    // wait for a larger number would not end.
    const int tabs_before = s.must("tabs").value("tabs").toArray().size();
    s.must("click", {{"text", "Load"}, {"scope", "tab"}});
    s.wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() > tabs_before; });
    const QJsonObject g = s.wait_grid([](const QJsonObject& r) { return r.value("row_count").toInt() == 506; });
    EXPECT_EQ(g.value("row_count").toInt(), 506) << dump(g).left(500).toStdString();
    EXPECT_TRUE(windows_off_screen(s).isEmpty()) << windows_off_screen(s).join("\n").toStdString();

    const QStringList faults = s.boxes_of_kinds(0, {"error", "critical", "warning"});
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    EXPECT_TRUE(s.quit());
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenRoad, ::testing::Values("1600x900", "1280x720"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             // GoogleTest does not accept every character in a parameter name, so
                             // the size becomes a plain suffix: 1600x900 gives At1600_900.
                             return "At" + QString(p.param).replace('x', '_').toStdString();
                         });
