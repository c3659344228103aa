/*
 * Shows the welcome text and, when OK is clicked with the box ticked, turns the welcome off
 * through options_store.
 */
#include "prep_forms/welcome_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>

#include "halvoracore/base/err.h"
#include "options_store/options_store.h"
#include "ui_welcomedialog.h"

WelcomeDialog::WelcomeDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& title)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_WelcomeDialog>()) {
    ui->setupUi(this);
    setWindowTitle(title);
    options_store = std::make_unique<OptionsStore>();
    change_font_size(ui->welcome_label, 4);
    // Follows the creation of options_store, which on_ok_ uses. The form must contain an Ok
    // button, since button() returns null without one.
    connect(ui->buttonBox->button(QDialogButtonBox::Ok), &QPushButton::clicked, this,
            [this] { halvoracore::run_guarded([this] { on_ok_(); }); });
}

WelcomeDialog::~WelcomeDialog() = default;

void WelcomeDialog::on_ok_() {
    // An unticked box writes nothing, so the stored setting stays as it was.
    if (ui->do_not_show_again_checkbox->isChecked()) options_store->set_display_welcome_dialog(false);
}
