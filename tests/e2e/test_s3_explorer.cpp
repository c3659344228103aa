// The S3 road on the real executable: the local S3 server and a node of this
// machine are started before the studio, under the same HOME, and the walk
// goes through the Explore tab's "AWS S3" page as a user would: accounts and
// typed keys, Load Buckets, Browse and its pages, previews, loads of a key
// and of folders, exports to new keys read back with boto3, New Folder, a
// wrong key id, and at last the servers made known by `make sources`. The
// steps build on each other: they run in order on one studio and one node.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"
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
using namespace halvoracore;

namespace {

const QString kBucket = QStringLiteral("road-bucket");
// A key id no server knows, looked for afterwards where no key may be.
const QString kWrongKeyId = QStringLiteral("AKIAROADWRONGKEY0042");
// More than one listing page of 1,000, so that the tree has to ask for a second page and a folder
// load has to go past the first.
constexpr int kManyKeys = 1200;
// Above the 50,000 rows at which a worksheet opened from the key is expected to stop.
constexpr int kParquetRows = 70000;

// Python with boto3's client `c` on the local server and `bucket`; the caller
// holds the GIL while it reads the scope.
py::dict s3_py(const QString& endpoint, const char* code, py::dict scope = py::dict()) {
    // A py::dict is a handle, so this fills the caller's own dict. Callers may read results from
    // the scope they passed in or from the one returned.
    scope["endpoint"] = endpoint.toStdString();
    scope["bucket"] = kBucket.toStdString();
    py::exec(R"(
import boto3, botocore.config
c = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='S3RVER',
                 aws_secret_access_key='S3RVER', config=botocore.config.Config(retries={'max_attempts': 2}))
)",
             scope);
    // Runs in the same scope as the lines above, which is how the code can use c and bucket and
    // leave its results for the caller.
    py::exec(code, scope);
    return scope;
}

// The bucket: a folder of three csv files, a folder with its own marker and
// 1,200 csv keys of one row each, a parquet file of 70,000 rows and a csv at
// the top.
void seed(const QString& endpoint) {
    Gil gil;
    py::dict scope;
    scope["many"] = kManyKeys;
    scope["parquet_rows"] = kParquetRows;
    // The csv files of trio have 2, 3 and 4 rows, 9 together. Each key of many holds one row that
    // names it, k0042.csv for example 42,84, so a missing or doubled object can be told from the
    // loaded data. The empty object many/ is the folder's marker. list() around pool.map makes an
    // upload that failed raise here; without it the error would go unnoticed.
    s3_py(endpoint, R"(
import concurrent.futures, os, tempfile
import pandas as pd
from hlv_engine import api
c.create_bucket(Bucket=bucket)
put = lambda k, body: c.put_object(Bucket=bucket, Key=k, Body=body)
for name, n in (('a', 2), ('b', 3), ('c', 4)):
    put('trio/%s.csv' % name, b'x,y\n' + b''.join(b'%d,%d\n' % (i, 10 * i) for i in range(n)))
put('many/', b'')
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(lambda i: put('many/k%04d.csv' % i, b'x,y\n%d,%d\n' % (i, 2 * i)), range(many)))
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, 'sales.parquet')
    api.write_parquet(pd.DataFrame({'v': range(parquet_rows), 'w': [i % 7 for i in range(parquet_rows)]}), p)
    put('sales.parquet', open(p, 'rb').read())
put('top.csv', b'name,score\nada,3\nbob,5\ncy,8\ndee,13\n')
)",
          scope);
}

// Takes the GIL for the length of one call and gives it back, so it can be used as the condition
// of a wait. Every exception counts as absent, a refused connection as well as a missing key.
bool object_exists(const QString& endpoint, const QString& key) {
    Gil gil;
    py::dict scope;
    scope["key"] = key.toStdString();
    s3_py(endpoint,
          "try:\n    c.head_object(Bucket=bucket, Key=key)\n    found = True\n"
          "except Exception:\n    found = False\n",
          scope);
    return scope["found"].cast<bool>();
}

QStringList items_of(const QJsonObject& found) { return json_strings(found.value("items")); }
// The rows as the tree displays them: the steps below expect entries under a top-level folder to
// be indented by two spaces.
QStringList shown_of(const QJsonObject& found) { return json_strings(found.value("shown")); }

}  // namespace

