// The S3 explorer through a real node on this machine against the local S3
// server: buckets, levels and pages, previews and row counts, loads of a
// folder, new folders, and the faults of a node that broke or hangs.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTreeView>
#include <QVBoxLayout>

#include "bucket_source/s3_explorer.h"
#include "bucket_source/s3_widget.h"
#include "event_hub/event_hub.h"
#include "fold_box/collapsible_box.h"
#include "explore_fixture.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/sources/api_base.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "local_sources.h"
#include "node_fixture.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "shared/app_def.h"
#include "sheet_view/sheet_view.h"
#include "tab/tab_state.h"
#include "test_support.h"
#include "ui_bucket_source_widget.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::LocalSources;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// Has to agree with the range(1500) in seed(). It lies above the 1,000 keys S3 puts in one page,
// so that the folder needs more than one.
constexpr int kLongKeys = 1500;

// Runs Python with boto3's client `c` on the local server, `bucket` and `key`;
// the caller holds the GIL while it keeps the answer.
py::dict s3_py(const QString& endpoint, const QString& bucket, const char* code, const QString& key = QString()) {
    // Takes the lock itself, so a caller may hold it already or not; one that uses or drops the
    // returned dict needs its own.
    Gil gil;
    py::dict scope;
    scope["endpoint"] = endpoint.toStdString();
    scope["bucket"] = bucket.toStdString();
    scope["key"] = key.toStdString();
    // The client `c` stays in `scope`, and the second exec runs in the same dict, which is how the
    // given code finds it.
    py::exec(R"(
import boto3, botocore.config
c = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='S3RVER',
                 aws_secret_access_key='S3RVER', config=botocore.config.Config(retries={'max_attempts': 1}))
)",
             scope);
    py::exec(code, scope);
    return scope;
}

// The bucket of one test: a folder with two keys that differ by case only,
// a folder of three csv files, a folder with its own marker, 1,500 csv keys
// and a folder listed after them, a parquet file and a csv at the top.
void seed(const QString& endpoint, const QString& bucket) {
    // The dict returned by s3_py() is dropped in this function, and that changes Python reference
    // counts, so the lock is held here as well.
    Gil gil;
    // The row counts are what the tests expect later: 3 in Data.csv, 5 in data.csv and 2 + 3 + 4 =
    // 9 in trio/. The list() around pool.map() waits for all the uploads and raises if one of them
    // failed.
    s3_py(endpoint, bucket, R"(
import concurrent.futures, io, tempfile, os
import pandas as pd
from hlv_engine import api
c.create_bucket(Bucket=bucket)
put = lambda k, body: c.put_object(Bucket=bucket, Key=k, Body=body)
put('data/Data.csv', b'a,b\n1,2\n3,4\n5,6\n')
put('data/data.csv', b'a,b\n' + b''.join(b'%d,%d\n' % (i, i) for i in range(5)))
for name, n in (('a', 2), ('b', 3), ('c', 4)):
    put('trio/%s.csv' % name, b'x,y\n' + b''.join(b'%d,%d\n' % (i, i) for i in range(n)))
put('long/', b'')
put('long/zz/inner.csv', b'x\n1\n')
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(lambda i: put('long/k%04d.csv' % i, b'x\n%d\n' % i), range(1500)))
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, 'p.parquet')
    api.write_parquet(pd.DataFrame({'v': range(70000)}), p)
    put('sales.parquet', open(p, 'rb').read())
put('top.csv', b'q\n1\n')
)");
}

