#pragma once
// What the Explore tab's tests over a whole main window share: a theme that
// stays light, a tree row as a listing gives it, and the window with its
// Explore tab.
#include <gtest/gtest.h>

#include <QListWidget>
#include <memory>
#include <optional>

#include "browse_page/explore_tab.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "main_frame/app_theme.h"
#include "main_frame/main_win.h"
#include "page_deck/page_deck.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/i_explore_connections.h"

class PlainTheme : public AppTheme {
public:
    bool detect_dark_mode() override { return false; }
    void set_dark_theme() override {}
    void set_light_theme() override {}
};

// A listed row of the key's last part; a folder's children count as listed.
inline HLVDirectoryTreeElementPtr element(const QString& key, bool is_folder) {
    return std::make_shared<HLVDirectoryTreeElement>(key.section('/', -1), key, QString(), std::nullopt, is_folder,
                                                     std::nullopt, QList<TreeElementPtr>{}, true);
}

class ExploreWindowTest : public testing::Test {
protected:
    void SetUp() override {
        win = std::make_unique<MainWin>(&theme, false);
        explore = win->page_deck->single_explore_tab;
        ASSERT_NE(explore, nullptr);
    }
    void TearDown() override { win.reset(); }

    RuntimeContext* ctx() const { return win->runtime_context.get(); }
    // Picks the kind in the tab's list, as a click on it does.
    void choose(halvoracore::HLVConn kind) {
        for (int i = 0; i < explore->conn_type_list_widget->count(); ++i)
            if (explore->conn_type_list_widget->item(i)->data(Qt::UserRole).value<halvoracore::HLVConn>() == kind) {
                explore->conn_type_list_widget->setCurrentRow(i);
                return;
            }
        FAIL() << "kind not listed";
    }
    IExploreConnections* explorer_of(halvoracore::HLVConn kind) const {
        for (const auto& e : explore->connection_explorers)
            if (e->conn_type == kind) return e.get();
        return nullptr;
    }

    PlainTheme theme;
    std::unique_ptr<MainWin> win;
    ExploreTab* explore = nullptr;
};
