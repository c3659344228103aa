// What the user sees of the Cloud Nodes tab: its page, its actions in the
// toolbar, the "Cloud" menu and the tab-title menu, and the region selector.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QToolBar>

#include "fleet_fixture.h"
#include "tab/tab_action.h"

using namespace halvoracore;

namespace {

struct ActionRow {
    const char* name;
    const char* text;
    const char* tool_tip;
};

// The order is part of the expectation: the test walks the toolbar, the "Cloud" menu and the tab's
// action list by index against this table. A new action has to be inserted at its place, and the
// counts in the test adjusted.
const ActionRow kActions[] = {
    {"reload", "Reload", "Reload cloud nodes"},
    {"launch", "Launch New", "Launch a new cloud node"},
    {"start", "Start", "Start selected cloud node"},
    {"stop", "Stop", "Stop the selected cloud node"},
    {"reboot", "Reboot", "Reboot the selected cloud node OS"},
    {"reset", "Reset", "Reset the Halvora AI Service on selected Cloud Node (faster than reboot)"},
    {"terminate", "Terminate", "Terminate the selected cloud node"},
    {"ssh", "Terminal", "Open SSH terminal"},
    {"notebook", "Notebook", "Start and connect Jupyter Lab Server and connect on Cloud Node\nConsumes ~100MB RAM"},
    {"mlflow", "MLflow", "Start and connect MLflow Web Server on Cloud Node\nConsumes ~200MB RAM"},
    {"airflow", "Airflow",
     "Start and connect Airflow Web Server on Cloud Node\nConsumes ~300MB RAM, *for development purposes only*"},
    {"node_log", "Node Log", "Display cloud node logs"},
};

}  // namespace

