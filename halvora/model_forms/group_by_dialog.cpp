/*
 * Builds a group-by form that grows while it is filled in, and turns its rows into the parameters
 * of a group-by step. The first row of each section comes from the form, and later rows are
 * created here and kept in the arr_ lists. A changed column combo calls its section's handler,
 * which appends a row once the last one holds a column. get_dialog_output reads the first rows and
 * then the lists, skipping rows still on their placeholder.
 */
#include "model_forms/group_by_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QVBoxLayout>

#include "halvoracore/base/err.h"
#include "shared/hlv_generic_util.h"
#include "ui_groupbydialog.h"

using namespace halvoracore;

namespace {

// Looks only at the start of the text and ignores case, so "Select (optional)" counts as no
// choice.
bool is_placeholder(const QString& text) { return text.toLower().startsWith(QLatin1String("select")); }

const QString kSummaryTip = QStringLiteral("Column to summarize (aggregate) \nOnly showing numeric columns");

// The parent widget owns the combo and deletes it, so the lists that hold these pointers must not.
QComboBox* new_row_combo(QWidget* parent, const QString& name) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    return combo;
}

void shape_row_combo(QComboBox* combo, const QString& tip) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(false);
    combo->setSizePolicy(policy);
    combo->setEditable(false);
    combo->setToolTip(tip);
    combo->setToolTipDuration(5000);
}

}  // namespace

GroupByDialog::GroupByDialog(QWidget* parent, RuntimeContext* runtime_context, const QStringList& arr_all_columns,
                             const QStringList& arr_numeric_columns, const QStringList&)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_GroupByDialog>()) {
    ui->setupUi(this);
    change_font_size(ui->groupByHeaderLabel, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->summaryHeaderLabel, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->summaryMethod1ComboBox, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50);

    this->arr_all_columns = arr_all_columns;
    this->arr_numeric_columns = arr_numeric_columns;
    // The form's own row counts as number 1, so the first row added in code gets number 2.
    last_group_by_id = 1;
    // Filled before connecting, so filling runs no handler.
    ui->groupBy1ComboBox->addItems(arr_all_columns);
    connect(ui->groupBy1ComboBox, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { handle_group_by_combo_(); }));
    arr_group_by_combo.clear();

    last_summary_id = 1;
    ui->summary1ComboBox->addItems(arr_numeric_columns);
    connect(ui->summary1ComboBox, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { handle_summary_combo_(); }));

    ui->summaryMethod1ComboBox->clear();
    ui->summaryMethod1ComboBox->addItems(HLVGenericUtil::get_aggregation_gui_options());
    arr_summary_combo.clear();
    arr_summary_method_combo.clear();
}

GroupByDialog::~GroupByDialog() = default;

void GroupByDialog::add_group_by_combo_() {
    const int n = ++last_group_by_id;
    QComboBox* combo = new_row_combo(ui->groupByFrame, QStringLiteral("group_by_combo_%1").arg(n));
    fix_dark_mode(combo);
    shape_row_combo(combo, QStringLiteral("Group by this column, after grouping by with the previous ") +
                               QString::number(n - 1) + QStringLiteral(" columns"));
    combo->addItem(QStringLiteral("Select (optional)"));
    combo->addItems(arr_all_columns);
    // Connected after filling, because the first addItem changes the current text. The handler
    // would then run before this combo is in the list, find the same state as before and add row
    // after row without end.
    connect(combo, &QComboBox::currentTextChanged, this, guard([this](const QString&) { handle_group_by_combo_(); }));
    arr_group_by_combo.append(combo);
    ui->groupByLayout->addWidget(combo);
}

void GroupByDialog::add_summary_combos_() {
    const int n = ++last_summary_id;
    QComboBox* combo = new_row_combo(ui->summaryFrame, QStringLiteral("summary_combo_%1").arg(n));
    fix_dark_mode(combo);
    shape_row_combo(combo, kSummaryTip);
    combo->addItem(QStringLiteral("Select (optional)"));
    combo->addItems(arr_numeric_columns);
    connect(combo, &QComboBox::currentTextChanged, this, guard([this](const QString&) { handle_summary_combo_(); }));
    arr_summary_combo.append(combo);

    // The method combo gets no handler, since choosing an aggregation never calls for a new row.
    auto* method = new QComboBox(ui->summaryFrame);
    fix_dark_mode(method);
    method->setObjectName(QStringLiteral("summary_method_combo_%1").arg(n));
    shape_row_combo(method, kSummaryTip);
    method->addItems(HLVGenericUtil::get_aggregation_gui_options());
    // Appended in step with arr_summary_combo: entry i of both lists belongs to one row, and
    // get_dialog_output pairs them by that index.
    arr_summary_method_combo.append(method);

    // Grid rows count from 0 and row numbers from 1, so row number 2 goes into grid row 1.
    ui->summaryGridLayout->addWidget(combo, n - 1, 0, 1, 1);
    ui->summaryGridLayout->addWidget(method, n - 1, 1, 1, 1);
}

void GroupByDialog::handle_group_by_combo_() {
    // Only the last added combo decides, so changing an earlier row adds nothing while an empty
    // row still waits at the end. Rows are never removed: one set back to its placeholder stays
    // visible and is skipped in the output.
    if (arr_group_by_combo.isEmpty() || !is_placeholder(arr_group_by_combo.last()->currentText()))
        add_group_by_combo_();
}

void GroupByDialog::handle_summary_combo_() {
    if (arr_summary_combo.isEmpty() || !is_placeholder(arr_summary_combo.last()->currentText()))
        add_summary_combos_();
}

std::pair<QStringList, GroupByAggregations> GroupByDialog::get_dialog_output() const {
    QStringList arr_group_by;
    GroupByAggregations dict_aggregations;
    if (!is_placeholder(ui->groupBy1ComboBox->currentText())) arr_group_by << ui->groupBy1ComboBox->currentText();
    for (QComboBox* combo : arr_group_by_combo)
        if (!is_placeholder(combo->currentText())) arr_group_by << combo->currentText();

    // Appends to what the column already has, so a column summarised in two rows keeps both
    // methods in row order. For a column not seen yet, value() yields an empty list to start from.
    auto add = [&dict_aggregations](const QString& column, const QString& method_text) {
        const QString code = HLVGenericUtil::aggregation_gui_to_code_text(method_text);
        dict_aggregations.insert(column, dict_aggregations.value(column).toStringList() << code);
    };
    if (!is_placeholder(ui->summary1ComboBox->currentText()))
        add(ui->summary1ComboBox->currentText(), ui->summaryMethod1ComboBox->currentText());
    for (int i = 0; i < arr_summary_combo.size(); ++i)
        if (!is_placeholder(arr_summary_combo[i]->currentText()))
            add(arr_summary_combo[i]->currentText(), arr_summary_method_combo[i]->currentText());
    return {arr_group_by, dict_aggregations};
}
