#include "prep_forms/quick_pivot_dialog.h"

#include <QComboBox>

#include "ui_quickpivotdialog.h"

namespace {
// The form's entries come first; a column named like one of them is still
// found among the appended columns.
void select_column(QComboBox* combo, int form_entries, const QString& name) {
    for (int i = form_entries; i < combo->count(); ++i)
        if (combo->itemText(i) == name) return combo->setCurrentIndex(i);
}
}  // namespace

QuickPivotDialog::QuickPivotDialog(QWidget* parent, RuntimeContext* runtime_context,
                                   const QStringList& arr_all_columns, const QStringList& arr_numeric_columns,
                                   const QStringList& arr_selected_columns)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_QuickPivotDialog>()) {
    ui->setupUi(this);
    const QStringList& s = arr_selected_columns;
    const int n = s.size();
    // Level k (and the label, position 6) takes s[k-1] only when a later
    // selected column is left for the value.
    QComboBox* levels[] = {ui->groupByL1ComboBox, ui->groupByL2ComboBox, ui->groupByL3ComboBox,
                           ui->groupByL4ComboBox, ui->groupByL5ComboBox, ui->columnLabelComboBox};
    for (int k = 0; k < 6; ++k) {
        QComboBox* combo = levels[k];
        const int form_entries = combo->count();
        combo->addItems(arr_all_columns);
        const bool preset = k == 0 ? n >= 1 : n >= k + 2;
        if (preset) select_column(combo, form_entries, s[k]);
    }
    const int form_entries = ui->summaryColumnComboBox->count();
    ui->summaryColumnComboBox->addItems(arr_numeric_columns);
    if (n >= 2 && arr_numeric_columns.contains(s.last()))
        select_column(ui->summaryColumnComboBox, form_entries, s.last());
}

QuickPivotDialog::~QuickPivotDialog() = default;