// Adds the local S3 server and the moves on the S3 page to what the two bases bring. The server
// and its endpoint are static, as they are made once for the suite while each step gets its own
// fixture object. The page keeps its state from step to step: the typed keys, the chosen bucket
// and the expanded folders are used again later.
class S3Road : public e2e::Walk<S3Road>, protected e2e::RoadNode<S3Road> {
protected:
    // Each stage needs the one before: the bucket is filled once the server answers, and the
    // endpoint is in the settings before the node and the studio start. The first failure is put
    // into start_error and the later stages are left out.
    static void SetUpTestSuite() {
        // The servers live where `make sources` keeps them for this HOME, so
        // that its last step finds them running.
        const QString dir = QDir::homePath() + "/.halvora/local-sources";
        QDir().mkpath(dir);
        // Access for the owner alone, 0700. The execute bit is needed to enter the folder, which
        // also holds the settings and the logs that later steps read.
        QFile::setPermissions(QDir::homePath() + "/.halvora", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                   QFileDevice::ExeOwner);
        sources = new halvora_test::LocalSources(dir);
        if (!sources->ok()) {
            start_error = sources->error();
            return;
        }
        endpoint = sources->s3_endpoint_url();
        seed(endpoint);
        // The endpoint of this machine's server, in the studio's settings.
        core_conf_glbl.set_s3__endpoint_url(endpoint);

        start_error = launch_node(QStringLiteral("S3 road node"));
        if (!start_error.isEmpty()) return;
        start_studio();
    }
    // The clients go before the server they talk to: first the studio, then the node, then the S3
    // server. Its data is discarded once it has been stopped.
    static void TearDownTestSuite() {
        quit_studio();
        terminate_node();
        if (sources) {
            sources->run("stop");
            sources->discard_data();
        }
        delete sources;
        sources = nullptr;
    }

    // Waits for the next box of this step and takes it as asked for: the
    // step checks its text.
    QJsonObject expect_box() {
        // The boxes already taken in this step are counted by provoked, so the next one is at that
        // index: after one taken box it is at(1). When none comes within 30 seconds the result is
        // an empty object, and the caller's check of the text fails.
        QJsonObject box;
        studio->wait_until(
            [&] {
                const QJsonArray shown = new_boxes();
                if (shown.size() <= provoked.size()) return false;
                box = shown.at(provoked.size()).toObject();
                return true;
            },
            30000);
        if (!box.isEmpty()) provoke(box.value("msg").toString());
        return box;
    }
    QJsonObject tree() { return studio->must("find", {{"name", "navigate_tree_view"}, {"scope", "tab"}}); }
    // Polls the tree until its displayed rows satisfy pred. Since those rows include the indent, a
    // predicate for an entry inside a folder has to ask for it with the two spaces.
    QJsonObject wait_tree(const std::function<bool(const QStringList&)>& pred, int timeout_ms = 60000) {
        return studio->wait_for("find", {{"name", "navigate_tree_view"}, {"scope", "tab"}},
                                [&](const QJsonObject& r) { return pred(shown_of(r)); }, timeout_ms);
    }
    // Clicks a tree row once it is there.
    QJsonObject tree_item(const QJsonArray& path, const QString& how = "click") {
        // The path runs from the top level down, so {"trio", "a.csv"} is a key in a folder.
        // Polling is needed because a level is filled only after S3 has answered.
        return studio->wait_for("item", {{"name", "navigate_tree_view"}, {"scope", "tab"}, {"path", path}, {"how", how}},
                                [](const QJsonObject& r) { return r.value("ok").toBool(); });
    }
    // The list holds a command as well as buckets: setting "Load Buckets" starts the listing,
    // setting a bucket's name chooses it.
    void choose_bucket_entry(const QString& entry) {
        studio->must("set", {{"name", "bucket_combo"}, {"scope", "tab"}, {"value", entry}});
    }
    bool explore_is_current() {
        for (const QJsonValue& v : studio->must("tabs").value("tabs").toArray())
            if (v.toObject().value("text").toString() == "Explore" && v.toObject().value("current").toBool())
                return true;
        return false;
    }
    // The Explore tab shown on the S3 page, as its tab and the kind list show it.
    void to_s3_page() {
        // Can be called from whatever tab is in front. It changes only what is not yet right, so a
        // page that is already shown keeps its bucket and tree.
        Studio& s = *studio;
        if (!explore_is_current()) {
            // call is used here and not must, since there may be no Explore tab to switch to; in
            // that case the menu action opens one.
            if (!s.call("tab", {{"text", "Explore"}}).value("ok").toBool()) s.must("action", {{"name", "action_main_explore_0"}});
            s.wait_until([&] { return explore_is_current(); }, 30000);
        }
        if (s.must("text", {{"name", "conn_type_list_widget"}, {"scope", "tab"}}).value("text").toString() != "AWS S3")
            s.must("item", {{"name", "conn_type_list_widget"}, {"scope", "tab"}, {"path", QJsonArray{"AWS S3"}}});
        s.wait_for("find", {{"name", "browse_bucket_button"}, {"scope", "tab"}},
                   [](const QJsonObject& r) { return r.value("visible").toBool(); }, 30000);
    }
    int tab_count() { return studio->must("tabs").value("tabs").toArray().size(); }
    // Load from the Explore tab: a new worksheet tab with rows rows.
    QJsonObject load_selected(int rows) {
        // Counted before the click, so that the new worksheet shows as one tab more, however many
        // are open already.
        const int before = tab_count();
        studio->must("click", {{"text", "Load"}, {"scope", "tab"}});
        studio->wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == before + 1; });
        return studio->wait_grid([&](const QJsonObject& g) { return g.value("row_count").toInt() == rows; });
    }

    static halvora_test::LocalSources* sources;
    static QString endpoint;
};
halvora_test::LocalSources* S3Road::sources = nullptr;
QString S3Road::endpoint;


