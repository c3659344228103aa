// The explorer contract on a small tree explorer over node files: records,
// the worker cache, previews (node csv and parquet, stale answers, bad
// samples), listings (order, failures, pages beyond 1,000) and new folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <thread>

#include "explore_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "node_fixture.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "shared/app_def.h"
#include "source_contracts/cloud_node_explorer.h"
#include "source_contracts/get_navigate_tree_view_elements_thread.h"
#include "source_contracts/preview_thread.h"
#include "test_support.h"
#include "grid_model/hlv_tm.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// A tree explorer over the ready node's files; the key is whatever the test sets.
class TestExplorer : public CloudNodeExplorer {
public:
    using CloudNodeExplorer::CloudNodeExplorer;

    void create_widgets_and_event_handlers() override {
        // The guard keeps a second call from replacing the view. The view is a child of
        // parent_widget, which deletes it.
        if (!navigate_tree_view) navigate_tree_view = new QTreeView(parent_widget);
    }
    void display() override { displayed = true; }
    void hide() override { displayed = false; }
    void show_ui() override { ++shown; }
    void on_tree_view_elements_ready(const QList<HLVDirectoryTreeElementPtr>& elements,
                                     const QString& parent_element_uuid) override {
        // Counts the answers that reached the tree. The tests poll this number to learn that a
        // background listing has landed.
        ++listings;
        if (parent_element_uuid.isNull()) {
            // A view does not own its model, so the old one is deleted by hand, and only after
            // setModel has detached the view from it.
            auto* old = navigate_tree_view->model();
            navigate_tree_view->setModel(new HLVDirectoryHierarchyModel(elements));
            delete old;
            return;
        }
        auto* model = static_cast<HLVDirectoryHierarchyModel*>(navigate_tree_view->model());
        const QModelIndex index = model->find_by_uuid(parent_element_uuid);
        // The parent row can be gone by the time its listing arrives; the children are then
        // dropped.
        if (!index.isValid()) return;
        // Marks the folder as listed, so needs_load() turns false and expanding it asks for
        // nothing more.
        static_cast<HLVDirectoryTreeNode*>(model->get_node(index))->ref->children_loaded = true;
        // A QList of derived pointers does not convert to a QList of base pointers, so the
        // elements are copied over one by one.
        QList<TreeElementPtr> children;
        for (const auto& e : elements) children << e;
        model->refresh_children(index, children);
    }
    void on_tree_view_page_ready(const QList<HLVDirectoryTreeElementPtr>& page,
                                 const QString& parent_element_uuid) override {
        // A further page counts as a listing too, so one counter covers both kinds of answer; the
        // merging itself is left to the base class under test.
        ++listings;
        CloudNodeExplorer::on_tree_view_page_ready(page, parent_element_uuid);
    }
    void create_folder(const QString& full_path) override { created << full_path; }
    std::pair<ConnConfPtr, QString> get_conn_conf() override {
        // The test is for null, not empty: any conf_error that was assigned a text gives a null
        // configuration, and a null one gives a node file configuration for key.
        if (!conf_error.isNull()) return {nullptr, conf_error};
        return {std::make_shared<NodeFileConnConf>(key), QString()};
    }
    // Null until the first listing has installed a model, so tests wait for a listing or set a
    // model themselves before they call this.
    HLVDirectoryHierarchyModel* model() const {
        return static_cast<HLVDirectoryHierarchyModel*>(navigate_tree_view->model());
    }
    // Counts one more preview asked for, as a click would.
    quint64 ask_tag() { return next_preview_tag_(); }

    QString key;
    QString conf_error;
    QStringList created;
    int shown = 0;
    int listings = 0;
};

// Builds one storage record as the node would report it. Name and key are the same text, so the
// expected orders can be written as plain keys.
ObjectStorageMetaPtr meta(const QString& key, bool folder,
                          StorageMetaChildrenLoadStatus status = StorageMetaChildrenLoadStatus::NOT_LOADED,
                          QVector<ObjectStorageMetaPtr> children = {}) {
    auto m = std::make_shared<ObjectStorageMeta>();
    m->name = key;
    m->key = key;
    m->is_folder = folder;
    m->children_loaded = status;
    m->children = std::move(children);
    return m;
}