// Each test gets a bucket of its own on the shared local server and a node launched for it.
// Background threads do the listing, so the helpers start an action as the user would and then
// wait for the state it leads to.
class S3Node : public ExplorePageTest {
protected:
    void SetUp() override {
        ExplorePageTest::SetUp();
        LocalSources& s = LocalSources::shared();
        ASSERT_TRUE(s.ok()) << s.error().toStdString();
        endpoint = s.s3_endpoint_url();
        core_conf_glbl.set_s3__endpoint_url(endpoint);
        // The server is shared between tests, so a random number keeps the bucket names apart.
        bucket = QStringLiteral("explore-%1").arg(QRandomGenerator::global()->generate() % 100000000);
        seed(endpoint, bucket);

        ctx->get_explorer_selected_key = [this] { return selected_key; };
        ctx->signals->connect_to_on_explore_select_key([this](const QString& k) { selected_key = k; }, &receiver);
        page->show();

        // A fatal failure inside a helper only leaves that helper; this macro makes SetUp stop as
        // well, before `node` is used.
        ASSERT_NO_FATAL_FAILURE(launch_node(QStringLiteral("S3 node")));
        ctx->set_current_ready_node(node);
    }
    void TearDown() override {
        // Threads still running may report to the explorer or the sheet, so they get up to a
        // minute to end before those are destroyed.
        wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 60000);
        sheet.reset();
        s3.reset();
        ctx->get_explorer_selected_key = nullptr;
        // The test with the frozen node writes a limit of 2 s into the global configuration, which
        // outlives the fixture. It is taken out here, so this happens even if that test stopped
        // early.
        if (core_conf_glbl.config.has_section("limits"))
            core_conf_glbl.config.remove_option("limits", "node__source_request_time_limit_sec");
        ExplorePageTest::TearDown();
    }

    // The explorer shown as the active one, with the keys typed.
    S3Explorer* make(ExploreMode mode = ExploreMode::LOAD) {
        // Unlike a user's start, the returned explorer already has the typed-keys entry chosen and
        // both keys filled in, so a test can go straight to loading buckets.
        s3 = std::make_unique<S3Explorer>(page.get(), column, preview.get(), api.get(), ctx.get(),
                                          ExploreTask::make(mode));
        s3->display();
        ctx->active_conn_explorer = s3.get();
        QComboBox* accounts = ui()->cloud_config_combo;
        accounts->setCurrentIndex(accounts->count() - 1);
        // Qt does not emit activated() for setCurrentIndex(), so the choice is announced by hand.
        Q_EMIT accounts->activated(accounts->count() - 1);
        ui()->aws_access_key_edit->setText("S3RVER");
        ui()->aws_secret_key_edit->setText("S3RVER");
        return s3.get();
    }
    Ui_S3WidgetBase* ui() const { return s3->widget->ui.get(); }
    QStringList bucket_items() const {
        QStringList out;
        for (int i = 0; i < ui()->bucket_combo->count(); ++i) out << ui()->bucket_combo->itemText(i);
        return out;
    }
    // The combo back at "Load Buckets", which is chosen; true once it lists buckets.
    bool load_buckets() {
        // Setting the combo up again puts it at no entry, so that choosing index 0 is a change and
        // starts the load, also after an earlier one.
        QComboBox* combo = ui()->bucket_combo;
        s3->_setup_bucket_combo();
        combo->setCurrentIndex(0);
        // Waits for the thread to end and not for the text, so a failed load returns false as soon
        // as it is over instead of using up the 30 s.
        return wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 30000) &&
               combo->itemText(0) == "Please Select";
    }
    HLVDirectoryHierarchyModel* model() const {
        // Null while the view has no model, which lets row() be polled before the first listing
        // has arrived.
        return qobject_cast<HLVDirectoryHierarchyModel*>(s3->navigate_tree_view->model());
    }
    QModelIndex row(const QString& key) const { return model() ? model()->find_by_key(key) : QModelIndex(); }
    // Needs a valid index in the current model; check row(key).isValid() first where the row may
    // not be there.
    HLVDirectoryTreeElementPtr element(const QModelIndex& index) const {
        return static_cast<HLVDirectoryTreeNode*>(model()->get_node(index))->ref;
    }
    // The keys of a level, in row order, its waiting rows fetched.
    QStringList level(const QModelIndex& parent = QModelIndex()) const {
        while (model()->canFetchMore(parent)) model()->fetchMore(parent);
        QStringList out;
        for (int r = 0; r < model()->rowCount(parent); ++r) {
            const auto e = element(model()->index(r, 0, parent));
            // The row for further pages is written as "<more>", so that it can be told from a key.
            out << (e->kind == HLVDirectoryTreeElement::Kind::MORE_ENTRIES ? QStringLiteral("<more>") : e->key);
        }
        return out;
    }
    bool browse() {
        // Works after load_buckets() alone, since the name must be in the combo to be found.
        // seed() puts "top.csv" in the bucket, so its row tells that the top level has arrived.
        ui()->bucket_combo->setCurrentIndex(ui()->bucket_combo->findText(bucket));
        ui()->browse_bucket_button->click();
        return wait_until([&] { return model() && row("top.csv").isValid(); }, 30000);
    }
    bool expand(const QString& key) {
        s3->navigate_tree_view->expand(row(key));
        // The row is looked up again on each poll, because an index taken before the children
        // arrive may not hold once rows are inserted.
        return wait_until([&] { return row(key).isValid() && element(row(key))->children_loaded; }, 30000);
    }
    void click(const QString& key) { s3->_on_tree_view_item_click(row(key)); }
    std::optional<qint64> total_rows(const QString& key) const { return element(row(key))->total_rows; }
    bool exists(const QString& key) const {
        // Asks the server directly, past the node and the tree. Any exception counts as not found.
        Gil gil;
        return s3_py(endpoint, bucket,
                     "try:\n    c.head_object(Bucket=bucket, Key=key)\n    found = True\n"
                     "except Exception:\n    found = False\n",
                     key)["found"].cast<bool>();
    }
    // The rows a load of the explorer's configuration gives.
    qint64 load_rows() {
        auto [conf, error] = s3->get_conn_conf();
        // A fatal assertion cannot be used in a function that returns a value, so failures come
        // back as negative numbers: -1 for no configuration, -2 for a load not finished in 180 s,
        // -3 for one that finished without a ready sheet.
        EXPECT_TRUE(conf) << error.toStdString();
        if (!conf) return -1;
        sheet = Tab::create<SheetView>(tab_id++, QStringLiteral("s3"), ctx.get(), conf, node,
                                       std::make_shared<PandasEngConf>());
        sheet->open();
        if (!wait_until([&] { return sheet->load_finished(); }, 180000)) return -2;
        if (sheet->state != TabState::READY) return -3;
        return sheet->data_frame().row_count();
    }
    // The error boxes shown so far.
    QStringList errors() const {
        // Keeps the two error kinds and leaves out other boxes, so a mere notice does not fail a
        // test that expects no errors.
        QStringList out;
        for (const auto& b : boxes.boxes())
            if (b["kind"].toString() == "error" || b["kind"].toString() == "critical") out << b["msg"].toString();
        return out;
    }
    void new_folder(const QString& name) {
        // The answer must be waiting before the call, which asks for the name while it runs. The
        // folder is created within the call, so an error box can be checked right after it; the
        // new row comes later, with the relisting.
        dialogs.answer(name);
        s3->on_new_folder();
    }

    QString endpoint, bucket;
    std::unique_ptr<S3Explorer> s3;
    std::unique_ptr<SheetView> sheet;
    QObject receiver;
    QString selected_key;
    int tab_id = 2;
    MsgBoxRecording boxes;
    DialogScript dialogs;
};

}  // namespace

