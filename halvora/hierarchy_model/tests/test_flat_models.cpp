/*
 * Checks the two flat hierarchy models, cloud nodes and file transfers, cell by cell through the
 * Qt model interface. Helpers build the elements, which a test hands to a model while often
 * keeping its own shared pointers, so it can read an element directly after the model has changed
 * it. Signal spies count how often a change is announced, and in several tests a ModelCheck
 * gathers complaints that are asserted to be empty at the end. Columns are addressed by number or
 * by the models' COLUMN_INDEX constants.
 */
#include <gtest/gtest.h>

#include <QBrush>
#include <QSignalSpy>
#include <QTreeView>
#include <cmath>

#include "glyph_store/glyph_store.h"
#include "halvoracore/base/err.h"
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"
#include "hierarchy_model/hlv_file_transfer_hierarchy_model.h"
#include "model_check.h"

using halvoracore::NodeState;

namespace {

// Being qint64, it keeps products such as 8 * GiB (2^33) in 64 bits, where an int would overflow.
const qint64 GiB = 1024LL * 1024 * 1024;

// Fixes every field the tests do not vary: 4 is the vCPU count and the last argument, 2, the
// worker count, both read back in FiguresAndTheirTexts.
HLVCloudNodeTreeElementPtr node(NodeState state, bool ready, double total_gb = 16,
                                std::optional<qint64> free = std::nullopt, int gpu = 0) {
    return std::make_shared<HLVCloudNodeTreeElement>(state, ready, "node", "i-123", "m5.xlarge", 4, gpu, total_gb,
                                                     free, 2);
}

// The default time ends in .75 so that rounding would show: the cell is expected to read 22:13:20,
// not 22:13:21.
HLVFileTransferTreeElementPtr transfer(const QString& path, qint64 size, double epoch = 1700000000.75) {
    return std::make_shared<HLVFileTransferTreeElement>(path, size, epoch);
}

}  // namespace

// One row per state, with two for RUNNING, since its ready text depends on the flag: "Waiting.."
// when not ready. PENDING without the flag shows an empty text instead, while STARTING with it
// already reads "Ready!".
TEST(CloudNodeModel, RowsForEachState) {
    struct Case {
        NodeState state;
        bool ready;
        const char* ready_text;
        QIcon icon;  // null: none
        QColor colour;
    };
    const std::vector<Case> cases = {
        {NodeState::RUNNING, true, "Ready!", icons_glbl.start_icon(), QColor(0, 128, 0)},
        {NodeState::RUNNING, false, "Waiting..", icons_glbl.start_icon(), QColor(0, 128, 0)},
        {NodeState::PENDING, false, "", icons_glbl.start_icon(), QColor(76, 153, 0)},
        {NodeState::STARTING, true, "Ready!", icons_glbl.start_icon(), QColor(76, 153, 0)},
        {NodeState::STOPPING, false, "", icons_glbl.stop_icon(), QColor(169, 169, 169)},
        {NodeState::SHUTTING_DOWN, false, "", icons_glbl.stop_icon(), QColor(169, 169, 169)},
        {NodeState::STOPPED, false, "", icons_glbl.stop_icon(), QColor(128, 128, 128)},
        {NodeState::TERMINATED, false, "", icons_glbl.terminate_icon(), QColor(128, 128, 128)},
        {NodeState::UNKNOWN, false, "", QIcon(), QColor(128, 128, 128)},
    };
    QList<HLVCloudNodeTreeElementPtr> list;
    for (const auto& c : cases) list << node(c.state, c.ready);
    HLVCloudNodeHierarchyModel model(list);
    ModelCheck check(&model);
    QTreeView view;
    view.setModel(&model);
    view.show();
    // ASSERT stops the test on a wrong row count, because each check in the loop would then fail
    // as a mere consequence.
    ASSERT_EQ(model.rowCount(), int(cases.size()));
    for (int i = 0; i < int(cases.size()); ++i) {
        // Adds the row number to a failure message, as the same lines run for each case.
        SCOPED_TRACE(i);
        // The expected text comes from to_display_state, so this pins that the model uses that
        // function, not the wording itself.
        EXPECT_EQ(model.data(model.index(i, 0)).toString(), halvoracore::to_display_state(cases[i].state).value);
        EXPECT_EQ(model.data(model.index(i, 1)).toString(), cases[i].ready_text);
        // QIcon has no equality operator, so icons are compared by cacheKey. For UNKNOWN the cell
        // must give an invalid variant, not an empty icon.
        const QVariant icon = model.data(model.index(i, 0), Qt::DecorationRole);
        if (cases[i].icon.isNull())
            EXPECT_FALSE(icon.isValid());
        else
            EXPECT_EQ(icon.value<QIcon>().cacheKey(), cases[i].icon.cacheKey());
        // Colour and uuid belong to the whole row and must be the same in all 11 columns, while
        // the icon appears in column 0 only.
        for (int c = 0; c < 11; ++c) {
            EXPECT_EQ(model.data(model.index(i, c), Qt::ForegroundRole).value<QBrush>().color(), cases[i].colour);
            EXPECT_EQ(model.data(model.index(i, c), Qt::WhatsThisRole).toString(), list[i]->uuid);
            if (c > 0) EXPECT_FALSE(model.data(model.index(i, c), Qt::DecorationRole).isValid());
        }
        // Flat means that a row has neither children nor a parent index.
        EXPECT_EQ(model.rowCount(model.index(i, 0)), 0);
        EXPECT_FALSE(model.parent(model.index(i, 5)).isValid());
    }
    // Looking up by uuid must lead back to the node whose stored row matches the element's place
    // in the list.
    EXPECT_EQ(model.get_node(model.find_by_uuid(list[3]->uuid))->row, 3);
    EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
}

