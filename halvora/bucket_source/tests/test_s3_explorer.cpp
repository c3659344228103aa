// The S3 explorer on a page of its own, without a node: its sections, the
// account and bucket choices, the configuration it answers with, and what
// clicks and double-clicks on a tree of keys select.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWidget>

#include <halvoracore/node_api/api_def.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>
#include <halvoracore/sources/api_base.h>

#include "bucket_source/list_buckets_thread.h"
#include "bucket_source/s3_explorer.h"
#include "bucket_source/s3_widget.h"
#include "dir_core_conf.h"
#include "event_hub/event_hub.h"
#include "fold_box/collapsible_box.h"
#include "frame_fixture.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "pandas_frame.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "ui_peek_panel_widget.h"
#include "shared/app_def.h"
#include "test_support.h"
#include "ui_bucket_source_widget.h"

using namespace halvoracore;
using halvora_test::MsgBoxRecording;

namespace {

using halvora_test::DirCoreConf;

// The name is the part after the last slash and the folder part is what stands before it:
// "mixed/x.csv" gives "x.csv" and "mixed", and "a.csv" gives "a.csv" and an empty folder part.
HLVDirectoryTreeElementPtr file(const QString& key) {
    return std::make_shared<HLVDirectoryTreeElement>(key.section('/', -1), key, key.section('/', 0, -2), 10, false,
                                                     std::nullopt, QList<TreeElementPtr>{}, false);
}

// A folder listed with its children, or not listed (a placeholder child).
HLVDirectoryTreeElementPtr folder(const QString& key, const QList<HLVDirectoryTreeElementPtr>& children,
                                  bool listed = true) {
    // An unlisted folder gets a dummy child beside the given ones, so it has a row beneath it
    // although its real content is not known yet. The click test reaches that row as the first
    // child of "new/".
    QList<TreeElementPtr> subs;
    for (const auto& c : children) subs << c;
    if (!listed) subs << HLVDirectoryTreeElement::dummy_element();
    // A folder key ends in a slash, so its last section is empty and the name is the one before:
    // "mixed/sub/" gives "sub". The `listed` flag goes in last, and must be false together with
    // the dummy child.
    return std::make_shared<HLVDirectoryTreeElement>(key.section('/', -2, -2), key, QString(), std::nullopt, true,
                                                     std::nullopt, subs, listed);
}

// Holds one page with its column, preview and API manager, on which make() puts an explorer. A key
// selected in the explorer travels through the signal into `selected_key`, and the context's
// getter hands the same string back when a configuration is asked for. Tests can therefore either
// click a key or write `selected_key` directly.
class S3ExplorerTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        page = std::make_unique<QWidget>();
        column = new QVBoxLayout(page.get());
        // The stretch is an item of the layout too, so it counts in column->count() and stays
        // below the sections put in front of it.
        column->addStretch(100);
        preview = std::make_unique<PreviewManager>(page.get(), ctx.get(), column, [] {});
        api = std::make_unique<APIManager>(ctx->cloud_manager.get());
        // This getter and the slot below close the loop through `selected_key`: what a click
        // announces is what get_conn_conf() later reads in the save and path modes.
        ctx->get_explorer_selected_key = [this] { return selected_key; };
        ctx->signals->connect_to_on_explore_select_key([this](const QString& k) { selected_key = k; }, &receiver);
        ctx->signals->connect_to_on_quick_load([this] { ++quick_loads; }, &receiver);
        ctx->active_tab_id = AppDef::TAB_ID_EXPLORE;
        page->show();
    }
    // The explorer goes first because it was given raw pointers to the preview, the page and the
    // column. The preview follows for the same reason, and the page goes last because it owns the
    // column.
    void TearDown() override {
        s3.reset();
        preview.reset();
        page.reset();
        // The getter captures this fixture, so it is emptied before the base teardown continues
        // with the context.
        ctx->get_explorer_selected_key = nullptr;
        FrameTest::TearDown();
    }
    // Replaces the explorer of an earlier call. The new one is constructed before the assignment
    // destroys the old one, so for a moment both exist on the same column.
    S3Explorer* make(ExploreMode mode = ExploreMode::LOAD, CoreConf* conf = nullptr) {
        s3 = std::make_unique<S3Explorer>(page.get(), column, preview.get(), api.get(), ctx.get(),
                                          ExploreTask::make(mode));
        // The configuration has to be in place before display(), which fills the account combo.
        // The explorer keeps a bare pointer, so a test that passes its own `conf` must reset `s3`
        // before that `conf` goes out of scope.
        if (conf) s3->core_conf = conf;
        s3->display();
        ctx->active_conn_explorer = s3.get();
        return s3.get();
    }
    // Usable only once the widgets are built, which make() does through display().
    Ui_S3WidgetBase* ui() const { return s3->widget->ui.get(); }
    QStringList items(QComboBox* combo) const {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
        return out;
    }
    // The "I will enter my credentials" entry chosen and keys typed.
    void type_keys(const QString& id, const QString& secret) {
        QComboBox* combo = ui()->cloud_config_combo;
        // The entry for typed keys is the last one, however many accounts stand before it.
        combo->setCurrentIndex(combo->count() - 1);
        // Qt emits activated() for a user's choice and not for setCurrentIndex(), so the signal is
        // sent by hand; the key fields are shown or hidden in answer to it.
        Q_EMIT combo->activated(combo->count() - 1);
        ui()->aws_access_key_edit->setText(id);
        ui()->aws_secret_key_edit->setText(secret);
    }
    // Needs a model in the tree view, since the cast is followed by a call without a null check. A
    // key that is not in the tree gives an invalid index, which the tests on late levels rely on.
    QModelIndex row(const QString& key) const {
        auto* model = static_cast<HLVDirectoryHierarchyModel*>(s3->navigate_tree_view->model());
        return model->find_by_key(key);
    }
    // Makes a node that merely carries the ready flag, with no service started for it. It is
    // enough to get past the check for a node and reach the checks that come after it, such as the
    // one on the bucket name.
    void ready_node() {
        auto node = std::make_shared<CloudNode>();
        node->name = "node-a";
        node->instance_id = "i-none";
        node->ready = true;
        ctx->set_current_ready_node(node);
    }

    std::unique_ptr<QWidget> page;
    QVBoxLayout* column = nullptr;
    std::unique_ptr<PreviewManager> preview;
    std::unique_ptr<APIManager> api;
    std::unique_ptr<S3Explorer> s3;
    // The object the signal connections are made with; it belongs to the fixture, like the members
    // those slots write to.
    QObject receiver;
    QString selected_key;
    int quick_loads = 0;
    MsgBoxRecording boxes{QStringLiteral("No")};
};

}  // namespace

