/*
 * Checks the filter dialog through its widgets: which conditions and value fields a column offers,
 * what text Add and OK write, and which input is refused with a message box. Drive wraps one
 * dialog and its sample sheet and offers the steps a user would take. Scripts made of those steps
 * are matched by id with the cases of a shared data file, and what they write must equal the
 * listed text and also parse. Message boxes are caught by a recorder and picks are answered in
 * advance, so nothing waits for a person.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "filter_fixture.h"
#include "lang/expr.h"
#include "prep_forms/filter_dialog.h"
#include "test_support.h"
#include "ui_filterdialog.h"

using halvora_test::MsgBoxRecording;

namespace {

// Drives one filter dialog as a user would.
struct Drive {
    // Declared before the dialog and so destroyed after it, because the dialog is built on this
    // object's value provider.
    SheetColumns sheet;
    std::unique_ptr<FilterDialog> d;

    // The optional keeps two situations apart: nullopt means that no cell was clicked, while an
    // invalid QVariant means a clicked cell without a value, for which the dialog opens on Is
    // Blank.
    explicit Drive(const QString& column = QString(), std::optional<QVariant> cell = std::nullopt) {
        d.reset(HLVDialog::create<FilterDialog>(nullptr, nullptr, sheet.provider(), column, cell, sheet.names,
                                                sheet.dtypes));
    }
    Ui_FilterDialog& ui() { return *d->ui; }
    void column(const QString& name) { ui().columnNameComboBox->setCurrentText(name); }
    void condition(const QString& text) {
        // findText compares the whole text and its letter case by default, so the double blank in
        // entries such as ">  Greater Than" counts. An unknown text fails here, but the assertion
        // returns only from this helper and the calling test goes on with the old condition.
        const int at = ui().filterConditionComboBox->findText(text);
        ASSERT_GE(at, 0) << text.toStdString();
        ui().filterConditionComboBox->setCurrentIndex(at);
    }
    void type(const QString& v) { ui().filterValueLineEdit->setText(v); }
    void add() { ui().addPushButton->click(); }
    void pick(const QStringList& tick) {
        // The answer has to be in place before the click, since the pick is asked for while the
        // click is being handled.
        answer_next_pick(tick);
        ui().pickValueToolButton->click();
    }
    QString text() { return ui().filterTextEdit->toPlainText(); }
};

using Script = std::function<void(Drive&)>;

// How each text of the shared list comes out of the dialog.
const std::map<QString, std::pair<QString, Script>>& scripts() {
    // Built once, on the first call. The keys are the ids of the data file, so an id added there
    // needs an entry here unless its case is opened on a cell. flag_true sets no condition because
    // Is True is the first entry for that column and already chosen.
    static const std::map<QString, std::pair<QString, Script>> s{
        {"age_gt", {"", [](Drive& x) { x.column("age"), x.condition(">  Greater Than"), x.type("30"), x.add(); }}},
        {"city_eq_quote",
         {"", [](Drive& x) { x.column("city"), x.condition("== Equals"), x.type("O'Brien"), x.add(); }}},
        {"city_eq_backslash",
         {"", [](Drive& x) { x.column("city"), x.condition("== Equals"), x.type("a\\b"), x.add(); }}},
        {"city_startswith_bracket",
         {"", [](Drive& x) { x.column("city"), x.condition("Starts With"), x.type("["), x.add(); }}},
        {"city_contains_quote",
         {"", [](Drive& x) { x.column("city"), x.condition("Contains"), x.type("'"), x.add(); }}},
        {"city_blank", {"", [](Drive& x) { x.column("city"), x.condition("Is Blank"), x.add(); }}},
        {"city_not_blank", {"", [](Drive& x) { x.column("city"), x.condition("Is Not Blank"), x.add(); }}},
        {"price_le",
         {"", [](Drive& x) { x.column("price ]x"), x.condition("<= Less Than and Equal"), x.type("12.5"), x.add(); }}},
        {"category_eq",
         {"", [](Drive& x) { x.column("it's"), x.condition("== Equals"), x.type("red"), x.add(); }}},
        {"category_typed_brackets",
         {"", [](Drive& x) { x.column("it's"), x.condition("== Equals"), x.type("[red]"), x.add(); }}},
        {"string_hostile",
         {"", [](Drive& x) { x.column("s"), x.condition("== Equals"), x.type("or __import__('os')"), x.add(); }}},
        {"flag_false", {"", [](Drive& x) { x.column("flag"), x.condition("Is False"), x.add(); }}},
        {"flag_true", {"", [](Drive& x) { x.column("flag"), x.add(); }}},
        {"when_ge",
         {"", [](Drive& x) {
              x.column("when"), x.condition(">= Greater Than and Equal");
              x.ui().filterValueDateTimeEdit->setDateTime(QDateTime(QDate(2021, 3, 4), QTime(10, 15)));
              x.add();
          }}},
        {"when_pick",
         {"", [](Drive& x) { x.column("when"), x.condition("== Equals"), x.pick({"2020-01-01 00:00:00"}), x.add(); }}},
        {"when_pick_list",
         {"", [](Drive& x) {
              x.column("when");
              // Choosing Is in List asks for the picks at once, without a click on the ... button,
              // so the answer is queued before the condition is set.
              answer_next_pick({"2020-01-01 00:00:00", "2022-06-30 23:59:59"});
              x.condition("Is in List");
              x.add();
          }}},
        {"duration_eq",
         {"", [](Drive& x) { x.column("dur"), x.condition("== Equals"), x.type("1 days 00:00:00"), x.add(); }}},
        {"city_in_list_with_blank",
         {"", [](Drive& x) {
              x.column("city");
              answer_next_pick({"London", "Blank"});
              x.condition("Is in List");
              x.add();
          }}},
        {"city_in_list_hostile",
         {"", [](Drive& x) {
              // One value holds a quote and the other square brackets, both of which also belong
              // to the way a list is written, so the values must come out in a form the parser
              // still accepts.
              x.column("city");
              answer_next_pick({"O'Brien", "[x]"});
              x.condition("Is in List");
              x.add();
          }}},
        {"age_not_in_list",
         {"", [](Drive& x) {
              x.column("age");
              answer_next_pick({"12", "30"});
              x.condition("Is not in List");
              x.add();
          }}},
        {"age_negative",
         {"", [](Drive& x) { x.column("age"), x.condition(">= Greater Than and Equal"), x.type("-5"), x.add(); }}},
        {"single_blank_pick",
         {"", [](Drive& x) { x.column("price ]x"), x.condition("== Equals"), x.pick({"Blank"}), x.add(); }}},
        {"joined_and",
         {"", [](Drive& x) {
              // The second Add finds a finished condition in the box, so it has to put a joining
              // word between the two.
              x.column("age"), x.condition("<  Less Than"), x.type("50"), x.add();
              x.column("flag"), x.condition("Is True"), x.add();
          }}},
        {"joined_after_or",
         {"", [](Drive& x) {
              // Here the box already ends in a joining word; a second one after it would not
              // parse.
              x.ui().filterTextEdit->setText("col[age] == 7 or");
              x.column("city"), x.condition("Is Blank"), x.add();
          }}},
    };
    return s;
}

struct Case {
    QString id, text;
    std::vector<std::string> columns;
};

std::vector<Case> shared_cases() {
    QFile f(QStringLiteral(HALVORA_SOURCE_DIR "/tests/data/filter_texts_from_dialogs.txt"));
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has
    // a result. If the file does not open, the list stays empty and the caller's check for an
    // empty list stops the test.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<Case> out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.trimmed().isEmpty() || line.startsWith('#')) continue;
        // A line that is not valid JSON yields an empty object and so a case with an empty id,
        // which later fails for want of a script instead of being passed over.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        Case c{o["id"].toString(), o["text"].toString(), {}};
        for (const QJsonValue& v : o["columns"].toArray()) c.columns.push_back(v.toString().toStdString());
        out.push_back(c);
    }
    return out;
}

}  // namespace

// The list the engine and the parser are tested with is exactly what the
// dialog writes; the cell cases are opened on a clicked cell instead.
TEST(FilterDialog, EveryListedTextIsWhatTheDialogWritesAndParses) {
    MsgBoxRecording rec;
    const std::map<QString, std::pair<QString, std::optional<QVariant>>> opened_on_cell{
        {"null_cell", {"city", QVariant()}},
        {"blank_text_cell", {"city", QVariant("BLANK")}},
        {"price_cell", {"price ]x", QVariant(12.5)}},
    };
    const std::vector<Case> cases = shared_cases();
    ASSERT_FALSE(cases.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        QString got;
        if (opened_on_cell.count(c.id)) {
            const auto& [column, cell] = opened_on_cell.at(c.id);
            Drive x(column, cell);
            x.add();
            got = x.text();
        } else {
            // Checked first because at() throws on an unknown id. The failed assertion also ends
            // the test, so later cases are not run.
            ASSERT_TRUE(scripts().count(c.id)) << "no dialog script for this text";
            Drive x;
            scripts().at(c.id).second(x);
            got = x.text();
        }
        EXPECT_EQ(got.toStdString(), c.text.toStdString());
        // The text the dialog wrote is parsed, not the listed one, and with the column names that
        // belong to the case.
        EXPECT_NO_THROW(halvoracore::lang::parse_filter(got.toStdString(), c.columns));
    }
    EXPECT_TRUE(rec.boxes().isEmpty());
}

TEST(FilterDialog, ConditionListsAndValueWidgetsFollowTheColumnType) {
    struct Row {
        const char* column;
        const char* first_condition;
        int conditions;
        bool value_shown, date_shown, pick_shown;
    };
    const Row rows[] = {
        {"flag", "Is True", 4, false, false, false},       {"when", "== Equals", 10, false, true, true},
        {"city", "== Equals", 9, true, false, true},       {"age", "== Equals", 10, true, false, true},
        {"it's", "== Equals", 10, true, false, true},
    };
    for (const Row& r : rows) {
        Drive x;
        x.column(r.column);
        SCOPED_TRACE(r.column);
        EXPECT_EQ(x.ui().filterConditionComboBox->count(), r.conditions);
        EXPECT_EQ(x.ui().filterConditionComboBox->currentText(), r.first_condition);
        // The dialog is never shown, so isVisible would be false for every widget; isHidden tells
        // whether the widget itself was hidden.
        EXPECT_EQ(!x.ui().filterValueLineEdit->isHidden(), r.value_shown);
        EXPECT_EQ(!x.ui().filterValueDateTimeEdit->isHidden(), r.date_shown);
        EXPECT_EQ(!x.ui().pickValueToolButton->isHidden(), r.pick_shown);
    }
    // back to the placeholder: nothing to pick from
    Drive x("city", QVariant("London"));
    EXPECT_EQ(x.ui().filterValueLineEdit->text(), "London");
    // Is Blank takes no value, so it clears and locks the field; going back to the placeholder
    // column must unlock it again.
    x.condition("Is Blank");
    EXPECT_EQ(x.ui().filterValueLineEdit->text(), "");
    EXPECT_FALSE(x.ui().filterValueLineEdit->isEnabled());
    x.column("Select column");
    EXPECT_EQ(x.ui().filterConditionComboBox->count(), 0);
    EXPECT_TRUE(x.ui().filterValueLineEdit->isEnabled());
    MsgBoxRecording rec;
    x.ui().pickValueToolButton->click();
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Please select a column to pick values.");
    // The refusal has to come before the sheet is asked for any values.
    EXPECT_TRUE(x.sheet.asked.isEmpty());
}

TEST(FilterDialog, AMissingCellOpensOnIsBlankAndADateCellSetsTheDateEdit) {
    Drive blank("city", QVariant());
    EXPECT_EQ(blank.ui().filterConditionComboBox->currentText(), "Is Blank");
    EXPECT_EQ(blank.ui().filterValueLineEdit->text(), "");
    const QDateTime when(QDate(2021, 3, 4), QTime(10, 15));
    Drive date("when", QVariant(when));
    EXPECT_EQ(date.ui().filterValueDateTimeEdit->dateTime(), when);
    // a cell that is no date leaves the edit on now
    Drive other("when", QVariant("BLANK"));
    // The dialog takes the time when it opens and the test takes it again here, so a gap of up to
    // five seconds is allowed.
    EXPECT_LE(qAbs(other.ui().filterValueDateTimeEdit->dateTime().secsTo(QDateTime::currentDateTime())), 5);
}

TEST(FilterDialog, AddRefusesWhatWouldNotBeAValidFilter) {
    struct Row {
        const char* column;
        const char* condition;
        const char* value;
        // nullptr stands for the not_number text with the row's value and column put in: abc on
        // age gives "'abc' is not a number, and column 'age' holds numbers." and the advice after
        // it.
        const char* msg;
    };
    const QString not_number =
        "'%1' is not a number, and column '%2' holds numbers.\nPlease enter a number such as 12 or -3.5, or pick "
        "values with the ... button.";
    const Row rows[] = {
        {"age", "== Equals", "abc", nullptr},
        {"age", "== Equals", "30 or 1", nullptr},
        {"price ]x", ">  Greater Than", "1,5", nullptr},
        {"price ]x", "== Equals", "nan", nullptr},
        {"age", ">  Greater Than", "[1, 2]", nullptr},
        {"city", "== Equals", "", "Please enter values to filter on,\nor select them using the ... button."},
        {"Select column", "", "5", "Please select a column to filter."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.column) + " " + r.value);
        MsgBoxRecording rec;
        Drive x;
        // The box starts with a finished condition, so the check below also shows that a refused
        // Add leaves earlier text alone.
        x.ui().filterTextEdit->setText("col[flag] == True");
        x.column(r.column);
        // The placeholder column offers no conditions, so looking one up would fail inside
        // condition().
        if (*r.condition) x.condition(r.condition);
        x.type(r.value);
        x.add();
        EXPECT_EQ(x.text(), "col[flag] == True");
        ASSERT_EQ(rec.boxes().size(), 1);
        const QString want = r.msg ? QString(r.msg) : not_number.arg(r.value, r.column);
        EXPECT_EQ(rec.boxes()[0]["msg"].toString(), want);
        EXPECT_TRUE(rec.boxes()[0]["user_error"].toBool());
    }
}

TEST(FilterDialog, AListCanOnlyFollowEqualityConditions) {
    MsgBoxRecording rec;
    Drive x;
    x.column("it's");
    x.sheet.values["it's"] = {"red", "blue"};
    answer_next_pick({"red", "blue"});
    x.condition("Is in List");
    EXPECT_EQ(x.ui().filterValueLineEdit->text(), "['blue', 'red']");
    x.condition(">  Greater Than");
    x.ui().filterValueLineEdit->setText("['blue', 'red']");
    // picked again: the text is the picked list, which > cannot take
    answer_next_pick({"red", "blue"});
    // A picked list is not treated like typed brackets: "[1, 2]" typed for a number column, as in
    // the test above, is refused as no number, while a pick gets the message about lists below.
    x.ui().pickValueToolButton->click();
    x.add();
    EXPECT_EQ(x.text(), "");
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(),
              "A list of values can only be used with Equals, Does Not Equal, Is in List or Is not in List.");
}

TEST(FilterDialog, OkAddsAPendingRowOnlyIntoAnEmptyBox) {
    // Spans all three blocks, so the single box counted at the end also shows that the first two
    // raised none.
    MsgBoxRecording rec;
    {
        Drive x;
        x.column("age"), x.condition("== Equals"), x.type("7");
        x.ui().buttonBox->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(x.d->result(), QDialog::Accepted);
        EXPECT_EQ(x.text(), "col[age] == 7");
    }
    {
        Drive x;
        x.ui().filterTextEdit->setText("col[flag] == True");
        x.column("age"), x.condition("== Equals"), x.type("7");
        x.ui().buttonBox->button(QDialogButtonBox::Ok)->click();
        // The pending row is dropped without a message, and the text that was there stays as it
        // is.
        EXPECT_EQ(x.text(), "col[flag] == True");
    }
    {
        Drive x;
        x.ui().buttonBox->button(QDialogButtonBox::Ok)->click();
        // The dialog still closes as accepted after the message, so a caller has to be ready for
        // an empty filter text.
        EXPECT_EQ(x.d->result(), QDialog::Accepted);
        EXPECT_EQ(x.text(), "");
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Please select a column to filter.");
    }
}

TEST(FilterDialog, TipShowsTheFilterTips) {
    MsgBoxRecording rec;
    Drive x;
    x.ui().tipPushButton->click();
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["kind"].toString(), "information");
    EXPECT_TRUE(rec.boxes()[0]["msg"].toString().startsWith("Filter Tips:\nYou can use the top section"));
    EXPECT_EQ(FilterDialog::SELECT_COLUMN, "Select column");
}
