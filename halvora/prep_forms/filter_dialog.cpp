/*
 * Composes a filter expression from rows of column, condition and value. Choosing a column runs
 * on_column_name_changed_, which sets the dtype, fills the condition list and shows the matching
 * value widget; the condition handler then enables that widget or opens the pick dialog. on_add_
 * turns the row into text such as col[A] >= 5 and appends it to filterTextEdit, which holds the
 * whole result. selected_column, selected_column_type and picked_list_text_ carry the state
 * between these handlers and are reset when the column changes.
 */
#include "prep_forms/filter_dialog.h"

#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>

#include "common_widgets/hlv_highlighter.h"
#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/steps.h"
#include "prep_forms/pick_value_dialog.h"
#include "ui_filterdialog.h"
#include "ui_pickvaluesdialog.h"

using namespace halvoracore;
using filter_values::ValueKind;

namespace {

// The condition texts double as keys: needs_no_value, set_condition_ and kOperators match them by
// how they begin, with case, so a reworded entry has to keep its start or be changed there too.
// The first entry of a list becomes current when the combo box is filled.
const QStringList kBoolConditions{"Is True", "Is False", "Is Blank", "Is Not Blank"};
const QStringList kCompareConditions{"== Equals",
                                     "!= Does Not Equal",
                                     ">  Greater Than",
                                     "<  Less Than",
                                     ">= Greater Than and Equal",
                                     "<= Less Than and Equal",
                                     "Is Blank",
                                     "Is Not Blank",
                                     "Is in List",
                                     "Is not in List"};
const QStringList kTextConditions{"== Equals",   "!= Does Not Equal", "Starts With",
                                  "Ends With",   "Contains",          "Is Blank",
                                  "Is Not Blank", "Is in List",        "Is not in List"};

bool needs_no_value(const QString& c) {
    return c.startsWith(QLatin1String("Is True")) || c.startsWith(QLatin1String("Is False")) ||
           c.startsWith(QLatin1String("Is Blank")) || c.startsWith(QLatin1String("Is Not Blank"));
}

// Maps the start of a condition to what stands between column and value. closing marks the
// method-call forms, which need a bracket after the value: Contains with 'ab' gives
// col[A].contains('ab'). The list conditions share == and != with plain comparison; the value
// alone makes the difference.
struct Operator {
    const char* prefix;
    const char* text;
    bool closing;
};
// Tested in this order: ">=" and "<=" before ">" and "<".
const Operator kOperators[] = {
    {"==", " == ", false},           {"!=", " != ", false},
    {">=", " >= ", false},           {"<=", " <= ", false},
    {">", " > ", false},             {"<", " < ", false},
    {"Is True", " == True", false},  {"Is False", " == False", false},
    {"Is Blank", " == BLANK", false}, {"Is Not Blank", " != BLANK", false},
    {"Is in List", " == ", false},   {"Is not in List", " != ", false},
    {"Starts With", ".startswith(", true}, {"Ends With", ".endswith(", true},
    {"Contains", ".contains(", true},
};

const QString kTip = QStringLiteral(
    "Filter Tips:\nYou can use the top section to add filters\n\nOr, you can manually type in the filter box  "
    "\n\nComplex filters can be created with\n( ) and or not * / - +   such as:\n\n(col[A] > col[B] or col[C] == "
    "1) and col[D] < 2 \n\n2 * col[A] < col[B] / 3\n\nnot col[A] < 1\n\n");

}  // namespace