// Percentages are cut, not rounded: 6000000000 bytes of 16 GiB is 34.9 %, shown as "34". They are
// not capped either, as 8 GiB free of 7.5 gives "106". A free figure of 0 counts as unknown, like
// nullopt, and a total of 0 leaves the percentage out, though the free memory still shows.
TEST(CloudNodeModel, FiguresAndTheirTexts) {
    struct Case {
        double total;
        std::optional<qint64> free;
        int gpu;
        const char* total_text;
        QVariant free_text;
        QVariant pct;
        QVariant gpu_cell;
    };
    // An invalid variant stands for a cell without a value. It differs from the empty string
    // expected for a node with no GPU.
    const QVariant none;
    const std::vector<Case> cases = {
        {16, 4 * GiB, 0, "16.0 GB", "4 GB", "25", QString("")},
        {16, 6000000000LL, 1, "16.0 GB", "5.6 GB", "34", 1},
        {7.5, 8 * GiB, 2, "7.5 GB", "8 GB", "106", 2},
        {16, std::nullopt, 0, "16.0 GB", none, none, QString("")},
        {16, 0, 0, "16.0 GB", none, none, QString("")},
        {0, 3 * GiB, 0, "0.0 GB", "3 GB", none, QString("")},
        {0.1, 1024, 0, "0.1 GB", "1 KB", "0", QString("")},
    };
    QList<HLVCloudNodeTreeElementPtr> list;
    for (const auto& c : cases) list << node(NodeState::RUNNING, true, c.total, c.free, c.gpu);
    HLVCloudNodeHierarchyModel model(list);
    for (int i = 0; i < int(cases.size()); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model.data(model.index(i, HLVCloudNodeHierarchyModel::COLUMN_INDEX_TOTAL_MEM)).toString(),
                  cases[i].total_text);
        // Compared as variants, because toString() would turn an invalid value into an empty text
        // and hide the difference.
        EXPECT_EQ(model.data(model.index(i, HLVCloudNodeHierarchyModel::COLUMN_INDEX_FREE_MEM)), cases[i].free_text);
        EXPECT_EQ(model.data(model.index(i, HLVCloudNodeHierarchyModel::COLUMN_INDEX_FREE_MEM_PERCENTAGE)),
                  cases[i].pct);
        EXPECT_EQ(model.data(model.index(i, HLVCloudNodeHierarchyModel::COLUMN_INDEX_GPU_CORES)), cases[i].gpu_cell);
    }
    // Core counts must stay ints in the model, not become text.
    const QVariant cpu = model.data(model.index(0, HLVCloudNodeHierarchyModel::COLUMN_INDEX_CPU_CORES));
    EXPECT_EQ(cpu.userType(), QMetaType::Int);
    EXPECT_EQ(cpu.toInt(), 4);
    EXPECT_EQ(model.data(model.index(0, HLVCloudNodeHierarchyModel::COLUMN_INDEX_WORKERS)).toInt(), 2);
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), "node");
    EXPECT_EQ(model.data(model.index(0, 3)).toString(), "m5.xlarge");
    EXPECT_EQ(model.data(model.index(0, 10)).toString(), "i-123");
    // Column 11 is one past the last, and must give an invalid value.
    EXPECT_FALSE(model.data(model.index(0, 11)).isValid());
    // Null strings for name, type and instance id must come out as invalid cells, not as empty
    // texts.
    auto anonymous = std::make_shared<HLVCloudNodeTreeElement>(NodeState::PENDING, false, QString(), QString(),
                                                               QString(), 2, 0, 8, std::nullopt, 0);
    HLVCloudNodeHierarchyModel one({anonymous});
    for (int c : {2, 3, 10}) EXPECT_FALSE(one.data(one.index(0, c)).isValid());

    // Headers do not depend on rows, so a model without any must still name all 11 columns.
    HLVCloudNodeHierarchyModel empty({});
    EXPECT_EQ(empty.columnCount(), 11);
    const QStringList headers = {"State", "Ready?", "Name", "Type", "vCPU", "GPU", "Total Memory", "Free Memory",
                                 "Free Mem %", "Workers", "Instance Id"};
    for (int s = 0; s < 11; ++s) EXPECT_EQ(empty.headerData(s, Qt::Horizontal).toString(), headers[s]);
    EXPECT_FALSE(empty.headerData(11, Qt::Horizontal).isValid());
    EXPECT_FALSE(empty.headerData(0, Qt::Vertical).isValid());
    // The uuid is a real one, but its element sits in another model, so the lookup must fail.
    EXPECT_FALSE(empty.find_by_uuid(anonymous->uuid).isValid());
}