TEST_F(S3Road, ChoosingS3ShowsThisMachineWhichHasNoKeysThenTheKeyFields) {
    Studio& s = *studio;
    // The start opens the Explore tab on this machine's files; only then
    // does the user pick another kind.
    s.wait_for("text", {{"name", "conn_type_list_widget"}},
               [](const QJsonObject& r) { return r.value("text").toString() == "Local File"; });
    s.wait_for("find", {{"name", "cloud_node_combobox"}},
               [&](const QJsonObject& r) { return r.value("text").toString() == node->name; });
    to_s3_page();
    ASSERT_TRUE(s.must("find", {{"name", "browse_bucket_button"}, {"scope", "tab"}}).value("visible").toBool());
    for (const char* section : {"S3 Properties", "Navigate"})
        EXPECT_TRUE(s.must("find", {{"text", section}, {"scope", "tab"}}).value("checked").toBool()) << section;
    // Nothing is listed until a bucket is browsed.
    EXPECT_TRUE(shown_of(tree()).isEmpty()) << dump(tree()).toStdString();

    // The account of this machine carries the login name. The same fallback is used again in the
    // last step, where the list is compared once more.
    const QString login = qEnvironmentVariable("USER", "root");
    const QJsonObject accounts = s.must("find", {{"name", "cloud_config_combo"}, {"scope", "tab"}});
    EXPECT_EQ(items_of(accounts), (QStringList{login + " - this-machine - Default", "I will enter my credentials"}))
        << dump(accounts).toStdString();
    EXPECT_EQ(accounts.value("text").toString(), login + " - this-machine - Default");
    const QJsonObject buckets = s.must("find", {{"name", "bucket_combo"}, {"scope", "tab"}});
    EXPECT_EQ(items_of(buckets), QStringList{"Load Buckets"}) << dump(buckets).toStdString();
    // "Load Buckets" is offered in the list but is not preselected, so the shown text is still
    // empty.
    EXPECT_EQ(buckets.value("text").toString(), "");
    EXPECT_FALSE(s.must("find", {{"name", "aws_access_key_edit"}, {"scope", "tab"}}).value("visible").toBool());

    choose_bucket_entry("Load Buckets");
    const QJsonObject box = expect_box();
    // Only the start of the message is compared; what follows the colon is left open.
    EXPECT_TRUE(box.value("msg").toString().startsWith("The account " + login +
                                                       " - this-machine has no AWS access keys: "))
        << dump(box).toStdString();

    s.must("set", {{"name", "cloud_config_combo"}, {"scope", "tab"}, {"value", "I will enter my credentials"}});
    EXPECT_TRUE(s.must("find", {{"name", "aws_access_key_edit"}, {"scope", "tab"}}).value("visible").toBool());
    EXPECT_TRUE(s.must("find", {{"name", "aws_secret_key_edit"}, {"scope", "tab"}}).value("visible").toBool());
    s.must("type", {{"name", "aws_secret_key_edit"}, {"scope", "tab"}, {"text", "S3RVER"}});
    const QString masked = s.must("text", {{"name", "aws_secret_key_edit"}, {"scope", "tab"}}).value("text").toString();
    // S3RVER has 6 characters, so the field must show 6 signs. That none of them spell S3 tells
    // that the text is masked.
    EXPECT_EQ(masked.size(), 6);
    EXPECT_FALSE(masked.contains("S3")) << masked.toStdString();
}