// Reduces a level to its keys so that order and content are compared in one go. A "More entries"
// row has an empty key and shows up as QString() in the expected lists.
QStringList keys_of(const QList<HLVDirectoryTreeElementPtr>& l) {
    QStringList out;
    for (const auto& e : l) out << e->key;
    return out;
}

}  // namespace

// ---- records without a node ----

TEST(ExploreRecords, TaskDefaultsAndKindLists) {
    const ExploreTask task(ExploreMode::LOAD);
    EXPECT_FALSE(task.tab_id);
    EXPECT_FALSE(task.task_complete_handler);
    EXPECT_FALSE(task.enabled_conn_type_list);
    EXPECT_FALSE(task.disabled_conn_type_list);
    EXPECT_FALSE(task.default_conn_type);
    EXPECT_EQ(task.ok_button_text, "Load");
    EXPECT_TRUE(task.toolbar_title.isEmpty());
    EXPECT_TRUE(task.tag.isEmpty());
    EXPECT_EQ(int(ExploreMode::LOAD), 1);
    EXPECT_EQ(int(ExploreMode::SAVE), 2);
    EXPECT_EQ(int(ExploreMode::SELECT_PATH), 3);

    // only two non-empty lists are refused
    const QList<HLVConn> s3{HLVConn::S3};
    EXPECT_NO_THROW(ExploreTask(ExploreMode::LOAD, std::nullopt, {}, std::nullopt, QList<HLVConn>{}, s3));
    EXPECT_NO_THROW(ExploreTask(ExploreMode::LOAD, std::nullopt, {}, std::nullopt, s3, QList<HLVConn>{}));
    try {
        // One kind in each list is the smallest case that is refused. FAIL() is reached only if
        // the constructor does not throw.
        ExploreTask(ExploreMode::LOAD, std::nullopt, {}, std::nullopt, s3, QList<HLVConn>{HLVConn::LOCAL_FILE});
        FAIL();
    } catch (const HLVException& e) {
        EXPECT_EQ(e.message(),
                  "Can't provide both enabled and disabled connection types. Pick one only, or provide neither to "
                  "show all");
    }
    // Aggregate initialisation follows the order of the fields, so the fifth value is cancelled;
    // pickle_consent is left out and stays empty.
    const ExploreResult cancelled{nullptr, nullptr, nullptr, std::nullopt, true};
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.conn_conf);
}

TEST(ExploreRecords, NodeRecordsRoundTrip) {
    // Sends the records through JSON and back, the way they travel between node and application.
    // The type name selects the class to rebuild, and the cast proves that the right one came out.
    GetObjectStorageMetaResponse r;
    r.op_result = OPResult::make_success(QStringLiteral("ok"));
    r.meta_list << meta("/home/ubuntu/d", true, StorageMetaChildrenLoadStatus::LOADED,
                        {meta("/home/ubuntu/d/a.csv", false)});
    // A fixed UTC time keeps the comparison after the round trip independent of the time zone of
    // the machine.
    r.meta_list.first()->last_modified = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    r.next_token = QStringLiteral("1000");
    auto back = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(
        response_from_json(r.type_name(), r.to_json()));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->meta_list.size(), 1);
    EXPECT_EQ(back->meta_list[0]->children_loaded, StorageMetaChildrenLoadStatus::LOADED);
    EXPECT_EQ(back->meta_list[0]->children[0]->key, "/home/ubuntu/d/a.csv");
    EXPECT_EQ(back->meta_list[0]->last_modified, r.meta_list[0]->last_modified);
    EXPECT_EQ(back->next_token, "1000");
    // A field that was never set has to come back null and not merely empty, because a null uuid
    // is what marks the root level.
    EXPECT_TRUE(back->element_uuid.isNull());

    PreviewResponse p;
    p.csv_str = QStringLiteral("a\n1\n");
    // The second value is size_per_row and the fourth total_rows, as the checks below read them.
    p.selection_stats = SelectionStats{10, 2.5, 100, 40};
    auto pb = std::dynamic_pointer_cast<PreviewResponse>(response_from_json(p.type_name(), p.to_json()));
    ASSERT_TRUE(pb && pb->selection_stats);
    EXPECT_EQ(pb->selection_stats->total_rows, 40);
    EXPECT_DOUBLE_EQ(pb->selection_stats->size_per_row, 2.5);
    // The request types must also be known by name, or a request could not be matched to its class
    // on arrival.
    EXPECT_TRUE(api_request_types().contains("PreviewRequest"));
    EXPECT_TRUE(api_request_types().contains("GetObjectStorageMetaRequest"));
    EXPECT_TRUE(api_request_types().contains("CreateFolderRequest"));
}