TEST_F(S3Node, BucketsBrowseFoldersAndPreviewsEachOnItsRow) {
    make();
    ASSERT_TRUE(load_buckets()) << bucket_items().join(", ").toStdString();
    // Drops "Please Select", which stands first.
    const QStringList buckets = bucket_items().mid(1);
    QStringList expected;
    {
        Gil gil;
        // The expected names come from the server itself and include buckets that other tests left
        // there, so the whole list and its order can be compared.
        const py::list names = s3_py(endpoint, bucket, "names = [b['Name'] for b in c.list_buckets()['Buckets']]")["names"];
        for (const auto& name : names) expected << QString::fromStdString(name.cast<std::string>());
    }
    EXPECT_EQ(buckets, expected);
    EXPECT_EQ(ui()->bucket_combo->currentIndex(), 0);

    ASSERT_TRUE(browse());
    EXPECT_FALSE(s3->navigate_widget_box->content_area->isHidden());
    // The name is remembered in lower case.
    EXPECT_EQ(s3->last_browsed_bucket, bucket.toLower());
    EXPECT_EQ(level(), (QStringList{"data/", "long/", "trio/", "sales.parquet", "top.csv"}));
    ASSERT_TRUE(expand("data/"));
    EXPECT_EQ(level(row("data/")), (QStringList{"data/Data.csv", "data/data.csv"}));

    // Keys that differ by case only: each preview's count on its own row.
    const std::pair<QString, int> previews[] = {{"data/data.csv", 5}, {"data/Data.csv", 3}};
    // data.csv sits in the second row and is previewed first. A match that ignored case could put
    // its 5 on Data.csv above it.
    for (const auto& [key, rows] : previews) {
        SCOPED_TRACE(key.toStdString());
        click(key);
        EXPECT_EQ(selected_key, key);
        ASSERT_TRUE(wait_until([&] { return total_rows(key).has_value(); }, 30000)) << boxes.boxes().size();
        EXPECT_EQ(*total_rows(key), rows);
        EXPECT_EQ(preview_rows(), rows);
    }
    // Asked again after the second preview, whose 3 must not have overwritten this count.
    EXPECT_EQ(*total_rows("data/data.csv"), 5);

    // A folder of three csv files: the preview and a load take all three.
    ASSERT_TRUE(expand("trio/"));
    click("trio/");
    EXPECT_EQ(s3->widget->s3_keys, (QStringList{"trio/a.csv", "trio/b.csv", "trio/c.csv"}));
    ASSERT_TRUE(wait_until([&] { return total_rows("trio/").has_value(); }, 30000));
    // 2 + 3 + 4 rows, so the count covers the three files and not just the first.
    EXPECT_EQ(*total_rows("trio/"), 9);
    EXPECT_EQ(load_rows(), 9);
    EXPECT_TRUE(errors().isEmpty()) << errors().join("\n").toStdString();
}

