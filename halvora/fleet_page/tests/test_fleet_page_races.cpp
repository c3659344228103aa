// A hung node and a region changed mid-refresh: the tab ends where the user
// left it, within the node's time limit.
#include <signal.h>

#include <QComboBox>

#include "fleet_fixture.h"
#include "halvoracore/cloud/local_provider.h"
#include "node_fixture.h"

using namespace halvoracore;
using node_test::Frozen;

namespace {

struct TimeLimit {
    explicit TimeLimit(int secs) {
        core_conf_glbl.init();
        if (!core_conf_glbl.config.has_section("node")) core_conf_glbl.config.add_section("node");
        core_conf_glbl.config.set("node", "request_time_limit_sec", QString::number(secs));
    }
    ~TimeLimit() { core_conf_glbl.config.remove_option("node", "request_time_limit_sec"); }
};


}  // namespace

TEST_F(FleetTest, ARegionChosenDuringARefreshIsRefreshedWhenItEnds) {
    TimeLimit limit(2);
    const CloudNodePtr node = launch("Node 8");
    ASSERT_TRUE(node);
    open_page();
    Frozen frozen(node);
    trigger("reload");  // held by the hung node for its time limit
    ASSERT_TRUE(page->refresh_nodes_thread);
    const int ireland = page->cloud_region_combo->findText("Europe (Ireland)  [eu-west-1] ");
    page->cloud_region_combo->setCurrentIndex(ireland);
    ASSERT_TRUE(wait_box("Could not refresh nodes", 30000));
    EXPECT_EQ(page->refresh_nodes_thread->region->name, "eu-west-1");
    EXPECT_TRUE(boxes->boxes()[0].value("details").toString().contains(CloudManager::no_aws_account_text()));
    EXPECT_FALSE(node->ready);
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_READY), "Waiting..");

    // The reset, on the window's thread, gives up after the limit too.
    boxes->clear();
    node->ready = true;
    ASSERT_TRUE(select(node));
    trigger("reset");
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0].value("msg").toString(), "Could not reset cloud node service");
    EXPECT_TRUE(boxes->boxes()[0].value("details").toString().contains("had no answer within 2 s"));
    EXPECT_FALSE(node->ready);
}
