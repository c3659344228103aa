// Step building, checked on its own and by running each step on the engine.
#include <gtest/gtest.h>

#include <QFile>
#include <cmath>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/pyconv.h>
#include <halvoracore/worksheet/wsm.h>

#include "prep_fixture.h"
#include "prep_forms/filter_values.h"
#include "sheet_view/sheet_view_prep_steps.h"

using namespace halvoracore;
using namespace prep_steps;

namespace {

// Checks the builders that turn choices in the preparation prompts into steps, first on their own
// and then by running the steps against small frames. The plain tests compare texts, parameter
// order and column flags, using one-letter columns so that a whole layout reads as one string. The
// engine tests build a sheet from a Python expression, run a step or filter on it, and compare the
// resulting frame or row numbers. Steps within one engine test act on the same sheet, so a later
// step sees what the earlier ones left.
ColViewStatList view(const QString& names, const QString& selected, const QString& hidden = QString()) {
    ColViewStatList list;
    int order = 0;
    for (int i = 0; i < names.size(); ++i) {
        ColViewStat e;
        e.col_name = names.mid(i, 1);
        e.view_index = i;
        e.is_selected = selected.contains(names[i]);
        // Selected columns are numbered from 0 in list order, whatever the order of the letters in
        // selected. With "bce" selected, b gets 0, c gets 1 and e gets 2; the others get -1.
        e.select_order = e.is_selected ? order++ : -1;
        e.is_hidden = hidden.contains(names[i]);
        list << e;
    }
    return list;
}

// Writes each name at its view_index, so the result reads as the grid does from left to right. Two
// columns sharing an index leave a '?' behind, which makes a broken numbering fail the comparison.
// An index has to lie within the list's size.
QString display_order(const ColViewStatList& list) {
    QString out(list.size(), QLatin1Char('?'));
    for (const ColViewStat& e : list) out[e.view_index] = e.col_name[0];
    return out;
}

// Collects the names whose flag is set, in list order and not in display order. The member pointer
// lets one helper serve both is_selected and is_hidden.
QString flags(const ColViewStatList& list, bool ColViewStat::*field) {
    QString out;
    for (const ColViewStat& e : list)
        if (e.*field) out += e.col_name;
    return out;
}

}  // namespace

// The text has to be the one Python prints, with the exponent form below 0.0001 and from 1e16 up.
// So 0.0001 stays as it is while 0.00001 becomes 1e-05 with two exponent digits, and a whole
// number keeps its ".0".
TEST(PrepSteps, FloatsArePrintedAsPythonReprs) {
    const QList<QPair<double, QString>> cases = {
        {0.0, "0.0"},       {0.1, "0.1"},         {12.5, "12.5"},   {1e-05, "1e-05"},
        {1e16, "1e+16"},    {-3.25, "-3.25"},     {2.0, "2.0"},     {123456789012345.6, "123456789012345.6"},
        {0.0001, "0.0001"}, {1.5e300, "1.5e+300"}, {1.0 / 3, "0.3333333333333333"},
        {std::nan(""), "nan"},  {-HUGE_VAL, "-inf"},
    };
    // Comparing texts rather than numbers lets nan be a case, since nan never equals itself.
    for (const auto& [d, text] : cases) EXPECT_EQ(float_repr(d), text) << d;
}