TEST_F(S3Road, TypedKeysLoadTheBucketsAndBrowseAsksForOne) {
    Studio& s = *studio;
    // Only the key id is typed here. The secret is still in its field from the step before, and
    // the two together open the server.
    s.must("type", {{"name", "aws_access_key_edit"}, {"scope", "tab"}, {"text", "S3RVER"}, {"clear", true}});
    choose_bucket_entry("Load Buckets");
    // "Please Select" comes first once the listing is in, in place of "Load Buckets", so it serves
    // as the sign that the answer has arrived.
    const QJsonObject buckets = s.wait_for("find", {{"name", "bucket_combo"}, {"scope", "tab"}},
                                           [](const QJsonObject& r) { return items_of(r).value(0) == "Please Select"; });
    QStringList expected{"Please Select"};
    {
        // The expected names come from boto3 in the server's own order. The block releases the GIL
        // before the studio is driven again.
        Gil gil;
        const py::dict scope = s3_py(endpoint, "names = [b['Name'] for b in c.list_buckets()['Buckets']]");
        for (const auto& n : scope["names"].cast<std::vector<std::string>>()) expected << QString::fromStdString(n);
    }
    EXPECT_EQ(items_of(buckets), expected) << dump(buckets).toStdString();
    EXPECT_TRUE(expected.contains(kBucket));
    EXPECT_EQ(buckets.value("text").toString(), "Please Select");

    // "Please Select" is still the shown entry and is no bucket, so the click must end in a box
    // and not in a listing.
    s.must("click", {{"name", "browse_bucket_button"}, {"scope", "tab"}});
    const QJsonObject box = expect_box();
    EXPECT_EQ(box.value("msg").toString(), "Please select a bucket to browse") << dump(box).toStdString();
    EXPECT_EQ(box.value("title").toString(), "No bucket selected");
}

TEST_F(S3Road, BrowseShowsAPageThenMoreEntriesGiveTheWholeLevel) {
    Studio& s = *studio;
    choose_bucket_entry(kBucket);
    s.must("click", {{"name", "browse_bucket_button"}, {"scope", "tab"}});
    QJsonObject t = wait_tree([](const QStringList& rows) { return rows.contains("top.csv"); });
    // Folders come before files, and each group is in alphabetical order. This is why trio stands
    // ahead of sales.parquet.
    EXPECT_EQ(shown_of(t), (QStringList{"many", "trio", "sales.parquet", "top.csv"})) << dump(t).toStdString();

    tree_item({"many"}, "expand");
    const QString more = "More entries: click to list the next 1,000";
    // One page of S3's 1,000 entries, the folder's own marker left out, then
    // the row that lists the next.
    t = wait_tree([&](const QStringList& rows) { return rows.contains("  " + more); });
    // Picks the indented rows and takes the two spaces off. As many is the only folder expanded so
    // far, these are just its entries.
    const auto level_of = [](const QJsonObject& found) {
        QStringList out;
        for (const QString& row : shown_of(found))
            if (row.startsWith("  ")) out << row.mid(2);
        return out;
    };
    QStringList level = level_of(t);
    // The marker many/ takes one place of S3's page of 1,000 and is not shown. That leaves 999
    // keys, k0000 to k0998, at the indexes 0 to 998, and the row for more entries at 999.
    ASSERT_EQ(level.size(), 1000) << level.mid(0, 3).join(", ").toStdString();
    EXPECT_EQ(level.first(), "k0000.csv");
    EXPECT_EQ(level.at(998), "k0998.csv");
    EXPECT_EQ(level.last(), more);
    EXPECT_FALSE(level.contains("")) << "a nameless row";
    tree_item({"many", more}, "click");
    t = wait_tree([&](const QStringList& rows) { return rows.contains("  k1199.csv"); });
    level = level_of(t);
    QStringList keys;
    // A width of 4 filled with zeros in base 10, as in the seed: 7 gives k0007.csv.
    for (int i = 0; i < kManyKeys; ++i) keys << QString("k%1.csv").arg(i, 4, 10, QLatin1Char('0'));
    // Comparing the whole level shows several things at once: the row for more entries is gone, no
    // key is missing or listed twice where the pages meet, and the order holds.
    EXPECT_EQ(level, keys) << "first rows: " << level.mid(0, 3).join(", ").toStdString() << " last: "
                           << level.mid(level.size() - 3).join(", ").toStdString();
}

