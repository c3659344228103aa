#pragma once
// An Explore page over the test window: a page, the column its explorers sit
// in with the preview under them, and the managers through which a test
// launches a node of this machine, terminated at the end. Include it only
// from tests that link the explorers (peek_panel) and define HALVORA_NODE_EXE.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "frame_fixture.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "shared/app_def.h"

class ExplorePageTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        page = std::make_unique<QWidget>();
        column = new QVBoxLayout(page.get());
        column->addStretch();
        preview = std::make_unique<PreviewManager>(page.get(), ctx.get(), column, [] {});
        cm = std::make_unique<halvoracore::CloudManager>();
        api = std::make_unique<halvoracore::APIManager>(cm.get());
        ctx->active_tab_id = AppDef::TAB_ID_EXPLORE;
    }
    // After the test's explorers have gone.
    void TearDown() override {
        preview.reset();
        page.reset();
        if (node) {
            try {
                cm->terminate_node(halvoracore::CloudManager::local_region(), nullptr, node->instance_id);
            } catch (...) {
            }
        }
        FrameTest::TearDown();
    }

    // Launches a node called name and waits until it is ready; a fatal
    // failure when it is not.
    void launch_node(const QString& name) {
        using halvoracore::CloudManager;
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        halvoracore::CloudInstanceConfig conf;
        conf.name = name;
        auto [n, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, conf, QStringLiteral("tester"));
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        node = n;
        ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    }
    QString home() const { return halvoracore::CloudManager::local_nodes_dir() + "/" + node->uuid + "/home"; }
    // A file in the node's home, its folders made.
    void write(const QString& rel, const QByteArray& data) const {
        QDir().mkpath(QFileInfo(home() + "/" + rel).absolutePath());
        QFile f(home() + "/" + rel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    // The rows the preview shows; -1 with no grid shown.
    int preview_rows() const {
        return preview->widget && preview->widget->grid_model ? preview->widget->grid_model->rowCount() : -1;
    }

    std::unique_ptr<QWidget> page;
    QVBoxLayout* column = nullptr;
    std::unique_ptr<PreviewManager> preview;
    std::unique_ptr<halvoracore::CloudManager> cm;
    std::unique_ptr<halvoracore::APIManager> api;
    halvoracore::CloudNodePtr node;
};