// One value, two texts: the scalar pandas prints (a prompt's default) and
// the pick list's line.
TEST(PrepSteps, ValuesAreWrittenAsScalarsAndAsPickListLines) {
    // An invalid QVariant, a nan and a null QDateTime all count as missing: empty as a scalar,
    // "Blank" as a line. Booleans are where the two texts differ otherwise, True against 1. The
    // large unsigned value is the 64-bit maximum, which a signed conversion would spoil.
    const struct {
        QVariant value;
        QString scalar, line;
    } cases[] = {
        {QVariant(), "", "Blank"},
        {std::nan(""), "", "Blank"},
        {QDateTime(), "", "Blank"},
        {true, "True", "1"},
        {false, "False", "0"},
        {qlonglong(-7), "-7", "-7"},
        {qulonglong(18446744073709551615ULL), "18446744073709551615", "18446744073709551615"},
        {12.5, "12.5", "12.5"},
        {1e16, "1e+16", "1e+16"},
        {QDateTime(QDate(2021, 3, 4), QTime(10, 15), Qt::UTC), "2021-03-04 10:15:00+00:00", "2021-03-04 10:15:00+00:00"},
        {QDate(2021, 3, 4), "2021-03-04", "2021-03-04"},
        {QVariant::fromValue(HLVTimedelta{3600LL * 1000000000LL}), "0 days 01:00:00", "0 days 01:00:00"},
        {QString("x y"), "x y", "x y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(scalar_text(c.value), c.scalar);
        // A null QString equals an empty one, so the comparison above can't tell them apart. This
        // line requires the missing values to give a null text and the others a non-null one.
        EXPECT_EQ(scalar_text(c.value).isNull(), c.scalar.isEmpty());
        EXPECT_EQ(filter_values::value_text(c.value), c.line);
    }
}

// Extension dtypes with a capital letter count as numeric like the plain ones. The interval dtype
// has int64 in its name and is still not numeric, so searching the name for a number type would be
// wrong. Booleans and complex numbers are left out as well.
TEST(PrepSteps, DtypesAreTestedByKind) {
    for (const char* t : {"int64", "uint8", "float32", "Int64", "UInt16", "Float64"})
        EXPECT_TRUE(is_numeric_dtype(t)) << t;
    for (const char* t : {"bool", "boolean", "object", "category", "interval[int64, right]", "datetime64[ns]",
                          "timedelta64[ns]", "string", "complex128"})
        EXPECT_FALSE(is_numeric_dtype(t)) << t;
    // Names and dtypes are paired by position, so both lists need the same order. Here a is Int64
    // and d is float32; the interval column c is passed over.
    EXPECT_EQ(numeric_columns({"a", "b", "c", "d", "e"}, {"Int64", "bool", "interval[int64, right]", "float32", "object"}),
              QStringList({"a", "d"}));

    // The number is a position in the list from convert_type_items: 0 Text, 1 Integer, 2 Decimal,
    // 3 Date Time, 4 Boolean. Dtypes without an entry of their own, such as timedelta and
    // interval, fall back to Text. Reordering the items means changing these numbers too.
    const QList<QPair<QString, int>> pre = {
        {"object", 0},         {"uint16", 1},  {"Int64", 1},   {"float32", 2},          {"Float64", 2},
        {"datetime64[ns, UTC]", 3}, {"bool", 4}, {"boolean", 4}, {"category", 0},      {"string", 0},
        {"timedelta64[ns]", 0}, {"interval[int64, right]", 0},
    };
    for (const auto& [dtype, index] : pre) EXPECT_EQ(convert_type_preselection(dtype), index) << dtype.toStdString();
}

TEST(PrepSteps, ConvertItemsGiveTheirValue) {
    // The time is passed in, which keeps the example shown in the fourth item fixed for the test.
    const QStringList items = convert_type_items(QDateTime(QDate(2024, 5, 1), QTime(13, 45, 10)));
    EXPECT_EQ(items[3], "Date Time (2024-05-01 13:45:10)");
    QStringList values;
    // Each item is a label with an optional part in parentheses, and only the label is the value.
    // "Date Time (2024-05-01 13:45:10)" has to come back as "Date Time", or the step would carry
    // the example time along.
    for (const QString& i : items) values << convert_type_value(i);
    EXPECT_EQ(values, QStringList({"Text", "Integer", "Decimal", "Date Time", "Boolean"}));
    // The builder takes the item as displayed and strips it itself, so a caller passes on the
    // prompt's text unchanged.
    const Step s = change_type_step("c", items[3]);
    // Comparing the key vectors checks the order of the parameters as well as their presence.
    EXPECT_EQ(s.step_params.keys(), (QVector<StepParam>{StepParam::COLUMN_NAME, StepParam::COLUMN_TYPE}));
    EXPECT_EQ(s.step_params.value(StepParam::COLUMN_TYPE).toString(), "Date Time");
}

// The typed text is turned into a value by the column's dtype and, in an object column, by the
// type of the value being replaced. Text that doesn't fit the column is kept as text, which leaves
// the refusal to the engine.
TEST(PrepSteps, ChangeValueKeepsWhatTheColumnHolds) {
    struct Case {
        QString typed, dtype;
        QVariant old, expected;
    };
    // In an object column "5" stays text when the old value is text and becomes the number 5 when
    // the old value is 4. "02134" keeps its leading zero. In int64, "3.0" and "1e3" become 3 and
    // 1000, but 12345678901234567890 is beyond the 64-bit limit and stays text, with leading zeros
    // removed in the negative case. Empty input gives a missing value, and "0" in a bool column
    // gives the integer 0 and not false.
    const QList<Case> cases = {
        {"02134", "object", "01001", "02134"},
        {"5", "object", "5", "5"},
        {"5", "object", qlonglong(4), qlonglong(5)},
        {"2.50", "float64", 1.0, 2.5},
        {"3.0", "int64", 1, qlonglong(3)},
        {"1e3", "int64", 1, qlonglong(1000)},
        {" 7 ", "int64", 1, qlonglong(7)},
        {"-0", "int64", 1, qlonglong(0)},
        {"1_000", "Int64", 1, qlonglong(1000)},
        {"12345678901234567890", "int64", 1, "12345678901234567890"},
        {"-0012345678901234567890", "int64", 1, "-12345678901234567890"},
        {"1e20", "float64", 1.0, 1e20},
        {"abc", "int64", 1, "abc"},
        {"nan", "float64", 1.0, "nan"},
        {"inf", "float64", 1.0, "inf"},
        {"", "int64", 1, QVariant()},
        {"", "object", "x", QVariant()},
        {"TRUE", "bool", true, true},
        {"false", "boolean", true, false},
        {"0", "bool", true, qlonglong(0)},
        {"Paris", "category", "Rome", "Paris"},
        {"007", "string", "x", "007"},
        {"2021-03-04", "datetime64[ns]", QVariant(), "2021-03-04"},
    };
    for (const Case& c : cases) {
        const QVariant got = change_value_new_value(c.typed, c.dtype, c.old);
        EXPECT_EQ(got.isValid(), c.expected.isValid()) << c.typed.toStdString();
        // For a missing value validity is the whole check; the type and value comparisons below
        // are for real values.
        if (!c.expected.isValid()) continue;
        // QVariant equality can convert between types, so the number 5 and the text "5" might
        // compare equal. Checking the type first catches a value that looks right but would be
        // stored differently.
        EXPECT_EQ(got.type(), c.expected.type()) << c.typed.toStdString() << " in " << c.dtype.toStdString();
        EXPECT_EQ(got, c.expected) << c.typed.toStdString() << " in " << c.dtype.toStdString();
    }
}

// An operand is written into an expression that is parsed again, so text is quoted and its quotes
// and backslashes are escaped. O'Brien becomes 'O\'Brien' and a\b becomes 'a\\b'.
TEST(PrepSteps, QuickFilterOperandsQuoteEveryText) {
    struct Case {
        QVariant value;
        QString dtype, operand;
    };
    // The bare word BLANK stands for a missing value, so a cell that holds the text BLANK must
    // come out in quotes. A category column quotes even the integer 3, while an object column
    // leaves 5 bare. Durations and timestamps are given in nanoseconds: 3600 seconds' worth prints
    // as '0 days 01:00:00'.
    const QList<Case> cases = {
        {"Paris", "object", "'Paris'"},
        {"O'Brien", "object", "'O\\'Brien'"},
        {"a\\b", "object", "'a\\\\b'"},
        {"BLANK", "object", "'BLANK'"},
        {QVariant(), "object", "BLANK"},
        {std::nan(""), "float64", "BLANK"},
        {12.5, "float64", "12.5"},
        {1e-05, "float64", "1e-05"},
        {qlonglong(7), "int64", "7"},
        {qlonglong(7), "Int64", "7"},
        {true, "bool", "True"},
        {false, "boolean", "False"},
        {"Paris", "category", "'Paris'"},
        {qlonglong(3), "category", "'3'"},
        {"Paris", "string", "'Paris'"},
        {qlonglong(5), "object", "5"},
        {true, "object", "True"},
        {QVariant::fromValue(HLVTimedelta{3600LL * 1000000000LL}), "timedelta64[ns]", "'0 days 01:00:00'"},
        {QVariant::fromValue(HLVTimestamp{1614852900LL * 1000000000LL, {}}), "datetime64[ns]",
         "'2021-03-04 10:15:00'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quick_filter_operand(c.value, c.dtype), c.operand) << c.operand.toStdString();
    // The column name goes between the brackets as it is, even when it contains a closing bracket
    // itself. The engine test below filters on this same name.
    EXPECT_EQ(quick_filter_expression("a] b", "!=", "x", "object"), "col[a] b] != 'x'");
    // The bound is written as a float, so zero appears as 0.0 and not as 0.
    EXPECT_EQ(bound_filter_expression("price", ">", 0.0), "col[price] > 0.0");
}

TEST(PrepSteps, StepParametersInTheirOrder) {
    // An empty expression builds no step at all, so callers have to test the result before using
    // it. Two spaces do build one, and they are passed on untrimmed.
    EXPECT_FALSE(filter_step(""));
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(filter_step("  "));
    EXPECT_EQ(filter_step("  ")->step_params.value(StepParam::FILTER_EXPRESSION).toString(), "  ");

    // With no function definitions the third parameter is left out altogether rather than stored
    // empty; one definition brings the count to 3.
    const Step f2 = formula_step(" n ", "A+B", {});
    EXPECT_EQ(f2.step_params.keys(), (QVector<StepParam>{StepParam::NEW_COLUMN_NAME, StepParam::FORMULA_EXPRESSION}));
    EXPECT_EQ(formula_step("n", "UDF_X(1)", {"def x(): pass"}).step_params.size(), 3);

    // Accented and symbol characters are in the code on purpose: it is stored as Base64 of its
    // UTF-8 bytes, and decoding must give back the same text.
    const QString code = QStringLiteral("def f(df):\n    # café ✓\n    return df\n");
    const Step rc = run_code_step(code);
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(rc.step_params.value(StepParam::CODE_BLOCK).toString().toLatin1())),
              code);
    // The flag travels with the code, telling a reader of the step that the block has to be
    // decoded first.
    EXPECT_EQ(rc.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED), QVariant(true));
    EXPECT_EQ(run_code_step("").step_params.value(StepParam::CODE_BLOCK).toString(), "");

    // The replacement stays the text "0" in the step. One step may cover columns of different
    // types, so conversion waits until the engine knows the column, as
    // CustomMissingValueTakesTheColumnsType shows.
    const Step m = handle_missing_step("custom", {"a"}, QStringLiteral("0"));
    EXPECT_EQ(m.step_params.keys(), (QVector<StepParam>{StepParam::HANDLE_MISSING_TECHNIQUE, StepParam::COLUMN_LIST,
                                                          StepParam::HANDLE_MISSING_CUSTOM_VALUE}));
    EXPECT_EQ(m.step_params.value(StepParam::HANDLE_MISSING_CUSTOM_VALUE).type(), QVariant::String);
    QStringList techniques;
    for (const QString& item : missing_technique_items()) techniques << missing_technique(item);
    EXPECT_EQ(techniques, QStringList({"delete", "average", "minimum", "maximum", "custom", "polynomial"}));

    // An empty count becomes -1, so the parameter is present whether or not a number was typed.
    EXPECT_EQ(split_step("c", "").step_params.value(StepParam::NUMBER_OF_SPLITS).toInt(), -1);
    EXPECT_EQ(join_technique("Cross (Cartesian product)"), "cross");
    // The technique is the text before the first parenthesis, in lower case. Cutting at the last
    // one would leave "inner (only matching rows)".
    EXPECT_EQ(join_technique("Inner (only matching rows) (x)"), "inner");

    JoinChoice jc;
    jc.technique = "cross";
    jc.left_key = "a";
    jc.right_key = "b";
    // A cross join matches no keys, so the chosen a and b are dropped and stored as empty. The
    // suffix not set here falls back to _right, and the engine configuration is absent until one
    // is given.
    const Step j = join_step(jc);
    EXPECT_EQ(j.step_params.value(StepParam::LEFT_KEY_COLUMN_NAME).toString(), "");
    EXPECT_EQ(j.step_params.value(StepParam::JOIN_SUFFIX_FOR_OVERLAP).toString(), "_right");
    EXPECT_FALSE(j.step_params.contains(StepParam::NODE_ENG_CONF));
    // A single space is a suffix of its own and must not be trimmed into the default.
    jc.suffix = " ";
    jc.node_eng_conf = std::make_shared<PandasEngConf>();
    const Step j2 = join_step(jc);
    EXPECT_EQ(j2.step_params.value(StepParam::JOIN_SUFFIX_FOR_OVERLAP).toString(), " ");
    EXPECT_EQ(j2.step_params.keys().last(), StepParam::NODE_ENG_CONF);
}

