#pragma once
// A worksheet tab over a csv file in the home of a node launched on this
// machine, on the fake main window, with every message box recorded.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "node_fixture.h"
#include "sheet_view/sheet_view.h"
#include "test_support.h"

class NodeSheetTest : public StudioTest<node_test::NodeTest> {
protected:
    void TearDown() override {
        sheet.reset();
        StudioTest::TearDown();
    }

    // Puts csv at data/sales.csv in the node's home and waits until the tab
    // "sales" has loaded it there; studio_rows: the studio keeps only the top rows.
    void open_sales(const QByteArray& csv, std::optional<qint64> studio_rows = std::nullopt) {
        write_home_file("data/sales.csv", csv);
        auto conf = std::make_shared<halvoracore::NodeFileConnConf>("/home/ubuntu/data/sales.csv");
        if (studio_rows) {
            conf->sampling_method = QStringLiteral("Top");
            conf->sample_size_app = studio_rows;
        }
        sheet = Tab::create<SheetView>(2, QStringLiteral("sales"), ctx.get(), conf, node,
                                       std::make_shared<halvoracore::PandasEngConf>());
        sheet->open();
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }, 120000));
        ASSERT_EQ(sheet->state, TabState::READY) << messages().join("|").toStdString();
    }

    std::unique_ptr<SheetView> sheet;
};