TEST(ExploreRecords, ConversionSortsFoldersFirstAndMarksUnlistedFolders) {
    // The input mixes files and folders in no order and differs in case, so the expected list pins
    // three rules: folders come first, names compare without regard to case, and equal names keep
    // their incoming order, as "same" before "SAME" shows.
    QVector<ObjectStorageMetaPtr> level{
        meta("c.csv", false), meta("b/", true), meta("B.csv", false), meta("A/", true),
        meta("same", false), meta("SAME", false),
        meta("L/", true, StorageMetaChildrenLoadStatus::LOADED, {meta("L/z", false), meta("L/y/", true)}),
        meta("E/", true, StorageMetaChildrenLoadStatus::LOADED),
    };
    level.last()->is_folder = true;
    const auto elements = CloudNodeExplorer::_convert_to_tree_element_list(level);
    EXPECT_EQ(keys_of(elements), (QStringList{"A/", "b/", "E/", "L/", "B.csv", "c.csv", "same", "SAME"}));
    // the caller's list is sorted as well
    EXPECT_EQ(level.first()->key, "A/");
    struct Row {
        int index;
        int children;
        bool loaded;
    };
    // Index 0 is "A/", a folder not yet listed, with one placeholder child. Index 2 is "E/",
    // listed and found empty, so it has no child but counts as loaded. Index 3 is "L/" with its
    // two real children, and index 4 is the file "B.csv", which has none and is not marked loaded.
    for (const Row& r : {Row{0, 1, false}, Row{2, 0, true}, Row{3, 2, true}, Row{4, 0, false}}) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(elements[r.index]->sub_elements.size(), r.children);
        EXPECT_EQ(elements[r.index]->children_loaded, r.loaded);
    }
    // The placeholder gives an unlisted folder something to expand, and its text is what the user
    // sees until the listing arrives.
    auto placeholder = std::static_pointer_cast<HLVDirectoryTreeElement>(elements[0]->sub_elements[0]);
    EXPECT_EQ(placeholder->name, "Loading...");
    // "L/y/" was given after the file "L/z", so finding it first shows that nested levels are
    // sorted as well. Its single child is again a placeholder, since it has not been listed
    // itself.
    auto inner = std::static_pointer_cast<HLVDirectoryTreeElement>(elements[3]->sub_elements[0]);
    EXPECT_EQ(inner->key, "L/y/");  // folders first inside too
    EXPECT_EQ(inner->sub_elements.size(), 1);
}

TEST(ExploreRecords, NewFolderNames) {
    // A null answer means the name is accepted; otherwise the answer is the reason for the
    // refusal. Spaces and letters outside ASCII are allowed.
    for (const char* good : {"New_Folder", "data 2024", "été"})
        EXPECT_TRUE(CloudNodeExplorer::check_new_folder_name(QString::fromUtf8(good)).isNull()) << good;
    // Covers the refused groups: blank names, the two dot names, both kinds of path separator, and
    // a control character inside the name.
    for (const char* bad : {"", "  ", "..", ".", "../x", "a/b", "a\\b", "x\ty"})
        EXPECT_FALSE(CloudNodeExplorer::check_new_folder_name(QString::fromUtf8(bad)).isNull()) << bad;
}

// ---- over a window, without and with a node ----

class ExplorerTest : public ExplorePageTest {
protected:
    void SetUp() override {
        ExplorePageTest::SetUp();
        // The base SetUp must run first, since the page, preview, api and context handed over here
        // come from it.
        explorer = std::make_unique<TestExplorer>(page.get(), column, preview.get(), api.get(), ctx.get(), nullptr);
        explorer->conn_type = HLVConn::NODE_FILE;
        explorer->create_widgets_and_event_handlers();
        // Without this, _on_api_get_preview_data would take the explorer for one the user has left
        // and drop each preview.
        ctx->active_conn_explorer = explorer.get();
    }
    void TearDown() override {
        // Jobs still running use the explorer and the context, so they get time to finish before
        // either is destroyed. The explorer goes before the base fixture because it holds plain
        // pointers to the fixture's objects.
        wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 10000);
        explorer.reset();
        ExplorePageTest::TearDown();
    }
    // Tells two states apart: -1 means that no preview widget exists yet, and 0 that there is a
    // widget without a grid model or with an empty one.
    int preview_rows() const {
        if (!preview->widget) return -1;
        return preview->widget->grid_model ? preview->widget->grid_model->rowCount() : 0;
    }
    std::unique_ptr<TestExplorer> explorer;
};