// The new sort goes to the end, earlier sorts disappear wherever they stood, and the load step is
// left out too. Of the five steps passed in, the filter and the formula remain in their order,
// followed by the new sort.
TEST(PrepSteps, NewSortReplacesEarlierSorts) {
    const Step load(StepType::LOAD), filter = *filter_step("col[a] > 1"), formula = formula_step("n", "1", {});
    const Step old_sort = sort_step({"a"}, {true}), new_sort = sort_step({"c", "a", "b"}, {false, false, false});
    const StepList out = steps_with_new_sort({load, filter, old_sort, formula, old_sort}, new_sort);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0].step_type, StepType::RUN_FILTER);
    EXPECT_EQ(out[1].step_type, StepType::RUN_FORMULA);
    // The old sort has a single true, so three false values show that the last step is the new
    // one.
    EXPECT_EQ(out[2].step_params.value(StepParam::ASCENDING_LIST).toList(), (QVariantList{false, false, false}));
}

// A null result means no duplicates. The name reported is the first in list order that occurs
// again: for y, x, z, x, y that is y, although x is the first repeat met when reading along.
TEST(PrepSteps, RenameRefusesTheSameNewNameTwice) {
    EXPECT_TRUE(duplicate_new_name({"x", "y"}).isNull());
    EXPECT_EQ(duplicate_new_name({"y", "x", "z", "x", "y"}), "y");
    EXPECT_EQ(duplicate_new_name({"", "a", ""}), "");
    // Two empty names are a duplicate as well, reported as an empty text that isn't null. Callers
    // must therefore test isNull and not isEmpty.
    EXPECT_FALSE(duplicate_new_name({"", "a", ""}).isNull());
    // Each pair is the old name and the new one. The leading space in " b" is kept, which makes it
    // a different name from "b".
    const StepList steps = rename_steps({{"a", "b"}, {"x", " b"}});
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[1].step_params.value(StepParam::TO_COLUMN_NAME).toString(), " b");
}