TEST_F(S3Road, AClickPreviewsAKeyAndWritesItsRowCount) {
    Studio& s = *studio;
    tree_item({"trio"}, "expand");
    wait_tree([](const QStringList& rows) { return rows.contains("  c.csv"); });
    tree_item({"trio", "a.csv"});
    // Up to 5 rows are asked for, but a.csv has only 2. Waiting for that exact count keeps the
    // preview of another file from being taken for this one.
    const QJsonObject preview = s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 5}},
                                           [](const QJsonObject& g) { return g.value("row_count").toInt() == 2; });
    EXPECT_EQ(columns_of(preview), (QStringList{"x", "y"})) << dump(preview).toStdString();
    EXPECT_EQ(column_values(preview, "y"), (QStringList{"0", "10"}));
    // The count is written into the row's fourth cell, index 3, some time after the click, so it
    // is polled. "expand" is used to read the row without clicking it again.
    const QJsonObject row = s.wait_for("item", {{"name", "navigate_tree_view"}, {"scope", "tab"}, {"path", QJsonArray{"trio", "a.csv"}}, {"how", "expand"}},
                                       [](const QJsonObject& r) { return json_strings(r.value("cells")).value(3) == "2"; });
    EXPECT_EQ(json_strings(row.value("cells")).value(3), "2") << dump(row).toStdString();
}

TEST_F(S3Road, ADoubleClickOpensAParquetKeyAsAWorksheetOfAtMost50000Rows) {
    Studio& s = *studio;
    const int before = tab_count();
    tree_item({"sales.parquet"}, "double");
    s.wait_for("tabs", {}, [&](const QJsonObject& t) { return t.value("tabs").toArray().size() == before + 1; });
    // Waits for some rows and not for the exact number, so that a wrong limit shows up as a plain
    // mismatch in the next check.
    const QJsonObject grid = s.wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() > 0; }, 3);
    // The file has 70,000 rows, so the smaller value, 50,000, is expected.
    EXPECT_EQ(grid.value("row_count").toInt(), std::min(kParquetRows, 50000)) << dump(grid).toStdString();
    EXPECT_EQ(columns_of(grid), (QStringList{"v", "w"}));
    QString current;
    for (const QJsonValue& v : s.must("tabs").value("tabs").toArray())
        if (v.toObject().value("current").toBool()) current = v.toObject().value("text").toString();
    EXPECT_TRUE(current.startsWith("sales.parquet")) << current.toStdString();
}

TEST_F(S3Road, LoadsAKeyAFolderOfThreeAndTheFolderOf1200) {
    // Each entry pairs the row to click with the number of data rows its load must give. A folder
    // is loaded as one worksheet made of its objects, hence the sum for trio.
    const struct {
        QJsonArray row;
        int rows;
    } loads[] = {
        {{"top.csv"}, 4},
        {{"trio"}, 2 + 3 + 4},
        // its level whole in the tree: every one of its objects
        {{"many"}, kManyKeys},
    };
    for (const auto& l : loads) {
        SCOPED_TRACE(dump(l.row).toStdString());
        // Each load leaves its new worksheet in front, so the way back to the S3 page is needed in
        // each round.
        to_s3_page();
        tree_item(l.row);
        const QJsonObject grid = load_selected(l.rows);
        EXPECT_EQ(grid.value("row_count").toInt(), l.rows) << dump(grid).toStdString();
    }
    // The last load was the folder many, whose rows carry the numbers 0 to 1199 in x.
    const QJsonObject all = studio->full_grid();
    QList<int> x;
    // The comma of a grouped number has to go before toInt: "1,199" becomes 1199. The values are
    // then sorted, so the check does not depend on the order in which the objects were read.
    for (QString v : column_values(all, "x")) x << v.remove(',').toInt();
    std::sort(x.begin(), x.end());
    QList<int> expected;
    for (int i = 0; i < kManyKeys; ++i) expected << i;
    EXPECT_EQ(x, expected);  // each object once
}

