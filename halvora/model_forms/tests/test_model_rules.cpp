// The rules of the model dialogs that need no widget.
#include <gtest/gtest.h>

#include <QLocale>
#include <QTimeZone>

#include "model_forms/model_form_rules.h"
#include "shared/number_format_util.h"
#include "shared/text_util.h"

using namespace model_rules;

// Underscores count as blanks, each word gets one capital and small letters after it, and spare
// blanks vanish: "my__data" with "price_" gives "My Data Price". A dot starts no new word, hence
// "Iris.csv". An empty tab name leaves no blank in front.
TEST(ModelRules, PredictionNameJoinsCapitalisesAndSquashesBlanks) {
    const struct {
        const char* tab;
        const char* target;
        const char* name;
    } cases[] = {
        {"sales_q3", "Churn_FLAG", "Sales Q3 Churn Flag"},
        {"Q3_REPORT", "TotalUSD", "Q3 Report Totalusd"},
        {"my__data", "price_", "My Data Price"},
        {"iris.csv", "target", "Iris.csv Target"},
        {"", "x", "X"},
    };
    for (const auto& c : cases) EXPECT_EQ(prediction_name(c.tab, c.target), c.name) << c.tab;
}

// An integer column is judged by its share of distinct values: 799 of 1000 is 0.799 and means
// classification, 800 of 1000 is 0.8 and already means regression.
TEST(ModelRules, ModellingTypeByTypeThenDistinctShare) {
    int asked = 0;
    // The distinct count is handed over as a function, so modelling_type can skip the counting
    // when the type settles the matter. Each call made through it raises "asked".
    auto unique = [&asked](qint64 n) {
        return [&asked, n] {
            ++asked;
            return n;
        };
    };
    EXPECT_EQ(modelling_type("int64", unique(799), 1000), "Classification");
    EXPECT_EQ(modelling_type("int64", unique(800), 1000), "Regression");
    EXPECT_EQ(asked, 2);
    // The type alone decides these; nothing is counted.
    EXPECT_EQ(modelling_type("float64", unique(3), 1000), "Regression");
    // 1000 distinct values in 1000 rows would mean regression for an integer column, so this shows
    // that the type wins over the share.
    EXPECT_EQ(modelling_type("object", unique(1000), 1000), "Classification");
    EXPECT_EQ(modelling_type("bool", unique(2), 1000), "Classification");
    EXPECT_EQ(modelling_type("boolean", unique(2), 1000), "Classification");
    // Still 2 after four more calls: none of them ran its counter.
    EXPECT_EQ(asked, 2);
    // The capitalised integer type is judged by share like int64: 900 of 1000 is 0.9, above the
    // limit.
    EXPECT_EQ(modelling_type("Int64", unique(900), 1000), "Regression");
    EXPECT_EQ(modelling_type("category", unique(3), 1000), "Classification");
    EXPECT_EQ(modelling_type("string", unique(10), 1000), "Classification");
    EXPECT_FALSE(offered_as_target("datetime64[ns]"));
    // The time zone inside the brackets varies, so comparing with "datetime64[ns]" alone would let
    // this column through.
    EXPECT_FALSE(offered_as_target("datetime64[ns, UTC]"));
    EXPECT_FALSE(offered_as_target("timedelta64[ns]"));
    EXPECT_TRUE(offered_as_target("float64"));
}

// 7260 seconds are 2 hours, 1 minute and 0 seconds, so the seconds are left out. The unit words do
// not change with the number: one hour reads "1 hours".
TEST(ModelRules, DurationLineDropsZeroParts) {
    const struct {
        qint64 secs;
        const char* tail;
    } cases[] = {{0, " model build is completed in."},
                 {59, " model build is completed in 59 seconds."},
                 {60, " model build is completed in 1 minutes."},
                 {3600, " model build is completed in 1 hours."},
                 {3725, " model build is completed in 1 hours 2 minutes 5 seconds."},
                 {7260, " model build is completed in 2 hours 1 minutes."}};
    for (const auto& c : cases) EXPECT_EQ(build_duration_line("churn", c.secs), QString("churn") + c.tail);
}