TEST_F(ExplorerTest, NameIconAndNoNode) {
    EXPECT_EQ(explorer->get_name(), HLVConnNames::get_name(HLVConn::NODE_FILE));
    EXPECT_FALSE(explorer->get_icon().isNull());
    // The class sits in an unnamed namespace, whose printed form depends on the compiler, so only
    // the end of the name is compared.
    EXPECT_TRUE(explorer->explorer_class_name().endsWith("::TestExplorer"));

    // The recording answers the question with No, so _verify_cloud_node does not ask for a new
    // node.
    MsgBoxRecording rec("No");
    EXPECT_FALSE(explorer->_verify_cloud_node());
    // With show_error false the missing node is reported by the null client alone; the box count
    // below is still 1.
    EXPECT_FALSE(explorer->get_explore_webs_client(false));
    ASSERT_EQ(rec.boxes().size(), 1);  // the question only
    EXPECT_EQ(rec.boxes()[0]["title"].toString(), "Cloud node needed");
    EXPECT_FALSE(explorer->get_explore_webs_client(true));
    ASSERT_EQ(rec.boxes().size(), 2);
    EXPECT_EQ(rec.boxes()[1]["msg"].toString(), "You must select a cloud node for this operation");
    EXPECT_TRUE(rec.boxes()[1]["user_error"].toBool());

    // a listing without a worker says so in the tree
    EXPECT_TRUE(explorer->get_tree_view_elements());
    ASSERT_TRUE(wait_until([&] { return explorer->listings == 1; }));
    ASSERT_EQ(explorer->model()->root_elements.size(), 1);
    EXPECT_EQ(explorer->model()->root_elements[0]->kind, HLVDirectoryTreeElement::Kind::ERROR);
    EXPECT_TRUE(explorer->model()->root_elements[0]->name.contains("You must select a cloud node"));
    EXPECT_EQ(rec.boxes().size(), 2);  // no box from a job
}

