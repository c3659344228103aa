#pragma once
// The Cloud Nodes tab over a small main window, with nodes of this machine
// launched through the tab's own CloudManager on free ports and terminated
// at the end, every box recorded and every status text kept.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QStatusBar>
#include <QTreeView>

#include "event_hub/event_hub.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/node_logs_thread.h"
#include "fleet_page/refresh_nodes_thread.h"
#include "frame_fixture.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/settings/core_conf.h"
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"
#include "test_support.h"

// No account stored, for the life of the object: a real run always stores
// "This machine", so the prompts for a missing account need this seam.
struct EmptyAccountList {
    EmptyAccountList() { halvoracore::core_conf_glbl.keep_empty_account_list(); }
    ~EmptyAccountList() { halvoracore::core_conf_glbl.keep_empty_account_list(false); }
    EmptyAccountList(const EmptyAccountList&) = delete;
    EmptyAccountList& operator=(const EmptyAccountList&) = delete;
};

class FleetTest : public FrameTest {
protected:
    void SetUp() override {
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        FrameTest::SetUp();
        boxes = std::make_unique<halvora_test::MsgBoxRecording>();
        ctx->signals->connect_to_on_cloud_nodes_changed([this] { ++nodes_changed; }, win.get());
        QObject::connect(win->statusbar, &QStatusBar::messageChanged, win.get(), [this](const QString& m) {
            if (!m.isEmpty()) status << m;
        });
    }
    void TearDown() override {
        // The tab's jobs read the context: none may outlive it.
        halvora_test::wait_until(
            [&] {
                return ctx->thread_manager->dynamic_threads().isEmpty() &&
                       (!page || !page->refresh_nodes_thread || page->refresh_nodes_thread->isFinished());
            },
            60000);
        for (const auto& n : cm()->node_list()) {
            if (!n->is_local_machine_node() || n->state.load() == halvoracore::NodeState::TERMINATED) continue;
            try {
                cm()->terminate_node(halvoracore::CloudManager::local_region(), nullptr, n->instance_id);
            } catch (...) {
            }
        }
        page.reset();
        boxes.reset();
        FrameTest::TearDown();
    }

    halvoracore::CloudManager* cm() const { return ctx->cloud_manager.get(); }

    halvoracore::CloudNodePtr launch(const QString& name) {
        halvoracore::APIManager api(cm());
        halvoracore::CloudInstanceConfig conf;
        conf.name = name;
        auto [n, r] = api.launch_node(halvoracore::CloudManager::local_region(), nullptr, {}, conf, "tester");
        EXPECT_TRUE(r.success) << r.msg.toStdString() << r.details.toStdString();
        if (!n) return nullptr;
        EXPECT_TRUE(
            api.wait_until_node_to_be_ready(halvoracore::CloudManager::local_region(), nullptr, n->instance_id));
        return n;
    }

    // Opens the tab without waiting for anything.
    void open_page_at_once() {
        page = Tab::create<FleetPage>(1, QStringLiteral("Cloud Nodes"), ctx.get(), TabState::READY);
        ASSERT_TRUE(page->open());
    }

    // Opens the tab and waits for its first refresh.
    void open_page() {
        page = Tab::create<FleetPage>(1, QStringLiteral("Cloud Nodes"), ctx.get(), TabState::READY);
        const int before = nodes_changed;
        ASSERT_TRUE(page->open());
        ASSERT_TRUE(halvora_test::wait_until([&] { return nodes_changed > before; }, 60000));
    }

    void trigger(const QString& action) {
        TabAction* a = page->_find_action(action);
        ASSERT_TRUE(a && a->toolbar_action) << action.toStdString();
        a->toolbar_action->trigger();
    }

    HLVCloudNodeHierarchyModel* model() const {
        return qobject_cast<HLVCloudNodeHierarchyModel*>(page->nodes_tree_view->model());
    }

    // Makes the node's row current; false when the table does not list it.
    bool select(const halvoracore::CloudNodePtr& node) {
        HLVCloudNodeHierarchyModel* m = model();
        if (!m) return false;
        for (int row = 0; row < m->rowCount(); ++row) {
            const QModelIndex id = m->index(row, HLVCloudNodeHierarchyModel::COLUMN_INDEX_INSTANCE_ID);
            if (m->data(id).toString() == node->instance_id) {
                page->nodes_tree_view->setCurrentIndex(id);
                return true;
            }
        }
        return false;
    }

    QString cell(const halvoracore::CloudNodePtr& node, int column) const {
        HLVCloudNodeHierarchyModel* m = model();
        for (int row = 0; m && row < m->rowCount(); ++row)
            if (m->data(m->index(row, HLVCloudNodeHierarchyModel::COLUMN_INDEX_INSTANCE_ID)).toString() ==
                node->instance_id)
                return m->data(m->index(row, column)).toString();
        return QString();
    }

    QStringList box_texts() const {
        QStringList out;
        for (const QJsonObject& b : boxes->boxes()) out << b.value("msg").toString();
        return out;
    }

    bool wait_box(const QString& msg, int timeout_ms = 60000) {
        return halvora_test::wait_until([&] { return box_texts().contains(msg); }, timeout_ms);
    }

    static QString node_dir(const halvoracore::CloudNodePtr& node) {
        return halvoracore::CloudManager::local_nodes_dir() + "/" + node->uuid;
    }

    std::unique_ptr<halvora_test::MsgBoxRecording> boxes;
    std::unique_ptr<FleetPage> page;
    int nodes_changed = 0;
    QStringList status;
};
