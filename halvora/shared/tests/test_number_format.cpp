/*
 * Pins the texts of NumberFormatUtil under named locales, first with fixed tables and then against
 * Python, and checks a few AppDef values. Each formatter test sets LC_NUMERIC before it builds a
 * formatter, because the separators are taken in the constructor. A locale that can't be set skips
 * the test instead of failing it.
 */
#include <gtest/gtest.h>

#include "qstring_print.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <random>

#include "halvoracore/pybridge/py.h"
#include "shared/app_def.h"
#include "shared/number_format_util.h"

namespace py = halvoracore::py;
using halvoracore::Gil;

namespace {

// Switches LC_NUMERIC for one test and puts the old one back.
class NumericLocale {
public:
    explicit NumericLocale(const char* name) {
        // A null name only queries the current locale. The result is copied into a std::string
        // because the next setlocale call may overwrite the buffer it points to.
        old_ = std::setlocale(LC_NUMERIC, nullptr);
        // When the name is unknown, setlocale returns null and leaves the locale as it was, so
        // restoring it later does no harm.
        ok_ = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    ~NumericLocale() { std::setlocale(LC_NUMERIC, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

// Declares the scope object in the caller's own block, so the locale lasts until that block ends.
// GTEST_SKIP returns from the function, so this belongs directly in a test body, and the macro
// can't be the unbraced body of an if.
#define REQUIRE_LOCALE(scope, name)                                                         \
    NumericLocale scope(name);                                                              \
    if (!scope.ok()) GTEST_SKIP() << name << " is not generated (scripts/install-deps.sh)"

// One input with two expected texts: normal for a default formatter, less_space for one built with
// use_less_space set.
struct FloatCase {
    double value;
    const char* normal;
    const char* less_space;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(NumberFormatUtil, FloatsInEnUs) {
    REQUIRE_LOCALE(loc, "en_US.UTF-8");
    const NumberFormatUtil normal;
    const NumberFormatUtil small(true);
    EXPECT_EQ(normal.decimal_point(), ".");
    EXPECT_EQ(normal.thousands_sep(), ",");
    // Covers both sides of the band limits and the less obvious results. 0.00004 keeps its digit
    // with five decimals but becomes "0.0000" and then "0" with four. -0.0 keeps its sign through
    // to_chars and ends as "-0". Negative values stay ungrouped because they all fall in the
    // lowest band.
    const FloatCase cases[] = {
        {0.25, "0.25", "0.25"},
        {100.0, "100", "100"},
        {999.9996, "1000", "1000"},
        {1234.56789, "1,234.5679", "1,234.6"},
        {12345.678, "12,345.678", "12,345.7"},
        {9999999.5, "9,999,999.5", "9,999,999.5"},
        {-1000000.5, "-1000000.5", "-1000000.5"},
        {0.0, "0", "0"},
        {0.000004, "0", "0"},
        {0.00004, "0.00004", "0"},
        {-0.0, "-0", "-0"},
        {-0.5, "-0.5", "-0.5"},
        {-1234.5, "-1234.5", "-1234.5"},
        {0.01, "0.01", "0.01"},
        {1.0, "1", "1"},
        {1000.0, "1,000", "1,000"},
        {9999999.0, "9,999,999", "9,999,999"},
        {0.125, "0.125", "0.125"},
        {0.0625, "0.0625", "0.062"},  // a true half goes to the even digit
        {1e20, "100,000,000,000,000,000,000", "100,000,000,000,000,000,000"},
        {kNan, "nan", "nan"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normal.format_float(c.value), c.normal) << c.value;
        EXPECT_EQ(small.format_float(c.value), c.less_space) << c.value;
    }
}

TEST(NumberFormatUtil, IntegersAndMixedValues) {
    REQUIRE_LOCALE(loc, "en_US.UTF-8");
    const NumberFormatUtil f;
    EXPECT_EQ(f.format_int(-1000000), "-1,000,000");
    EXPECT_EQ(f.format_int(999), "999");
    EXPECT_EQ(f.format_number(1000000), "1,000,000");
    // A bool is an arithmetic type, so the template takes it and prints it through format_int as 1
    // or 0.
    EXPECT_EQ(f.format_number(true), "1");
    EXPECT_EQ(f.format_number(false), "0");
    EXPECT_EQ(f.format_number(1234.5), "1,234.5");
    EXPECT_EQ(f.format_number(QString("abc")), "abc");
    // From here on the QVariant overload is tested, which chooses by the stored type at run time
    // instead of by the C++ type.
    EXPECT_EQ(f.format_number(QVariant(qint64(1234567))), "1,234,567");
    EXPECT_EQ(f.format_number(QVariant(0.25)), "0.25");
    EXPECT_EQ(f.format_number(QVariant(true)), "1");
    EXPECT_EQ(f.format_number(QVariant()), "None");
    EXPECT_EQ(f.format_number(QVariant(QString("x y"))), "x y");
}

TEST(NumberFormatUtil, NoGroupingWithoutSeparator) {
    {
        // The inner braces end this scope first, so the old locale is back before "C" is set
        // below. If en_US is missing, the skip leaves the whole test, including the "C" part.
        REQUIRE_LOCALE(loc, "en_US.UTF-8");
        const NumberFormatUtil f(false, false);
        EXPECT_EQ(f.format_int(1000000), "1000000");
        EXPECT_EQ(f.format_float(1234.5), "1234.5");
    }
    REQUIRE_LOCALE(loc, "C");
    // Grouping is requested by default here, but the "C" locale has an empty thousands separator,
    // and that alone turns it off.
    const NumberFormatUtil posix;
    EXPECT_EQ(posix.thousands_sep(), "");
    EXPECT_EQ(posix.format_int(1000000), "1000000");
    EXPECT_EQ(posix.format_float(12345.678), "12345.678");
}

// A decimal comma with "." groups: the text is composed with "." and "," and
// then given the locale's characters, never garbled.
TEST(NumberFormatUtil, CommaDecimalLocale) {
    REQUIRE_LOCALE(loc, "de_DE.UTF-8");
    const NumberFormatUtil f;
    EXPECT_EQ(f.decimal_point(), ",");
    EXPECT_EQ(f.thousands_sep(), ".");
    const std::pair<double, const char*> cases[] = {
        {0.25, "0,25"},          {100.0, "100"},          {1234.56789, "1.234,5679"},
        {12345.678, "12.345,678"}, {9999999.5, "9.999.999,5"}, {-0.5, "-0,5"},
        {1000.0, "1.000"},       {kNan, "nan"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(f.format_float(v), want) << v;
    EXPECT_EQ(f.format_int(1000000), "1.000.000");
    // Turning grouping off clears only the thousands separator; the decimal comma stays.
    EXPECT_EQ(NumberFormatUtil(false, false).format_float(1234.5), "1234,5");
    EXPECT_EQ(NumberFormatUtil(true).format_float(1234.56789), "1.234,6");
}

// The rounding of the exact binary value, checked against Python's own
// format() on many values across every band.
TEST(NumberFormatUtil, MatchesPythonFormatting) {
    REQUIRE_LOCALE(loc, "en_US.UTF-8");
    const NumberFormatUtil normal;
    const NumberFormatUtil small(true);
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    // Powers from -8 to 9 give magnitudes from almost zero up to 1e9, past the last limit of
    // 9999999.
    std::uniform_int_distribution<int> expo(-8, 9);
    // Declared before fmt, so it is destroyed after it; Python objects need the interpreter lock
    // for calls and for their release.
    Gil gil;
    // Rebuilds the band choice in Python: next() gives the index of the first limit above v, or 6
    // when there is none, and picks the format from the tuple. The limits and decimals repeat
    // those in NumberFormatUtil, so a change there must be made here too.
    py::object fmt = py::eval(
        "lambda v, less: (lambda s: s.rstrip('0').rstrip('.'))("
        "format(v, (('.4f','.3f','.2f',',.1f',',.1f',',.1f',',.1f') if less else "
        "('.5f','.4f','.3f',',.4f',',.3f',',.2f',',.1f'))"
        "[next((i for i, t in enumerate((0.01, 1, 1000, 10000, 100000, 9999999)) if v < t), 6)]))");
    for (int n = 0; n < 3000; ++n) {
        double v = mant(rng) * std::pow(10.0, expo(rng));
        // Multiples of 1/8 are exact in binary, so real ties occur: 2.125 with two decimals must
        // give 2.12, the even digit.
        if (n % 5 == 0) v = std::round(v * 8) / 8;  // exact halves
        for (const NumberFormatUtil* f : {&normal, &small}) {
            const QString want = halvoracore::to_qstring(fmt(v, f->use_less_space()));
            // ASSERT stops at the first mismatch, which keeps one wrong band from printing
            // thousands of failures.
            ASSERT_EQ(f->format_float(v), want) << v;
        }
    }
}

TEST(AppDef, ValuesReadersRelyOn) {
    EXPECT_EQ(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX + QString::number(3), "Node 3");
    EXPECT_EQ(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER, "___");
    EXPECT_EQ(AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(12), "tabwidget_12");
    EXPECT_EQ(AppDef::M_HIST_MIN_MAX_HEIGHT, 52);
    // Checked at compile time, so a wrong type breaks the build, not the run. The const is
    // expected because constexpr implies it.
    static_assert(std::is_same_v<decltype(AppDef::GRAPH_HIST_R_WIDTH), const double>);
    static_assert(std::is_same_v<decltype(AppDef::GRAPH_MULTI_LAYER_ALPHA), const double>);
    static_assert(std::is_same_v<decltype(AppDef::DONT_PREVIEW_IF_LOAD_TIME_LESS_THAN_SECS), const double>);
    static_assert(std::is_same_v<decltype(AppDef::SLEEP_TO_RECHECK_PROFILE), const int>);
    static_assert(!AppDef::DEBUG && !AppDef::TRACE_MEMORY && !AppDef::WARN_WHILE_GUI_CLOSING);
}