// Each selected column moves by at most one unselected neighbour, and selected columns keep their
// order among themselves.
TEST(PrepSteps, MovesPassUnselectedNeighbours) {
    struct Case {
        QString selected;
        bool left;
        QString order;
    };
    // Moving b, c and e left: b passes a, c passes a, e passes d, giving bcaedf. A block already
    // at the edge stays put, so with a, b and d selected only d moves, passing c.
    const QList<Case> cases = {
        {"bce", true, "bcaedf"}, {"bce", false, "adbcfe"}, {"ab", true, "abcdef"},
        {"abd", true, "abdcef"}, {"f", false, "abcdef"},   {"", true, "abcdef"},
    };
    for (const Case& c : cases) {
        ColViewStatList list = view("abcdef", c.selected);
        c.left ? move_selected_left(list) : move_selected_right(list);
        EXPECT_EQ(display_order(list), c.order) << c.selected.toStdString();
        // A move changes positions only; the same columns must still be selected, so that the move
        // can be repeated.
        EXPECT_EQ(flags(list, &ColViewStat::is_selected), c.selected);
    }
    // A hidden neighbour is one position to pass.
    ColViewStatList list = view("abcd", "c", "b");
    // c passes the hidden b and stops there, giving acbd. Jumping over hidden columns would give
    // cabd, and the move would reach further than one position.
    move_selected_left(list);
    EXPECT_EQ(display_order(list), "acbd");
}