FilterDialog::FilterDialog(QWidget* parent, RuntimeContext* runtime_context,
                           filter_values::UniqueValueProvider unique_value_provider, const QString& selected_column,
                           std::optional<QVariant> cell_value, const QStringList& column_list,
                           const QStringList& col_type_list)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_FilterDialog>()) {
    ui->setupUi(this);
    this->unique_value_provider = std::move(unique_value_provider);
    arr_column = column_list;
    arr_type = col_type_list;
    // Types are looked up by position, and QStringList::value returns an empty text out of range,
    // so a short type list would silently give a column the comparison conditions.
    if (arr_type.size() != arr_column.size())
        throw ValueError(QStringLiteral("Every column needs its data type: %1 columns, %2 types")
                             .arg(arr_column.size())
                             .arg(arr_type.size()));
    connect(ui->tipPushButton, &QPushButton::clicked, this, guard([this](bool) { on_tip_button_(); }));
    ui->filterValueDateTimeEdit->hide();
    // Filled before the signal is connected, so the first item becoming current does not run the
    // column handler.
    ui->columnNameComboBox->addItem(SELECT_COLUMN);
    ui->columnNameComboBox->addItems(arr_column);
    connect(ui->columnNameComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            guard([this](int) { on_column_name_changed_(); }));
    connect(ui->filterConditionComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            guard([this](int) { on_filter_condition_changed_(); }));
    connect(ui->pickValueToolButton, &QToolButton::clicked, this, guard([this](bool) { on_pick_value_(); }));
    connect(ui->addPushButton, &QPushButton::clicked, this, guard([this](bool) { on_add_(); }));

    this->selected_column = selected_column;
    selected_column_type = QString();
    // Has to be set before the column is chosen: setCurrentText runs on_column_name_changed_,
    // which reads the cell for the date-time edit. The cell's condition or text has to follow that
    // call, since the handler refills the conditions and clears the value field.
    selected_cell_value = cell_value;
    if (!this->selected_column.isEmpty()) ui->columnNameComboBox->setCurrentText(this->selected_column);
    if (cell_value) {
        if (filter_values::is_missing(*cell_value)) {
            // A missing cell filters on the missing-value keyword, never on a text.
            if (!selected_column_type.isEmpty()) set_condition_(QStringLiteral("Is Blank"));
        } else if (selected_column_type.startsWith(QLatin1String("bool"))) {
            // A boolean column has no value field: the condition is the value.
            set_condition_(cell_value->toBool() ? QStringLiteral("Is True") : QStringLiteral("Is False"));
        } else {
            // Goes in unquoted, as if typed; value_for_text_ adds the quotes on Add. In a date
            // column the line edit is hidden at this point and the row takes the date-time edit.
            const QString text = filter_values::value_text(*cell_value);
            if (!text.isEmpty()) ui->filterValueLineEdit->setText(text);
        }
    }
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, guard([this] { _on_ok(); }));
    highlighter = new HLVHighlighter(ui->filterTextEdit->document(), false);
}

FilterDialog::~FilterDialog() = default;

void FilterDialog::on_tip_button_() { msg_box.information(kTip); }

void FilterDialog::on_column_name_changed_() {
    // Emptying the list and filling it again below can both change the current index, so
    // on_filter_condition_changed_ may run inside this method, before it has finished.
    ui->filterConditionComboBox->clear();
    ui->filterValueLineEdit->clear();
    ui->filterValueDateTimeEdit->clear();
    ui->filterValueLineEdit->setEnabled(true);
    ui->filterValueDateTimeEdit->setEnabled(true);
    ui->filterValueLineEdit->show();
    ui->filterValueDateTimeEdit->hide();
    ui->pickValueToolButton->show();
    ui->pickValueToolButton->setEnabled(true);
    picked_list_text_.clear();
    const int index = ui->columnNameComboBox->currentIndex();
    if (ui->columnNameComboBox->currentText() == SELECT_COLUMN) {
        // No column: a pick would offer the previous column's values.
        selected_column.clear();
        selected_column_type.clear();
        return;
    }
    selected_column = ui->columnNameComboBox->currentText();
    // Row 0 is SELECT_COLUMN, so row 1 belongs to arr_type[0].
    selected_column_type = arr_type.value(index - 1);
    if (selected_column_type.startsWith(QLatin1String("bool"))) {
        ui->filterConditionComboBox->addItems(kBoolConditions);
        ui->filterValueLineEdit->hide();
        ui->pickValueToolButton->hide();
    } else if (selected_column_type.startsWith(QLatin1String("date"))) {
        ui->filterConditionComboBox->addItems(kCompareConditions);
        ui->filterValueLineEdit->hide();
        ui->filterValueDateTimeEdit->show();
        QDateTime when;
        // HLVTimestamp is a custom type with its own conversion, so it is tested by its type id. A
        // cell that cannot be converted, or converts to an invalid date as the text "abc" does,
        // leaves the current time as the start value.
        if (selected_cell_value && selected_cell_value->userType() == qMetaTypeId<HLVTimestamp>())
            when = selected_cell_value->value<HLVTimestamp>().to_qdatetime();
        else if (selected_cell_value && selected_cell_value->canConvert<QDateTime>())
            when = selected_cell_value->toDateTime();
        ui->filterValueDateTimeEdit->setDateTime(when.isValid() ? when : QDateTime::currentDateTime());
    } else if (selected_column_type.startsWith(QLatin1String("object"))) {
        ui->filterConditionComboBox->addItems(kTextConditions);
    } else {
        ui->filterConditionComboBox->addItems(kCompareConditions);
    }
}

