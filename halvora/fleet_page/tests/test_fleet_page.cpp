// The Cloud Nodes tab on opening brings back the nodes this machine already
// runs, and tells the studio so the toolbar's selector can offer them.
#include <gtest/gtest.h>

#include <QTableWidget>

#include "event_hub/event_hub.h"
#include "fleet_page/fleet_page.h"
#include "frame_fixture.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Adds a studio to the running node of NodeTest: a window, a context of its own and a recorder for
// message boxes. The node is thus known to the fixture's manager before this context has heard of
// it.
class FleetPageNodes : public node_test::NodeTest {
protected:
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
    void SetUp() override {
        node_test::NodeTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the set-up would go on with no node.
        if (HasFatalFailure()) return;
        win = std::make_unique<FixtureWindow>();
        // A fresh context stands for a studio started after the launch: its
        // node list starts empty.
        ctx = std::make_unique<RuntimeContext>(win.get());
        boxes = std::make_unique<halvora_test::MsgBoxRecording>();
    }
    // Takes things down against the order of their making: the page uses the context, and the
    // context was given the window, so each goes before what it points to. The node's own fixture
    // comes last.
    void TearDown() override {
        page.reset();
        ctx.reset();
        win.reset();
        boxes.reset();
        node_test::NodeTest::TearDown();
    }
    std::unique_ptr<FixtureWindow> win;
    std::unique_ptr<RuntimeContext> ctx;
    std::unique_ptr<halvora_test::MsgBoxRecording> boxes;
    std::unique_ptr<FleetPage> page;
};

}  // namespace

TEST_F(FleetPageNodes, OpeningWithoutACloudAccountListsTheNodesOfThisMachine) {
    // Shows that the row found later comes from opening the tab.
    ASSERT_TRUE(ctx->cloud_manager->node_list().isEmpty());
    int changed = 0;
    // Connected before the tab opens, so the first announcement cannot be missed.
    ctx->signals->connect_to_on_cloud_nodes_changed([&] { ++changed; }, win.get());
    page = Tab::create<FleetPage>(1, QStringLiteral("Cloud Nodes"), ctx.get(), TabState::READY);
    ASSERT_TRUE(page->open());
    ASSERT_TRUE(halvora_test::wait_until([&] { return changed > 0; }, 60000));
    // One opening makes one announcement; a second by this point would fail here.
    EXPECT_EQ(changed, 1);
    // Searched by uuid in the new context, which has its own list apart from the fixture's.
    const CloudNodePtr found = ctx->cloud_manager->find_node_by_uuid(node->uuid);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->ready);
    EXPECT_EQ(ctx->cloud_manager->get_ready_node_next_in_line(), found);
    ASSERT_EQ(page->node_table->rowCount(), 1);
    EXPECT_EQ(page->node_table->item(0, 0)->text(), QStringLiteral("Test node"));
    // Column 3 holds the instance id and column 0 the name.
    EXPECT_EQ(page->node_table->item(0, 3)->text(), node->instance_id);
    EXPECT_TRUE(boxes->boxes().isEmpty());
}

TEST_F(FleetPageNodes, AStoppedNodeIsListedButNotReady) {
    // Stopped through the fixture's manager before the tab opens, so the new context has to find
    // out the state for itself.
    cm->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    int changed = 0;
    ctx->signals->connect_to_on_cloud_nodes_changed([&] { ++changed; }, win.get());
    page = Tab::create<FleetPage>(1, QStringLiteral("Cloud Nodes"), ctx.get(), TabState::READY);
    ASSERT_TRUE(page->open());
    ASSERT_TRUE(halvora_test::wait_until([&] { return changed > 0; }, 60000));
    const CloudNodePtr found = ctx->cloud_manager->find_node_by_uuid(node->uuid);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->ready);
    // With its one node stopped, the context has none to offer and gives null, although the table
    // still shows the row.
    EXPECT_FALSE(ctx->cloud_manager->get_ready_node_next_in_line());
    EXPECT_EQ(page->node_table->rowCount(), 1);
    EXPECT_TRUE(boxes->boxes().isEmpty());
}