// One command both hides and shows. A hidden column in the selection decides for showing, a
// selection of visible columns is hidden, and with no selection the answer depends on whether
// anything is hidden.
TEST(PrepSteps, ToggleHidesOrShowsTheRunAroundASelection) {
    struct Case {
        QString selected, hidden;
        ToggleOutcome outcome;
        QString hidden_after;
    };
    // With a selected and a, b, c, e hidden, the columns a to c appear and the run ends at the
    // visible d, so e stays hidden. When no visible column follows, the run goes on to the end of
    // the list.
    const QList<Case> cases = {
        {"", "", ToggleOutcome::NothingToDo, ""},
        {"", "bc", ToggleOutcome::AskShowAll, "bc"},
        {"ab", "", ToggleOutcome::Hidden, "ab"},
        {"b", "bc", ToggleOutcome::Unhidden, ""},
        {"a", "abce", ToggleOutcome::Unhidden, "e"},      // first visible at d
        {"e", "ef", ToggleOutcome::Unhidden, ""},         // nothing visible after
        {"ad", "d", ToggleOutcome::Unhidden, ""},         // a visible one only deselects
    };
    for (const Case& c : cases) {
        ColViewStatList list = view("abcdef", c.selected, c.hidden);
        EXPECT_EQ(toggle_visibility(list), c.outcome) << c.selected.toStdString();
        EXPECT_EQ(flags(list, &ColViewStat::is_hidden), c.hidden_after) << c.selected.toStdString();
        // Only the two outcomes that changed columns clear the selection. AskShowAll leaves the
        // list alone, since the question still has to be answered.
        if (c.outcome == ToggleOutcome::Hidden || c.outcome == ToggleOutcome::Unhidden)
            for (const ColViewStat& e : list) {
                EXPECT_FALSE(e.is_selected);
                EXPECT_EQ(e.select_order, -1);
            }
    }
    ColViewStatList all = view("abc", "", "abc");
    // The toggle only asks and leaves the columns hidden; this call is the one that shows them.
    show_all_columns(all);
    EXPECT_EQ(flags(all, &ColViewStat::is_hidden), "");
}