void FilterDialog::on_filter_condition_changed_() {
    ui->filterValueLineEdit->setEnabled(true);
    ui->filterValueDateTimeEdit->setEnabled(true);
    ui->pickValueToolButton->setEnabled(true);
    const QString c = ui->filterConditionComboBox->currentText();
    if (needs_no_value(c)) {
        ui->filterValueLineEdit->setEnabled(false);
        ui->filterValueLineEdit->clear();
        ui->filterValueDateTimeEdit->setEnabled(false);
        ui->pickValueToolButton->setEnabled(false);
    } else if (c.startsWith(QLatin1String("Is in List")) || c.startsWith(QLatin1String("Is not in List"))) {
        // Opens the pick dialog at once when a list condition becomes current; if it is cancelled,
        // the condition stays and a value can still be typed.
        on_pick_value_();
    }
}

// Selects the first condition that begins with the prefix and leaves the choice alone when none
// does. A change of index runs on_filter_condition_changed_.
void FilterDialog::set_condition_(const QString& prefix) {
    for (int i = 0; i < ui->filterConditionComboBox->count(); ++i)
        if (ui->filterConditionComboBox->itemText(i).startsWith(prefix)) {
            ui->filterConditionComboBox->setCurrentIndex(i);
            return;
        }
}

void FilterDialog::on_pick_value_() {
    if (selected_column.isEmpty()) {
        msg_box.error(QStringLiteral("Please select a column to pick values."), QString(), QString(), true);
        return;
    }
    // unique_ptr destroys the dialog when this method returns, so the ticks have to be read from
    // its list here.
    std::unique_ptr<PickValueDialog> dialog(
        HLVDialog::create<PickValueDialog>(this, runtime_context, unique_value_provider, selected_column));
    if (dialog->exec() != QDialog::Accepted) return;
    QStringList texts;
    bool missing_only = true;
    QListWidget* list = dialog->ui->listWidget;
    // Starts at 1: row 0 is not taken as a value.
    for (int i = 1; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (item->checkState() != Qt::Checked) continue;
        const bool missing = item->data(PickValueDialog::MissingRole).toBool();
        missing_only = missing_only && missing;
        texts << (missing ? QStringLiteral("BLANK") : item->text());
    }
    if (texts.isEmpty()) return;
    const bool quoted = filter_values::kind_of_dtype(selected_column_type) == ValueKind::Quoted;
    const bool is_date = selected_column_type.startsWith(QLatin1String("date"));
    if (texts.size() == 1 && missing_only) {
        // One missing value: the condition says it, with no value to write.
        const QString c = ui->filterConditionComboBox->currentText();
        // Equals turns into Is Blank and Does Not Equal into Is Not Blank; the condition handler
        // then clears and disables the value field.
        const bool negated = c.startsWith(QLatin1String("!=")) || c.startsWith(QLatin1String("Is not in List"));
        set_condition_(negated ? QStringLiteral("Is Not Blank") : QStringLiteral("Is Blank"));
        return;
    }
    // A single value stays unquoted, as value_for_text_ quotes it later. Several are quoted here,
    // because a list passes through that method unchanged: a, it's and a missing value give ['a',
    // 'it\'s', BLANK].
    if (texts.size() == 1) {
        ui->filterValueLineEdit->setText(texts.first());
        picked_list_text_.clear();
    } else {
        QStringList pieces;
        for (const QString& t : texts)
            pieces << ((quoted && t != QLatin1String("BLANK")) ? filter_values::quote(t) : t);
        picked_list_text_ = QLatin1Char('[') + pieces.join(QStringLiteral(", ")) + QLatin1Char(']');
        ui->filterValueLineEdit->setText(picked_list_text_);
    }
    // A picked date is what the row filters on, not the date-time edit.
    if (texts.size() > 1 || is_date) {
        ui->filterValueDateTimeEdit->hide();
        ui->filterValueLineEdit->show();
    }
}

