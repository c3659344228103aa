// The node explorer over a real node's folder on this machine.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTreeView>
#include <QVBoxLayout>

#include "event_hub/event_hub.h"
#include "fold_box/collapsible_box.h"
#include "explore_fixture.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "shared/app_def.h"
#include "test_support.h"
#include "worker_disk_source/node_file_explorer.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// Gives each test an explorer with a load task but no node. Tests that need files call start_node,
// which launches the node and fills its home folder.
class NodeExplorer : public ExplorePageTest {
protected:
    void SetUp() override {
        ExplorePageTest::SetUp();
        explorer = std::make_unique<NodeFileExplorer>(page.get(), column, preview.get(), api.get(), ctx.get(),
                                                      ExploreTask::make(ExploreMode::LOAD));
        // A change of node makes only the active explorer browse, so the one under test is
        // registered here.
        ctx->active_conn_explorer = explorer.get();
    }
    void start_node() {
        // If the launch fails, the helper returns here and writes no files.
        ASSERT_NO_FATAL_FAILURE(launch_node(QStringLiteral("Files node")));
        write("data/sales.csv", "id,amount\n1,10\n2,20\n");
        write("data/deep/inner.csv", "a\n1\n");
        write("zeta.txt", "hello");
        // Must outlive the Python objects below. It is declared before the scope, so the scope is
        // released while the lock is still held.
        Gil gil;
        py::dict scope;
        scope["path"] = (home() + "/data/rows.parquet").toStdString();
        py::exec("import pandas as pd\nfrom hlv_engine import api\n"
                 "api.write_parquet(pd.DataFrame({'v': range(40)}), path)",
                 scope);
        scope["book"] = (home() + "/data/book.xlsx").toStdString();
        // Runs in the same scope as the call above, which is why pd is known here without another
        // import.
        py::exec("pd.DataFrame({'k': [1, 2, 3]}).to_excel(book, index=False)", scope);
    }
    void TearDown() override {
        // Gives running threads up to 10 seconds to end before the explorer goes away. The
        // explorer is then freed before the base TearDown, since it was built on the page, preview
        // and context of that fixture.
        wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 10000);
        explorer.reset();
        ExplorePageTest::TearDown();
    }
    HLVDirectoryHierarchyModel* model() const {
        return explorer->navigate_tree_view
                   ? static_cast<HLVDirectoryHierarchyModel*>(explorer->navigate_tree_view->model())
                   : nullptr;
    }
    // Needs a model, so listed tests for one first; there is none before the widgets exist or
    // after a reset.
    QModelIndex row(const QString& key) const { return model()->find_by_key(key); }
    bool listed(const QString& key) const { return model() && row(key).isValid(); }

    std::unique_ptr<NodeFileExplorer> explorer;
};

}  // namespace

TEST_F(NodeExplorer, WithoutANodeNothingIsListedOrSent) {
    MsgBoxRecording rec("No");
    EXPECT_EQ(explorer->conn_type, HLVConn::NODE_FILE);
    EXPECT_FALSE(explorer->navigate_tree_view);
    explorer->create_widgets_and_event_handlers();
    explorer->display();
    EXPECT_FALSE(model());
    // isVisibleTo asks whether the box would show if the page did, so the page itself needn't be
    // on screen.
    EXPECT_FALSE(explorer->navigate_widget_box->isVisibleTo(page.get()));
    EXPECT_TRUE(rec.boxes().isEmpty());
    explorer->reload();  // asks for a node, lists nothing
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["title"].toString(), "Cloud node needed");
    explorer->create_folder("/home/ubuntu/x");  // not sent: no worker to send it to
    ASSERT_EQ(rec.boxes().size(), 2);
    EXPECT_EQ(rec.boxes()[1]["msg"].toString(), "You must select a cloud node for this operation");
}