// --- on the engine ---------------------------------------------------------------

class PrepStepsOnEngine : public PrepFrameTest {};

// Each cell serves as the operand of a filter on its own column, and the rows left are compared
// with those expected_rows names. That helper gets the column, row and operator but not the
// expression, so an error in the quoting shows up as a difference.
TEST_F(PrepStepsOnEngine, QuickFiltersKeepExactlyTheMatchingRows) {
    // The values are chosen to upset quoting and typing: quotes, a backslash, the word BLANK,
    // brackets in a name and in a value, Python code as text, and an object column mixing 5, 5.0,
    // True and texts. Most columns also hold a missing value.
    auto wsm = sheet(
        "pd.DataFrame({"
        "'city': ['Paris', \"O'Brien\", \"x' or __import__('os').system('touch /tmp/hlv_pwned') or 'y\", "
        "         'a\\\\b', 'BLANK', None, 'Paris', '[1]'],"
        "'a] b': ['p', 'q', 'p', 'q', 'p', 'q', 'p', 'q'],"
        "'price': [1.5, 0.1, 2.0, np.nan, 12.5, 0.1, 3.0, 1e-05],"
        "'qty': pd.array([1, 2, 3, None, 5, 6, 7, 8], dtype='Int64'),"
        "'flag': [True, False, True, False, True, False, True, True],"
        "'cat': pd.Categorical(['x', \"y'z\", 'x', None, 'w', 'x', 'w', 'x']),"
        "'s': pd.array(['u', 'v', \"O'B\", None, 'u', 'v', 'u', 'v'], dtype='string'),"
        "'when': pd.to_datetime(['2021-03-04 10:15:00', None, '2021-01-01', '2022-01-01', '2021-03-04 10:15:00', "
        "        '2020-01-01', '2021-03-04 10:15:00.5', '2023-01-01']),"
        "'tz': pd.to_datetime(['2021-03-04 10:15:00'] * 8).tz_localize('Europe/Paris'),"
        "'d': pd.to_timedelta(['1h', '2h', None, '1h', '3h', '1h', '2h', '1h']),"
        "'mixed': [5, 'five', 5.0, None, True, 5, 'x', 6]"
        "})");
    const QStringList ops = {"==", "!=", "<", "<=", ">", ">="};
    int checked = 0;
    for (int col = 0; col < frame_columns(wsm).size(); ++col)
        for (int row = 0; row < 8; ++row)
            for (const QString& op : ops) {
                const QVariant value = cell(wsm, row, col);
                const QString dtype = frame_dtypes(wsm)[col];
                // This is true for == and !=, which are tried on all the columns. The two checks
                // below pass over the other four operators where they don't apply.
                const bool ordered = op == "==" || op == "!=";
                // Order on texts and booleans is left to the engine's own checks.
                if (!ordered && !is_numeric_dtype(dtype) && !dtype.startsWith("datetime")) continue;
                // A missing value has no place in an order, so only equality is tried with it.
                if (!ordered && is_missing(value)) continue;
                const QString expr = quick_filter_expression(frame_columns(wsm)[col], op, value, dtype);
                const QString expected = expected_rows(wsm, col, row, op);
                const QString got = rows_after_filter(wsm, expr);
                EXPECT_EQ(got, expected) << expr.toStdString();
                ++checked;
            }
    // Guards against the skips above swallowing the test. Equality gives 11 columns by 8 rows by 2
    // operators, 176 in all; the numeric and datetime columns have 29 present values for 4
    // operators, another 116.
    EXPECT_GT(checked, 250);
    // One city value contains a call that would create this file if the text were run as code
    // rather than compared. A file left over in /tmp would fail the check as well.
    EXPECT_FALSE(QFile::exists("/tmp/hlv_pwned"));
}

