// The formula dialog's live tests and UDF editor, against the real core.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTreeWidget>
#include <memory>

#include "common_widgets/hlv_code_text_edit.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/worksheet/dataprep.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "prep_forms/formula_dialog.h"
#include "prep_forms/formula_live_eval.h"
#include "formula_probe.h"
#include "pandas_frame.h"
#include "test_support.h"
#include "ui_formuladialog.h"

using halvora_test::MsgBoxRecording;
using halvora_test::pandas_frame;
using halvora_test::wait_until;
using namespace halvoracore;

namespace {

DataFrameHandle live_sheet() {
    return pandas_frame(
        "pd.DataFrame({'n': [4, -7, 12, 3, 9, 16], 'price x': [1.25, 2.5, np.nan, 10.0, 0.5, 4.0],"
        " 'city': ['Paris', \"O'Neil\", 'a\\\\b', 'new york', 'Rome', ''],"
        " 'when': pd.to_datetime(['2021-03-04 10:15:30', '2020-01-15', '2022-12-31 23:59:59', '2021-01-31',"
        "   '2024-02-29', '2019-07-01']),"
        " 'flag': [True, False, True, False, True, True]})");
}

void clear_udf_store() { QDir(QDir::homePath() + "/.halvora/udf").removeRecursively(); }

struct LiveDialog : FormulaProbe {
    explicit LiveDialog(const DataFrameHandle& df = live_sheet()) : FormulaProbe(df) {}
    bool settle(int ms = 8000) {
        return wait_until([&] { return !d->is_busy(); }, ms);
    }
    // The formula test's outcome for a text on a row, once it has arrived.
    QString formula_test(const QString& text, const QString& row = "0") {
        ui().testFormulaUsingRowLineEdit->setText(row);
        if (!ui().testFormulaCheckBox->isChecked()) ui().testFormulaCheckBox->click();
        ui().testFormulaResultLabel->setText("pending");
        ui().formulaTextEdit->setPlainText(text);
        wait_until([&] { return ui().testFormulaResultLabel->text() != "pending" && !d->is_busy(); }, 8000);
        return ui().testFormulaResultLabel->text();
    }
    void open_udf_editor(const QString& code) {
        ui().addUDFPushButton->click();
        d->udf_code_text_edit->setPlainText(code);
    }
    QString run_udf(const QString& test_call) {
        ui().testUDFLineEdit->setText(test_call);
        ui().runUDFPushButton->click();
        settle(10000);
        return ui().udfTestResultLabel->text();
    }
    void save_udf() {
        ui().registerUDFPushButton->click();
        settle(10000);
    }
};

// A value for a parameter of the given type: a column of that kind, or a
// literal where a column makes no sense.
QString argument_for(const QString& function, int row, const QStringList& param) {
    const QString name = QString(param.value(0)).remove('*').remove('!');
    const QString type = param.value(1);
    if (function == "REGEXEXTRACT" && name == "pattern") return "[a-z]+";
    if (function == "DATEDIF" && name == "unit") return "D";
    if (function == "TEXT" && name == "format_text") return "0.00";
    if (function == "DATE") return QStringList{"2021", "3", "4"}.value(row);
    if (function == "IFS") return row == 0 ? "flag" : "n";
    if (type.contains("DateTime")) return "when";
    if (type.contains("Boolean")) return "flag";
    if (name == "k" || name == "significance") return "0.5";
    if (type == "Integer") return "2";
    // the text worked on is a column, the texts it is searched for fixed
    if (type == "Text") return row == 0 ? "city" : "a";
    if (type.contains("Integer") || type.contains("Decimal")) return "price x";
    return "n";
}

}  // namespace

TEST(FormulaLiveTest, ShowsTheFormulaValueOnTheChosenRow) {
    LiveDialog x;
    EXPECT_EQ(x.formula_test("ROUND(col[price x] * 2, 1)", "1"), " = 5");
    EXPECT_EQ(x.formula_test("UPPER(col[city])", "3"), " = NEW YORK");
    // a missing value shows as nothing
    EXPECT_EQ(x.formula_test("col[price x] + 1", "2"), " = ");
    const QString failed = x.formula_test("LEFT(col[city], 2", "0");
    EXPECT_TRUE(failed.contains(": ")) << failed.toStdString();
    EXPECT_FALSE(failed.startsWith(" = "));
    // the row buttons step within the frame
    x.ui().testFormulaUsingRowLineEdit->setText("5");
    x.ui().nextRowTestFormulaToolButton->click();
    EXPECT_EQ(x.ui().testFormulaUsingRowLineEdit->text(), "5");
    x.ui().prevRowTestFormulaToolButton->click();
    EXPECT_EQ(x.ui().testFormulaUsingRowLineEdit->text(), "4");
    // switching off blanks the label and evaluates nothing
    x.ui().testFormulaCheckBox->click();
    EXPECT_EQ(x.ui().testFormulaResultLabel->text(), " ");
    EXPECT_EQ(x.ui().testFormulaCheckBox->text(), "Test");
}