TEST_F(NodeExplorer, ListsExpandsPreviewsAndCreatesFolders) {
    start_node();
    MsgBoxRecording rec;
    // Without a ready node display would empty the tree and return, so the node is set first.
    ctx->set_current_ready_node(node);
    explorer->create_widgets_and_event_handlers();
    explorer->display();
    ASSERT_TRUE(wait_until([&] { return listed("/home/ubuntu/data"); }, 20000)) << rec.boxes().size();
    EXPECT_TRUE(explorer->navigate_widget_box->isVisibleTo(page.get()));
    EXPECT_EQ(row("/home/ubuntu/zeta.txt").row(), model()->root_elements.size() - 1);  // folders first

    const QModelIndex data = row("/home/ubuntu/data");
    explorer->navigate_tree_view->expand(data);
    ASSERT_TRUE(wait_until([&] { return listed("/home/ubuntu/data/sales.csv"); }, 20000));
    EXPECT_TRUE(listed("/home/ubuntu/data/deep"));

    explorer->_on_tree_view_item_click(row("/home/ubuntu/data/sales.csv"));
    // The file has three lines, but the header is not counted as a row.
    ASSERT_TRUE(wait_until([&] { return preview_rows() == 2; }, 20000));
    // The fourth column fills in later with the same count of 2. The index is looked up again in
    // each round, because one held across a model change may no longer be valid.
    ASSERT_TRUE(wait_until([&] {
        return model()->data(row("/home/ubuntu/data/sales.csv").siblingAtColumn(3)).toString() == "2";
    }));
    explorer->_on_tree_view_item_click(row("/home/ubuntu/data/rows.parquet"));
    ASSERT_TRUE(wait_until([&] { return preview_rows() == 40; }, 20000));
    explorer->_on_tree_view_item_click(row("/home/ubuntu/data/book.xlsx"));
    ASSERT_TRUE(wait_until([&] { return preview_rows() == 3; }, 20000));
    explorer->_on_tree_view_item_click(row("/home/ubuntu/zeta.txt"));  // not a preview kind, said so
    // Checked without waiting, because the click itself clears the preview and puts up the notice.
    EXPECT_EQ(preview_rows(), -1);
    ASSERT_TRUE(preview->notice_label);
    EXPECT_FALSE(preview->notice_label->isHidden());
    EXPECT_EQ(preview->notice_label->text(), "No preview for 'zeta.txt'. Load reads the rows set below.");

    // a save task: a double-click changes nothing at all
    int quick_loads = 0;
    ctx->signals->connect_to_on_quick_load([&] { ++quick_loads; }, page.get());
    explorer->update_explore_task(ExploreTask::make(ExploreMode::SAVE));
    // Kept so that the pointers can be compared: the selection must be the same object afterwards,
    // not just one with an equal key.
    const auto before = explorer->selected_tree_element;
    explorer->_on_tree_view_item_double_click(row("/home/ubuntu/data/sales.csv"));
    EXPECT_EQ(explorer->selected_tree_element, before);
    EXPECT_EQ(quick_loads, 0);
    // Only a save task blocks the double-click, so the same gesture on the same file now asks for
    // one quick load.
    explorer->update_explore_task(ExploreTask::make(ExploreMode::SELECT_PATH));
    explorer->_on_tree_view_item_double_click(row("/home/ubuntu/data/sales.csv"));
    EXPECT_EQ(quick_loads, 1);

    // new folders in the data folder: good, existing, hostile
    explorer->_on_tree_view_item_click(row("/home/ubuntu/data"));
    DialogScript script;
    script.answer("made");
    script.answer("made");
    script.answer("../../escape");
    // Earlier boxes are counted first, so the check is on the increase. The first "made" succeeds
    // silently, while the second and the path with dots each bring up one box, which makes two.
    const int boxes = rec.boxes().size();
    for (int i = 0; i < 3; ++i) explorer->on_new_folder();
    EXPECT_TRUE(QFileInfo(home() + "/data/made").isDir());
    ASSERT_EQ(rec.boxes().size(), boxes + 2);
    EXPECT_TRUE(rec.boxes()[boxes]["msg"].toString().contains("exists already")) << rec.boxes()[boxes]["msg"].toString().toStdString();
    // Seen from the data folder, "../../escape" leads to the parent of the home folder, so that is
    // where a stray folder would be looked for.
    EXPECT_FALSE(QFileInfo::exists(home() + "/../escape"));
    ASSERT_TRUE(wait_until([&] { return listed("/home/ubuntu/data/made"); }, 20000));

    // the node goes: a change of node with none ready hides the explorer
    ctx->set_current_ready_node(nullptr);
    // The change is announced by hand. The handler finds no ready node and hides the explorer,
    // though it is still the active one.
    ctx->signals->on_selected_cloud_node_changed();
    EXPECT_FALSE(explorer->navigate_widget_box->isVisibleTo(page.get()));
    explorer->display();
    EXPECT_FALSE(model());  // emptied for want of a node
}

// Leaving the explorer while its listing is on the way: the listing still
// arrives, but the explorer stays hidden behind the one now shown.
TEST_F(NodeExplorer, AListingThatEndsAfterTheExplorerWasLeftKeepsItHidden) {
    start_node();
    MsgBoxRecording rec;
    ctx->set_current_ready_node(node);
    explorer->create_widgets_and_event_handlers();
    explorer->display();
    // Follows display at once, before anything waits, so the listing is still on its way; the wait
    // below then lets it arrive in a hidden explorer.
    explorer->hide();
    ASSERT_TRUE(wait_until([&] { return listed("/home/ubuntu/data"); }, 20000)) << rec.boxes().size();
    EXPECT_FALSE(explorer->navigate_widget_box->isVisibleTo(page.get()));
    // The model that arrived meanwhile is kept, so this only shows the widgets again and requests
    // no second listing.
    explorer->display();
    EXPECT_TRUE(explorer->navigate_widget_box->isVisibleTo(page.get()));
}