// The expected numbers go through the same formatter as the sentence, so the test pins the wording
// and the rounding to 97.53, not the way the formatter writes a number. "Full fledged" appears
// only when both scores are there to be told apart.
TEST(ModelRules, ScoreSentences) {
    const NumberFormatUtil fmt;
    ScoreReport r = score_report("classification", 0.97531, std::nullopt, fmt);
    EXPECT_EQ(r.summary, "<b>Accuracy</b> of the model is <b>" + fmt.format_float(97.53) + "%</b>.");
    EXPECT_EQ(*r.help_caption, "What is Accuracy%?");
    EXPECT_FALSE(r.has_excel_score);
    r = score_report("CLASSIFICATION", 0.9, 0.8, fmt);
    EXPECT_EQ(r.summary, "<b>Accuracy</b> of the full fledged model is <b>" + fmt.format_float(90) +
                             "%</b>, and the accuracy of the Excel model is <b>" + fmt.format_float(80) + "%</b>.");
    r = score_report("CLASSIFICATION", std::nullopt, 0.8, fmt);
    EXPECT_EQ(r.summary, "<b>Accuracy</b> of the Excel model is <b>" + fmt.format_float(80) + "%</b>.");
    EXPECT_TRUE(r.has_excel_score);
    r = score_report("REGRESSION", 12.5, std::nullopt, fmt);
    EXPECT_EQ(r.summary, "Mean Absolute Error (<b>MAE</b>) of the model is <b>" + fmt.format_float(12.5) + "</b>.");
    // MAE is an error in the units of the target, so 12.5 is neither multiplied by 100 nor given a
    // percent sign.
    EXPECT_FALSE(r.summary.contains('%'));
    EXPECT_EQ(*r.help_caption, "What is MAE?");
    EXPECT_TRUE(r.help_text->startsWith("Regression MAE in plain English: \n\n"));
    r = score_report("REGRESSION", std::nullopt, std::nullopt, fmt);
    EXPECT_TRUE(r.summary.isEmpty());
    // For an unknown type the caption and the help text are absent rather than empty, even though
    // both scores are given.
    r = score_report("CLUSTERING", 0.5, 0.5, fmt);
    EXPECT_FALSE(r.help_caption);
    EXPECT_FALSE(r.help_text);
    EXPECT_TRUE(r.summary.isEmpty());
}