TEST_F(S3Road, AFilterStepOnTheFolderWorksheet) {
    Studio& s = *studio;
    s.must("action", {{"name", "filter_column"}});
    s.wait_modal("FilterDialog");
    s.must("set", {{"name", "filterTextEdit"}, {"value", "col[x] >= 600"}});
    s.must("click", {{"text", "OK"}});
    ASSERT_TRUE(s.wait_no_modal());
    // The worksheet is the folder load of the step before, with x from 0 to 1199. From 600 up,
    // that leaves 1200 - 600 = 600 rows.
    const QJsonObject grid = s.wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 600; });
    EXPECT_EQ(grid.value("row_count").toInt(), 600) << dump(grid).toStdString();
}

TEST_F(S3Road, ExportsToNewKeysAsCsvAndParquetThatReadBackEqual) {
    Studio& s = *studio;
    const QJsonObject shown = studio->full_grid();
    ASSERT_EQ(shown.value("row_count").toInt(), 600);
    for (const QString key : {"exports/road_out.csv", "exports/road_out.parquet"}) {
        SCOPED_TRACE(key.toStdString());
        // The key must be absent beforehand; otherwise an object left there earlier would pass for
        // the result of this export.
        ASSERT_FALSE(object_exists(endpoint, key));
        s.must("action", {{"name", "action_main_export_data_0"}});
        s.wait_modal("SaveDialog");
        s.must("set", {{"name", "output_data_combo"}, {"value", "AWS S3"}});
        ASSERT_TRUE(s.wait_no_modal());
        s.wait_for("find", {{"name", "selected_key_line_edit"}, {"scope", "tab"}},
                   [](const QJsonObject& r) { return r.value("visible").toBool(); });
        EXPECT_TRUE(s.must("find", {{"name", "browse_bucket_button"}, {"scope", "tab"}}).value("visible").toBool());
        s.must("set", {{"name", "selected_key_line_edit"}, {"scope", "tab"}, {"value", key}});
        s.must("click", {{"text", "Select output"}, {"scope", "tab"}});
        s.wait_modal("SaveDialog");
        s.must("click", {{"text", "OK"}});
        ASSERT_TRUE(s.wait_no_modal());
        s.wait_ready();
        ASSERT_TRUE(s.wait_until([&] { return object_exists(endpoint, key); }, 60000));

        // Taken after the waits and released at the end of the round, before the next one drives
        // the studio again.
        Gil gil;
        py::dict scope;
        scope["key"] = key.toStdString();
        // The parquet reader is given a path, so the body goes through a temporary file, while the
        // csv is read from memory. Turning the cells into int makes both formats comparable with
        // the same code.
        s3_py(endpoint, R"(
import io, os, tempfile
import pandas as pd
from hlv_engine import api
body = c.get_object(Bucket=bucket, Key=key)['Body'].read()
if key.endswith('.parquet'):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, 'back.parquet'), 'wb') as f:
            f.write(body)
        df = api.read_parquet(os.path.join(d, 'back.parquet'))
else:
    df = pd.read_csv(io.BytesIO(body))
cols = [str(v) for v in df.columns]
rows = [[int(v) for v in r] for r in df.itertuples(index=False)]
)",
              scope);
        EXPECT_EQ(scope["cols"].cast<std::vector<std::string>>(), (std::vector<std::string>{"x", "y"}));
        const auto rows = scope["rows"].cast<std::vector<std::vector<long long>>>();
        const QJsonArray grid_rows = shown.value("rows").toArray();
        ASSERT_EQ(int(rows.size()), grid_rows.size());
        // An assertion inside the loop ends the step at the first cell that differs, where 600
        // rows could otherwise fill the output. The grid's comma is removed before the number is
        // read.
        for (int r = 0; r < int(rows.size()); ++r)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(rows[r][c], grid_rows.at(r).toArray().at(c).toString().remove(',').toLongLong())
                    << "row " << r << " column " << c;
    }
}

