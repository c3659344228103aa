/*
 * Feeds command text to the parser and checks the steps and error lines that come back. Each line
 * holds a step name followed by KEY=value pairs separated by semicolons, and becomes one step or
 * one numbered error. The text goes in by three routes: parse_dp_commands, process_dp_commands and
 * the worksheet manager's function of the same name.
 */
#include <gtest/gtest.h>

#include <QVariant>

#include "halvoracore/worksheet/dp_text.h"
#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;

// Text as the engine's writer (hlv_native.write_dp) gives it, with every kind of value a step holds.
TEST(DpText, EveryValueCarrierReadsBackAsTheStepsHeldIt) {
    const DpCommands back = parse_dp_commands(QString::fromUtf8(R"DP(SORT COLUMN_LIST=["c", "a"]; ASCENDING_LIST=[true, false]
RUN_FILTER FILTER_EXPRESSION="col[Straße] == 'O\\'Brien' and\ncol[n] > 1.5"
UPDATE_COLUMN COLUMN_NAME="d"; OLD_VALUE=Timestamp("2021-03-04T09:15:00.000000001Z", "Europe/Paris"); NEW_VALUE=Timedelta("-1 days 00:00:01")
UPDATE_COLUMN COLUMN_NAME="n"; OLD_VALUE=null; NEW_VALUE=-7
GROUP_BY COLUMN_LIST=["city"]; GROUP_BY_AGG_DICT={"price": ["mean", "sum"], "age": ["max"]}
# Runs your own Python code: review it before running
RUN_CODE CODE_BLOCK="ZGVmIGYoZGYpOgogICAgcmV0dXJuIGRmCg=="; CODE_BLOCK_IS_ENCODED=true
)DP"));
    ASSERT_TRUE(back.errors.isEmpty()) << back.error_text().toStdString();
    ASSERT_EQ(back.steps.size(), 6);

    EXPECT_EQ(back.steps[0].step_params.value(StepParam::ASCENDING_LIST).toList(), (QVariantList{true, false}));
    EXPECT_EQ(back.steps[1].step_params.value(StepParam::FILTER_EXPRESSION).toString(),
              QString::fromUtf8("col[Straße] == 'O\\'Brien' and\ncol[n] > 1.5"));
    HLVTimestamp stamp;
    // 09:15:00 UTC on 2021-03-04 is 1614849300 seconds, plus one nanosecond. The instant is kept
    // in UTC and the zone beside it.
    stamp.ns = 1614849300000000001LL;
    stamp.tz = "Europe/Paris";
    const QVariant old_value = back.steps[2].step_params.value(StepParam::OLD_VALUE);
    ASSERT_EQ(old_value.userType(), qMetaTypeId<HLVTimestamp>());
    EXPECT_EQ(old_value.value<HLVTimestamp>(), stamp);
    // The minus sign covers the whole duration: -(86400 + 1) seconds, not -86400 + 1.
    EXPECT_EQ(back.steps[2].step_params.value(StepParam::NEW_VALUE).value<HLVTimedelta>().ns, -86401000000000LL);
    EXPECT_FALSE(back.steps[3].step_params.value(StepParam::OLD_VALUE).isValid());
    EXPECT_EQ(back.steps[3].step_params.value(StepParam::NEW_VALUE).userType(), QMetaType::LongLong);
    EXPECT_EQ(back.steps[3].step_params.value(StepParam::NEW_VALUE).toLongLong(), -7);
    const OrderedVariantMap agg = to_ordered_map(back.steps[4].step_params.value(StepParam::GROUP_BY_AGG_DICT));
    // Keys keep the order of the text; a sorted map would put age before price.
    EXPECT_EQ(agg.keys(), (QStringList{"price", "age"}));
    EXPECT_TRUE(back.steps[5].carries_code());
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

TEST(DpText, TheWorksheetManagerReadsCommandsThroughThisParser) {
    const auto [steps, errors] = WorksheetManager::process_dp_commands("SAVE\nDELETE_COLUMNS COLUMN_LIST=[]");
    ASSERT_EQ(steps.size(), 1);
    EXPECT_EQ(steps[0].step_type, StepType::DELETE_COLUMNS);
    EXPECT_EQ(errors.toStdString(), "Line 1: SAVE steps cannot be given as commands");
}