TEST(FormulaLiveTest, RowFieldsNeverRaise) {
    MsgBoxRecording boxes;
    LiveDialog x;
    // nothing but whole numbers of the frame's rows go into the row fields
    x.ui().testFormulaUsingRowLineEdit->setText("");
    x.ui().testFormulaCheckBox->click();
    x.ui().formulaTextEdit->setPlainText("col[n]");
    EXPECT_EQ(x.ui().testFormulaResultLabel->text(), "Please enter a row number from 0 to 5");
    x.ui().nextRowTestFormulaToolButton->click();
    EXPECT_EQ(x.ui().testFormulaUsingRowLineEdit->text(), "");
    EXPECT_TRUE(x.ui().testFormulaUsingRowLineEdit->validator()->inherits("QIntValidator"));

    // a column chosen while the function test's row field is empty reads row 0
    x.select("ABS");
    x.ui().testFunctionUsingRowLineEdit->setText("");
    x.set_param(0, "n");
    EXPECT_EQ(x.ui().testFunctionUsingRowLineEdit->text(), "0");
    EXPECT_EQ(x.d->arr_param_test_label.at(0)->text(), "4");
    EXPECT_TRUE(boxes.boxes().isEmpty());

    // a frame without rows has nothing to test on
    LiveDialog empty(pandas_frame("pd.DataFrame({'n': pd.Series([], dtype='int64')})"));
    EXPECT_FALSE(empty.ui().testFormulaCheckBox->isEnabled());
    EXPECT_FALSE(empty.ui().testFunctionCheckBox->isEnabled());
    empty.select("ABS");
    empty.set_param(0, "n");
    EXPECT_EQ(empty.d->arr_param_test_label.at(0)->text(), "");
    EXPECT_TRUE(boxes.boxes().isEmpty());
}

TEST(FormulaLiveTest, FunctionTestShowsTheCallAndItsValue) {
    LiveDialog x;
    x.select("ROUND");
    x.ui().testFunctionUsingRowLineEdit->setText("3");
    x.ui().testFunctionCheckBox->click();
    EXPECT_EQ(x.ui().testFunctionCheckBox->text(), "Test using row #");
    EXPECT_FALSE(x.ui().testFunctionResultLabel->isHidden());
    x.set_param(0, "price x");
    x.set_param(1, "0");
    ASSERT_TRUE(x.settle());
    EXPECT_EQ(x.ui().testFunctionResultLabel->text(), "ROUND(col[price x], 0) = 10");
    EXPECT_EQ(x.d->arr_param_test_label.at(0)->text(), "10");
    x.set_param(1, "'two'");
    ASSERT_TRUE(x.settle());
    EXPECT_TRUE(x.ui().testFunctionResultLabel->text().startsWith("ROUND(col[price x], 'two') =\n "));
    // only the latest text's outcome stays
    for (const char* digits : {"1", "2", "0"}) x.set_param(1, digits);
    ASSERT_TRUE(x.settle());
    EXPECT_EQ(x.ui().testFunctionResultLabel->text(), "ROUND(col[price x], 0) = 10");
}

// What the dialog assembles is what the formula step computes: every catalogue
// function, filled through the grid, evaluated live and by the step.
TEST(FormulaLiveTest, LiveValueEqualsTheStepColumn) {
    LiveDialog x;
    const DataFrameHandle df = x.d->df;
    const int row = 3;
    int checked = 0;
    for (const HLVFunction& f : x.d->dpc->arr_f) {
        x.select(f.name);
        for (int i = 0; i < x.d->arr_param_combo.size(); ++i) {
            const QString prompt = x.d->arr_param_combo.at(i)->currentText();
            if (prompt != FormulaDialog::SELECT_OR_TYPE) continue;  // optional ones stay out
            const int p = qMin(i, int(f.arr_param.size()) - 1);
            if (i >= 2 && f.arr_param.at(p).value(0).startsWith('*')) break;
            x.set_param(i, argument_for(f.name, i, f.arr_param.at(p)));
        }
        x.ui().formulaTextEdit->clear();
        x.ui().addFunctionPushButton->click();
        // a repeatable parameter keeps one row at its prompt: leave it out
        QString call = x.ui().formulaTextEdit->toPlainText();
        call.replace(QRegularExpression(", ___[a-z_ 0-9]+___"), QString());
        ASSERT_FALSE(call.contains("___")) << call.toStdString();

        QString step_value, live_value;
        const bool step_failed = capture_failure([&] {
            Gil gil;
            py::dict step;
            step["step_type"] = "RUN_FORMULA";
            py::dict params;
            params["NEW_COLUMN_NAME"] = "out";
            params["FORMULA_EXPRESSION"] = to_py(call);
            step["step_params"] = params;
            py::object frame = py::reinterpret_borrow<py::object>(py::handle(df.ptr()));
            py::object out = py::module_::import("hlv_engine.api").attr("run_step")(frame, step)["df"];
            step_value = x.d->get_val_formatted(
                py_to_variant(out.attr("iloc")[py::make_tuple(row, -1)], PyConvOptions{false, true}));
        }).has_value();
        const bool live_failed = capture_failure([&] {
            live_value = x.d->get_val_formatted(x.d->dpc->instant_eval(call, df, row, {}));
        }).has_value();
        EXPECT_EQ(step_failed, live_failed) << call.toStdString();
        // NOW and TODAY move between the two evaluations.
        const bool comparable = f.name != "NOW" && f.name != "TODAY";
        if (!step_failed && comparable) EXPECT_EQ(step_value, live_value) << call.toStdString();
        if (!step_failed) ++checked;
    }
    EXPECT_GT(checked, x.d->dpc->arr_f.size() * 9 / 10);
}

