/*
 * Checks the text, aggregation-name and number helpers in two ways. Fixed tables pin down chosen
 * inputs, mostly at unit borders and exact halves. Other tests use the embedded Python as the
 * reference: difflib for the fuzzy scores, str.isspace() for word splitting and round() for
 * readable numbers. Those tests hold a Gil while they touch Python objects, and the random ones
 * use fixed seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include "qstring_print.h"

#include <random>

#include "halvoracore/pybridge/py.h"
#include "shared/hlv_generic_util.h"
#include "shared/number_util.h"
#include "shared/text_util.h"

namespace py = halvoracore::py;
using halvoracore::Gil;

namespace {
// Typed as qint64 so that the products in the table stay in 64 bits: 5 * GB is 5368709120, too
// large for a 32-bit int.
constexpr qint64 KB = 1024, MB = 1024 * KB, GB = 1024 * MB;
}

TEST(TextUtil, BytesToText) {
    // Exact halves go to the even neighbour: 1.5 KB gives 2, 2.5 gives 2 and 3.5 gives 4. The unit
    // is picked before rounding, so MB - 1 reads "1024 KB" and not "1 MB".
    const struct { std::optional<qint64> n; bool est; const char* want; } cases[] = {
        {0, false, ""},           {std::nullopt, true, ""},  {0, true, ""},
        {1, false, "1 bytes"},    {1023, false, "1023 bytes"}, {512, true, "512 bytes"},
        {-5, false, "-5 bytes"},  {KB, false, "1 KB"},       {KB, true, "~1 KB"},
        {1536, false, "2 KB"},    {2 * KB + KB / 2, false, "2 KB"}, {3 * KB + KB / 2, false, "4 KB"},
        {MB - 1, false, "1024 KB"}, {MB, false, "1 MB"},     {2 * MB + MB / 2, true, "~2 MB"},
        {GB - 1, false, "1024 MB"}, {GB, false, "1 GB"},     {GB + GB / 4, false, "1.2 GB"},
        {GB + GB / 2, false, "1.5 GB"}, {2 * GB, false, "2 GB"}, {5 * GB + 1, true, "~5 GB"},
    };
    // An absent count shows up as -1 in the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(TextUtil::bytes_to_text(c.n, c.est), c.want) << (c.n ? *c.n : -1);
}

TEST(TextUtil, RowsToText) {
    // 999500 is 999.5 thousand and rounds to the even 1000 while keeping its "K". 1.05 has a
    // binary value slightly above the half and gives 1.1, whereas 1.25 is an exact half and gives
    // 1.2.
    const struct { qint64 n; bool est, long_text; const char* want; } cases[] = {
        {0, false, false, "0"},          {999, true, true, "999"},
        {1000, false, false, "1K"},      {1000, true, true, "~1 thousand"},
        {1500, false, false, "2K"},      {2500, false, false, "2K"},
        {999500, false, false, "1000K"}, {1000000, false, false, "1M"},
        {1050000, false, false, "1.1M"}, {1250000, false, false, "1.2M"},
        {12340000, false, false, "12.3M"}, {12340000, true, true, "~12.3 million"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextUtil::rows_to_text(c.n, c.est, c.long_text), c.want) << c.n;
}

TEST(TextUtil, ShortenTabName) {
    const QString thirty = QString("a").repeated(30);
    EXPECT_EQ(TextUtil::shorten_tab_name(thirty), thirty);
    // 31 characters are one too many: the first 18 and the last 10 stay, and ".." replaces "stu",
    // which makes 30 again.
    const QString name31 = "abcdefghijklmnopqrstuvwxyz01234";
    EXPECT_EQ(TextUtil::shorten_tab_name(name31), "abcdefghijklmnopqr..vwxyz01234");
    // lengths count code points, not UTF-16 units
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // Thirty of these are 60 UTF-16 units, so a limit applied to QString::size() would wrongly
    // shorten this name.
    EXPECT_EQ(TextUtil::shorten_tab_name(emoji.repeated(30)), emoji.repeated(30));
    EXPECT_EQ(TextUtil::shorten_tab_name(emoji.repeated(31)), emoji.repeated(18) + ".." + emoji.repeated(10));
}

TEST(TextUtil, FuzzyExamples) {
    // Swapping the arguments changes the score because the earliest of equally long matches wins.
    // Scanning "tide" against "diet" takes the "t", which is last in "diet" and leaves nothing to
    // its right: 2 * 1 / 8. Scanning "diet" against "tide" takes "d" and then "e": 2 * 2 / 8.
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("diet", "tide"), 0.25);
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("tide", "diet"), 0.5);
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("", ""), 1.0);
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("", "abc"), 0.0);
    // Case counts: only "um" matches, so 2 * 2 / 6.
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("sum", "Sum"), 4.0 / 6.0);
    // A key of 200 characters turns on the popularity rule, which drops "a" (199 uses, limit 3)
    // and leaves no match. With one character less, in the next check, the rule is off and "aa"
    // counts. The differing first letters keep the match extension from finding an "a" at the
    // window start.
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("y" + QString("a").repeated(199), "xaa"), 0.0);
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search("y" + QString("a").repeated(198), "xaa"), 4.0 / 202.0);
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search_multi_word("sort", "Sort data by column"), 0.75);
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search_multi_word("abc", ""), 0.0);
    // Text made only of separators, the ideographic space included, has no word to score.
    EXPECT_DOUBLE_EQ(TextUtil::fuzzy_search_multi_word("abc", " \t\u3000\n "), 0.0);
}

// Same scores as the embedded Python's difflib, on random texts over a small
// alphabet (many repeats, long search keys with popular characters, a
// character outside the BMP and Unicode spaces between words).
TEST(TextUtil, FuzzyMatchesDifflib) {
    Gil gil;
    // The Python helpers take the key first but hand it to SequenceMatcher second, since the
    // popularity rule looks at the second sequence.
    py::exec(
        "import difflib\n"
        "def _ratio(key, text): return difflib.SequenceMatcher(None, text, key).ratio()\n"
        "def _multi(key, text):\n"
        "    best = 0.0\n"
        "    for w in text.split():\n"
        "        best = max(best, difflib.SequenceMatcher(None, w, key).ratio())\n"
        "    return best\n");
    py::object ratio = py::globals()["_ratio"], multi = py::globals()["_multi"];
    // a small alphabet repeats a lot; the large one keeps the counts of a long
    // text near the popularity threshold
    const QVector<uint> small = QString::fromUcs4(U"abcab \u00a0\u2003x\U0001F600").toUcs4();
    // With 64 letters, a 420-character key holds about 6.6 of each against a limit of 5, so some
    // letters are dropped and others stay.
    const QVector<uint> large =
        QString::fromUcs4(U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \U0001F600").toUcs4();
    std::mt19937 rng(11);
    // Lengths over 100 draw from the large alphabet. The two distributions below never produce 31
    // to 149, so the choice follows the short or long draw.
    auto make = [&](int len) {
        const QVector<uint>& letters = len > 100 ? large : small;
        QVector<uint> out;
        for (int i = 0; i < len; ++i) out.push_back(letters[int(rng() % uint(letters.size()))]);
        return QString::fromUcs4(out.constData(), out.size());
    };
    std::uniform_int_distribution<int> short_len(0, 30), long_len(150, 420);
    for (int n = 0; n < 400; ++n) {
        // Every twelfth round has both texts long. Long keys start at 150, below the 200 where the
        // popularity rule begins, so both sides of that border are covered.
        const QString key = (n % 4 == 0) ? make(long_len(rng)) : make(short_len(rng));
        const QString text = (n % 3 == 0) ? make(long_len(rng)) : make(short_len(rng));
        const double want = ratio(halvoracore::to_py(key), halvoracore::to_py(text)).cast<double>();
        // ASSERT stops at the first mismatch, and n tells which round it was.
        ASSERT_DOUBLE_EQ(TextUtil::fuzzy_search(key, text), want) << n;
        const double want_multi = multi(halvoracore::to_py(key), halvoracore::to_py(text)).cast<double>();
        ASSERT_DOUBLE_EQ(TextUtil::fuzzy_search_multi_word(key, text), want_multi) << n;
    }
}

TEST(TextUtil, WordSplitIsPythonWhitespace) {
    std::vector<uint> ours;
    // Walks all code points, surrogates included, in ascending order. Python's list is built in
    // the same order, so comparing the vectors compares the sets.
    for (uint c = 0; c < 0x110000; ++c)
        if (TextUtil::is_python_space(c)) ours.push_back(c);
    Gil gil;
    const auto python = py::eval("[c for c in range(0x110000) if chr(c).isspace()]").cast<std::vector<uint>>();
    EXPECT_EQ(ours, python);
}

TEST(HLVGenericUtil, AggregationNames) {
    QStringList options = HLVGenericUtil::get_aggregation_gui_options();
    const QStringList codes = {"sum", "mean", "median", "min", "max", "count",
                               "std", "var", "prod", "skew", "mad"};
    // Has to stop the test on a mismatch, because the loop below indexes codes by the position in
    // options.
    ASSERT_EQ(options.size(), codes.size());
    for (int i = 0; i < options.size(); ++i)
        EXPECT_EQ(HLVGenericUtil::aggregation_gui_to_code_text(options[i]), codes[i]) << options[i];
    EXPECT_EQ(options[6], "Std. Dev");
    EXPECT_EQ(options[10], "Mean Abs. Dev.");
    // Emptying the returned list must not affect what the next call returns.
    options.clear();
    EXPECT_EQ(HLVGenericUtil::get_aggregation_gui_options().size(), 11);

    // Matching goes by the start of the lower-cased text, so "Averages" and "Varx" are found. Text
    // without a match comes back in lower case, with its leading space kept.
    const std::pair<const char*, const char*> cases[] = {
        {"Mean", "mean"},     {"Averages", "mean"},      {"STANDARD", "standard"}, {"Varx", "var"},
        {"Productivity", "prod"}, {"MEAN ABSOLUTE", "mad"}, {" Sum", " sum"},       {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(HLVGenericUtil::aggregation_gui_to_code_text(in), want) << in;
}

TEST(NumberUtil, ReadableRounding) {
    // The step grows with the value: tens up to 500, hundreds up to 5000, and so on up to millions
    // above 5000000. Halves go to the even multiple, so 550 and 650 both give 600. Negative values
    // use tens, as -123 shows.
    const std::pair<qint64, qint64> ints[] = {
        {0, 0},           {4, 0},           {5, 0},           {6, 10},          {15, 20},
        {25, 20},         {35, 40},         {499, 500},       {500, 500},       {501, 500},
        {549, 500},       {550, 600},       {650, 600},       {5001, 5000},     {5500, 6000},
        {6500, 6000},     {12300, 12000},   {55000, 60000},   {65000, 60000},   {550000, 600000},
        {5000001, 5000000}, {5500000, 6000000}, {12300000, 12000000}, {-15, -20}, {-123, -120},
        {-25, -20},
    };
    for (const auto& [in, want] : ints) EXPECT_EQ(NumberUtil::round_number_to_readable_number(in), want) << in;
    EXPECT_EQ(NumberUtil::round_number_to_readable_number(25), 20);  // plain int stays an int
    EXPECT_EQ(NumberUtil::round_number_to_readable_number(25.0), 20.0);
    EXPECT_EQ(NumberUtil::round_number_to_readable_number(1234.5), 1200.0);
}

TEST(NumberUtil, RealsMatchPythonRound) {
    Gil gil;
    // The first limit that is not below x gives the number of digits to round away, and 6 applies
    // past the last one. For 30000 that is the third limit, so it rounds to thousands.
    py::object readable = py::eval(
        "lambda x: round(x, -next((k for k, lim in enumerate((500, 5000, 50000, 500000, 5000000), 1)"
        " if x <= lim), 6))");
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> value(-1e3, 2e7);
    for (int n = 0; n < 3000; ++n) {
        double x = value(rng);
        if (n % 3 == 0) x = std::round(x / 5) * 5;  // many exact halves
        // Scaling down brings values into the small steps, which a uniform draw up to 2e7 would
        // rarely reach.
        if (n % 7 == 0) x = x / 1000;
        const double want = readable(x).cast<double>();
        // Compared bit for bit in value, with no tolerance.
        ASSERT_EQ(NumberUtil::round_number_to_readable_number(x), want) << x;
    }
}
