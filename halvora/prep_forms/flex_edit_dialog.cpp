/*
 * Loads the form and enlarges its text; the destructor sits here, where the form's class is
 * complete.
 */
#include "prep_forms/flex_edit_dialog.h"

#include "ui_flexeditdialog.h"

FlexEditDialog::FlexEditDialog(QWidget* parent, RuntimeContext* runtime_context)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_FlexEditDialog>()) {
    ui->setupUi(this);
    change_font_size(ui->mainPlainTextEdit, 5);
}

FlexEditDialog::~FlexEditDialog() = default;
