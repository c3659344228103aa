/*
 * Checks the formula dialog from its first look to the OK button: the function catalogue and its
 * search, the parameter grid with its type hints, the calls assembled from that grid, and the
 * questions asked before a formula is accepted. Dialog adds shortcuts to the shared probe, which
 * is set up on a small sample frame. Several tests follow the path of a user: select a function,
 * set its parameters, add the call at the cursor, then read the formula and the proposed column
 * name. The assembly helpers are also called directly with tables of input and expected text.
 */
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QMouseEvent>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>
#include <memory>

#include "common_widgets/hlv_code_text_edit.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/pybridge/py.h"
#include "prep_forms/formula_assembly.h"
#include "prep_forms/formula_dialog.h"
#include "formula_probe.h"
#include "pandas_frame.h"
#include "test_support.h"
#include "ui_formuladialog.h"

using halvora_test::MsgBoxRecording;
using halvora_test::pandas_frame;
using namespace halvoracore;

namespace {

// Numbers, texts (hostile ones among them), dates, truth values and a column
// whose name needs the brackets verbatim.
DataFrameHandle sheet() {
    // Later checks count on this shape: four rows, and five columns in this order. The backslash
    // passes two levels of escaping, so the four in the C++ source become two in the Python text
    // and one in the cell, a\b. The missing price makes that column float64, which the type hints
    // name.
    return pandas_frame(
        "pd.DataFrame({'n': [4, -7, 12, 3], 'price x': [1.25, 2.5, np.nan, 10.0],"
        " 'city': ['Paris', \"O'Neil\", 'a\\\\b', 'new york'],"
        " 'when': pd.to_datetime(['2021-03-04 10:15:30', '2020-01-15', '2022-12-31 23:59:59', '2021-01-31']),"
        " 'flag': [True, False, True, False]})");
}

struct Dialog : FormulaProbe {
    explicit Dialog(const DataFrameHandle& df = sheet()) : FormulaProbe(df) {}
    QString selected() {
        const auto s = tree()->selectedItems();
        return s.size() == 1 ? s.first()->text(0) : QString();
    }
    void add() { ui().addFunctionPushButton->click(); }
    QString formula() { return ui().formulaTextEdit->toPlainText(); }
    void set_formula(const QString& text) { ui().formulaTextEdit->setPlainText(text); }
    // With start equal to end this is a bare cursor. The first move carries the anchor along and
    // the second leaves it behind, which makes the selection. textCursor() returns a copy, so it
    // has to be set back.
    void cursor(int start, int end) {
        QTextCursor c = ui().formulaTextEdit->textCursor();
        c.setPosition(start);
        c.setPosition(end, QTextCursor::KeepAnchor);
        ui().formulaTextEdit->setTextCursor(c);
    }
};

}  // namespace

TEST(FormulaDialog, OpensOnTheCatalogueFace) {
    Dialog x;
    auto& ui = x.ui();
    ASSERT_EQ(x.tree()->topLevelItemCount(), 6);
    const QStringList cats{"MATH", "TEXT", "STATISTICS", "DATE TIME", "LOGIC", "USER DEFINED (UDF)"};
    int functions = 0;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(x.tree()->topLevelItem(i)->text(0), cats[i]);
        EXPECT_FALSE(x.tree()->topLevelItem(i)->icon(0).isNull());
        functions += x.tree()->topLevelItem(i)->childCount();
    }
    // The children of all categories together must match both lists, so a function left out of the
    // tree or filed under two categories changes the sum.
    EXPECT_EQ(functions, x.d->dpc->arr_f.size() + x.d->dpc->arr_udf.size());
    EXPECT_EQ(x.d->cat_udf_tree_item, x.tree()->topLevelItem(5));
    // a description shows on one line
    EXPECT_FALSE(x.item("ROUND")->text(1).contains('\n'));
    EXPECT_TRUE(x.item("ROUND")->text(1).contains("  Example: ROUND"));

    for (QWidget* hidden : std::initializer_list<QWidget*>{ui.addFunctionGroupBox, ui.paramErrorLabel,
                                                           ui.testFunctionDetailsFrame, ui.testFunctionResultLabel,
                                                           ui.testFormulaFrame, ui.udfGroupBox, ui.editUDFPushButton,
                                                           ui.deleteUDFPushButton})
        EXPECT_TRUE(hidden->isHidden()) << hidden->objectName().toStdString();
    // This member is null once the dialog is open, so nothing may be reached through it; the
    // labels of the parameter rows are in arr_param_label.
    EXPECT_EQ(ui.param1Label, nullptr);
    EXPECT_EQ(ui.testFunctionResultLabel->text(), "");
    EXPECT_EQ(ui.testFormulaResultLabel->text(), " ");
    EXPECT_TRUE(ui.udfTestResultLabel->text().startsWith("Although you can code old school Python functions like: "));
    // The length pins the whole wording without repeating it, so an edit of that text needs this
    // number changed too.
    EXPECT_EQ(ui.udfTestResultLabel->text().size(), 411);
    EXPECT_EQ(x.d->arr_column, (QStringList{"n", "price x", "city", "when", "flag"}));
    EXPECT_EQ(x.d->row_count, 4);
    // Four rows need one digit, and the field may grow as wide as "40", one digit more.
    EXPECT_EQ(ui.testFunctionUsingRowLineEdit->maximumWidth(),
              QFontMetrics(ui.testFunctionUsingRowLineEdit->font()).horizontalAdvance("40"));
    EXPECT_EQ(x.d->udf_code_text_edit->parentWidget(), ui.codePlaceholderFrame);
    EXPECT_EQ(x.d->code_box_layout->contentsMargins(), QMargins(0, 0, 0, 0));
}

