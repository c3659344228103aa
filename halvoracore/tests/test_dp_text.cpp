#include <gtest/gtest.h>

#include <QSize>
#include <QVariant>

#include "halvoracore/worksheet/dp_text.h"
#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;

namespace {

OrderedVariantMap map_of(std::initializer_list<QPair<QString, QVariant>> items) {
    OrderedVariantMap m;
    for (const auto& it : items) m.insert(it.first, it.second);
    return m;
}

}  // namespace

TEST(DpText, StepsRoundTripWithEveryValueCarrier) {
    HLVTimestamp stamp;
    stamp.ns = 1614849300000000001LL;
    stamp.tz = "Europe/Paris";
    HLVTimedelta span;
    span.ns = -86401000000000LL;
    const StepList steps = {
        Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"c", "a"}},
                              {StepParam::ASCENDING_LIST, QVariantList{true, false}}}),
        Step(StepType::RUN_FILTER,
             {{StepParam::FILTER_EXPRESSION, QString::fromUtf8("col[Straße] == 'O\\'Brien' and\ncol[n] > 1.5")}}),
        Step(StepType::UPDATE_COLUMN, {{StepParam::COLUMN_NAME, "d"},
                                       {StepParam::OLD_VALUE, QVariant::fromValue(stamp)},
                                       {StepParam::NEW_VALUE, QVariant::fromValue(span)}}),
        Step(StepType::UPDATE_COLUMN, {{StepParam::COLUMN_NAME, "n"},
                                       {StepParam::OLD_VALUE, QVariant()},
                                       {StepParam::NEW_VALUE, QVariant(qlonglong(-7))}}),
        Step(StepType::GROUP_BY,
             {{StepParam::COLUMN_LIST, QStringList{"city"}},
              {StepParam::GROUP_BY_AGG_DICT,
               QVariant::fromValue(map_of({{"price", QStringList{"mean", "sum"}}, {"age", QStringList{"max"}}}))}}),
        Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "ZGVmIGYoZGYpOgogICAgcmV0dXJuIGRmCg=="},
                                  {StepParam::CODE_BLOCK_IS_ENCODED, true}}),
    };
    const QString text = write_dp_commands(steps);
    const DpCommands back = parse_dp_commands(text);
    ASSERT_TRUE(back.errors.isEmpty()) << back.error_text().toStdString();
    ASSERT_EQ(back.steps.size(), steps.size());
    EXPECT_EQ(write_dp_commands(back.steps), text);

    EXPECT_EQ(back.steps[1].step_params.value(StepParam::FILTER_EXPRESSION).toString(),
              steps[1].step_params.value(StepParam::FILTER_EXPRESSION).toString());
    const QVariant old_value = back.steps[2].step_params.value(StepParam::OLD_VALUE);
    ASSERT_EQ(old_value.userType(), qMetaTypeId<HLVTimestamp>());
    EXPECT_EQ(old_value.value<HLVTimestamp>(), stamp);
    EXPECT_EQ(back.steps[2].step_params.value(StepParam::NEW_VALUE).value<HLVTimedelta>(), span);
    EXPECT_FALSE(back.steps[3].step_params.value(StepParam::OLD_VALUE).isValid());
    EXPECT_EQ(back.steps[3].step_params.value(StepParam::NEW_VALUE).userType(), QMetaType::LongLong);
    const OrderedVariantMap agg = to_ordered_map(back.steps[4].step_params.value(StepParam::GROUP_BY_AGG_DICT));
    EXPECT_EQ(agg.keys(), (QStringList{"price", "age"}));
    EXPECT_TRUE(back.steps[5].carries_code());
    EXPECT_TRUE(text.contains("# Runs your own Python code: review it before running\nRUN_CODE"));
}

TEST(DpText, BadLinesGiveNumberedErrorsAndKeepTheGoodSteps) {
    const auto [steps, errors] = process_dp_commands(QString::fromUtf8(
        "\xEF\xBB\xBF" "DELETE_COLUMNS COLUMN_LIST=[\"a\"]\r\n"
        "LOAD CONN_CONF={}\r\n"
        "RENAME_COLUMN FROM_COLUMN_NAME=\"a\"; TO_COLUMN_NAME=\"b\"\r\n"
        "SORT COLUMN_LIST=[\"a\"\r\n"));
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[1].step_type, StepType::RENAME_COLUMN);
    EXPECT_EQ(errors.toStdString(),
              "Line 2: LOAD steps cannot be given as commands\n"
              "Line 4: Expected ',' or ']' in the list at column 22");
}

TEST(DpText, WritingRefusesLoadAndUnknownValues) {
    EXPECT_THROW(write_dp_commands({Step(StepType::LOAD)}), ValueError);
    EXPECT_THROW(write_dp_commands({Step(StepType::UPDATE_COLUMN, {{StepParam::COLUMN_NAME, "a"},
                                                                   {StepParam::OLD_VALUE, QVariant(QSize(1, 2))},
                                                                   {StepParam::NEW_VALUE, 1}})}),
                 ValueError);
}

TEST(DpText, TheWorksheetManagerReadsCommandsThroughThisParser) {
    const auto [steps, errors] = WorksheetManager::process_dp_commands("SAVE\nDELETE_COLUMNS COLUMN_LIST=[]");
    ASSERT_EQ(steps.size(), 1);
    EXPECT_EQ(steps[0].step_type, StepType::DELETE_COLUMNS);
    EXPECT_EQ(errors.toStdString(), "Line 1: SAVE steps cannot be given as commands");
}