// Decides by dtype and operator what may be written. A list is taken only with == and !=, so a
// picked [1, 2] with > ends at the shared message below. In a number column a typed [1, 2] is
// accepted with those two as well; in a quoted column the same typed text becomes the single value
// '[1, 2]', as is_list needs an exact match with the last pick. A null return tells on_add_ to
// stop.
QString FilterDialog::value_for_text_(const QString& raw, const QString& op) {
    const bool is_list = !picked_list_text_.isEmpty() && raw == picked_list_text_;
    const bool equality = op == QLatin1String(" == ") || op == QLatin1String(" != ");
    switch (filter_values::kind_of_dtype(selected_column_type)) {
        case ValueKind::Number:
            if (filter_values::reads_as_number(raw) || ((is_list || equality) && filter_values::is_number_list(raw))) {
                if (!equality && raw.trimmed().startsWith(QLatin1Char('['))) break;
                return raw;
            }
            msg_box.error(QStringLiteral("'%1' is not a number, and column '%2' holds numbers.\nPlease enter a "
                                         "number such as 12 or -3.5, or pick values with the ... button.")
                              .arg(raw, selected_column),
                          QString(), QString(), true);
            return QString();
        case ValueKind::Bool:
        case ValueKind::Quoted:
            if (!is_list) return filter_values::quote(raw);
            if (equality) return raw;
            break;
    }
    msg_box.error(QStringLiteral("A list of values can only be used with Equals, Does Not Equal, Is in List or Is "
                                 "not in List."),
                  QString(), QString(), true);
    return QString();
}

void FilterDialog::on_add_() {
    if (ui->columnNameComboBox->currentText() == SELECT_COLUMN) {
        msg_box.error(QStringLiteral("Please select a column to filter."), QString(), QString(), true);
        return;
    }
    const QString condition = ui->filterConditionComboBox->currentText();
    const Operator* op = nullptr;
    for (const Operator& o : kOperators)
        if (condition.startsWith(QLatin1String(o.prefix))) {
            op = &o;
            break;
        }
    if (!op) {
        msg_box.error(QStringLiteral("Please select a condition."), QString(), QString(), true);
        return;
    }
    QString filter_value;
    if (!needs_no_value(condition)) {
        QString raw;
        // Which widget is hidden says where the value comes from: a pick in a date column hides
        // the date-time edit and shows the line edit. isHidden looks at the widget's own flag, so
        // it does not depend on the dialog being visible.
        const bool from_date_edit = selected_column_type.startsWith(QLatin1String("date")) &&
                                    ui->filterValueLineEdit->isHidden();
        if (from_date_edit) {
            raw = filter_values::iso_date_time(ui->filterValueDateTimeEdit->dateTime());
        } else {
            raw = ui->filterValueLineEdit->text();
        }
        if (raw.isEmpty()) {
            msg_box.error(QStringLiteral("Please enter values to filter on,\nor select them using the ... button."),
                          QString(), QString(), true);
            return;
        }
        filter_value = value_for_text_(raw, QLatin1String(op->text));
        if (filter_value.isNull()) return;
        if (!from_date_edit) {
            ui->filterValueLineEdit->clear();
            picked_list_text_.clear();
        }
    }
    QString filter_text = ui->filterTextEdit->toPlainText();
    const QString column_name = QStringLiteral("col[") + ui->columnNameComboBox->currentText() + QLatin1Char(']');
    if (filter_text.isEmpty()) {
        filter_text += column_name;
    } else {
        // The space in " and" keeps a word such as brand from passing for the operator. With
        // neither operator at the end, the new condition is joined by and: col[A] > 1 followed by
        // B equal to 2 gives col[A] > 1 and, then col[B] == 2 on the next line.
        const QString stripped = filter_text.trimmed();
        if (stripped.endsWith(QLatin1String(" and")) || stripped.endsWith(QLatin1String(" or")))
            filter_text += QLatin1Char(' ') + column_name;
        else
            filter_text += QStringLiteral(" and\n") + column_name;
    }
    QString final_filter = filter_text + QLatin1String(op->text) + filter_value;
    if (op->closing) final_filter += QLatin1Char(')');
    ui->filterTextEdit->setText(final_filter);
}

void FilterDialog::_on_ok() {
    // The row is added only when the box is empty; otherwise the text is taken as it stands, and a
    // row filled in but not added is left out.
    if (ui->filterTextEdit->toPlainText().isEmpty()) on_add_();
    accept();
}