// Both faces fit inside the main window's default size with every control
// in view; the editor face gives the editor the whole width and shows the
// template's lines whole.
TEST(FormulaDialog, BothFacesFitTheMainWindow) {
    icons_glbl.reset_icons();
    QWidget main_window;
    main_window.resize(1400, 800);
    // Made directly because Dialog takes no parent window. It is declared after main_window and so
    // deleted first, which keeps the parent from deleting it a second time.
    std::unique_ptr<FormulaDialog> d(HLVDialog::create<FormulaDialog>(&main_window, nullptr, sheet()));
    Ui_FormulaDialog& ui = *d->ui;
    d->show();
    auto fits = [&](const char* face) {
        QCoreApplication::processEvents();
        EXPECT_LE(d->frameGeometry().width(), 1400) << face;
        EXPECT_LE(d->frameGeometry().height(), 800 - 40) << face;  // room for a title bar
        // what lies inside a scrolled area is reached by scrolling
        auto scrolled = [&](QWidget* w) {
            // The walk starts at the parent, so a scroll area itself still has to fit and only
            // what it holds is left out.
            for (QWidget* p = w->parentWidget(); p && p != d.get(); p = p->parentWidget())
                if (qobject_cast<QAbstractScrollArea*>(p)) return true;
            return false;
        };
        for (QWidget* w : d->findChildren<QWidget*>()) {
            if (!w->isVisible() || scrolled(w)) continue;
            const QRect r(w->mapTo(d.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(d->rect().contains(r)) << face << " " << w->objectName().toStdString();
        }
        EXPECT_TRUE(ui.cancelPushButton->isVisible()) << face;
    };
    fits("catalogue");
    ui.addUDFPushButton->click();
    fits("editor");
    // the catalogue's side takes no room while the editor shows
    EXPECT_GE(ui.udfGroupBox->width(), d->width() * 8 / 10);
    HLVCodeTextEdit* editor = d->udf_code_text_edit;
    const QFontMetrics fm(editor->font());
    int widest = 0;
    for (const QString& line : editor->toPlainText().split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
    EXPECT_GE(editor->viewport()->width(), widest);
    // The template must show at least nine of its lines without scrolling, measured in the
    // editor's own font.
    EXPECT_GE(editor->viewport()->height(), 9 * fm.lineSpacing());
    // a long result stays in its scrolled area
    ui.udfTestResultLabel->setText(QString("Traceback line\n").repeated(60));
    fits("editor with a long result");
    ui.ignoreUDFPushButton->click();
    fits("catalogue again");
}

TEST(FormulaDialog, FormulaTextDropsLineBreaksAndOuterBlanks) {
    Dialog x;
    // Line breaks are removed, not turned into blanks: in the first case the blank before B(2)
    // comes from the input, and in the second, which has none, the parts close up to "A(1)+B(2)".
    // Text made only of blanks and breaks becomes empty, which the OK button relies on to see that
    // there is no formula.
    const std::pair<QString, QString> cases[] = {
        {"  A(1) +\n B(2)\n", "A(1) + B(2)"}, {"A(1)\n+B(2)", "A(1)+B(2)"}, {"  \n \n", ""}};
    for (const auto& [in, out] : cases) {
        x.set_formula(in);
        EXPECT_EQ(x.d->get_formula_text(), out) << in.toStdString();
    }
}

TEST(FormulaDialog, DetailsTextOfAFunction) {
    HLVFunction f;
    f.description = "Limits a value to a range.";
    f.return_type = "Decimal";
    // Each entry holds name, type and description. A "!" marks a required parameter, so value gets
    // no "(optional)" while low does. A leading "*" marks a repeatable one, so "*!more" is shown
    // as "more[1..n]". The marks themselves are not part of the shown name.
    f.arr_param = {{"!value", "Decimal", "The value to limit"}, {"low", "Decimal", "Smallest result"},
                   {"*!more", "Any", "Further values"}};
    EXPECT_EQ(FormulaDialog::get_function_details(f),
              "Limits a value to a range.  \nReturn Type: Decimal\n\nParameters:\n"
              "value: The value to limit. Input Data Type(s): Decimal\n"
              "low: (optional) Smallest result. Input Data Type(s): Decimal\n"
              "more[1..n]: Further values. Input Data Type(s): Any\n");
    f.arr_param.clear();
    EXPECT_TRUE(FormulaDialog::get_function_details(f).endsWith("Parameters:\nNone"));
    // The order of the marks matters: with "!" in front the star is no longer the first character,
    // so it stays in the name as "*x" and no "[1..n]" is added.
    f.arr_param = {{"!*x", "Any", "d"}};
    EXPECT_TRUE(FormulaDialog::get_function_details(f).endsWith("*x: d. Input Data Type(s): Any\n"));
}

namespace {
// Takes the addresses the studio would hand to the system browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    // The URL handler calls this by name through the meta-object system, hence the slot and the
    // moc include at the end of the file.
    void open(const QUrl& url) { urls << url; }
};
}  // namespace

TEST(FormulaDialog, DoubleClickOnTheDetailsOpensTheHelpPage) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("hlvhelp", &catcher, "open");
    Dialog x;
    auto double_click = [&] {
        QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(x.ui().functionDescriptionLabel, &e);
    };
    double_click();  // nothing selected: nothing opens, nothing raises
    x.select("ROUND");
    double_click();  // the catalogue gives no page: nothing opens
    EXPECT_TRUE(catcher.urls.isEmpty());
    x.d->current_hlv_function->help_url = "hlvhelp://functions/round";
    double_click();
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toString(), "hlvhelp://functions/round");
    // URL handlers hold for the whole process, so this one is taken off again before other tests
    // run.
    QDesktopServices::unsetUrlHandler("hlvhelp");
}

