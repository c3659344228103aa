// A worksheet on a node launched on this machine: steps run locally and reach
// the node; a node-only batch is taken back through the state poll and the
// frame fetch.
#include <gtest/gtest.h>

#include <QCoreApplication>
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
    // the step's line and the node's (its handler may come just after)
    EXPECT_TRUE(halvora_test::wait_until([&] { return sheet->wsm->get_log_list().size() == 3; }, 30000))
        << sheet->wsm->get_log_list().join("|").toStdString();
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

// Each kind of step run on a node worksheet leaves its own line and, once the
// node has run it too, one "Finished running step on cloud node".
TEST_F(NodeSheet, EveryStepKindLeavesItsLinesInTheActivityLog) {
    auto select = [&](const QString& name) {
        sheet->wsm->ws->update_col_view_stat_list([&](ColViewStatList& list) {
            for (ColViewStat& c : list) {
                c.is_selected = c.col_name == name;
                c.select_order = c.is_selected ? 0 : -1;
            }
        });
    };
    const struct {
        const char* what;
        std::function<void()> run;
        const char* line;  // a part of the step's own line
    } rows[] = {
        {"filter", [&] { sheet->_run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] > 1"}})); },
         ""},
        {"quick sort", [&] { select("id"); sheet->_on_sort_desc(); }, ""},
        {"sort again", [&] { select("city"); sheet->_on_sort_asc(); }, ""},
        {"rename", [&] {
             sheet->_run_step(Step(StepType::RENAME_COLUMN,
                                   {{StepParam::FROM_COLUMN_NAME, "city"}, {StepParam::TO_COLUMN_NAME, "town"}}));
         }, ""},
        {"delete", [&] { sheet->_run_step(delete_col("price")); }, ""},
        {"undo", [&] { sheet->on_undo(); }, "Undo: "},
        {"redo", [&] { sheet->on_redo(); }, "Redo: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const int before = sheet->wsm->get_log_list().size();
        r.run();
        // each line begins with its time; a job's finish handler comes after
        // the job stops running
        QStringList added, own;
        int node_lines = 0;
        auto read = [&] {
            added = sheet->wsm->get_log_list().mid(before);
            own.clear();
            node_lines = 0;
            for (const QString& line : added) {
                if (line.endsWith(" Finished running step on cloud node"))
                    ++node_lines;
                else
                    own << line;
            }
        };
        ASSERT_TRUE(halvora_test::wait_until([&] { read(); return node_lines > 0 && !own.isEmpty(); }, 60000))
            << added.join("|").toStdString();
        ASSERT_TRUE(settle());
        QCoreApplication::processEvents();
        read();
        EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
        EXPECT_EQ(node_lines, 1) << added.join("|").toStdString();
        ASSERT_FALSE(own.isEmpty()) << added.join("|").toStdString();
        EXPECT_FALSE(own[0].isEmpty());
        EXPECT_TRUE(own.join("|").contains(r.line)) << own.join("|").toStdString();
    }
    EXPECT_EQ(step_type_name(sheet->wsm->ws->step_list().last().step_type), "DELETE_COLUMNS");
}