// The explorer is a local built directly, not through make(), so that the states before building,
// after building and after display() can be looked at one by one. It also has no task, which the
// built form must accept.
TEST_F(S3ExplorerTest, SectionsAreBuiltOnceAndShownOpen) {
    S3Explorer e(page.get(), column, preview.get(), api.get(), ctx.get(), nullptr);
    EXPECT_EQ(e.conn_type, HLVConn::S3);
    // Before the form exists there is nothing to read keys from, so the call answers with an error
    // text instead of touching a widget.
    EXPECT_EQ(e.get_conn_conf().second, "Conn Conf is not ready");
    e.hide();  // before anything is built: nothing to hide but the preview
    e.create_widgets_and_event_handlers();
    EXPECT_FALSE(e.explore_task);
    EXPECT_FALSE(e.widget->explore_task);
    // Built and wired, but not shown yet: "Navigate" is closed.
    EXPECT_FALSE(e.navigate_widget_box->toggle_button->isChecked());
    EXPECT_TRUE(e.navigate_widget_box->content_area->isHidden());
    // Building again must change nothing.
    e.create_widgets_and_event_handlers();
    // Two sections and the stretch from SetUp make 3; a second build that added its boxes again
    // would make 5.
    EXPECT_EQ(column->count(), 3);
    EXPECT_EQ(column->itemAt(0)->widget(), e.widget_box);
    EXPECT_EQ(column->itemAt(1)->widget(), e.navigate_widget_box);
    EXPECT_EQ(e.navigate_v_layout->contentsMargins(), QMargins(15, 5, 10, 0));
    EXPECT_GE(e.navigate_tree_view->minimumHeight(), 150);
    // The form's widgets live in the section; the emptied form stays hidden.
    EXPECT_TRUE(e.widget_box->content_area->isAncestorOf(e.widget->ui->bucket_combo));
    EXPECT_TRUE(e.widget->isHidden());
    EXPECT_EQ(e.widget->ui->aws_secret_key_edit->echoMode(), QLineEdit::Password);

    // Closed on purpose, so that the open state checked below can only come from display().
    e.navigate_widget_box->collapse_layout();
    e.display();
    for (CollapsibleBox* box : {e.widget_box, e.navigate_widget_box}) {
        EXPECT_FALSE(box->isHidden());
        EXPECT_FALSE(box->content_area->isHidden());
    }
    // One Browse per click: without a node, one "Cloud node needed".
    e.widget->ui->browse_bucket_button->click();
    // The build function has been called twice and display() once since. A click handler connected
    // again on one of those calls would leave two boxes here.
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "Cloud node needed");
    e.hide();
    EXPECT_TRUE(e.widget_box->isHidden());
    EXPECT_TRUE(e.navigate_widget_box->isHidden());
}