TEST(FormulaDialog, SearchSelectsTheClosestFunction) {
    Dialog x;
    // (typed text, function selected afterwards; empty: nothing selected)
    const std::pair<QString, QString> cases[] = {
        {"round", "ROUND"},       {"UPPER", "UPPER"},         {"Moving_Avg", "MOVING_AVG"},
        {"sqr", "SQRT"},          {"zqxw", ""},               {"lowr", "LOWER"},
        {"coalesce", "COALESCE"}, {"weekday", "WEEKDAY"},
    };
    // One dialog serves all cases, so their order has a use: "zqxw" comes after "sqr" has selected
    // SQRT and must clear that selection. The others show that letter case does not matter, that
    // the beginning of a name is enough, and that a missing letter is forgiven, as "lowr" finds
    // LOWER.
    for (const auto& [typed, expected] : cases) {
        x.ui().searchLineEdit->setText(typed);
        EXPECT_EQ(x.selected(), expected) << typed.toStdString();
        if (!expected.isEmpty()) {
            EXPECT_TRUE(x.tree()->selectedItems().first()->parent()->isExpanded());
            EXPECT_FALSE(x.ui().addFunctionGroupBox->isHidden());
            EXPECT_EQ(x.d->current_hlv_function->name, expected);
        }
    }
    // fewer than three characters leave the tree as it is
    x.ui().searchLineEdit->setText("len");
    const QString before = x.selected();
    x.ui().searchLineEdit->setText("le");
    EXPECT_EQ(x.selected(), before);
}

