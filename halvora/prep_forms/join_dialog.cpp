/*
 * Lets the user pick the key columns for joining one worksheet to another. The constructor sorts
 * the given worksheets by tab name: the one named like this tab supplies the left columns, the
 * others become choices on the right. Choosing a right worksheet loads its columns, and a change
 * on either side tries to select the same column name on the right. The result stays in the form's
 * widgets.
 */
#include "prep_forms/join_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/worksheet/ws.h"
#include "halvoracore/worksheet/wsm.h"
#include "ui_joindialog.h"

using namespace halvoracore;

namespace {
// Added without item data, unlike the real entries, so an invalid currentData() means that nothing
// is chosen.
const QString kPleaseSelect = QStringLiteral("Please Select");

// Gives an empty list when the manager has no current worksheet.
QStringList current_columns(WorksheetManager* wsm) {
    const WorksheetPtr ws = wsm->ws.get();
    return ws ? ws->meta().columns : QStringList();
}
}  // namespace

JoinDialog::JoinDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name,
                       const QList<WorksheetManager*>& wsm_list, const std::optional<QString>& selected_col_name)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_join_dialog>()) {
    ui->setupUi(this);
    this->wsm_list = wsm_list;
    this->tab_name = tab_name;
    setWindowTitle(QStringLiteral("Join ") + tab_name + QStringLiteral(" with another worksheet"));
    ui->left_ws_label->setText(tab_name);
    ui->left_col_combo->clear();
    ui->left_col_combo->addItem(kPleaseSelect);
    ui->right_ws_combo->clear();
    ui->right_ws_combo->addItem(kPleaseSelect);
    for (WorksheetManager* wsm : wsm_list) {
        if (wsm->tab_name == tab_name) {
            for (const QString& c : current_columns(wsm)) ui->left_col_combo->addItem(c, c);
        } else {
            ui->right_ws_combo->addItem(wsm->tab_name, wsm->tab_name);
        }
    }
    // Connected after the combo boxes are filled, so filling them does not run the handlers, but
    // before the preselection below, which does.
    connect(ui->left_col_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { left_column_changed_(); }));
    connect(ui->right_ws_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { right_worksheet_changed_(); }));
    if (selected_col_name) ui->left_col_combo->setCurrentText(*selected_col_name);
    connect(ui->advanced_options_check, &QCheckBox::clicked, this,
            guard([this](bool) { show_hide_advanced_options_(); }));
    show_hide_advanced_options_();
    adjustSize();
}

// Needs the complete Ui_join_dialog, which the header only forward-declares.
JoinDialog::~JoinDialog() = default;

// Starts again from the placeholder each time, so no column of the previously chosen worksheet
// lingers. With the right worksheet back on its placeholder, the list stays that way.
void JoinDialog::right_worksheet_changed_() {
    ui->right_col_combo->clear();
    ui->right_col_combo->addItem(kPleaseSelect);
    const QVariant chosen = ui->right_ws_combo->currentData();
    if (!chosen.isValid()) return;
    for (WorksheetManager* wsm : wsm_list) {
        if (wsm->tab_name != chosen.toString()) continue;
        const WorksheetPtr ws = wsm->ws.get();
        QStringList columns;
        // Prefers the columns of the original data frame, which may differ from those the
        // worksheet shows now; the current ones serve only when there is no original.
        const DataFrameHandle original = ws ? ws->original_df() : DataFrameHandle();
        if (original) {
            columns = original.columns();
        } else {
            logger->warning(QStringLiteral("Joining to a ws in UI and original_df is None?"));
            columns = current_columns(wsm);
        }
        for (const QString& c : columns) {
            ui->right_col_combo->addItem(c, c);
            // With id chosen on the left and id and qty on the right, id is selected as it is
            // added. Without a match the placeholder remains.
            if (ui->left_col_combo->currentText() == c) ui->right_col_combo->setCurrentText(c);
        }
    }
}

// Selects the right column named like the left one. If there is none, the right side keeps its
// choice; if the left goes back to its placeholder, so does the right.
void JoinDialog::left_column_changed_() {
    const QVariant left = ui->left_col_combo->currentData();
    const int count = ui->right_col_combo->count();
    for (int i = 0; i < count; ++i) {
        const QVariant right = ui->right_col_combo->itemData(i);
        // Both placeholders carry no data, so they match each other.
        if (right.isValid() == left.isValid() && (!left.isValid() || right.toString() == left.toString())) {
            ui->right_col_combo->setCurrentIndex(i);
            return;
        }
    }
}

// Only visibility changes: values set in the advanced fields stay in the widgets after they are
// hidden.
void JoinDialog::show_hide_advanced_options_() {
    const bool shown = ui->advanced_options_check->isChecked();
    ui->join_technique_label->setVisible(shown);
    ui->join_technique_combo->setVisible(shown);
    ui->suffix_label->setVisible(shown);
    ui->suffix_edit->setVisible(shown);
    ui->add_summary_check->setVisible(shown);
    adjustSize();
}