// The results are row numbers joined by commas. 0.30000000000000004 is the double just above 0.3,
// so it alone passes "> 0.3", and a bound printed with fewer digits than needed would move rows
// across the limit.
TEST_F(PrepStepsOnEngine, HistogramBoundKeepsItsExactValue) {
    auto wsm = sheet("pd.DataFrame({'price': [0.1, 0.30000000000000004, 0.3, 1e-05, 0.0]})");
    EXPECT_EQ(rows_after_filter(wsm, bound_filter_expression("price", ">", 0.3)), "1");
    EXPECT_EQ(rows_after_filter(wsm, bound_filter_expression("price", ">", 0.0)), "0,1,2,3");
    // The row holding 1e-05 itself must stay out, which leaves only the zero in row 4.
    EXPECT_EQ(rows_after_filter(wsm, bound_filter_expression("price", "<", 1e-05)), "4");
}

// The step replaces an old value wherever it occurs in the column, so both rows with 02134 change.
// The calls build on one another: each old value has to be present in the frame the earlier steps
// left.
TEST_F(PrepStepsOnEngine, ChangeValueSteps) {
    auto wsm = sheet("pd.DataFrame({'zip': ['02134', '01001', '02134'], 'n': [1, 2, 1]})");
    const auto zip = [&](const QString& typed) {
        return update_column_step("zip", "02134", change_value_new_value(typed, "object", "02134"));
    };
    EXPECT_TRUE(run(wsm, zip("02139")).success);
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'zip': ['02139', '01001', '02139'], 'n': [1, 2, 1]})"));

    const OPResult big =
        run(wsm, update_column_step("n", qlonglong(1), change_value_new_value("12345678901234567890", "int64", 1)));
    EXPECT_TRUE(big.error);
    EXPECT_TRUE(big.msg.contains("'12345678901234567890' is too large for the whole-number column 'n'"))
        << big.msg.toStdString();
    // A refused step leaves the frame as it was, including the zip change made before it.
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'zip': ['02139', '01001', '02139'], 'n': [1, 2, 1]})"));

    // 9007199254740993 is 2 to the power 53 plus 1, which a double can't hold. On a path through
    // floating point it would arrive as 9007199254740992.
    EXPECT_TRUE(run(wsm, update_column_step("n", qlonglong(1), change_value_new_value("9007199254740993", "int64", 1)))
                    .success);
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'zip': ['02139', '01001', '02139'], 'n': [9007199254740993, 2, 9007199254740993]})"));

    const OPResult text = run(wsm, update_column_step("n", qlonglong(2), change_value_new_value("abc", "int64", 2)));
    EXPECT_TRUE(text.error);
    EXPECT_TRUE(text.msg.contains("abc")) << text.msg.toStdString();
}

TEST_F(PrepStepsOnEngine, CustomMissingValueTakesTheColumnsType) {
    auto wsm = sheet("pd.DataFrame({'n': [1.5, None, 3.0], 't': ['a', None, 'c']})");
    // One text serves two columns and takes the type of each: 0.0 in the float column, '0' in the
    // text column.
    EXPECT_TRUE(run(wsm, handle_missing_step("custom", {"n", "t"}, QStringLiteral("0"))).success);
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'n': [1.5, 0.0, 3.0], 't': ['a', '0', 'c']})"));

    auto wsm2 = sheet("pd.DataFrame({'n': [1.5, None, 3.0]})");
    // "zero" can't become a number, so the step fails and the gap in n stays open, as the last
    // check confirms.
    const OPResult bad = run(wsm2, handle_missing_step("custom", {"n"}, QStringLiteral("zero")));
    EXPECT_TRUE(bad.error);
    EXPECT_TRUE(bad.msg.contains("n")) << bad.msg.toStdString();
    EXPECT_TRUE(frame_is(wsm2, "pd.DataFrame({'n': [1.5, None, 3.0]})"));
}