TEST_F(S3ExplorerTest, TheAccountComboListsAccountsWithCredentials) {
    // The entry for this machine contains the login name, which differs between machines, so the
    // expected texts are put together at run time.
    const QString login = CoreConf::this_machine_account().user_name;
    QTemporaryDir dir;
    // From the first start: "This machine" alone, the default.
    {
        auto conf = ConfBase::create<DirCoreConf>(dir.path() + "/first");
        make(ExploreMode::LOAD, conf.get());
        EXPECT_EQ(items(ui()->cloud_config_combo),
                  (QStringList{login + " - this-machine - Default", "I will enter my credentials"}));
        EXPECT_EQ(ui()->cloud_config_combo->currentIndex(), 0);
        EXPECT_TRUE(ui()->aws_access_key_edit->isHidden());
        EXPECT_TRUE(ui()->aws_secret_key_label->isHidden());
        // It reaches no S3, and says where to go instead.
        EXPECT_EQ(s3->get_conn_conf().second,
                  "The account " + login + " - this-machine has no AWS access keys: choose an account with keys "
                  "or 'I will enter my credentials'");
        // The combo starts with no current entry (-1), so moving to 0 is a change and triggers the
        // load.
        ui()->bucket_combo->setCurrentIndex(0);  // "Load Buckets"
        ASSERT_EQ(boxes.boxes().size(), 1);
        EXPECT_TRUE(boxes.boxes()[0]["msg"].toString().startsWith("The account " + login + " - this-machine has no"));
        // `conf` ends with this block and the explorer points at it, so the explorer has to go
        // first.
        s3.reset();
    }
    // A has no credentials, B and C have keys; B is the default.
    const struct { std::optional<int> index; QStringList items; int current; } cases[] = {
        {1, {"bob - 222 - Default", "carol - 333", "I will enter my credentials"}, 0},
        {2, {"bob - 222", "carol - 333 - Default", "I will enter my credentials"}, 1},
        {0, {"bob - 222", "carol - 333", "I will enter my credentials"}, 0},
        {7, {"bob - 222", "carol - 333", "I will enter my credentials"}, 0},
        {-1, {"bob - 222", "carol - 333", "I will enter my credentials"}, 0},
        {std::nullopt, {"bob - 222", "carol - 333", "I will enter my credentials"}, 0},
    };
    auto conf = ConfBase::create<DirCoreConf>(dir.path() + "/abc");
    conf->keep_empty_account_list();
    // The order of these three calls gives the stored indices: alice 0, bob 1, carol 2. The combo
    // leaves out alice, who has no keys, so its rows are bob 0 and carol 1.
    conf->put_cloud_config(CloudConf("AWS", "us-east-1", "111", "alice", QString(), QString(), QString()));
    conf->put_cloud_config(CloudConf("AWS", "us-east-1", "222", "bob", "AKIDBOB", "bob-secret", QString()));
    conf->put_cloud_config(CloudConf("AWS", "us-east-1", "333", "carol", "AKIDCAROL", "carol-secret", QString()));
    make(ExploreMode::LOAD, conf.get());
    // The default index counts stored accounts, not combo rows. Index 2 is carol, who stands in
    // row 1. Index 0 is alice, who is not listed, so no entry is marked as default and row 0
    // becomes current; the out-of-range 7 and -1 and the unset index end the same way.
    for (const auto& c : cases) {
        // -99 stands for an unset index in the trace, because -1 is a case of its own.
        SCOPED_TRACE(c.index ? *c.index : -99);
        conf->set_cloud__default_config_index(c.index);
        // One explorer serves all the cases, so this also checks that refilling the combo leaves
        // no entries of the previous case behind.
        s3->refresh_ui();
        EXPECT_EQ(items(ui()->cloud_config_combo), c.items);
        EXPECT_EQ(ui()->cloud_config_combo->currentIndex(), c.current);
        EXPECT_TRUE(ui()->aws_access_key_edit->isHidden());
    }
    // The account's keys, whatever is typed; typed keys only on the last entry.
    type_keys("AKIDTYPED", "typed-secret");
    EXPECT_FALSE(ui()->aws_access_key_edit->isHidden());
    EXPECT_FALSE(ui()->aws_secret_key_label->isHidden());
    auto typed = std::static_pointer_cast<S3ConnConf>(s3->get_conn_conf().first);
    EXPECT_EQ(typed->aws_access_key_id, "AKIDTYPED");
    // Typed keys are for this use and must not be marked for storing.
    EXPECT_FALSE(typed->persist_credentials);
    ui()->cloud_config_combo->setCurrentIndex(1);
    Q_EMIT ui()->cloud_config_combo->activated(1);
    EXPECT_TRUE(ui()->aws_access_key_edit->isHidden());
    auto stored = std::static_pointer_cast<S3ConnConf>(s3->get_conn_conf().first);
    // Row 1 is carol here, since alice takes no row. The typed keys are still in the hidden
    // fields, so this shows that the choice in the combo decides and not the content of the
    // fields.
    EXPECT_EQ(stored->aws_access_key_id, "AKIDCAROL");
    EXPECT_EQ(stored->aws_secret_access_key, "carol-secret");
    // The typed keys stay in their hidden fields, and a refresh goes back to the default.
    EXPECT_EQ(ui()->aws_access_key_edit->text(), "AKIDTYPED");
    conf->set_cloud__default_config_index(1);
    s3->refresh_ui();
    EXPECT_EQ(ui()->cloud_config_combo->currentText(), "bob - 222 - Default");
    // `conf` is a local and would be gone before TearDown runs, so the explorer pointing at it is
    // destroyed here.
    s3.reset();
}