TEST(ModelRules, VersionLabels) {
    // The label shows local time and a month name, so the time zone and the locale are pinned for
    // the test. The old value is kept to be put back; qgetenv() returns a null array when the
    // variable is not set.
    const QByteArray old_tz = qgetenv("TZ");
    qputenv("TZ", "UTC");
    // Makes the C library read the changed TZ.
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // One instant serves all calls, so "later than now" cannot shift between them.
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 ts = QDateTime(QDate(2022, 4, 15), QTime(5, 20, 0, 123), Qt::UTC).toMSecsSinceEpoch();
    EXPECT_EQ(version_label(3, ts, now), " 3  (Apr 15 2022 05:20) ");
    EXPECT_EQ(version_label(3, std::nullopt, now), " 3  ");
    EXPECT_EQ(version_label(std::nullopt, std::nullopt, now), "");
    // Version 0 is treated like no version at all.
    EXPECT_EQ(version_label(0, std::nullopt, now), "");
    EXPECT_EQ(version_label(std::nullopt, ts, now), "(Apr 15 2022 05:20) ");
    // Before 2015, or later than now: no date.
    EXPECT_EQ(version_label(3, QDateTime(QDate(2014, 12, 31), QTime(23, 59), Qt::UTC).toMSecsSinceEpoch(), now),
              " 3  ");
    EXPECT_EQ(version_label(3, now.addDays(2).toMSecsSinceEpoch(), now), " 3  ");
    // The first moment that is accepted. The case with 2014-12-31 23:59 lies one minute before it.
    EXPECT_EQ(version_label(3, QDateTime(QDate(2015, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch(), now),
              " 3  (Jan 01 2015 00:00) ");
    // -5 milliseconds falls just before 1970, so it is refused by the same lower limit.
    EXPECT_EQ(version_label(4, -5, now), " 4  ");
    // Locale and time zone belong to the whole process and are put back for later tests. The
    // checks above are all EXPECT, which does not leave the function; a failing ASSERT there would
    // skip this part.
    QLocale::setDefault(QLocale::system());
    // An unset TZ and an empty one mean different things, so a null value is restored by removing
    // the variable.
    if (old_tz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", old_tz);
    tzset();
}

// Without a model the height is 180. With one it is 280 plus 30 for each feature, up to 580: 3
// features give 370, 10 give 580, and 25 stay at 580. Zero features is still a model and gets 280.
TEST(ModelRules, PredictDialogSize) {
    EXPECT_EQ(predict_dialog_size(std::nullopt), QSize(600, 180));
    const int heights[][2] = {{0, 280}, {3, 370}, {10, 580}, {25, 580}};
    for (const auto& h : heights) EXPECT_EQ(predict_dialog_size(h[0]), QSize(600, h[1])) << h[0];
}

// The scores lie row by row, one row for each feature. In the first case feature 0 has 0.9 and
// 0.85, feature 1 has 0.95 and 0.5. 0.95 is taken first, 0.9 then fails because column 0 is gone,
// and 0.85 is taken. The pairs come back in the order they were taken, not by feature.
TEST(ModelRules, GreedyMatchTakesFallingSimilarityEachOnce) {
    using Pairs = std::vector<std::pair<int, int>>;
    // Conflict: feature 1 takes column 0 first, feature 0 gets column 1.
    EXPECT_EQ(greedy_feature_match({0.9, 0.85, 0.95, 0.5}, 2, 2), (Pairs{{1, 0}, {0, 1}}));
    // Tie on the only column: the first feature wins.
    EXPECT_EQ(greedy_feature_match({0.8, 0.8}, 2, 1), (Pairs{{0, 0}}));
    // 0.6 is taken, 0.59 is not.
    EXPECT_EQ(greedy_feature_match({0.6}, 1, 1), (Pairs{{0, 0}}));
    EXPECT_EQ(greedy_feature_match({0.59}, 1, 1), Pairs{});
    EXPECT_EQ(greedy_feature_match({}, 0, 3), Pairs{});
    EXPECT_EQ(greedy_feature_match({}, 2, 0), Pairs{});
    // age/income against Age, Income, Name: Name stays over though income ~ Name is 0.6.
    EXPECT_EQ(greedy_feature_match({1.0, 0.2, 0.25, 0.1, 1.0, 0.6}, 2, 3), (Pairs{{0, 0}, {1, 1}}));
}

TEST(ModelRules, GreedyMatchStopsAfterTenThousandAndOneCells) {
    // Feature 0 holds 10,001 cells above every other; only the first is
    // taken, and the cells of feature 1 are never reached.
    const int columns = 10002;
    std::vector<double> sim(std::size_t(2 * columns), 0.0);
    // Fills columns 0 to 10,000 of feature 0, which makes 10,001 cells, and leaves its last column
    // at 0.
    for (int c = 0; c < columns - 1; ++c) sim[std::size_t(c)] = 0.99;
    // The last column of feature 1. It is free and above 0.6, so only the limit on visited cells
    // can keep it from being taken.
    sim[std::size_t(columns + columns - 1)] = 0.7;
    auto taken = greedy_feature_match(sim, 2, columns);
    // Cells that are passed over because feature 0 already has its column still count towards the
    // limit.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], std::make_pair(0, 0));
    // With one cell fewer above, feature 1 is reached.
    sim[std::size_t(columns - 2)] = 0.0;
    // Now 10,000 cells lie above the 0.7, which makes it the 10,001st and the last one visited.
    taken = greedy_feature_match(sim, 2, columns);
    EXPECT_EQ(taken.size(), 2u);
}

TEST(ModelRules, SimilarityScoresOnlyPairsThatCanReachTheBar) {
    const QStringList features{"Age", "income", "x"};
    const QStringList columns{"age", "Name", "INCOME_usd", ""};
    const std::vector<double> sim = feature_similarity(features, columns);
    // One row for each of the 3 features with 4 columns each, so the pair (i, j) is at i * 4 + j.
    ASSERT_EQ(sim.size(), 12u);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            // The reference value: both names are lower-cased before they are compared, which is
            // why "Age" and "age" score exactly 1.0.
            const double full = TextUtil::fuzzy_search(features[i].toLower(), columns[j].toLower());
            const double got = sim[std::size_t(i * 4 + j)];
            // Either the exact score, or 0 for a pair that stays below 0.6.
            if (full >= 0.6)
                EXPECT_EQ(got, full) << i << "," << j;
            else
                EXPECT_TRUE(got == 0.0 || got == full) << i << "," << j;
        }
    EXPECT_EQ(sim[0], 1.0);
    // income ~ Name is exactly 0.6: kept.
    EXPECT_EQ(feature_similarity({"income"}, {"Name"}), std::vector<double>{0.6});
}
