// The events that carry a cloud node: report, service and node-file tabs,
// and the node selector's refresh.
#include <QComboBox>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/cloud/cloud_manager.h>

#include "deck_fixture.h"
#include "fleet_common/cloud_node_select.h"
#include "html_view/ext_svc_tab.h"
#include "report_page/report_page.h"

using PageDeckNodeTabs = DeckTest;

// One node goes through three events, and each must bring a tab of its own kind to the front: a
// failed cast of the current tab means the wrong tab, or none, was opened.
TEST_F(PageDeckNodeTabs, NodeEventsOpenTheirTabs) {
    start();
    auto node = std::make_shared<halvoracore::LocalTestCloudNode>();
    node->name = "Node 1";

    hub()->on_create_report_page(node, "Sales profile", "uuid-1");
    auto* report = dynamic_cast<ReportPage*>(deck->get_current_tab());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->tab_name(), "Sales profile");
    EXPECT_EQ(report->cloud_node, node);
    EXPECT_EQ(report->profile_uuid, "uuid-1");

    hub()->on_open_ext_svc_web_page("jupyter_lab", "http://127.0.0.1:{port}/lab", node, "Node 1 Jupyter");
    auto* svc = dynamic_cast<ExtSvcTab*>(deck->get_current_tab());
    ASSERT_NE(svc, nullptr);
    // The port placeholder is still unfilled: the tab keeps the address as it was passed.
    EXPECT_EQ(svc->local_url, "http://127.0.0.1:{port}/lab");
    EXPECT_EQ(svc->svc_name, "jupyter_lab");
    EXPECT_TRUE(svc->tool_tip.isEmpty());

    hub()->on_open_sheet_view_from_node(node, "/home/ubuntu/uploads/sales.csv");
    auto* sheet = dynamic_cast<SheetView*>(deck->get_current_tab());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->tab_name(), "sales");
    EXPECT_EQ(sheet->node, node);
    // The configuration must be the node-file kind, so that the path is taken as one on the node
    // and not on this machine.
    EXPECT_NE(dynamic_cast<halvoracore::NodeFileConnConf*>(sheet->conn_conf.get()), nullptr);
}

TEST_F(PageDeckNodeTabs, CloudNodesChangedRefreshesTheSelector) {
    start();
    ASSERT_TRUE(deck->single_cloud_node_select);
    QComboBox* combo = deck->single_cloud_node_select->cloud_node_combobox;
    EXPECT_EQ(combo->count(), 2);  // "Please select", "Create New"
    auto node = std::make_shared<halvoracore::LocalTestCloudNode>();
    node->name = "Node 1";
    // The refresh picks the ready node by itself, without a choice by the user.
    node->ready = true;
    ctx->cloud_manager->add_node(node);
    int changes = 0;
    QObject receiver;
    hub()->connect_to_on_selected_cloud_node_changed([&]() { ++changes; }, &receiver);
    hub()->on_cloud_nodes_changed();
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), "Node 1");
    EXPECT_EQ(ctx->current_ready_node(), node);
    // Applying a new node signals twice, while a refresh that keeps it signals once, so the count
    // goes from 2 to 3 below. Listeners must therefore cope with repeated signals for the same
    // node.
    EXPECT_EQ(changes, 2);  // a node newly applied
    // Still ready: kept, told once.
    hub()->on_cloud_nodes_changed();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(ctx->current_ready_node(), node);
}