TEST_F(S3Node, ALongFolderIsReadWholeAndItsPagesKeepTheLevelsOrder) {
    make();
    ASSERT_TRUE(load_buckets());
    ASSERT_TRUE(browse());
    ASSERT_TRUE(expand("long/"));
    // The first page: its own marker is no row, "More entries" ends it.
    QStringList first = level(row("long/"));
    // S3 counts the marker in its page of 1,000.
    EXPECT_GE(first.size(), 1000);
    EXPECT_LE(first.size(), 1001);
    EXPECT_EQ(first.last(), "<more>");
    EXPECT_FALSE(first.contains("long/"));
    EXPECT_FALSE(first.contains(""));

    // Clicked while cut: the folder's own key, which the node reads whole.
    click("long/");
    // Naming the files shown so far would lose the rest of the folder, so as long as pages remain
    // the folder's key is used in their place.
    EXPECT_EQ(s3->widget->s3_keys, QStringList{"long/"});
    // One row per file directly in the folder. The row in long/zz/inner.csv is not among them, or
    // the result would be 1,501.
    EXPECT_EQ(load_rows(), kLongKeys);

    // Page by page until whole: the folder of the last page shows first.
    for (int page_no = 0; page_no < 5 && level(row("long/")).last() == "<more>"; ++page_no) {
        const int rows = level(row("long/")).size();
        // The last row is the one for more entries, and clicking it fetches the next page into the
        // same level. The loop stops after five pages at most, so a level that never completes
        // fails the size check below instead of running on.
        s3->_on_tree_view_item_click(model()->index(rows - 1, 0, row("long/")));
        ASSERT_TRUE(wait_until([&] { return level(row("long/")).size() != rows; }, 30000));
    }
    const QStringList whole = level(row("long/"));
    // The 1,500 files and the folder "long/zz/".
    ASSERT_EQ(whole.size(), kLongKeys + 1);
    // S3 lists "zz" after the "k" keys, so this folder arrives with the last page, yet folders
    // have to stand before files.
    EXPECT_EQ(whole.first(), "long/zz/");
    EXPECT_EQ(whole[1], "long/k0000.csv");
    // 1500 - 1 padded to four digits gives "long/k1499.csv".
    EXPECT_EQ(whole.last(), QStringLiteral("long/k%1.csv").arg(kLongKeys - 1, 4, 10, QLatin1Char('0')));
    click("long/");
    // Now that nothing is left to fetch, the click names the csv files one by one, and "long/zz/"
    // is not among them.
    EXPECT_EQ(s3->widget->s3_keys.size(), kLongKeys);
}

