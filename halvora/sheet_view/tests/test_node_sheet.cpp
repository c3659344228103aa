// A worksheet on a node launched on this machine: steps run locally and reach
// the node; a node-only batch is taken back through the state poll and the
// frame fetch.
#include <gtest/gtest.h>

#include <QFile>

#include "grid_model/hlv_tm.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "node_sheet_fixture.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

class NodeSheet : public NodeSheetTest {
protected:
    void SetUp() override {
        NodeSheetTest::SetUp();
        if (HasFatalFailure()) return;
        open_sales("id,city,price\n1,London,12.5\n2,Paris,\n3,London,7.25\n");
    }
    bool node_idle() {
        auto idle = [](QThread* t) { return !t || !t->isRunning(); };
        return idle(sheet->step_thread) && idle(sheet->step_node_thread) && idle(sheet->get_ws_state_thread) &&
               idle(sheet->get_df_thread);
    }
    bool settle() {
        return halvora_test::wait_until([&] { return node_idle() && sheet->state == TabState::READY; }, 120000);
    }
};

Step delete_col(const char* name) {
    return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{name}}});
}

}  // namespace

TEST_F(NodeSheet, StepsRunLocallyAndOnTheNode) {
    EXPECT_EQ(sheet->grid_model->rowCount(), 3);
    // the load's line, then one per step
    const QStringList loaded = sheet->wsm->get_log_list();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_TRUE(loaded[0].contains("Loaded ")) << loaded[0].toStdString();
    sheet->_run_step(delete_col("price"));
    EXPECT_TRUE(sheet->step_node_thread);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
    EXPECT_EQ(sheet->wsm->get_log_list().size(), 2);
    EXPECT_TRUE(sheet->step_node_thread->op_result.success);
    EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city"}));

    // The node's copy followed: a batch taken back from the node gives the same frame.
    sheet->step_node_thread->append_steps({delete_col("city")}, false, true);
    sheet->_set_ready(false);
    sheet->step_node_thread->start();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
    EXPECT_EQ(sheet->column_names(), QStringList{"id"});
    EXPECT_EQ(sheet->grid_model->columnCount(), 1);
    EXPECT_TRUE(sheet->wsm->get_log_list().join("\n").contains("Finished running step on cloud node"));
    // Undo replays from the loaded data, here and on the node.
    sheet->on_undo();
    ASSERT_TRUE(settle());
    EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city"}));
}

TEST_F(NodeSheet, AFailedNodeOnlyBatchLeavesTheTabReady) {
    sheet->_run_step(delete_col("city"));
    ASSERT_TRUE(settle());
    // The node goes; a node-only batch then fails.
    cm->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    boxes->clear();
    sheet->_run_step_list({Step(StepType::NODE_PREDICT, {})});
    EXPECT_EQ(sheet->state, TabState::PROCESSING);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(messages().isEmpty());
    EXPECT_TRUE(messages().front().startsWith("Could not run steps on cloud node")) << messages().front().toStdString();
}

TEST_F(NodeSheet, NoNodeRequestIsOfferedWhileStepsAreStillGoingToTheNode) {
    boxes->clear();
    {
        // The node holds the batch: the local run ends first, as on a slow node.
        node_test::Frozen frozen(node);
        sheet->_run_step(delete_col("price"));
        // The grid follows in the local job's finish handler.
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->grid_model->columnCount() == 2; }));
        EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city"}));
        // An export or a profile asked for now would reach the node before the step.
        EXPECT_EQ(sheet->state, TabState::PROCESSING);
        EXPECT_FALSE(sheet->_ws_ready_check());
        EXPECT_EQ(messages(), QStringList{"Worksheet is busy.."});
        // A step asked for meanwhile queues behind the held batch.
        sheet->_run_step(delete_col("city"));
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->grid_model->columnCount() == 1; }));
        EXPECT_EQ(sheet->state, TabState::PROCESSING);
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(messages(), QStringList{"Worksheet is busy.."});
    EXPECT_TRUE(sheet->step_node_thread->op_result.success);
    // The node took both steps: once its worker has run them, its frame is the studio's.
    GetWSStateThread free(nullptr, ctx.get(), sheet->wsm, true);
    free.start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return free.isFinished(); }, 120000));
    ASSERT_TRUE(free.op_result.success) << free.op_result.msg.toStdString();
    GetDFThread fetch(nullptr, ctx.get(), sheet->wsm);
    fetch.start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return fetch.isFinished(); }, 120000));
    ASSERT_TRUE(fetch.op_result.success) << fetch.op_result.msg.toStdString();
    EXPECT_EQ(sheet->column_names(), QStringList{"id"});
}