TEST_F(ExplorerTest, MergedPagesKeepTheLevelsOrder) {
    // Pages as the node answers them: the storage's order, cut at a token.
    auto deliver = [&](QVector<ObjectStorageMetaPtr> metas, const QString& next, const QString& token,
                       const QString& more_uuid = QString()) {
        GetNavigateTreeViewElementsThread job(nullptr, ctx.get(), {}, api.get(), nullptr, QString(), QString());
        job.starting_token = token;
        job.more_entries_uuid = more_uuid;
        job.response = std::make_shared<GetObjectStorageMetaResponse>();
        job.response->op_result = OPResult::make_success();
        job.response->meta_list = std::move(metas);
        job.response->next_token = next;
        explorer->_on_api_get_tree_view_elements(&job);
    };
    // A null token makes this the first page of the root level, which replaces whatever was there.
    // The next token "t1" is what adds the "More entries" row at the end.
    deliver({meta("b.csv", false), meta("C.csv", false)}, "t1", QString());
    EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"b.csv", "C.csv", QString()}));
    EXPECT_EQ(explorer->model()->root_elements.last()->kind, HLVDirectoryTreeElement::Kind::MORE_ENTRIES);
    // Page 2's folder goes before page 1's files, its keys among theirs, "More entries" last.
    deliver({meta("a.csv", false), meta("zdir", true), meta("d.csv", false)}, "t2", "t1");
    EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"zdir", "a.csv", "b.csv", "C.csv", "d.csv", QString()}));
    EXPECT_EQ(explorer->model()->root_elements.last()->kind, HLVDirectoryTreeElement::Kind::MORE_ENTRIES);
    // An answer without a next token ends the level, so the "More entries" row disappears with
    // this page.
    deliver({meta("e.csv", false)}, QString(), "t2");
    EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"zdir", "a.csv", "b.csv", "C.csv", "d.csv", "e.csv"}));

    // The rows a page finds stay as they were: an open folder keeps its
    // listing, a previewed file its row count.
    deliver({meta("adir", true), meta("b.csv", false)}, "t3", QString());
    auto adir = explorer->model()->root_elements[0];
    // Plays the listing of the open folder: "x.csv" is placed under adir directly, without a
    // request of its own.
    explorer->on_tree_view_elements_ready({std::make_shared<HLVDirectoryTreeElement>(
                                              "x.csv", "adir/x.csv", "adir/", 1, false, std::nullopt,
                                              QList<TreeElementPtr>(), false)},
                                          adir->uuid);
    explorer->on_preview_ready("b.csv", 7);
    const auto more = explorer->model()->root_elements.last();
    // The uuid belongs to the row that is still last in the level, so this page is accepted.
    // "Bdir" goes after "adir" and before the files, which moves "b.csv" from index 1 to index 2.
    deliver({meta("Bdir", true), meta("c.csv", false)}, QString(), "t3", more->uuid);
    EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"adir", "Bdir", "b.csv", "c.csv"}));
    const QModelIndex open = explorer->model()->find_by_key("adir");
    // adir still being loaded and still having its one child shows that the merge kept the
    // existing row instead of building a new one.
    EXPECT_FALSE(adir->needs_load());
    ASSERT_EQ(explorer->model()->rowCount(open), 1);
    EXPECT_EQ(explorer->model()->index(0, 0, open).data().toString(), "x.csv");
    EXPECT_EQ(explorer->model()->root_elements[2]->total_rows, 7);

    // A page whose "More entries" row went with a newer listing is dropped.
    deliver({meta("z.csv", false)}, "t4", QString());
    const auto replaced = explorer->model()->root_elements.last();
    // The token "t4" fits the current level, so only the uuid of the replaced row gives this page
    // away as late. The same token with the current row's uuid is accepted further down.
    deliver({meta("late.csv", false)}, QString(), "t4", more->uuid);
    EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"z.csv", QString()}));
    deliver({meta("z2.csv", false)}, QString(), "t4", replaced->uuid);
    EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"z.csv", "z2.csv"}));

    // A page that fails, by the connection or by S3, leaves the level as it
    // was and its "More entries" row ready to ask again, and says why.
    MsgBoxRecording rec;
    // The two rounds differ in the error code: the first is marked as an unreachable service, the
    // second is an ordinary refusal. The level has to come out the same in both.
    for (const bool broken_connection : {true, false}) {
        SCOPED_TRACE(broken_connection);
        deliver({meta("a.csv", false)}, "t6", QString());
        const auto again = explorer->model()->root_elements.last();
        again->name = "Loading...";  // as the click left it
        GetNavigateTreeViewElementsThread job(nullptr, ctx.get(), {}, api.get(), nullptr, QString(), QString());
        job.starting_token = "t6";
        job.more_entries_uuid = again->uuid;
        job.response = std::make_shared<GetObjectStorageMetaResponse>();
        job.response->op_result = OPResult::make_error(broken_connection ? "connection closed" : "S3 refused the access keys");
        if (broken_connection) job.response->op_result.error_code = OPResultErrorCode::SERVICE_UNREACHABLE;
        explorer->_on_api_get_tree_view_elements(&job);
        EXPECT_EQ(keys_of(explorer->model()->root_elements), (QStringList{"a.csv", QString()}));
        // The element fetched before the failure is checked, so its label must have been restored
        // in place for the user to click it again.
        EXPECT_TRUE(again->name.startsWith("More entries")) << again->name.toStdString();
        ASSERT_FALSE(rec.boxes().isEmpty());
        EXPECT_TRUE(rec.boxes().last()["msg"].toString().contains(broken_connection ? "connection closed" : "refused"));
    }
}