TEST(FormulaLiveTest, UdfEditorRunsSavesRenamesAndDeletes) {
    clear_udf_store();
    MsgBoxRecording boxes("Yes");
    LiveDialog x;
    x.ui().addUDFPushButton->click();
    EXPECT_FALSE(x.ui().udfGroupBox->isHidden());
    EXPECT_TRUE(x.ui().functionsTreeWidget->isHidden());
    EXPECT_TRUE(x.ui().okPushButton->isHidden());
    EXPECT_TRUE(x.d->udf_code_text_edit->toPlainText().startsWith("def udf_my_sine(some_number: float) -> float:"));
    EXPECT_EQ(x.d->udf_code_text_edit->toPlainText().size(), 248);

    EXPECT_EQ(x.run_udf("udf_my_sine(0)"), "0.0");
    EXPECT_TRUE(x.run_udf("").startsWith("Error: Please enter the name of your udf"));
    EXPECT_TRUE(x.run_udf("udf_my_sine('a')").startsWith("Error in your test code: \n"));

    x.save_udf();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "UDF Saved");
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "UDF_MY_SINE() has been saved.");
    EXPECT_TRUE(x.ui().udfGroupBox->isHidden());
    ASSERT_TRUE(x.item("UDF_MY_SINE"));

    // the formula takes the UDF's code; the live test runs it
    EXPECT_EQ(x.formula_test("UDF_MY_SINE(0)"), " = 0");
    x.ui().newColumnNameLineEdit->setText("s");
    x.ui().formulaTextEdit->setPlainText("ABS(col[n])");
    x.ui().okPushButton->click();
    EXPECT_TRUE(x.d->arr_used_udf.isEmpty());  // nothing kept from the live test

    // a second UDF, then the first renamed to it in edit mode: asked first
    LiveDialog y;
    y.open_udf_editor("def udf_other(v):\n    return v + 1");
    y.save_udf();
    boxes.clear();
    y.select("UDF_MY_SINE");
    EXPECT_FALSE(y.ui().editUDFPushButton->isHidden());
    y.ui().editUDFPushButton->click();
    ASSERT_FALSE(y.ui().udfGroupBox->isHidden());
    y.d->udf_code_text_edit->setPlainText("def udf_other(v):\n    return v * 100");
    MsgBoxRecording refuse("No");
    y.save_udf();
    ASSERT_EQ(refuse.boxes().size(), 1);
    EXPECT_EQ(refuse.boxes()[0]["title"].toString(), "Overwrite UDF?");
    EXPECT_EQ(refuse.boxes()[0]["msg"].toString(), "UDF_OTHER already exists.\nWould you like to overwrite?");
    EXPECT_EQ(DataPrepC::get_udf_code("udf_other"), "def udf_other(v):\n    return v + 1");
    EXPECT_FALSE(y.ui().udfGroupBox->isHidden());

    // saved under its own name in edit mode: no question
    refuse.clear();
    y.d->udf_code_text_edit->setPlainText("def udf_my_sine(v):\n    return v * 2");
    y.save_udf();
    EXPECT_EQ(refuse.boxes().size(), 1);  // only the saved box
    EXPECT_EQ(refuse.boxes()[0]["title"].toString(), "UDF Saved");

    // capital letters are refused
    y.open_udf_editor("def udf_MySine(v):\n    return v");
    y.save_udf();
    EXPECT_TRUE(y.ui().udfTestResultLabel->text().startsWith("Error: ")) << y.ui().udfTestResultLabel->text().toStdString();
    EXPECT_EQ(DataPrepC::get_udf_code("udf_mysine"), "");

    // delete, asked with No as default, answered Yes
    y.ui().ignoreUDFPushButton->click();
    MsgBoxRecording agree("Yes");
    y.select("UDF_OTHER");
    y.ui().deleteUDFPushButton->click();
    ASSERT_EQ(agree.boxes().size(), 2);
    EXPECT_EQ(agree.boxes()[0]["msg"].toString(),
              "Are you sure that you want to delete the below User Defined Function?\nUDF_OTHER.");
    EXPECT_EQ(agree.boxes()[1]["msg"].toString(), "UDF_OTHER has been deleted.");
    EXPECT_EQ(y.item("UDF_OTHER"), nullptr);
    EXPECT_EQ(DataPrepC::get_udf_code("udf_other"), "");
    clear_udf_store();
}