TEST(FormulaDialog, SelectionShowsTheGridWithOneRowPerParameter) {
    Dialog x;
    x.select("MID");
    EXPECT_FALSE(x.ui().addFunctionGroupBox->isHidden());
    EXPECT_EQ(x.ui().addFunctionGroupBox->title(), "MID");
    ASSERT_EQ(x.d->arr_param_combo.size(), 3);
    EXPECT_EQ(x.d->arr_param_label.at(1)->text(), "start :");
    EXPECT_EQ(x.d->arr_param_combo.at(0)->currentText(), FormulaDialog::SELECT_OR_TYPE);
    // One entry for the prompt and one for each of the five columns.
    EXPECT_EQ(x.d->arr_param_combo.at(0)->count(), 1 + 5);
    EXPECT_TRUE(x.ui().editUDFPushButton->isHidden());

    // a repeatable parameter grows by one row once its newest row has a value
    x.select("CONCAT");
    ASSERT_EQ(x.d->arr_param_combo.size(), 1);
    EXPECT_EQ(x.d->arr_param_label.at(0)->text(), "text 1 :");
    // The newest row is also the only one here, so its value brings up a second row with the next
    // number in its label.
    x.set_param(0, "city");
    ASSERT_EQ(x.d->arr_param_combo.size(), 2);
    EXPECT_EQ(x.d->arr_param_label.at(1)->text(), "text 2 :");
    x.set_param(0, "n");  // an older row adds none
    EXPECT_EQ(x.d->arr_param_combo.size(), 2);

    // a category item hides the grid and keeps the current function
    x.tree()->clearSelection();
    x.tree()->topLevelItem(0)->setSelected(true);
    EXPECT_TRUE(x.ui().addFunctionGroupBox->isHidden());
    // current_hlv_function therefore does not tell whether a call is being built; whether the grid
    // is showing does.
    EXPECT_EQ(x.d->current_hlv_function->name, "CONCAT");
}

TEST(FormulaDialog, TypeHintsPerParameterType) {
    Dialog x;
    struct Case {
        const char* function;
        int row;
        const char* value;
        const char* provided;  // nullptr: no warning
    };
    // A value that names a column is judged by its dtype, anything else by how it reads: for LEFT
    // row 1, "price x" is reported as "Decimal (float64)", but "42.0" as plain "Decimal" and "42"
    // passes as a whole number. The column flag is the exception, reported as "Boolean" without a
    // dtype.
    const Case cases[] = {
        {"LEFT", 0, "n", "Integer (int64)"},      // int column for a text
        {"LEFT", 0, "city", nullptr},
        {"LEFT", 1, "42", nullptr},
        {"LEFT", 1, "42.0", "Decimal"},
        {"LEFT", 1, "price x", "Decimal (float64)"},
        {"LEFT", 0, "5", "Integer"},
        {"LEFT", 0, "TRUE", nullptr},             // a truth value passes as text
        {"LEFT", 0, "2021-03-04", nullptr},       // so does a date
        {"LEFT", 1, "2021-03-04", "Date Time"},
        {"LEFT", 1, "yes please", "Text"},
        {"ROUND", 0, "n", nullptr},               // an int column fits a decimal
        {"ROUND", 0, "when", "Date Time (datetime64[ns])"},
        {"ROUND", 0, "flag", "Boolean"},
        {"YEAR", 0, "when", nullptr},
        {"IF", 1, "flag", nullptr},               // Any takes everything
        {"NOT", 0, "false", nullptr},
        {"NOT", 0, "1.5", "Decimal"},
    };
    for (const Case& c : cases) {
        x.select(c.function);
        x.set_param(c.row, c.value);
        const QString what = QString("%1 row %2 = %3").arg(c.function).arg(c.row).arg(c.value);
        if (!c.provided) {
            // The dialog is shared by all cases, so this also shows that a warning from an earlier
            // case does not linger.
            EXPECT_TRUE(x.ui().paramErrorLabel->isHidden()) << what.toStdString();
            continue;
        }
        EXPECT_FALSE(x.ui().paramErrorLabel->isHidden()) << what.toStdString();
        // Name and type are read back from the properties of the row's box, so the expected
        // message follows the catalogue.
        const QString name = x.d->arr_param_combo.at(c.row)->property("Param_Name").toString();
        const QString type = x.d->arr_param_combo.at(c.row)->property("Param_Type").toString();
        EXPECT_EQ(x.ui().paramErrorLabel->text(),
                  "Potential parameter type error: \n Parameter [" + name + "] expects [" + type +
                      "] data type(s) but was provided [" + c.provided + "] \n Function might fail")
            << what.toStdString();
    }
    // numpy dtypes of no family never warn
    EXPECT_EQ(formula_assembly::check_dtype("v", "uint8", "Text"), "");
    EXPECT_EQ(formula_assembly::check_dtype("v", "category", "Integer"), "");
    // With a time zone the dtype raises no hint, though plain datetime64[ns] does for ROUND above.
    EXPECT_EQ(formula_assembly::check_dtype("v", "datetime64[ns, UTC]", "Integer"), "");
}

