// DataPrepC through the embedded runtime: the catalogue and UDF store as the
// formula builder reads them, the live test, the code test and its limits.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <thread>

#include "halvoracore/settings/core_conf.h"
#include "halvoracore/worksheet/dataprep.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"

using namespace halvoracore;

namespace {

// Evaluates one Python expression, with pandas in scope as pd, and hands the frame over as a
// handle. Gil is declared first so that it is released last, after scope and df have dropped their
// Python references. df still owns its reference when the handle is made, which is why the handle
// is built with from_borrowed.
DataFrameHandle frame(const char* code) {
    Gil gil;
    py::dict scope;
    py::exec("import pandas as pd\n", scope);
    py::object df = py::eval(code, scope);
    return DataFrameHandle::from_borrowed(df.ptr());
}

// Runs f and gives the traceback text of whatever it throws, or a null QString when it returns
// normally, so callers check for failure with isEmpty() or contains(). The traceback call takes no
// argument and relies on the exception being handled, so it has to stay inside the catch block.
QString code_error(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return Err::get_err_traceback();
    }
    return QString();
}

// The float hint, the summary and the :param line all matter: the catalogue test expects them back
// as the parameter's type and help text. The def name is lower case, while formulas and lookups
// below also use UDF_MY_SINE.
const char* const sine =
    "def udf_my_sine(some_number: float) -> float:\n"
    "    \"\"\"\n    Sine\n    :param some_number: The number\n    \"\"\"\n"
    "    import math\n\n    return math.sin(some_number)";

}  // namespace

TEST(DataPrepC, CatalogueHasTheFiveCategoriesAndUdfsComeFromTheStore) {
    // A copy left in the store by an earlier, interrupted run would make the check for an empty
    // arr_udf fail. The result is ignored because there may be nothing to delete.
    DataPrepC::delete_udf("UDF_MY_SINE");
    DataPrepC dpc;
    QSet<QString> cats;
    for (const HLVFunction& f : dpc.arr_f) cats << f.category;
    EXPECT_EQ(cats, (QSet<QString>{"MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC"}));
    auto round = std::find_if(dpc.arr_f.begin(), dpc.arr_f.end(),
                              [](const HLVFunction& f) { return f.name == "ROUND"; });
    // Must be an ASSERT: the next lines dereference the iterator, which is not allowed at the end
    // of the list.
    ASSERT_NE(round, dpc.arr_f.end());
    EXPECT_EQ(round->arr_param.first(), (QStringList{"!value", "Integer, Decimal", "The number to round"}));
    EXPECT_TRUE(round->description.endsWith("Example: ROUND(2.345, 2) = 2.35"));
    EXPECT_TRUE(dpc.arr_udf.isEmpty());

    EXPECT_EQ(DataPrepC::validate_udf(sine), "");
    DataPrepC::save_udf("udf_my_sine", sine);
    // dpc was built before the save, so its UDF list is read again before it is checked; the same
    // is done after the delete below.
    dpc.populate_arr_udf_related();
    ASSERT_EQ(dpc.arr_udf.size(), 1);
    EXPECT_EQ(dpc.arr_udf[0].name, "UDF_MY_SINE");
    EXPECT_EQ(dpc.arr_udf[0].category, "UDF");
    EXPECT_EQ(dpc.arr_udf[0].help_url, "");
    // The entry is built from the function's source: the name comes from the signature, the hint
    // float reads as "Decimal", and the help is the text after ":param some_number:".
    EXPECT_EQ(dpc.arr_udf[0].arr_param[0], (QStringList{"!some_number", "Decimal", "The number"}));
    // Saved under the lower-case name and fetched under the upper-case one, so lookup must not
    // depend on case, and the source must come back unchanged.
    EXPECT_EQ(DataPrepC::get_udf_code("UDF_MY_SINE"), sine);

    // The match takes in the opening bracket, hence remove('('): "UDF_MY_SINE(" becomes
    // "udf_my_sine". ROUND( has no UDF_ prefix, and XUDF_NO( has it only in the middle of a word,
    // so neither may match.
    QRegularExpression re(DataPrepC::UDF_FORMULA_REGEX);
    auto it = re.globalMatch("ROUND(UDF_MY_SINE(col[a]), 2) + XUDF_NO(1)");
    QStringList names;
    while (it.hasNext()) names << it.next().captured(0).remove('(').toLower();
    EXPECT_EQ(names, QStringList{"udf_my_sine"});

    EXPECT_TRUE(DataPrepC::delete_udf("UDF_MY_SINE"));
    dpc.populate_arr_udf_related();
    EXPECT_TRUE(dpc.arr_udf.isEmpty());
    EXPECT_EQ(DataPrepC::get_udf_code("udf_my_sine"), "");
    // A name with path parts must be refused by an exception, not by a return value.
    EXPECT_FALSE(code_error([] { DataPrepC::save_udf("../evil", sine); }).isEmpty());
}

