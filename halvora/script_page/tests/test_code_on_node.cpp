// Code tests on a real node on this machine.
#include <gtest/gtest.h>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/wsm.h>

#include "frame_fixture.h"
#include "node_fixture.h"
#include "script_page/test_code_thread.h"
#include "sheet_jobs/load_step_jobs.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Gives each test a worksheet whose three-row CSV was loaded through a live node, so jobs made
// with test_local false have a client to talk to.
class CodeOnNode : public node_test::NodeTest {
protected:
    void SetUp() override {
        node_test::NodeTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it must be
        // checked here before the node is used.
        if (HasFatalFailure()) return;
        ctx = std::make_unique<RuntimeContext>(&window);
        // Zürich puts a non-ASCII character in the data, and Paris has an empty price.
        write_home_file("data/prices.csv", "id,city,price\n1,Zürich,12.5\n2,Paris,\n3,London,7.25\n");
        wsm = std::make_shared<WorksheetManager>(node, cm.get());
        bool handled = false;
        auto* load = new LoaderThread(&window, ctx.get(), wsm,
                                      std::make_shared<NodeFileConnConf>("/home/ubuntu/data/prices.csv"),
                                      std::make_shared<PandasEngConf>(), {}, [&](LoaderThread*) { handled = true; });
        load->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 120000));
        ASSERT_TRUE(load->op_result.success) << load->op_result.msg.toStdString();
    }
    void TearDown() override {
        ctx.reset();
        node_test::NodeTest::TearDown();
    }
    // Runs one job on the node and returns it after the wait, for the caller to inspect. A size
    // selects TOP with that many rows; no size selects ALL.
    TestCodeThread* test(const QString& code, std::optional<qint64> size) {
        bool handled = false;
        auto* job = new TestCodeThread(&window, ctx.get(), wsm, size ? "TOP" : "ALL", size, code, false,
                                       [&] { handled = true; }, QString(), "Could not test code");
        job->start();
        EXPECT_TRUE(halvora_test::wait_until([&] { return handled; }, 60000));
        return job;
    }

    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx;
    WsmPtr wsm;
};

}  // namespace

TEST_F(CodeOnNode, TheNodeRunsTheCodeOnItsSampleAndSaysWhyItFailed) {
    // Text beyond ASCII travels as Base64 of UTF-8 both ways.
    TestCodeThread* good = test("def tag(df):\n    df['note'] = 'prix ' + df['city']\n    return df\n", 2);
    ASSERT_TRUE(good->op_result.success) << good->op_result.msg.toStdString() << good->op_result.details.toStdString();
    ASSERT_TRUE(good->test_df);
    EXPECT_EQ(good->test_df.columns(), (QStringList{"id", "city", "price", "note"}));
    // Two of the three rows, as the size asked for.
    EXPECT_EQ(good->test_df.row_count(), 2);
    {
        Gil gil;
        py::object frame = py::reinterpret_borrow<py::object>(good->test_df.ptr());
        // Row 0, column 3 is the new note column: "prix " joined to the first city.
        EXPECT_EQ(py::str(frame.attr("iloc")[py::make_tuple(0, 3)]).cast<std::string>(), "prix Zürich");
    }

    TestCodeThread* bad = test("def broken(df):\n    return df['nope']\n", std::nullopt);
    EXPECT_FALSE(bad->op_result.success);
    EXPECT_FALSE(bad->test_df);
    // Message and details are searched together, as either may name the missing column.
    EXPECT_TRUE((bad->op_result.msg + bad->op_result.details).contains("nope")) << bad->op_result.msg.toStdString();
}