// Follows single reports: every one that finds its path resets the model once. Counts add up
// without a cap, so 199 of 200 bytes gives 99.5 % and 101 more gives 150 %.
TEST(FileTransferModel, ProgressCountsPerPathAndEndsTheTransfer) {
    auto a = transfer("/data/a.csv", 200);
    auto b = transfer("/data/b.csv", 400);
    auto twin = transfer("/data/a.csv", 200);
    HLVFileTransferHierarchyModel model({a, b, twin});
    ModelCheck check(&model);
    QTreeView view;
    view.setModel(&model);
    view.show();
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    const int pct = HLVFileTransferHierarchyModel::COLUMN_INDEX_COMPLETED_PERCENTAGE;

    model.increment_completed_size("/data/a.csv", 199);
    EXPECT_DOUBLE_EQ(model.data(model.index(0, pct)).toDouble(), 99.5);
    EXPECT_EQ(model.data(model.index(0, pct)).userType(), QMetaType::Double);
    model.increment_completed_size("/data/a.csv", 101);
    EXPECT_DOUBLE_EQ(a->completed_percentage(), 150.0);
    EXPECT_DOUBLE_EQ(twin->completed_percentage(), 0.0);  // the first row with the path takes every count
    model.increment_completed_size("/data/b.csv", 400);
    EXPECT_EQ(resets.count(), 3);
    // Rows a and b are done by now, but twin still stands at 0 and holds the whole job open.
    EXPECT_FALSE(model.all_completed());

    // An unknown path, or a known one in other letter case, must change no count and announce
    // nothing, so the spy stays at 3.
    model.increment_completed_size("/data/none.csv", 10);
    model.increment_completed_size("/DATA/B.CSV", 10);
    EXPECT_EQ(resets.count(), 3);
    EXPECT_EQ(b->completed_size, 400);
    EXPECT_FALSE(model.find_by_file_path("/DATA/B.CSV").isValid());
    EXPECT_EQ(model.find_by_file_path("/data/b.csv").row(), 1);
    EXPECT_FALSE(model.find_by_uuid(a->uuid).isValid());  // its search text is the path

    // Clearing all three rows is announced by one reset, not by one per row.
    model.reset_file_transfer_rates();
    EXPECT_EQ(resets.count(), 4);
    for (int r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(model.data(model.index(r, pct)).toDouble(), 0.0);

    // Reuses the elements a and b, which works only because the reset above set them back to 0.
    // With 400 bytes left on b, the pair would already read complete after the first report.
    HLVFileTransferHierarchyModel pair({a, b});
    pair.increment_completed_size("/data/a.csv", 200);
    EXPECT_FALSE(pair.all_completed());
    pair.increment_completed_size("/data/b.csv", 400);
    EXPECT_TRUE(pair.all_completed());
    EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
}

// An empty file is complete once its report says it is in place, not
// before: a job ending in one must not read complete while it is written.
TEST(FileTransferModel, EmptyFileCompleteOnlyOnceReported) {
    // With a size of 0 a percentage cannot come from a division, so 0 % before the report and 100
    // % after it are cases of their own.
    auto empty = transfer("/data/empty.txt", 0);
    auto full = transfer("/data/full.txt", 10);
    HLVFileTransferHierarchyModel model({full, empty});
    EXPECT_EQ(model.data(model.index(1, 1)).toString(), "");
    EXPECT_DOUBLE_EQ(model.data(model.index(1, 3)).toDouble(), 0.0);
    // The only row with bytes to count is finished here, yet the job stays open for the empty
    // file.
    model.increment_completed_size("/data/full.txt", 10);
    EXPECT_FALSE(model.all_completed());
    // A report of 0 bytes adds nothing to the count but still marks the file as done.
    model.increment_completed_size("/data/empty.txt", 0);
    EXPECT_DOUBLE_EQ(empty->completed_percentage(), 100.0);
    EXPECT_TRUE(model.all_completed());
    // The reset must take back that mark too, not just the byte counts.
    model.reset_file_transfer_rates();
    EXPECT_DOUBLE_EQ(empty->completed_percentage(), 0.0);
    EXPECT_FALSE(model.all_completed());
}

// Many reports at once: applied in order, one notification for them all,
// found through the path index also beyond the rows fetched so far.
TEST(FileTransferModel, BatchedReportsNotifyOnce) {
    // 5000 rows are five times TreeNode::FETCH_BATCH, so a lookup limited to the first batch would
    // miss most of the paths.
    QList<HLVFileTransferTreeElementPtr> list;
    for (int i = 0; i < 5000; ++i) list << transfer(QString("/d/f%1").arg(i), 4);
    list << transfer("/d/f1", 4);  // a second row of one path gets nothing
    HLVFileTransferHierarchyModel model(list);
    ModelCheck check(&model);
    // Both signals are watched because a batch must announce itself through dataChanged, unlike a
    // single report, which resets the model.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QVector<QPair<QString, qint64>> reports;
    for (int i = 0; i < 5000; ++i) reports << qMakePair(QString("/d/f%1").arg(i), qint64(4));
    // A path without a row must be skipped without spoiling the rest of the batch.
    reports << qMakePair(QString("/d/none"), qint64(4));
    model.increment_completed_sizes(reports);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(resets.count(), 0);
    // Index 4999 is the last distinct path, at 4 of 4 bytes. Index 5000 is the second row of
    // /d/f1, and its 0 % keeps all_completed() false.
    EXPECT_DOUBLE_EQ(list[4999]->completed_percentage(), 100.0);
    EXPECT_DOUBLE_EQ(list[5000]->completed_percentage(), 0.0);
    EXPECT_FALSE(model.all_completed());
    // An empty batch changes nothing, so the count of notifications must stay at 1.
    model.increment_completed_sizes({});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
}

// Times are shown in UTC with two spaces between date and time. The second row, 3600 * 9 + 5
// seconds after the epoch, checks that hours and seconds are padded: 09:00:05.
TEST(FileTransferModel, CellsHeadersAndBadTimes) {
    HLVFileTransferHierarchyModel model({transfer("/x/report.html", 3 * 1024 * 1024, 1700000000.75),
                                         transfer("/x/early", 5, 3600 * 9 + 5)});
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "/x/report.html");
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "3 MB");
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), "2023-11-14  22:13:20 (UTC)");
    EXPECT_EQ(model.data(model.index(1, 2)).toString(), "1970-01-01  09:00:05 (UTC)");
    // A transfer row gives its path as its search text, where a cloud node row gives its uuid.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(model.data(model.index(1, c), Qt::WhatsThisRole).toString(), "/x/early");
    EXPECT_FALSE(model.data(model.index(0, 4)).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::DecorationRole).isValid());

    HLVFileTransferHierarchyModel empty({});
    // No rows means nothing is outstanding, so an empty model counts as complete.
    EXPECT_TRUE(empty.all_completed());
    EXPECT_FALSE(empty.find_by_file_path("/x").isValid());
    empty.increment_completed_size("/x", 1);
    const QStringList headers = {"File Path", "Size", "Last Modified", "Completed %"};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(empty.headerData(s, Qt::Horizontal).toString(), headers[s]);
    EXPECT_FALSE(empty.headerData(4, Qt::Horizontal).isValid());
    EXPECT_FALSE(empty.headerData(0, Qt::Vertical).isValid());

    // NaN and times far outside any calendar must be refused when the element is built, before a
    // model sees it. No model is made here, so the throw comes from construction alone.
    for (double bad : {std::nan(""), 1e300, -1e300})
        EXPECT_THROW(transfer("/x/bad", 1, bad), halvoracore::ValueError);
}