TEST(FormulaDialog, AssemblesCallsFromTheGrid) {
    Dialog x;
    struct Case {
        const char* function;
        QStringList values;  // per row; "" leaves the prompt
        const char* call;
        const char* proposal;
    };
    // Column names become col[...], plain numbers stay bare, and other text is quoted with quotes
    // and backslashes escaped, so "x') + ('y" remains one literal. "1e5" and "1.2.3" do not pass
    // as numbers and are quoted; outer quotes typed by the user are not doubled. An empty required
    // parameter leaves a placeholder and an empty optional one is dropped, which gives
    // ROUND(___value___). The proposed name joins function and values with underscores and loses
    // blanks, dots and quotes: "price x" and "2" give ROUND_pricex_2, and "1.2.3" gives 123.
    const Case cases[] = {
        {"ROUND", {"price x", "2"}, "ROUND(col[price x], 2)", "ROUND_pricex_2"},
        {"ROUND", {"", ""}, "ROUND(___value___)", "ROUND"},
        {"MID", {"", "n", ""}, "MID(___text___, col[n], ___num_chars___)", "MID_n"},
        {"LEFT", {"O'Neil", "3"}, R"(LEFT('O\'Neil', 3))", "LEFT_ONeil_3"},
        {"LEFT", {R"(a\b)", "-3.5"}, R"(LEFT('a\\b', -3.5))", R"(LEFT_a\b_-35)"},
        {"LEFT", {"'quoted'", ".5"}, "LEFT('quoted', .5)", "LEFT_quoted_5"},
        {"LEFT", {"x') + ('y", "1e5"}, R"(LEFT('x\') + (\'y', '1e5'))", "LEFT_x)+(y_1e5"},
        {"NOT", {"-false"}, "NOT(False)", "NOT_-false"},
        {"IF", {"flag", "TRUE", ""}, "IF(col[flag], True)", "IF_flag_TRUE"},
        {"TODAY", {}, "TODAY()", "TODAY"},
        {"FIND", {"1.2.3", "city", ""}, "FIND('1.2.3', col[city])", "FIND_123_city"},
    };
    for (const Case& c : cases) {
        x.select(c.function);
        for (int i = 0; i < c.values.size(); ++i)
            if (!c.values[i].isEmpty()) x.set_param(i, c.values[i]);
        // With text left over, Add would join the new call to the old one, and the proposed name
        // would be chained in the same way.
        x.set_formula("");
        x.ui().newColumnNameLineEdit->clear();
        x.add();
        EXPECT_EQ(x.formula(), c.call) << c.function;
        EXPECT_EQ(x.ui().newColumnNameLineEdit->text(), c.proposal) << c.function;
        EXPECT_TRUE(x.ui().addFunctionGroupBox->isHidden());
    }
}