TEST_F(S3Road, NewFolderUnderAFolderShowsAfterTheRelisting) {
    Studio& s = *studio;
    // A fresh Explore task: the export's ended with its destination.
    s.must("action", {{"name", "action_main_explore_0"}});
    s.wait_until([&] { return explore_is_current(); }, 30000);
    to_s3_page();
    // The selected row decides where the new folder goes. The name is set before the action, which
    // asks for it.
    tree_item({"trio"});
    s.answer_prompt("New_Folder");
    s.must("action", {{"name", "new_folder"}});
    const QJsonObject t = wait_tree([](const QStringList& rows) { return rows.contains("  New_Folder"); });
    // Five rows from trio on: the folder itself, the new folder ahead of the files, then the three
    // csv files from the seed.
    EXPECT_EQ(shown_of(t).mid(shown_of(t).indexOf("trio"), 5),
              (QStringList{"trio", "  New_Folder", "  a.csv", "  b.csv", "  c.csv"}))
        << dump(t).toStdString();
    // S3 has no folders of its own; the new one is an empty level kept by an object whose key ends
    // in a slash.
    EXPECT_TRUE(object_exists(endpoint, "trio/New_Folder/"));
}

TEST_F(S3Road, AWrongKeyIdGivesAClearBox) {
    Studio& s = *studio;
    s.must("type", {{"name", "aws_access_key_edit"}, {"scope", "tab"}, {"text", kWrongKeyId}, {"clear", true}});
    s.must("click", {{"name", "browse_bucket_button"}, {"scope", "tab"}});
    const QJsonObject box = expect_box();
    const QString msg = box.value("msg").toString();
    // Accepts the server's sentence as well as its error code, as either names the cause to the
    // user.
    EXPECT_TRUE(msg.contains("Access Key Id", Qt::CaseInsensitive) || msg.contains("InvalidAccessKeyId"))
        << dump(box).toStdString();
    // Puts the working key id back, so the page is not left with the wrong one.
    s.must("type", {{"name", "aws_access_key_edit"}, {"scope", "tab"}, {"text", "S3RVER"}, {"clear", true}});
}

TEST_F(S3Road, ASavedWorksheetAndTheLogsHoldNoKey) {
    Studio& s = *studio;
    // The folder's worksheet is recognised by its title, which starts with the bucket's address;
    // the worksheet of 600 rows checked below is the filtered one.
    QString folder_tab;
    for (const QJsonValue& v : s.must("tabs").value("tabs").toArray())
        if (v.toObject().value("text").toString().startsWith("s3://" + kBucket)) folder_tab = v.toObject().value("text").toString();
    ASSERT_FALSE(folder_tab.isEmpty()) << dump(s.must("tabs")).toStdString();
    s.must("tab", {{"text", folder_tab}});
    s.wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 600; });
    const QString path = QDir::homePath() + "/walk/s3_folder.ws";
    ASSERT_TRUE(s.save_worksheet_as(path));

    Gil gil;
    py::dict scope;
    scope["path"] = path.toStdString();
    // The entries of the zip are read unpacked. In the file itself they may be compressed, and a
    // key inside would not be found by a plain search.
    py::exec("import zipfile\nz = zipfile.ZipFile(path)\nbody = b''.join(z.read(n) for n in z.namelist())\n", scope);
    const QByteArray ws = QByteArray::fromStdString(scope["body"].cast<std::string>());
    EXPECT_TRUE(ws.contains(kBucket.toUtf8()));  // it is the worksheet of the folder
    QStringList logs;
    QDirIterator it(QDir::homePath() + "/.halvora/logs", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) logs << it.next();
    // With no log files the loop below would check nothing and still succeed.
    ASSERT_FALSE(logs.isEmpty());
    // S3RVER is both the key id and the secret of the local server, so one search covers both. The
    // wrong id is looked for as well, since it went through an error message.
    for (const QByteArray& secret : {QByteArray("S3RVER"), kWrongKeyId.toUtf8()}) {
        EXPECT_FALSE(ws.contains(secret)) << secret.toStdString();
        for (const QString& log : logs) EXPECT_FALSE(read_all(log).contains(secret)) << log.toStdString();
    }
}

