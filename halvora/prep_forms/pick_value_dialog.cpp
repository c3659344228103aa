/*
 * Offers a column's unique values as a list of checkboxes. The constructor shows a waiting row,
 * keeps OK disabled and asks the provider for the values; the answer replaces that row with
 * "Select All" followed by the sorted values, and enables OK. Clicking "Select All" copies its
 * check state to every row below it.
 */
#include "prep_forms/pick_value_dialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "halvoracore/base/err.h"
#include "shared/app_def.h"
#include "ui_pickvaluesdialog.h"

using namespace halvoracore;

namespace {
const QString kSelectAll = QStringLiteral("Select All");

// The check state has to be set as well as the flag, since Qt draws no checkbox for an item
// without one. The caller must hand the item to a list, which then owns it.
QListWidgetItem* checkable_row(const QString& text) {
    auto* item = new QListWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    item->setCheckState(Qt::Unchecked);
    return item;
}
}  // namespace

PickValueDialog::PickValueDialog(QWidget* parent, RuntimeContext* runtime_context,
                                 filter_values::UniqueValueProvider unique_value_provider,
                                 const QString& selected_column)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_PickValuesDialog>()) {
    ui->setupUi(this);
    this->unique_value_provider = std::move(unique_value_provider);
    this->selected_column = selected_column;
    ui->listWidget->clear();
    ui->listWidget->addItem(QStringLiteral("Calculating unique values"));
    setWindowTitle(QStringLiteral("Loading unique values for ") + selected_column + QStringLiteral(".."));
    // Nothing to accept until the values are here.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    connect(ui->listWidget, &QListWidget::itemClicked, this,
            guard([this](QListWidgetItem* item) { on_list_widget_clicked_(item); }));
    // The provider may answer after this dialog is gone.
    QPointer<PickValueDialog> self(this);
    // Calls the member because the parameter has been moved from. This comes last so that a
    // provider answering within the call finds the signals connected and OK already disabled,
    // ready to be enabled.
    this->unique_value_provider(selected_column, AppDef::MAX_UNIQUE_VALUES_TO_GET,
                                [self](const QVariantList& values) {
                                    if (self) self->_on_unique_value_received(values);
                                });
}

PickValueDialog::~PickValueDialog() = default;

void PickValueDialog::_on_unique_value_received(const QVariantList& values) {
    unique_values = values;
    values_received = true;
    setWindowTitle(QStringLiteral("col[") + selected_column + QStringLiteral("] (") +
                   QString::number(unique_values.size()) + QStringLiteral(" unique values)"));
    // Missing and mixed values have a place in this order, so sorting never fails.
    std::stable_sort(unique_values.begin(), unique_values.end(), filter_values::value_less);
    ui->listWidget->clear();
    ui->listWidget->addItem(checkable_row(kSelectAll));
    // Missing values go directly below "Select All" in the order met: the first at row 1, the
    // second at row 2. Rows may therefore be ordered differently from unique_values, so don't use
    // a row number as an index into it.
    int blank_rows = 0;
    for (const QVariant& v : unique_values) {
        QListWidgetItem* item = checkable_row(filter_values::value_text(v));
        if (filter_values::is_missing(v)) {
            item->setData(MissingRole, true);
            ui->listWidget->insertItem(1 + blank_rows++, item);
        } else {
            ui->listWidget->addItem(item);
        }
    }
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    // The provider was asked for at most this many values, so a full batch cannot be told from a
    // truncated one; the notice appears at exactly the limit too.
    if (unique_values.size() >= AppDef::MAX_UNIQUE_VALUES_TO_GET)
        msg_box.error(selected_column + QStringLiteral(" column has many unique values.\nOnly displaying first ") +
                      QString::number(AppDef::MAX_UNIQUE_VALUES_TO_GET) + QStringLiteral("."));
}

// Acts only on the "Select All" row, and only one way: changing a single value leaves the "Select
// All" box as it is. Setting check states here does not emit itemClicked, so the handler is not
// entered again.
void PickValueDialog::on_list_widget_clicked_(QListWidgetItem* item) {
    if (!item || !values_received || item->text() != kSelectAll) return;
    const Qt::CheckState state = item->checkState();
    for (int i = 1; i < ui->listWidget->count(); ++i) ui->listWidget->item(i)->setCheckState(state);
}
