/*
 * Lets the user choose sort columns and directions in five fixed rows. The constructor fills the
 * column combos and presets them from the columns passed in. On OK, on_ok_ refuses an empty
 * choice, or else rebuilds the two result lists from the rows and accepts.
 */
#include "prep_forms/sort_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <algorithm>

#include "halvoracore/base/err.h"
#include "ui_sortdialog.h"

using namespace halvoracore;

namespace {
// Marks a row as unused. Filling, reading and the empty check compare against this same text.
const QString kSelectColumn = QStringLiteral("Select column");
}

SortDialog::SortDialog(QWidget* parent, RuntimeContext* runtime_context, const QStringList& arr_all_column_names,
                       const QStringList& arr_selected_col_name)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_SortDialog>()) {
    ui->setupUi(this);
    // OK accepts only a sort with a column: the form's own accept goes, and
    // the handler accepts once the lists are whole.
    // (uic connects by signature, so the accept is let go that way).
    disconnect(ui->buttonBox, SIGNAL(accepted()), this, SLOT(accept()));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, guard([this] { on_ok_(); }));
    this->arr_all_column_names = arr_all_column_names;
    this->arr_selected_col_name = arr_selected_col_name;
    arr_asc = {true, true, true, true, true};
    // The combos must hold the column names before the presets below can select one of them.
    for (QComboBox* c : column_combos_()) populate_column_combo(c);
    const auto columns = column_combos_();
    const auto orders = order_combos_();
    // Selected columns beyond the fifth are left out, as there is no row for them.
    for (int i = 0; i < arr_selected_col_name.size() && i < 5; ++i)
        pre_populate_combo(columns[i], arr_selected_col_name[i], orders[i]);
}

SortDialog::~SortDialog() = default;

QList<QComboBox*> SortDialog::column_combos_() const {
    return {ui->columnComboBox_1, ui->columnComboBox_2, ui->columnComboBox_3, ui->columnComboBox_4,
            ui->columnComboBox_5};
}

QList<QComboBox*> SortDialog::order_combos_() const {
    return {ui->sortOrderComboBox_1, ui->sortOrderComboBox_2, ui->sortOrderComboBox_3, ui->sortOrderComboBox_4,
            ui->sortOrderComboBox_5};
}

void SortDialog::populate_column_combo(QComboBox* column_combo) {
    column_combo->addItem(kSelectColumn);
    column_combo->addItems(arr_all_column_names);
}

void SortDialog::pre_populate_combo(QComboBox* column_combo, const QString& selected_col_name,
                                    QComboBox* sort_order_combo) {
    column_combo->setCurrentText(selected_col_name);
    sort_order_combo->setCurrentText(QStringLiteral("Sort A to Z"));
}

// Unused rows are skipped in both lists at once, which keeps the lists parallel. Any order text
// other than "Sort Z to A" counts as ascending.
void SortDialog::handle_column_combo(QComboBox* column_combo, QComboBox* sort_order_combo) {
    if (column_combo->currentText() == kSelectColumn) return;
    arr_selected_col_name << column_combo->currentText();
    arr_asc << (sort_order_combo->currentText() != QLatin1String("Sort Z to A"));
}

void SortDialog::on_ok_() {
    const auto columns = column_combos_();
    // An empty sort would replace the worksheet's sort by none at all.
    if (std::all_of(columns.begin(), columns.end(),
                    [](const QComboBox* c) { return c->currentText() == kSelectColumn; })) {
        msg_box.error(QStringLiteral("Please select a column to sort by."), QString(), QString(), true);
        return;
    }
    // Until here the lists hold the preselected columns and five default directions, so they are
    // emptied before the rows are appended. With Price descending in row 1, row 2 unused and City
    // ascending in row 3, they become Price, City and false, true.
    arr_selected_col_name.clear();
    arr_asc.clear();
    const auto orders = order_combos_();
    for (int i = 0; i < 5; ++i) handle_column_combo(columns[i], orders[i]);
    accept();
}