TEST_F(ExplorerTest, StalePreviewNeverReplacesTheLatest) {
    // Builds a preview that looks finished without running it, which is why the worker and the
    // configuration may be null. The frame is parsed here the way _run would do it.
    auto answer = [&](const char* csv, const char* key) {
        auto* t = new PreviewThread(page.get(), ctx.get(), api.get(), nullptr, nullptr, key);
        t->preview_response = std::make_shared<PreviewResponse>();
        t->preview_response->op_result = OPResult::make_success();
        t->preview_response->csv_str = csv;
        t->preview_response->selection_stats = SelectionStats{4, 2, 8, 77};
        Gil gil;
        py::object df = py::module_::import("pandas").attr("read_csv")(
            py::module_::import("io").attr("StringIO")(py::str(csv)));
        t->preview_df = DataFrameHandle::from_borrowed(df.ptr());
        return t;
    };
    // Both previewed keys need a row in the tree, because on_preview_ready writes the estimate to
    // the row of its key.
    explorer->navigate_tree_view->setModel(new HLVDirectoryHierarchyModel(
        {std::make_shared<HLVDirectoryTreeElement>("a", "a", "", 1, false, std::nullopt, QList<TreeElementPtr>{}, true),
         std::make_shared<HLVDirectoryTreeElement>("b", "b", "", 1, false, std::nullopt, QList<TreeElementPtr>{}, true)}));
    // The first sample has three rows and the second has one, so the row count tells which of them
    // is on display.
    PreviewThread* first = answer("x\n1\n2\n3\n", "a");
    first->request_tag = 1;
    PreviewThread* second = answer("y\n9\n", "b");
    second->request_tag = 2;
    // the user clicked twice; the later answer comes first
    explorer->ask_tag();
    explorer->ask_tag();
    explorer->_on_api_get_preview_data(second);
    EXPECT_EQ(preview_rows(), 1);
    explorer->_on_api_get_preview_data(first);
    EXPECT_EQ(preview_rows(), 1);  // the older, slower answer is dropped
    // both estimates land on their own rows
    EXPECT_EQ(explorer->model()->root_elements[0]->total_rows, 77);
    EXPECT_EQ(explorer->model()->root_elements[1]->total_rows, 77);
}

TEST_F(ExplorerTest, AnswersWithoutSampleOrWithFailures) {
    MsgBoxRecording rec;
    auto run = [&](std::function<void(PreviewThread*)> fill) {
        auto* t = new PreviewThread(page.get(), ctx.get(), api.get(), nullptr, nullptr);
        t->preview_response = std::make_shared<PreviewResponse>();
        t->preview_response->op_result = OPResult::make_success();
        fill(t);
        // The tag is taken right before delivery, so these answers are always the latest and none
        // is dropped as stale.
        t->request_tag = explorer->ask_tag();
        explorer->_on_api_get_preview_data(t);
    };
    // make_error() without a text leaves the message null, which none_text prints as "None".
    run([](PreviewThread* t) { t->preview_response->op_result = OPResult::make_error(); });
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Preview Error:\nNone.");
    run([](PreviewThread* t) { t->parse_error = "The sample could not be read: bad quote"; });
    ASSERT_EQ(rec.boxes().size(), 2);
    EXPECT_EQ(rec.boxes()[1]["msg"].toString(), "Preview Error:\nThe sample could not be read: bad quote.");
    // An empty source is no failure: the box count stays at 2 and the preview panel shows a notice
    // instead.
    run([](PreviewThread* t) { t->preview_response->csv_str = ""; });
    EXPECT_EQ(rec.boxes().size(), 2);
    ASSERT_TRUE(preview->notice_label);
    EXPECT_FALSE(preview->notice_label->isHidden());
    EXPECT_EQ(preview->notice_label->text(), "The source holds no data to preview.");
    // another tab in front: dropped without a word
    ctx->active_tab_id = 5;
    // The answer carries an error that would open a box if it got past the tab check, so an
    // unchanged count proves that the check comes first.
    run([](PreviewThread* t) { t->preview_response->op_result = OPResult::make_error("late"); });
    EXPECT_EQ(rec.boxes().size(), 2);
}

class NodeExplorerTest : public ExplorerTest {
protected:
    void SetUp() override {
        ExplorerTest::SetUp();
        // A failed launch also ends this SetUp, and GoogleTest then skips the test body, so no
        // test runs on a node that does not exist.
        ASSERT_NO_FATAL_FAILURE(launch_node(QStringLiteral("Explorer node")));
        ctx->set_current_ready_node(node);
    }
};

TEST_F(NodeExplorerTest, OneWorkerPerNodeEvenFromTwoThreadsAtOnce) {
    // A start gate: each thread raises the counter and spins until it reads 2, so both calls begin
    // at nearly the same moment and compete for the empty cache.
    std::atomic<int> go{0};
    IExploreConnections::WebSocketClientPtr a, b;
    std::thread t1([&] {
        ++go;
        while (go < 2) {
        }
        a = explorer->get_explore_webs_client(false);
    });
    ++go;
    while (go < 2) {
    }
    b = explorer->get_explore_webs_client(false);
    // The join comes before a is read, since the other thread writes it.
    t1.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    // Equal pointers alone would not show a second worker made and thrown away; the node's own
    // list does.
    EXPECT_EQ(node->worker_id_list.size(), 1);
    // a broken connection is forgotten; the next use makes a new worker
    explorer->forget_explore_webs_client(node->instance_id, a);
    auto c = explorer->get_explore_webs_client(false);
    ASSERT_TRUE(c);
    // a is still held here, so the old client remains alive and its id can be compared with that
    // of the new one.
    EXPECT_NE(c->worker_id, a->worker_id);
}