TEST_F(S3Node, NewFoldersAppearOrSayWhyNot) {
    make();
    ASSERT_TRUE(load_buckets());
    ASSERT_TRUE(browse());
    ASSERT_TRUE(expand("data/"));
    // The selected folder is where the new one is created, hence "data/New_Folder/".
    click("data/");
    new_folder("New_Folder");
    EXPECT_TRUE(errors().isEmpty()) << errors().join("\n").toStdString();
    ASSERT_TRUE(wait_until([&] { return row("data/New_Folder/").isValid(); }, 30000));
    EXPECT_TRUE(exists("data/New_Folder/"));

    // Without keys nothing is sent: the relisting says what is missing.
    ui()->aws_access_key_edit->clear();
    new_folder("Unsent");
    ASSERT_TRUE(wait_until([&] { return !errors().isEmpty(); }, 30000));
    EXPECT_EQ(errors()[0], "Please select or enter AWS access key id");
    // The server is asked as well, since an error box alone would not show that no request got
    // through.
    EXPECT_FALSE(exists("data/Unsent/"));

    // The bucket deleted underneath: the node's reason in the box.
    ui()->aws_access_key_edit->setText("S3RVER");
    // Emptied so that errors()[0] is the box of the next attempt.
    boxes.clear();
    {
        Gil gil;
        // S3 deletes a bucket only when it is empty, and the more than 1,500 keys do not fit in
        // one listing, so the paginator goes through all the pages.
        s3_py(endpoint, bucket, R"(
for page in c.get_paginator('list_objects_v2').paginate(Bucket=bucket):
    for o in page.get('Contents', []):
        c.delete_object(Bucket=bucket, Key=o['Key'])
c.delete_bucket(Bucket=bucket)
)");
    }
    new_folder("Gone");
    ASSERT_FALSE(errors().isEmpty());
    EXPECT_TRUE(errors()[0].startsWith("Could not create the folder: ")) << errors()[0].toStdString();
    EXPECT_TRUE(errors()[0].contains("does not exist")) << errors()[0].toStdString();
}

TEST_F(S3Node, AWorkerLostInAResetIsMadeAgain) {
    make();
    ASSERT_TRUE(load_buckets());
    // The node's service restarts and its workers go.
    auto reset = [&] {
        ASSERT_TRUE(api->restart_node_svc(node, QStringLiteral("test reset")).success);
        // The restart alone is not enough: the calls that follow are meant to meet a running
        // service that has lost its workers, not one that is still starting.
        ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    };
    reset();
    // Once failed, with no box; chosen again, listed.
    EXPECT_FALSE(load_buckets());
    EXPECT_EQ(bucket_items(), QStringList{"Load Buckets"});
    EXPECT_TRUE(errors().isEmpty());
    // The failed attempt has let go of the lost worker, so this one gets a new one without another
    // restart.
    ASSERT_TRUE(load_buckets());

    ASSERT_TRUE(browse());
    reset();
    // Here the user asked for something to be made, so the same loss is reported in a box, while
    // the bucket load stayed silent.
    new_folder("First");
    ASSERT_EQ(errors().size(), 1);
    EXPECT_TRUE(errors()[0].startsWith("Could not create the folder: "));
    // Lets background work end before the boxes are cleared, so that a late one is not counted
    // against the second attempt.
    wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 30000);
    boxes.clear();
    new_folder("Second");
    EXPECT_TRUE(errors().isEmpty()) << errors().join("\n").toStdString();
    // Nothing was clicked after browsing, so the folder lands at the top of the bucket.
    EXPECT_TRUE(exists("Second/"));
}

TEST_F(S3Node, NewFolderOnAHungNodeFailsOnceTheLimitPasses) {
    make();
    ASSERT_TRUE(load_buckets());
    ASSERT_TRUE(browse());
    if (!core_conf_glbl.config.has_section("limits")) core_conf_glbl.config.add_section("limits");
    // Small enough to keep the test short, and the same number has to turn up in the error text as
    // "within 2 s".
    core_conf_glbl.config.set("limits", "node__source_request_time_limit_sec", "2");
    {
        // Frozen only after the loading and browsing above, which need a node that answers. The
        // object ends with the block, before TearDown starts to wait for threads.
        node_test::Frozen frozen(node);
        new_folder("Hung");
        // Exactly one box: the time-out is reported once and is not followed by a second error.
        ASSERT_EQ(errors().size(), 1);
        EXPECT_EQ(errors()[0], "Could not create the folder: The node did not answer within 2 s");
    }
}
