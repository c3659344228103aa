/*
 * Shows a given log text in a Courier New text area and records in save_clicked whether Save was
 * pressed.
 */
#include "prep_forms/activity_log_dialog.h"

#include <QDialogButtonBox>
#include <QPushButton>

#include "halvoracore/base/err.h"
#include "ui_activitylogdialog.h"

ActivityLogDialog::ActivityLogDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& activity_log,
                                     const QString& title)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_ActivityLogDialog>()) {
    ui->setupUi(this);
    save_clicked = false;
    setWindowTitle(title);
    // The member keeps the text as passed in; edits in the widget do not reach it.
    this->activity_log = activity_log;
    change_font_size(ui->activityLogsTextEdit, 1, std::nullopt, std::nullopt, QStringLiteral("Courier New"));
    ui->activityLogsTextEdit->setPlainText(activity_log);
    connect(ui->buttonBox->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
            [this] { halvoracore::run_guarded([this] { on_save_(); }); });
}

ActivityLogDialog::~ActivityLogDialog() = default;

// Sets the flag and nothing else; it does not close the dialog.
void ActivityLogDialog::on_save_() { save_clicked = true; }