TEST_F(NodeExplorerTest, PreviewsNodeCsvAndParquet) {
    write("data/small.csv", "id,name\n1,a\n2,b\n3,c\n");
    {
        Gil gil;
        py::dict scope;
        // The node sees the directory home() as /home/ubuntu, so files are written under the one
        // path and asked for under the other.
        scope["path"] = (home() + "/data/small.parquet").toStdString();
        // With 2500 rows the file is larger than the sample, so the number of rows shown and the
        // estimated total can be told apart: 1000 against 2500.
        py::exec("import pandas as pd\nfrom hlv_engine import api\n"
                 "api.write_parquet(pd.DataFrame({'v': range(2500), 'w': ['x'] * 2500}), path, row_group_size=1000)",
                 scope);
    }
    MsgBoxRecording rec;
    explorer->key = "/home/ubuntu/data/small.csv";
    explorer->get_preview_data();
    // The preview arrives from a background job, so the test polls for the row count; on a timeout
    // the number of message boxes hints at an error.
    ASSERT_TRUE(wait_until([&] { return preview_rows() == 3; }, 20000)) << rec.boxes().size();
    EXPECT_EQ(preview->_estimated_total_rows, 3.0);

    explorer->key = "/home/ubuntu/data/small.parquet";
    explorer->get_preview_data();
    ASSERT_TRUE(wait_until([&] { return preview_rows() == 1000; }, 20000)) << rec.boxes().size();
    EXPECT_EQ(preview->_estimated_total_rows, 2500.0);
    EXPECT_TRUE(rec.boxes().isEmpty());
}

TEST_F(NodeExplorerTest, PreviewNeverUnpicklesAndHeaderOnlySaysEmpty) {
    const QString marker = home() + "/unpickled";
    {
        Gil gil;
        py::dict scope;
        scope["path"] = (home() + "/evil.pickle").toStdString();
        scope["marker"] = marker.toStdString();
        // Loading this pickle would call open(marker, 'w') and so create the marker file. Its
        // absence afterwards shows that the preview refused the file without loading it.
        py::exec("import os, pickle\n"
                 "class P:\n"
                 "    def __reduce__(self):\n"
                 "        return (open, (marker, 'w'))\n"
                 "os.makedirs(os.path.dirname(path), exist_ok=True)\n"
                 "open(path, 'wb').write(pickle.dumps(P()))\n",
                 scope);
    }
    MsgBoxRecording rec;
    explorer->key = "/home/ubuntu/evil.pickle";
    explorer->get_preview_data();
    ASSERT_TRUE(wait_until([&] { return rec.boxes().size() == 1; }, 20000));
    EXPECT_TRUE(rec.boxes()[0]["msg"].toString().startsWith("Preview Error:\n'evil.pickle' is a pickle"));
    EXPECT_FALSE(QFile::exists(marker));

    // The header line is four characters long, just enough to be parsed. That gives a frame with
    // columns but no rows, and so the notice about rows instead of the one about missing data.
    write("head.csv", "a,b\n");
    explorer->key = "/home/ubuntu/head.csv";
    explorer->get_preview_data();
    // The label may not exist until the first notice is shown, so the pointer is tested before its
    // visibility.
    ASSERT_TRUE(wait_until([&] { return preview->notice_label && !preview->notice_label->isHidden(); }, 20000));
    EXPECT_EQ(preview->notice_label->text(), "The source holds no rows.");
    EXPECT_EQ(preview_rows(), 0);
    EXPECT_EQ(rec.boxes().size(), 1);
}