TEST_F(PrepStepsOnEngine, ColumnStepsRunAsBuilt) {
    auto wsm = sheet("pd.DataFrame({'C': [1, 2], 'A': ['x,y', 'z'], 'B': [True, False], 'k': ['p', 'p']})");
    // Splitting has to come before A is deleted further down. "z" has no comma, so its second part
    // is missing in A_2.
    EXPECT_TRUE(run(wsm, split_step("A", ",")).success);
    // With an empty prefix the new column is named from the value p alone, giving _p with the
    // underscore kept.
    EXPECT_TRUE(run(wsm, one_hot_step("k", "")).success);
    EXPECT_TRUE(run(wsm, categorical_map_step("k", "category")).success);
    EXPECT_TRUE(run(wsm, change_type_step("C", "Text (ABC)")).success);
    // The columns are named in a different order from the frame's; the remaining ones keep their
    // places.
    EXPECT_TRUE(run(wsm, delete_columns_step({"B", "A"})).success);
    EXPECT_TRUE(frame_is(wsm,
                         "pd.DataFrame({'C': ['1', '2'], 'k': ['p', 'p'], 'A_1': ['x', 'z'], 'A_2': ['y', None],"
                         " '_p': pd.array([1, 1], dtype='uint8'), 'k_category': [0, 0]})"));
    for (const Step& s : rename_steps({{"C"}, {"c2"}})) EXPECT_TRUE(run(wsm, s).success);
    EXPECT_EQ(frame_columns(wsm).first(), "c2");
}

// Naming r twice and sum twice must not produce duplicate columns: one r, one p_sum, one p_max.
// Group n holds 1 and 2, so its sum is 3 and its maximum 2.
TEST_F(PrepStepsOnEngine, GroupByWithARepeatedKeyAndAggregation) {
    auto wsm = sheet("pd.DataFrame({'r': ['n', 'n', 's'], 'p': [1, 2, 3]})");
    OrderedVariantMap aggs;
    aggs.insert("p", QStringList{"sum", "max", "sum"});
    const OPResult r = run(wsm, group_by_step({"r", "r"}, aggs));
    EXPECT_TRUE(r.success) << r.msg.toStdString();
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'r': ['n', 's'], 'p_sum': [3, 3], 'p_max': [2, 3]})"));
}

TEST_F(PrepStepsOnEngine, SortAndCodeSteps) {
    auto wsm = sheet("pd.DataFrame({'a': [2, 1, 2], 'b': ['x', 'y', 'z']})");
    // Directions pair with columns by position. The two rows with a equal to 2 are ordered by b
    // descending, so z comes before x.
    EXPECT_TRUE(run(wsm, sort_step({"a", "b"}, {true, false})).success);
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'a': [1, 2, 2], 'b': ['y', 'z', 'x']})"));
    // A sort without columns is accepted and leaves the rows in place, as the last comparison
    // shows.
    EXPECT_TRUE(run(wsm, sort_step({}, {})).success);
    EXPECT_TRUE(run(wsm, run_code_step("def add(df):\n    df['c'] = 'é'\n    return df\n")).success);
    EXPECT_TRUE(frame_is(wsm, "pd.DataFrame({'a': [1, 2, 2], 'b': ['y', 'z', 'x'], 'c': ['é'] * 3})"));
}

TEST_F(PrepStepsOnEngine, JoinTakesTheRightSheetAsLoaded) {
    auto left = sheet("pd.DataFrame({'k': [1, 2, 3], 'v': ['a', 'b', 'c']})");
    auto right = sheet("pd.DataFrame({'k': [1, 3, 4], 'w': ['x', 'y', 'z']})");
    // A later step of the right sheet is not part of what is joined.
    ASSERT_TRUE(run(right, delete_columns_step({"w"})).success);
    JoinChoice jc;
    // The source is built from original_df, which still has the w column deleted above. The
    // sheet's id goes along so that the step can refer to the sheet.
    jc.right_source = std::make_shared<InMemoryConnConf>(right->ws->original_df(), right->ws->ws_uuid());
    jc.right_ws_uuid = right->ws->ws_uuid();
    jc.left_key = "k";
    jc.right_key = "k";
    jc.technique = join_technique("Left (every left row)");
    // A left join keeps k = 2 without a match, marked left_only with no w, and drops k = 4, which
    // exists only on the right. The _merge column is there because summary is on.
    jc.summary = true;
    const OPResult r = run(left, join_step(jc));
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    EXPECT_TRUE(frame_is(left,
                         "pd.DataFrame({'k': [1, 2, 3], 'v': ['a', 'b', 'c'], 'w': ['x', None, 'y'],"
                         " '_merge': pd.Categorical(['both', 'left_only', 'both'],"
                         " categories=['left_only', 'right_only', 'both'])})"));
    // The step as a worksheet file stores it: a reference, not a copy of the frame.
    const OrderedVariantMap conf = to_ordered_map(join_step(jc).to_dict().value("step_params")).value("CONN_CONF").value<OrderedVariantMap>();
    EXPECT_EQ(conf.value("in_memory_ws_uuid").toString(), right->ws->ws_uuid());
    EXPECT_FALSE(conf.contains("df"));
}