TEST(FormulaDialog, AddedCallsLandWhereTheCursorIs) {
    using formula_assembly::insert_call;
    struct Case {
        const char* formula;
        int start, end;
        const char* out;
    };
    // A cursor outside the parentheses appends the call at the end with " + ", even from position
    // 0. A selection inside them is replaced: positions 2 to 3 of "A(1, 2)" cover the 1. A cursor
    // inside a placeholder replaces all of it, but the leading underscores do not count as inside:
    // in "F(___number___, 2)" they start at 2, so position 5, just before the n, replaces the
    // placeholder, while position 3 appends.
    const Case cases[] = {
        {"", 0, 0, "C()"},
        {"A(1)", 4, 4, "A(1) + \nC()"},
        {"A(1)", 0, 0, "A(1) + \nC()"},
        {"A(1, 2)", 2, 3, "A(C(), 2)"},
        {"F(___number___, 2)", 6, 6, "F(C(), 2)"},
        {"F(___number___, 2)", 5, 5, "F(C(), 2)"},
        {"F(___number___, 2)", 3, 3, "F(___number___, 2) + \nC()"},
        {"___x___", 4, 4, "C()"},  // a placeholder at the very start is found
        {"F(___a___, ___b___)", 10, 10, "F(___aC()b___)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(insert_call(c.formula, "C()", c.start, c.end), c.out) << c.formula << " @" << c.start;

    // through the dialog: the nested call replaces the placeholder, and the
    // proposals chain up until the user types a name
    Dialog x;
    x.select("ROUND");
    x.add();
    EXPECT_EQ(x.formula(), "ROUND(___value___)");
    // "ROUND(" takes six characters and the leading underscores three, so 9 is just before the
    // first letter of the placeholder's name.
    x.cursor(9, 9);
    x.select("ABS");
    x.set_param(0, "n");
    x.add();
    EXPECT_EQ(x.formula(), "ROUND(ABS(col[n]))");
    EXPECT_EQ(x.ui().newColumnNameLineEdit->text(), "ROUND_ABS_n");
    x.ui().newColumnNameLineEdit->setFocus();
    // A real key press, because text set by the program does not count as an edit by the user.
    // From here on the proposals must stop, so the next Add leaves ROUND_ABS_nx without a part for
    // SQRT.
    QTest::keyClick(x.ui().newColumnNameLineEdit, Qt::Key_X);
    EXPECT_TRUE(x.d->new_column_name_edited_by_user);
    x.select("SQRT");
    x.set_param(0, "4");
    x.cursor(x.formula().size(), x.formula().size());
    x.add();
    EXPECT_EQ(x.formula(), "ROUND(ABS(col[n])) + \nSQRT(4)");
    EXPECT_EQ(x.ui().newColumnNameLineEdit->text(), "ROUND_ABS_nx");
}

TEST(FormulaDialog, OkChecksTheFormulaAndTheName) {
    // Answers with No throughout the test, so a case that ends as accepted below got there without
    // a question.
    MsgBoxRecording boxes("No");
    Dialog x;
    // blanks alone are no formula
    x.set_formula("  \n ");
    x.ui().okPushButton->click();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0]["msg"].toString().startsWith("There is no formula to add."));
    // Rejected is also the result of a dialog that has not been closed, so this shows only that OK
    // did not accept.
    EXPECT_EQ(x.d->result(), QDialog::Rejected);

    // an empty (or blank) formula takes the call being built, with its proposed name
    boxes.clear();
    x.set_formula(" \n");
    x.select("ABS");
    x.set_param(0, "n");
    x.ui().okPushButton->click();
    EXPECT_EQ(x.formula(), "ABS(col[n])");
    EXPECT_EQ(x.d->result(), QDialog::Accepted);
    EXPECT_TRUE(boxes.boxes().isEmpty());

    // a placeholder, also at the very start, is asked about; No keeps the dialog open
    for (const QString& f : {QString("ROUND(___value___)"), QString("___value___")}) {
        Dialog y;
        boxes.clear();
        y.set_formula(f);
        // This name is not a column of the sheet, so the only question that can come up is the one
        // about the placeholder.
        y.ui().newColumnNameLineEdit->setText("r");
        y.ui().okPushButton->click();
        ASSERT_EQ(boxes.boxes().size(), 1) << f.toStdString();
        EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "Required Parameter Missing");
        EXPECT_EQ(y.d->result(), QDialog::Rejected);
    }

    // an existing column is asked about (letter case counts)
    Dialog z;
    boxes.clear();
    z.set_formula("ABS(col[n])");
    z.ui().newColumnNameLineEdit->setText("N");
    z.ui().okPushButton->click();
    EXPECT_TRUE(boxes.boxes().isEmpty());
    EXPECT_EQ(z.d->result(), QDialog::Accepted);
    // The box answers with its default button: No, so Enter keeps the column.
    for (const QString answer : {"", "Yes"}) {
        // Made anew for each answer while the outer recorder is still alive; the count below shows
        // that this one takes the box.
        MsgBoxRecording asked(answer);
        Dialog w;
        w.set_formula("ABS(col[n])");
        w.ui().newColumnNameLineEdit->setText("n");
        w.ui().okPushButton->click();
        ASSERT_EQ(asked.boxes().size(), 1);
        EXPECT_EQ(asked.boxes()[0]["title"].toString(), "Overwrite column");
        EXPECT_EQ(asked.boxes()[0]["msg"].toString(), "n column already exists. Overwrite with formula result?");
        EXPECT_EQ(w.d->result(), answer.isEmpty() ? QDialog::Rejected : QDialog::Accepted) << answer.toStdString();
    }
}

#include "test_formula_dialog.moc"