TEST_F(NodeExplorerTest, ListsLevelsPagesBeyondAThousandAndNewFolders) {
    MsgBoxRecording rec;
    // The number is padded to four digits, f0000 to f1004, so the order by name is also the order
    // by number and the last file is known in advance.
    for (int i = 0; i < 1005; ++i) write(QStringLiteral("big/f%1.csv").arg(i, 4, 10, QLatin1Char('0')), "a\n1\n");
    write("Alpha/x.csv", "a\n1\n");
    write("b.csv", "a\n1\n");
    explorer->display();
    ASSERT_TRUE(explorer->get_tree_view_elements());
    ASSERT_TRUE(wait_until([&] { return explorer->listings == 1; }, 20000));
    const QStringList top = keys_of(explorer->model()->root_elements);
    EXPECT_LT(top.indexOf("/home/ubuntu/Alpha"), top.indexOf("/home/ubuntu/big"));
    // By name alone "b.csv" would come before "big"; it comes later because folders precede files.
    EXPECT_LT(top.indexOf("/home/ubuntu/big"), top.indexOf("/home/ubuntu/b.csv"));
    EXPECT_EQ(explorer->shown, 1);

    // expanding "big": the first 1,000 and a row that says more exist
    const auto big = explorer->model()->root_elements[top.indexOf("/home/ubuntu/big")];
    ASSERT_TRUE(big->needs_load());
    ASSERT_TRUE(explorer->get_tree_view_elements(big->key, big->uuid));
    ASSERT_TRUE(wait_until([&] { return explorer->listings == 2; }, 20000));
    // The model may hold some children as nodes and others still waiting in pending_children, so
    // both lists are joined to get the whole level in order.
    auto children = [&] {
        QList<HLVDirectoryTreeElementPtr> out;
        const QModelIndex index = explorer->model()->find_by_uuid(big->uuid);
        TreeNode* n = explorer->model()->get_node(index);
        for (const auto& c : n->sub_nodes) out << std::static_pointer_cast<HLVDirectoryTreeElement>(c->element());
        for (const auto& c : n->pending_children) out << std::static_pointer_cast<HLVDirectoryTreeElement>(c);
        return out;
    };
    auto rows = children();
    // 1000 entries and the "More entries" row. The second page brings the remaining five and
    // removes that row, which leaves 1005.
    ASSERT_EQ(rows.size(), 1001);
    EXPECT_EQ(rows.last()->kind, HLVDirectoryTreeElement::Kind::MORE_ENTRIES);
    EXPECT_TRUE(explorer->fetch_more_entries(rows.last()));
    ASSERT_TRUE(wait_until([&] { return explorer->listings == 3; }, 20000));
    rows = children();
    ASSERT_EQ(rows.size(), 1005);
    EXPECT_EQ(rows.last()->key, "/home/ubuntu/big/f1004.csv");
    EXPECT_EQ(rows.last()->kind, HLVDirectoryTreeElement::Kind::ENTRY);
    EXPECT_TRUE(rec.boxes().isEmpty());

    // a level the node refuses: emptied, then the failure is shown
    const auto alpha = explorer->model()->root_elements[top.indexOf("/home/ubuntu/Alpha")];
    // The request names a path outside the home directory but uses Alpha's uuid, so the refusal is
    // delivered to a row that exists.
    ASSERT_TRUE(explorer->get_tree_view_elements("/etc", alpha->uuid));
    ASSERT_TRUE(wait_until([&] { return rec.boxes().size() == 1; }, 20000));
    EXPECT_TRUE(rec.boxes()[0]["msg"].toString().startsWith("Preview Error:\n'/etc' is outside"))
        << rec.boxes()[0]["msg"].toString().toStdString();

    // new folder: good and hostile names, in the selected folder
    explorer->selected_tree_element = alpha;
    DialogScript script;
    // The answers are used in order, one for each call of on_new_folder below: one valid name and
    // two that contain a separator.
    script.answer("New_Folder");
    script.answer("../escape");
    script.answer("a/b");
    explorer->on_new_folder();
    explorer->on_new_folder();
    explorer->on_new_folder();
    ASSERT_EQ(script.prompts().size(), 3);
    // The prompt shows the folder with a slash at its end, although the key of the selected
    // element has none.
    EXPECT_EQ(script.prompts()[0]["label"].toString(), "Create New Folder under : \n /home/ubuntu/Alpha/");
    // Only the valid name reaches create_folder. The other two each add a box to the one left by
    // the refused listing, which makes three, and index 1 is the first of them.
    EXPECT_EQ(explorer->created, (QStringList{"/home/ubuntu/Alpha/New_Folder"}));
    ASSERT_EQ(rec.boxes().size(), 3);
    EXPECT_TRUE(rec.boxes()[1]["user_error"].toBool());
}