// Each row sets a task mode, two typed keys, the keys of the form and the picked key, and names
// either the error or the keys expected in the configuration. The id is checked before the secret:
// with both empty, the message is about the id. A single space passes, because only empty text is
// refused.
TEST_F(S3ExplorerTest, TheConfigurationChecksKeysAndTakesTheTaskKey) {
    make();
    const struct {
        ExploreMode mode;
        const char* id;
        const char* secret;
        QStringList keys;
        const char* selected;
        const char* error;
        QStringList conf_keys;
    } cases[] = {
        {ExploreMode::LOAD, "", "", {}, "", "Please select or enter AWS access key id", {}},
        {ExploreMode::LOAD, "", "s", {}, "", "Please select or enter AWS access key id", {}},
        {ExploreMode::LOAD, "k", "", {}, "", "Please select or enter AWS secret key id", {}},
        {ExploreMode::LOAD, " ", " ", {}, "", "", {}},
        {ExploreMode::LOAD, "k", "s", {"d/", "d/a.parquet"}, "", "", {"d/", "d/a.parquet"}},
        {ExploreMode::LOAD, "k", "s", {"a.csv", "B.CSV"}, "", "Please select ['.csv', '.parquet'] files or a directory only", {}},
        {ExploreMode::LOAD, "k", "s", {"a.xlsx"}, "", "Please select ['.csv', '.parquet'] files or a directory only", {}},
        {ExploreMode::SAVE, "k", "s", {}, "", "", {""}},
        {ExploreMode::SAVE, "k", "s", {"a.csv"}, "out/new.parquet", "", {"out/new.parquet"}},
        {ExploreMode::SAVE, "k", "s", {"a.txt"}, "out/new.parquet", "Please select ['.csv', '.parquet'] files or a directory only", {}},
        // The model pick reads the picked key.
        {ExploreMode::SELECT_PATH, "k", "s", {}, "models/m.conf", "", {"models/m.conf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected + std::string(" ") + c.keys.join(',').toStdString());
        // The task is exchanged on the same explorer, so a mode must not depend on how the form
        // was first built.
        s3->update_explore_task(ExploreTask::make(c.mode));
        type_keys(c.id, c.secret);
        // The leading space and the capitals are there to show that the name reaches the
        // configuration exactly as typed.
        ui()->bucket_combo->setEditText(" My-Bucket");
        // The keys are set without a click, which allows combinations a click would not give. One
        // unfit key refuses the whole selection: {"a.csv", "B.CSV"} fails because the ending is
        // compared with its case.
        s3->widget->s3_keys = c.keys;
        // A load ignores this value. A save and a path pick use it in place of the form's keys:
        // with "a.csv" in the form and "out/new.parquet" picked, a save gets "out/new.parquet". A
        // save still checks the form's keys, so "a.txt" there is refused although the picked key
        // is fine.
        selected_key = c.selected;
        auto [conf, error] = s3->get_conn_conf();
        EXPECT_EQ(error, c.error);
        // An empty error text starts with the terminating zero, so `*c.error != 0` is true just
        // for the rows that expect an error. Configuration and error exclude each other.
        ASSERT_EQ(conf == nullptr, *c.error != 0);
        if (!conf) continue;
        auto* s3conf = static_cast<S3ConnConf*>(conf.get());
        EXPECT_EQ(s3conf->s3_bucket, " My-Bucket");
        EXPECT_EQ(s3conf->s3_keys, c.conf_keys);
        EXPECT_EQ(s3conf->aws_access_key_id, c.id);
        EXPECT_EQ(s3conf->aws_secret_access_key, c.secret);
        EXPECT_TRUE(s3conf->sampling_method.isEmpty());
        EXPECT_FALSE(s3conf->sample_size);
        // The path joins scheme, bucket and the one key, again with the space kept.
        if (c.mode == ExploreMode::SELECT_PATH) EXPECT_EQ(s3conf->file_path(), "s3:// My-Bucket/models/m.conf");
        // The configuration's keys are its own.
        s3->widget->s3_keys = QStringList{"other.csv"};
        EXPECT_EQ(s3conf->s3_keys, c.conf_keys);
    }
}

TEST_F(S3ExplorerTest, TheBucketComboStartsLoadsAndFallsBack) {
    make();
    // Chooses the entry for typed keys and leaves both fields empty, so that the complaint is
    // about the key id and not about a chosen account that has no keys.
    type_keys("", "");
    QComboBox* combo = ui()->bucket_combo;
    EXPECT_EQ(items(combo), QStringList{"Load Buckets"});
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(combo->placeholderText(), "Type or select bucket");

    // Without keys, choosing "Load Buckets" says so and offers it again,
    // none current: chosen again with keys typed, it goes on to the node
    // (here there is none).
    combo->setCurrentIndex(0);
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Please select or enter AWS access key id");
    EXPECT_EQ(items(combo), QStringList{"Load Buckets"});
    // Going back to -1 is what makes a second try possible: setCurrentIndex(0) on a combo already
    // at 0 changes nothing, and the load would not start.
    EXPECT_EQ(combo->currentIndex(), -1);
    type_keys("AKIDTYPED", "typed-secret");
    combo->setCurrentIndex(0);
    ASSERT_EQ(boxes.boxes().size(), 2);
    EXPECT_EQ(boxes.boxes()[1]["msg"].toString(), "You must select a cloud node for this operation");
    EXPECT_EQ(combo->currentIndex(), -1);
    // Emptied so that the check after the answers sees just the boxes those answers caused.
    boxes.clear();

    // Answers: names, none at all, and a failure.
    s3->navigate_tree_view->setModel(new HLVDirectoryHierarchyModel({file("a.csv")}));
    // Hands the finish handler a job that was never started, filled as a real one would be.
    // Without `answered` the response stays null, as after a failed call; with it but without
    // `names` there is a response that carries no list.
    auto finish = [&](std::optional<QStringList> names, bool answered) {
        ListBucketsThread job(nullptr, ctx.get(), api.get(), nullptr, std::make_shared<S3ConnConf>());
        if (answered) {
            job.list_buckets_response = std::make_shared<ListBucketsResponse>();
            job.list_buckets_response->buckets = names;
        }
        s3->_on_load_buckets_finished(&job);
    };
    // The names are shown in the order they came and with their duplicates; the combo neither
    // sorts nor merges them.
    finish(QStringList{"b2", "b1", "b1"}, true);
    EXPECT_EQ(items(combo), (QStringList{"Please Select", "b2", "b1", "b1"}));
    EXPECT_EQ(combo->currentIndex(), 0);
    // A new list of buckets takes away the tree, which showed keys of a bucket chosen before.
    EXPECT_FALSE(s3->navigate_tree_view->model());
    // An empty list is still an answer, so the combo asks to select and does not offer the load
    // again.
    finish(QStringList{}, true);
    EXPECT_EQ(items(combo), QStringList{"Please Select"});
    s3->navigate_tree_view->setModel(new HLVDirectoryHierarchyModel({file("a.csv")}));
    // A response without a list and no response at all must look the same to the user.
    for (bool answered : {true, false}) {
        finish(std::nullopt, answered);
        EXPECT_EQ(items(combo), QStringList{"Load Buckets"});
        EXPECT_EQ(combo->currentIndex(), -1);
        EXPECT_TRUE(s3->navigate_tree_view->model());  // the tree keeps what it showed
    }
    // The handler itself stays silent even on failure; the combo going back to "Load Buckets" is
    // the only sign.
    EXPECT_TRUE(boxes.boxes().isEmpty());

    // Browse refuses what names no bucket.
    ready_node();
    boxes.clear();
    finish(QStringList{"b1"}, true);
    // The two entries that are prompts and not buckets are refused along with empty text, and
    // "LOAD BUCKETS" shows that the comparison ignores case.
    for (const char* text : {"Please Select", "", "Load Buckets", "LOAD BUCKETS"}) {
        combo->setEditText(text);
        s3->_on_browse();
    }
    ASSERT_EQ(boxes.boxes().size(), 4);
    for (const auto& box : boxes.boxes()) {
        EXPECT_EQ(box["msg"].toString(), "Please select a bucket to browse");
        EXPECT_EQ(box["title"].toString(), "No bucket selected");
        EXPECT_TRUE(box["user_error"].toBool());
    }
    // Null and not merely empty: none of the four refused calls has written to it.
    EXPECT_TRUE(s3->last_browsed_bucket.isNull());
    ctx->set_current_ready_node(nullptr);
}

TEST_F(S3ExplorerTest, ClicksSelectKeysAsTheKeyTableSays) {
    // The folders cover the cases a click must tell apart: "mixed/" is listed and holds both kinds
    // of data file and a subfolder, "pq/" is listed with parquet alone, and "new/" is not listed
    // yet.
    const auto tree = QList<HLVDirectoryTreeElementPtr>{
        folder("mixed/", {folder("mixed/sub/", {}, false), file("mixed/x.csv"), file("mixed/y.parquet"),
                          file("mixed/z.csv")}),
        folder("pq/", {file("pq/a.parquet")}), folder("new/", {}, false),
        file("a.csv"), file("b.parquet"), file("c.CSV"), file("d.txt"), file("m.conf")};
    // For "mixed/" the click takes its two csv files and leaves out the parquet file and the
    // subfolder. "pq/" and "new/" stand for themselves by their own key. "c.CSV" gives no keys,
    // because the ending is compared with its case.
    const struct { const char* key; QStringList s3_keys; } table[] = {
        {"a.csv", {"a.csv"}},
        {"b.parquet", {"b.parquet"}},
        {"c.CSV", {}},
        {"d.txt", {}},
        {"mixed/", {"mixed/x.csv", "mixed/z.csv"}},
        {"pq/", {"pq/"}},
        {"new/", {"new/"}},
        {"", {}},  // the placeholder under new/
    };
    // The keys a click selects are the same in all three modes; what differs is whether a preview
    // is asked for and what a double-click does.
    for (ExploreMode mode : {ExploreMode::LOAD, ExploreMode::SAVE, ExploreMode::SELECT_PATH}) {
        make(mode);
        type_keys("k", "s");
        ui()->bucket_combo->setEditText("bucket");
        s3->on_tree_view_elements_ready(tree);
        for (const auto& c : table) {
            SCOPED_TRACE(std::to_string(int(mode)) + " " + c.key);
            boxes.clear();
            // A value no row has, so that the empty key expected from the placeholder can only
            // come from the click.
            selected_key = "unchanged";
            // The rows of the file previewed before.
            preview->display_simple(halvora_test::pandas_frame("pd.DataFrame({'x': [1, 2, 3]})"));
            // The placeholder has an empty key and cannot be looked up by it, so it is reached as
            // the first child of "new/".
            const QModelIndex index = *c.key ? row(c.key) : row("new/").model()->index(0, 0, row("new/"));
            ASSERT_TRUE(index.isValid());
            s3->_on_tree_view_item_click(index);
            // Every click empties the table: no earlier key's rows stay on show.
            const QAbstractItemModel* shown = preview->widget->ui->table_view->model();
            // A table without a model counts as empty too.
            EXPECT_EQ(shown ? shown->rowCount() : 0, 0);
            EXPECT_EQ(selected_key, c.key);
            EXPECT_EQ(s3->selected_tree_element->key, c.key);
            EXPECT_EQ(s3->widget->s3_keys, c.s3_keys);
            // A preview only in LOAD and only with keys; here it stops at the missing node.
            const bool asked = mode == ExploreMode::LOAD && !c.s3_keys.isEmpty();
            // Refusal of the preview for want of a node serves as proof that it was asked for: one
            // box for "a.csv" in LOAD, none for "d.txt", and none at all in the other two modes.
            ASSERT_EQ(boxes.boxes().size(), asked ? 1 : 0);
            if (asked) EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "You must select a cloud node for this operation");
        }
        // Double-clicks: a data file loads at once, except in a save.
        for (const char* key : {"a.csv", "b.parquet", "mixed/", "c.CSV", "d.txt"}) {
            SCOPED_TRACE(key);
            quick_loads = 0;
            // A marker from before the double-click: it shows whether the keys were left alone,
            // replaced or emptied.
            s3->widget->s3_keys = QStringList{"before.csv"};
            s3->_on_tree_view_item_double_click(row(key));
            const bool data = QString(key).endsWith(".csv") || QString(key).endsWith(".parquet");
            if (mode == ExploreMode::SAVE) {
                // In a save a double-click must not touch the selection, so the marker is still
                // there and no load has started.
                EXPECT_EQ(s3->widget->s3_keys, QStringList{"before.csv"});
                EXPECT_EQ(quick_loads, 0);
                continue;
            }
            EXPECT_EQ(s3->selected_tree_element->key, key);
            // Anything but a data file empties the keys: on "mixed/" the marker gives way to an
            // empty list, although a single click on that folder would select two files.
            EXPECT_EQ(s3->widget->s3_keys, data ? QStringList{key} : QStringList());
            EXPECT_EQ(quick_loads, data ? 1 : 0);
        }
        // The model pick: a ".conf" key clicked in a path task is the task's path.
        if (mode == ExploreMode::SELECT_PATH) {
            // "m.conf" is no data file and leaves the form's keys empty. Its path comes from the
            // key the click announced, which went through the signal into `selected_key` and back
            // through the context's getter.
            s3->_on_tree_view_item_click(row("m.conf"));
            auto conf = std::static_pointer_cast<S3ConnConf>(s3->get_conn_conf().first);
            ASSERT_TRUE(conf);
            EXPECT_EQ(conf->file_path(), "s3://bucket/m.conf");
        }
    }
}

TEST_F(S3ExplorerTest, LevelsLandOnlyWhereTheirFolderStillIs) {
    make();
    // With an empty parent id the elements form the top level.
    s3->on_tree_view_elements_ready({folder("a/", {}, false), file("top.csv")}, QString(""));
    // The id is copied out while the folder is still in the tree, as a listing under way would
    // carry it. After the next call no node has this id.
    const QString gone = static_cast<HLVDirectoryTreeNode*>(
                             static_cast<HLVDirectoryHierarchyModel*>(s3->navigate_tree_view->model())->get_node(row("a/")))
                             ->ref->uuid;
    // Another bucket browsed meanwhile: the level of a/ comes too late.
    s3->on_tree_view_elements_ready({file("other.csv")});
    // Kept to check that the late level leaves the very same model in the view, and not a rebuilt
    // one that happens to look alike.
    auto* model = s3->navigate_tree_view->model();
    s3->on_tree_view_elements_ready({file("a/late.csv")}, gone);
    EXPECT_EQ(s3->navigate_tree_view->model(), model);
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_FALSE(row("a/late.csv").isValid());
    // The tree emptied by another bucket chosen: dropped as well.
    s3->navigate_tree_view->setModel(nullptr);
    // A view does not own its model, so the one taken off is deleted here. From now on row() must
    // not be used, as there is no model for it to ask.
    delete model;
    s3->on_tree_view_elements_ready({file("a/late.csv")}, gone);
    EXPECT_FALSE(s3->navigate_tree_view->model());
}

// S3 keys are case-sensitive, so two rows may differ by case alone and a count must not land on
// the neighbour.
TEST_F(S3ExplorerTest, PreviewCountsFindTheirRowByExactKey) {
    make();
    s3->on_tree_view_elements_ready({file("Data.csv"), file("data.csv")});
    s3->on_preview_ready("data.csv", 7);
    s3->on_preview_ready("Data.csv", 3);
    // No row has this key. A search that ignored case would put 99 on one of the two rows.
    s3->on_preview_ready("DATA.csv", 99);
    // Looks the row up anew on each call and reads the count from the element behind it.
    auto total = [&](const char* key) {
        auto* model = static_cast<HLVDirectoryHierarchyModel*>(s3->navigate_tree_view->model());
        return static_cast<HLVDirectoryTreeNode*>(model->get_node(row(key)))->ref->total_rows;
    };
    EXPECT_EQ(total("Data.csv"), 3);
    EXPECT_EQ(total("data.csv"), 7);
}

TEST_F(S3ExplorerTest, NodeChangesHideOrReloadTheBuckets) {
    make();
    // Another explorer shown: the S3 sections and the preview go.
    preview->create_widgets_and_event_handlers();
    // Shown first, so that the hiding checked below is a real change.
    preview->widget_box->setVisible(true);
    ready_node();
    // Never displayed: it just has to be a different active explorer, which is how the first one
    // learns that it is not the one in use.
    S3Explorer other(page.get(), column, preview.get(), api.get(), ctx.get(), nullptr);
    ctx->active_conn_explorer = &other;
    ctx->signals->on_selected_cloud_node_changed();
    EXPECT_TRUE(s3->widget_box->isHidden());
    EXPECT_TRUE(preview->widget_box->isHidden());
    // This explorer active, no keys typed: a reload without a box.
    s3->display();
    ctx->active_conn_explorer = s3.get();
    // The reload runs into the missing keys, as choosing "Load Buckets" by hand would, but here
    // nobody asked for it, so the user gets no box and the combo simply offers the load again.
    ctx->signals->on_selected_cloud_node_changed();
    EXPECT_FALSE(s3->widget_box->isHidden());
    EXPECT_TRUE(boxes.boxes().isEmpty());
    EXPECT_TRUE(items(ui()->bucket_combo) == QStringList{"Load Buckets"});
    // No node any more: hidden while still the active one.
    ctx->set_current_ready_node(nullptr);
    // The lack of a node is enough to hide the sections, even though the explorer is still the
    // active one.
    ctx->signals->on_selected_cloud_node_changed();
    EXPECT_TRUE(s3->widget_box->isHidden());
    EXPECT_TRUE(s3->navigate_widget_box->isHidden());
    // Gone with the explorer: its handler no longer runs.
    s3.reset();
    ctx->signals->on_selected_cloud_node_changed();
    // The pointer still names the destroyed explorer, so it is cleared before the teardown goes
    // on.
    ctx->active_conn_explorer = nullptr;
}