TEST(FormulaLiveTest, UdfErrorsPointAtTheLineAndLoopsStop) {
    clear_udf_store();
    MsgBoxRecording boxes;
    LiveDialog x;
    // a raising top-level statement selects its line
    x.open_udf_editor("def udf_bad(v):\n    return v\n\nx = 1 / 0\n");
    const QString err = x.run_udf("udf_bad(1)");
    EXPECT_TRUE(err.startsWith("Error: ZeroDivisionError")) << err.toStdString();
    EXPECT_EQ(x.d->udf_code_text_edit->textCursor().selectedText(), "x = 1 / 0");
    // a syntax error too, in the user's terms with the traceback as details,
    // and it is not saved
    x.d->udf_code_text_edit->setPlainText("def udf_bad(v):\n    return (v\n");
    x.save_udf();
    const QString said = x.ui().udfTestResultLabel->text();
    EXPECT_TRUE(said.startsWith("Error: SyntaxError: ")) << said.toStdString();
    EXPECT_TRUE(said.contains("line 2")) << said.toStdString();
    EXPECT_FALSE(said.contains("Traceback")) << said.toStdString();
    EXPECT_TRUE(x.ui().udfTestResultLabel->toolTip().contains("SyntaxError"));
    EXPECT_EQ(x.d->udf_code_text_edit->textCursor().selectedText(), "    return (v");
    EXPECT_EQ(DataPrepC::get_udf_code("udf_bad"), "");

    // a loop in the test call is stopped by the user, and the window stays live
    x.d->udf_code_text_edit->setPlainText("def udf_spin(v):\n    while True:\n        v += 1\n");
    x.ui().testUDFLineEdit->setText("udf_spin(1)");
    x.ui().runUDFPushButton->click();
    EXPECT_EQ(x.ui().runUDFPushButton->text(), "Stop");
    EXPECT_FALSE(x.ui().registerUDFPushButton->isEnabled());
    QElapsedTimer t;
    t.start();
    x.ui().runUDFPushButton->click();
    ASSERT_TRUE(x.settle(5000));
    EXPECT_EQ(x.ui().udfTestResultLabel->text(), "Stopped.");
    EXPECT_EQ(x.ui().runUDFPushButton->text(), "Run");

    // left running, the time limit stops it
    const QString timed_out = x.run_udf("udf_spin(1)");
    EXPECT_TRUE(timed_out.contains("Stopped after")) << timed_out.toStdString();
    EXPECT_TRUE(boxes.boxes().isEmpty());
    clear_udf_store();
}

TEST(FormulaLiveTest, ASlowEvaluationIsStoppedWhenTheTextChanges) {
    clear_udf_store();
    // runs a while, then leaves a mark: a stopped run leaves none
    const QString mark = QDir::temp().filePath("halvora-slow-udf-" + QString::number(QCoreApplication::applicationPid()));
    QFile::remove(mark);
    DataPrepC::save_udf("udf_slow", "def udf_slow(v):\n    import time\n    t = time.time()\n"
                                    "    while time.time() - t < 1.2:\n        pass\n"
                                    "    open(" + QString("'%1'").arg(mark) + ", 'w').close()\n    return v * 1000\n");
    LiveDialog x;
    x.ui().testFormulaUsingRowLineEdit->setText("0");
    x.ui().testFormulaCheckBox->click();
    x.ui().formulaTextEdit->setPlainText("UDF_SLOW(1)");
    wait_until([] { return false; }, 500);  // past the quiet spell: it runs now
    x.ui().formulaTextEdit->setPlainText("ABS(-2)");
    ASSERT_TRUE(wait_until([&] { return x.ui().testFormulaResultLabel->text() == " = 2"; }, 8000));
    // nothing of the replaced one arrives later, and it never ran to its end
    wait_until([] { return false; }, 2500);
    EXPECT_EQ(x.ui().testFormulaResultLabel->text(), " = 2");
    EXPECT_FALSE(QFile::exists(mark));
    QFile::remove(mark);
    clear_udf_store();
}