TEST_F(FleetTest, PageActionsAndMenusAreTheTabsOwn) {
    // Created but not opened, so the checks in this test see the page as construction leaves it.
    page = Tab::create<FleetPage>(1, QStringLiteral("Cloud Nodes"), ctx.get(), TabState::READY);
    // Before open: an empty selector that nobody listens to, no model.
    EXPECT_EQ(page->cloud_region_combo->count(), 0);
    EXPECT_EQ(page->nodes_tree_view->model(), nullptr);
    page->cloud_region_combo->addItem("x");
    page->cloud_region_combo->addItem("y");
    // A real index change, from 0 to 1, on a filled selector. Had the page been listening already,
    // this would have started a refresh.
    page->cloud_region_combo->setCurrentIndex(1);
    EXPECT_FALSE(page->refresh_nodes_thread);
    page->cloud_region_combo->clear();

    EXPECT_EQ(page->header_label->objectName(), "header_label");
    EXPECT_EQ(page->header_label->text(), "Halvora AI Cloud Nodes");
    // Measured against a fresh label, so the check holds whatever default font size the platform
    // has.
    EXPECT_EQ(page->header_label->font().pointSizeF(), QLabel().font().pointSizeF() + 2);
    EXPECT_EQ(page->header_label->font().bold(), QLabel().font().bold());
    EXPECT_EQ(page->header_label->sizePolicy(), QLabel().sizePolicy());
    EXPECT_EQ(page->region_label->text(), "AWS Cloud Region");
    EXPECT_EQ(page->cloud_region_combo->objectName(), "aws_region_combobox");
    EXPECT_EQ(page->cloud_region_combo->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(page->cloud_region_combo->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(page->nodes_tree_view->objectName(), "nodes_tree_view");
    EXPECT_EQ(page->nodes_tree_view->font().pointSizeF(), QTreeView().font().pointSizeF() + 1);
    EXPECT_EQ(page->primary_v_layout->objectName(), "primary_v_layout");
    EXPECT_EQ(page->horizontal_layout->objectName(), "horizontal_layout");
    EXPECT_EQ(page->tab_widget->layout(), page->primary_v_layout.data());

    // The toolbar: Back, then the twelve in table order; the "Cloud" menu the same twelve.
    ASSERT_EQ(page->tab_action_list.size(), 13u);
    // The first entry only carries the menu and has no toolbar button. That makes 13 entries for
    // 12 actions and explains the i + 1 below.
    TabAction* cloud = page->tab_action_list.front().get();
    EXPECT_EQ(cloud->name, "cloud_menu");
    EXPECT_FALSE(cloud->on_action);
    EXPECT_EQ(cloud->toolbar_action, nullptr);
    ASSERT_TRUE(cloud->main_menu);
    EXPECT_EQ(cloud->main_menu->title(), "Cloud");
    const QList<QAction*> menu = cloud->main_menu->actions();
    ASSERT_EQ(menu.size(), 12);
    const QList<QAction*> bar = win->toolbar->actions();
    // The toolbar may hold other actions before Back, so positions are counted from it: with Back
    // at 2, "reload" is expected at 3 and "node_log" at 14.
    const int back = bar.indexOf(page->back_toolbar_action);
    ASSERT_GE(back, 0);
    for (int i = 0; i < 12; ++i) {
        const ActionRow& row = kActions[i];
        TabAction* a = page->tab_action_list[size_t(i + 1)].get();
        EXPECT_EQ(a->name, row.name);
        ASSERT_TRUE(a->toolbar_action) << row.name;
        // value() gives null beyond the end of the list, so a toolbar that is too short fails this
        // check instead of reading out of range.
        EXPECT_EQ(bar.value(back + 1 + i), a->toolbar_action.data()) << row.name;
        EXPECT_EQ(a->toolbar_action->text(), row.text);
        EXPECT_EQ(a->toolbar_action->toolTip(), row.tool_tip);
        EXPECT_FALSE(a->toolbar_action->icon().isNull()) << row.name;
        // Compares pointers: the menu must hold the very action object the tab keeps, not another
        // with the same text.
        EXPECT_EQ(menu[i], a->popup_action.data()) << row.name;
        EXPECT_EQ(menu[i]->text(), row.text);
    }
    auto [names, popup] = page->get_tab_name_right_click_actions();
    EXPECT_FALSE(names.has_value());
    ASSERT_TRUE(popup.has_value());
    ASSERT_EQ(popup->size(), 2);
    // The tab-title menu reuses the same action objects as the "Cloud" menu, so a change to one of
    // them shows in both.
    EXPECT_EQ(popup->at(0), page->_find_action("reload")->popup_action.data());
    EXPECT_EQ(popup->at(1), page->_find_action("launch")->popup_action.data());
}

// A fresh home holds only "This machine": the tab opens on it, lists the
// nodes here and asks AWS nothing.
TEST_F(FleetTest, OpensOnThisMachineWithEveryRegionOnce) {
    open_page();
    QComboBox* regions = page->cloud_region_combo;
    // One more than the regions, for the "Please select" entry on top.
    ASSERT_EQ(regions->count(), CloudRegions::region_list().size() + 1);
    EXPECT_EQ(regions->itemText(0), "Please select");
    // Without data this entry stands for no region, which is why selecting it later makes
    // selected_cloud_region_def() empty.
    EXPECT_FALSE(regions->itemData(0).isValid());
    EXPECT_EQ(regions->itemText(1), "This machine  [local] ");
    EXPECT_EQ(regions->itemText(2), "US East (N. Virginia)  [us-east-1] ");
    EXPECT_EQ(regions->currentText(), "This machine  [local] ");
    EXPECT_EQ(page->selected_cloud_region_def(), CloudManager::local_region());
    EXPECT_EQ(core_conf_glbl.cloud_config_region(), CloudManager::local_region());
    EXPECT_EQ(page->refresh_nodes_thread->region, CloudManager::local_region());
    // Filling the selector and choosing the stored region both touch the combo box; the counter
    // shows that together they lead to a single refresh.
    EXPECT_EQ(nodes_changed, 1);  // one refresh, not two
    ASSERT_TRUE(model());
    EXPECT_EQ(model()->rowCount(), 0);
    EXPECT_EQ(model()->columnCount(), 11);
    QStringList headers;
    for (int c = 0; c < 11; ++c) headers << model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"State", "Ready?", "Name", "Type", "vCPU", "GPU", "Total Memory", "Free Memory",
                                    "Free Mem %", "Workers", "Instance Id"}));
    EXPECT_EQ(page->_get_selected_node(), nullptr);
    EXPECT_TRUE(boxes->boxes().isEmpty());

    // Reloading the regions adds none twice; choosing "Please select" stores nothing.
    page->_on_cloud_configuration_ready();
    EXPECT_EQ(regions->count(), CloudRegions::region_list().size() + 1);
    regions->setCurrentIndex(0);
    // The stored region survives the empty choice: only the page's own selection is gone, as the
    // next check shows.
    EXPECT_EQ(core_conf_glbl.cloud_config_region(), CloudManager::local_region());
    EXPECT_FALSE(page->selected_cloud_region_def().has_value());
    // The settings dialog's region event selects it again.
    ctx->signals->on_cloud_set_current_region(CloudManager::local_region());
    EXPECT_EQ(regions->currentIndex(), 1);
}

TEST_F(FleetTest, WithoutAnyAccountNothingRefreshes) {
    // Set up before the page opens, so that opening already finds no account, and kept until the
    // end so that the reload finds none either.
    EmptyAccountList none;
    open_page_at_once();
    EXPECT_EQ(page->cloud_region_combo->currentIndex(), 0);
    EXPECT_FALSE(page->refresh_nodes_thread);
    // An explicit reload is held back as well, not just the automatic one on opening. A thread
    // pointer that is still null shows that no refresh was begun.
    page->_on_reload();
    EXPECT_FALSE(page->refresh_nodes_thread);
    EXPECT_EQ(page->nodes_tree_view->model(), nullptr);
}
