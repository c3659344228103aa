#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPushButton>
#include <memory>

#include "model_forms/group_by_dialog.h"
#include "save_fixture.h"
#include "test_support.h"
#include "ui_groupbydialog.h"

namespace {

struct GroupByFixture {
    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx = std::make_unique<RuntimeContext>(&window);
    std::unique_ptr<GroupByDialog> d;

    explicit GroupByFixture(QStringList all = {"city", "year", "Selection", "price", "qty"},
                            QStringList numeric = {"year", "price", "qty"}) {
        d.reset(HLVDialog::create<GroupByDialog>(&window, ctx.get(), all, numeric, QStringList{"city"}));
    }
    QComboBox* group(int row) { return row == 1 ? d->ui->groupBy1ComboBox : d->arr_group_by_combo[row - 2]; }
    QComboBox* summary(int row) { return row == 1 ? d->ui->summary1ComboBox : d->arr_summary_combo[row - 2]; }
    QComboBox* method(int row) {
        return row == 1 ? d->ui->summaryMethod1ComboBox : d->arr_summary_method_combo[row - 2];
    }
};

}  // namespace

TEST(GroupByDialog, OpensWithNothingChosen) {
    GroupByFixture f;
    EXPECT_EQ(f.d->ui->groupBy1ComboBox->currentIndex(), 0);
    EXPECT_EQ(f.d->ui->groupBy1ComboBox->count(), 6);
    EXPECT_EQ(f.d->ui->summary1ComboBox->count(), 4);
    EXPECT_EQ(f.d->ui->summaryMethod1ComboBox->itemText(10), "Mean Abs. Dev.");
    EXPECT_TRUE(f.d->arr_group_by_combo.isEmpty());
    const auto [keys, aggs] = f.d->get_dialog_output();
    EXPECT_TRUE(keys.isEmpty());
    EXPECT_TRUE(aggs.items.isEmpty());
}

TEST(GroupByDialog, RowsGrowWhenTheLastRowGetsAColumn) {
    GroupByFixture f;
    f.group(1)->setCurrentText("city");
    ASSERT_EQ(f.d->arr_group_by_combo.size(), 1);
    EXPECT_EQ(f.d->last_group_by_id, 2);
    QComboBox* row2 = f.group(2);
    EXPECT_EQ(row2->objectName(), "group_by_combo_2");
    EXPECT_EQ(row2->currentText(), "Select (optional)");
    EXPECT_EQ(row2->toolTip(), "Group by this column, after grouping by with the previous 1 columns");
    EXPECT_EQ(row2->count(), 6);
    // row 1 again, or a name that reads like the placeholder: no new row
    f.group(1)->setCurrentText("year");
    f.group(2)->setCurrentText("Selection");
    EXPECT_EQ(f.d->arr_group_by_combo.size(), 1);
    f.group(2)->setCurrentText("year");
    f.group(3)->setCurrentText("price");
    f.group(4)->setCurrentText("qty");
    ASSERT_EQ(f.d->arr_group_by_combo.size(), 4);
    EXPECT_EQ(f.group(5)->toolTip(), "Group by this column, after grouping by with the previous 4 columns");
    f.group(3)->setCurrentIndex(0);  // a middle row back to its placeholder: nothing removed
    EXPECT_EQ(f.d->arr_group_by_combo.size(), 4);
    EXPECT_EQ(f.d->get_dialog_output().first, QStringList({"year", "year", "qty"}));

    f.summary(1)->setCurrentText("price");
    ASSERT_EQ(f.d->arr_summary_combo.size(), 1);
    EXPECT_EQ(f.summary(2)->objectName(), "summary_combo_2");
    EXPECT_EQ(f.method(2)->objectName(), "summary_method_combo_2");
    EXPECT_EQ(f.method(2)->currentText(), "Sum");
    EXPECT_EQ(f.summary(2)->toolTip(), "Column to summarize (aggregate) \nOnly showing numeric columns");
    int row = -1, col = -1, rs = 0, cs = 0;
    auto* grid = f.d->ui->summaryGridLayout;
    grid->getItemPosition(grid->indexOf(f.method(2)), &row, &col, &rs, &cs);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 1);
}

TEST(GroupByDialog, OutputGathersMethodsPerColumnInRowOrder) {
    GroupByFixture f;
    f.group(1)->setCurrentText("city");
    f.summary(1)->setCurrentText("price");
    f.method(1)->setCurrentText("Sum");
    f.summary(2)->setCurrentText("qty");
    f.method(2)->setCurrentText("Mean (Average)");
    f.summary(3)->setCurrentText("price");
    f.method(3)->setCurrentText("Max");
    f.summary(4)->setCurrentText("price");
    f.method(4)->setCurrentText("Sum");
    f.method(5)->setCurrentText("Mean Abs. Dev.");  // its column is on the placeholder: skipped
    const auto [keys, aggs] = f.d->get_dialog_output();
    EXPECT_EQ(keys, QStringList{"city"});
    EXPECT_EQ(aggs.keys(), QStringList({"price", "qty"}));
    EXPECT_EQ(aggs.value("price").toStringList(), QStringList({"sum", "max", "sum"}));
    EXPECT_EQ(aggs.value("qty").toStringList(), QStringList{"mean"});
    // as the group-by step carries them, order kept
    const halvoracore::Step step(halvoracore::StepType::GROUP_BY,
                                 {{halvoracore::StepParam::COLUMN_LIST, keys},
                                  {halvoracore::StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(aggs)}});
    const halvoracore::Step back = halvoracore::Step::from_dict(QVariant::fromValue(step.to_dict()));
    const auto agg_back = halvoracore::to_ordered_map(back.step_params.value(halvoracore::StepParam::GROUP_BY_AGG_DICT));
    EXPECT_EQ(agg_back.keys(), QStringList({"price", "qty"}));
    EXPECT_EQ(agg_back.value("price").toStringList(), QStringList({"sum", "max", "sum"}));
}

TEST(GroupByDialog, NoNumericColumnsLeavesTheSummaryEmpty) {
    GroupByFixture f({"a", "b"}, {});
    EXPECT_EQ(f.d->ui->summary1ComboBox->count(), 1);
    f.group(1)->setCurrentText("b");
    EXPECT_TRUE(f.d->get_dialog_output().second.items.isEmpty());
}

// A key chosen twice is kept in row order, with nothing to refuse: the step
// counts it once.
TEST(GroupByDialog, OkTakesAKeyColumnChosenTwice) {
    GroupByFixture f;
    halvora_test::MsgBoxRecording rec;
    f.group(1)->setCurrentText("city");
    f.group(2)->setCurrentText("year");
    f.group(3)->setCurrentText("city");
    f.summary(1)->setCurrentText("price");
    f.d->show();
    f.d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(rec.boxes().isEmpty());
    EXPECT_EQ(f.d->result(), QDialog::Accepted);
    EXPECT_EQ(f.d->get_dialog_output().first, QStringList({"city", "year", "city"}));
}