TEST(DataPrepC, InstantEvalGivesTheRowsValueOrAKindAndMessage) {
    DataPrepC dpc;
    DataFrameHandle df = frame("pd.DataFrame({'a': [1.5, 2.5], 'city': ['paris', None]})");
    // Rows count from 0, so row 1 has a = 2.5: 2.5 * 2 = 5, rounded to 5, plus 1 gives 6.0.
    EXPECT_EQ(dpc.instant_eval("ROUND(col[a] * 2, 0) + 1", df, 1, {}), QVariant(6.0));
    EXPECT_EQ(dpc.instant_eval("UPPER(col[city])", df, 0, {}), QVariant(QString("PARIS")));
    // The city in row 1 is None; a missing value passes through UPPER and arrives as an invalid
    // QVariant, not as empty text.
    EXPECT_FALSE(dpc.instant_eval("UPPER(col[city])", df, 1, {}).isValid());
    // The UDF's source is passed with the call, so it need not be in the store; the previous test
    // deleted it there.
    EXPECT_EQ(dpc.instant_eval("UDF_MY_SINE(0) == 0", df, 0, {sine}), QVariant(true));
    const QVariant when = dpc.instant_eval("DATE(2021, 3, 4)", df, 0, {});
    ASSERT_TRUE(when.canConvert<HLVTimestamp>());
    EXPECT_EQ(when.value<HLVTimestamp>().to_string(), "2021-03-04 00:00:00");

    // Stays at its defaults if nothing is thrown, so the type_name check below also catches a
    // missing exception.
    ErrInfo info;
    try {
        dpc.instant_eval("col[pricee] + 1", df, 0, {});
    } catch (...) {
        info = Err::describe_current();
    }
    EXPECT_EQ(info.type_name, "ParseError");
    // Positions count from 0: "col[" fills 0 to 3, so the unknown name starts at 4.
    EXPECT_EQ(info.text, "Unknown column 'pricee' at position 4");
    // The frame has two rows, so 2 is the first index outside it.
    EXPECT_TRUE(code_error([&] { dpc.instant_eval("col[a]", df, 2, {}); })
                    .contains("IndexError: Row 2 is outside the data"));
}

TEST(DataPrepC, CodeTestRunsOnASampleCopyAndReportsTheUsersLine) {
    DataPrepC dpc;
    DataFrameHandle df = frame("pd.DataFrame({'some_column': [1, 2, 3]})");
    DataFrameHandle top = DataPrepC::sample(df, "Top", 2);
    EXPECT_EQ(top.row_count(), 2);
    EXPECT_FALSE(top.same_object(df));
    EXPECT_EQ(DataPrepC::sample(df, "ALL", std::nullopt).row_count(), 3);

    const QString code =
        "def some_operation(df):\n    \n    df['new_column'] = df['some_column'] * 2\n\n    return df\n";
    Step step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, code},
                                   {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    // The user's code assigns a column to the df it receives. top must still have one column
    // afterwards, so the step has to run on a copy.
    DataFrameHandle out = dpc.run_step(top, step);
    EXPECT_EQ(out.columns(), (QStringList{"some_column", "new_column"}));
    EXPECT_EQ(top.columns(), QStringList{"some_column"});

    // The recorded form holds the code as base64 text with the encoded flag set. It is a new step:
    // the original keeps its plain text, and running either one must give the same columns.
    const Step recorded = DataPrepC::recorded_step(step);
    EXPECT_EQ(recorded.step_params.value(StepParam::CODE_BLOCK).toString(),
              QString::fromLatin1(code.toUtf8().toBase64()));
    EXPECT_EQ(recorded.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED), QVariant(true));
    EXPECT_EQ(step.step_params.value(StepParam::CODE_BLOCK).toString(), code);
    EXPECT_EQ(dpc.run_step(top, recorded).columns(), out.columns());

    Step bad(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def f(df):\n    x = 1\n    return df['x']\n"},
                                  {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    const QString tb = code_error([&] { dpc.run_step(top, bad); });
    EXPECT_TRUE(tb.startsWith("KeyError: 'x' (f, line 3)")) << tb.toStdString();
    // the studio finds the line after the first "line "
    EXPECT_EQ(tb.section("line ", 1).section(')', 0, 0).trimmed(), "3");
}

TEST(DataPrepC, EndlessCodeIsStoppedAfterTheLimit) {
    DataPrepC dpc;
    DataFrameHandle df = frame("pd.DataFrame({'a': [1]})");
    Step loop(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def f(df):\n    while True:\n        pass\n"},
                                   {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    // core_conf_glbl is shared by the whole process, so the one-second limit set here has to be
    // removed again before other tests run.
    core_conf_glbl.init();
    if (!core_conf_glbl.config.has_section("dataprep")) core_conf_glbl.config.add_section("dataprep");
    core_conf_glbl.config.set("dataprep", "run_step_time_limit", "1");
    EXPECT_EQ(DataPrepC::run_step_time_limit(), 1.0);
    // Filled by the thread and read only after join(), which keeps the expectations on the main
    // thread.
    QString step_tb, udf_tb;
    // off the main thread, as the studio's jobs run them
    std::thread([&] {
        step_tb = code_error([&] { dpc.run_step(df, loop); });
        udf_tb = code_error([] { DataPrepC::test_udf("def udf_loop():\n    while True:\n        pass\n",
                                                     "udf_loop()"); });
    }).join();
    core_conf_glbl.config.remove_option("dataprep", "run_step_time_limit");
    EXPECT_TRUE(step_tb.contains("TimeoutError: Stopped after 1 s")) << step_tb.toStdString();
    // The UDF test reports 2 s although the step limit is set to 1 s, so the two limits are not
    // the same number.
    EXPECT_TRUE(udf_tb.contains("TimeoutError: Stopped after 2 s")) << udf_tb.toStdString();
}

TEST(DataPrepC, SpreadsheetImportOfAPlainWorkbookIsAnErrorLine) {
    // The result is a pair of code and error text. A file that cannot be read gives empty code and
    // a message naming the path, and nothing is thrown.
    const auto r = DataPrepC::import_from_xl("/nonexistent/book.xlsx");
    EXPECT_EQ(r.first, "");
    EXPECT_TRUE(r.second.startsWith("Could not read /nonexistent/book.xlsx")) << r.second.toStdString();
}