// `make sources` for this HOME: the servers (running already), the sample
// bucket, and the account "local-s3" in the studio's settings.
TEST_F(S3Road, AfterMakeSourcesTheLocalS3AccountBrowsesAndLoadsTheSamples) {
    quit_studio();
    // Goes on only when nothing has failed up to here, so that make does not work on the settings
    // while an old studio may still be running.
    ASSERT_FALSE(HasFailure());
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    // Two steps up from the node's executable: for /b/bin/node the first path() gives /b/bin and
    // the second /b.
    const QString build_dir = QFileInfo(QFileInfo(HALVORA_NODE_EXE).path()).path();
    // Built already: the target's own steps only.
    make.start("make", {"-C", HALVORA_SOURCE_DIR, "-o", "build", "-o", "configure", "-o", "deps", "sources",
                        "BUILD_DIR=" + build_dir, "SOURCES_DIR=" + QDir::homePath() + "/.halvora/local-sources"});
    // Up to five minutes. The output holds stdout and stderr in one stream, so a failed target
    // explains itself in the message of the exit code check.
    ASSERT_TRUE(make.waitForFinished(300000));
    const QString out = QString::fromUtf8(make.readAll());
    ASSERT_EQ(make.exitCode(), 0) << out.toStdString();
    // The same endpoint as at the start of the suite shows that the target has used the running
    // server and not started another on a new port.
    EXPECT_TRUE(out.contains("S3 (account local-s3): " + endpoint)) << out.toStdString();

    start_studio();
    ASSERT_TRUE(start_error.isEmpty()) << start_error.toStdString();
    // The restarted studio counts its boxes from zero, so the step's mark has to go back with it.
    boxes_before = 0;
    Studio& s = *studio;
    s.wait_for("text", {{"name", "conn_type_list_widget"}},
               [](const QJsonObject& r) { return r.value("text").toString() == "Local File"; });
    s.wait_for("find", {{"name", "cloud_node_combobox"}},
               [&](const QJsonObject& r) { return r.value("text").toString() == node->name; });
    to_s3_page();
    const QString login = qEnvironmentVariable("USER", "root");
    const QJsonObject accounts = s.must("find", {{"name", "cloud_config_combo"}, {"scope", "tab"}});
    EXPECT_EQ(items_of(accounts),
              (QStringList{login + " - this-machine - Default", "local-s3 - local-s3", "I will enter my credentials"}))
        << dump(accounts).toStdString();
    s.must("set", {{"name", "cloud_config_combo"}, {"scope", "tab"}, {"value", "local-s3 - local-s3"}});
    // The stored account brings its own keys, so the two fields for typed ones are hidden.
    EXPECT_FALSE(s.must("find", {{"name", "aws_access_key_edit"}, {"scope", "tab"}}).value("visible").toBool());
    EXPECT_FALSE(s.must("find", {{"name", "aws_secret_key_edit"}, {"scope", "tab"}}).value("visible").toBool());
    choose_bucket_entry("Load Buckets");
    const QJsonObject buckets = s.wait_for("find", {{"name", "bucket_combo"}, {"scope", "tab"}}, [](const QJsonObject& r) {
        // Waits for the bucket the target has made, which is not there in the listing of the
        // earlier steps' seed.
        return items_of(r).contains("halvora-samples");
    });
    ASSERT_TRUE(items_of(buckets).contains("halvora-samples")) << dump(buckets).toStdString();
    choose_bucket_entry("halvora-samples");
    s.must("click", {{"name", "browse_bucket_button"}, {"scope", "tab"}});
    const QJsonObject t = wait_tree([](const QStringList& rows) { return rows.contains("iris.csv"); });
    EXPECT_EQ(shown_of(t).value(0), "parquet") << dump(t).toStdString();
    const int before = tab_count();
    tree_item({"iris.csv"}, "double");
    s.wait_for("tabs", {}, [&](const QJsonObject& r) { return r.value("tabs").toArray().size() == before + 1; });
    const QJsonObject grid = s.wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 150; });
    EXPECT_EQ(grid.value("row_count").toInt(), 150) << dump(grid).toStdString();
    // The stored account's keys are in the credential store only.
    QDirIterator it(QDir::homePath() + "/.halvora/logs", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) EXPECT_FALSE(read_all(it.next()).contains("S3RVER")) << it.filePath().toStdString();
    // The account is entered in the settings file, but its key must not be.
    EXPECT_FALSE(read_all(QDir::homePath() + "/.halvora/core.conf").contains("S3RVER"));
}
