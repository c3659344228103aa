/*
 * Fills the generated form with a logo scaled to fit 50 by 50 pixels and the application version.
 */
#include "prep_forms/about_dialog.h"

#include <QPixmap>

#include "shared/app_def.h"
#include "ui_aboutdialog.h"

AboutDialog::AboutDialog(QWidget* parent, RuntimeContext* runtime_context)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_about_dialog>()) {
    ui->setupUi(this);
    const QPixmap logo(QStringLiteral(":/rc/img/halvora.png"));
    ui->header_img_label->setPixmap(logo.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ui->header_label->setText(QStringLiteral("Halvora AI version ") + AppDef::APP_VERSION);
    // Runs last, because the size follows from the logo and text set above.
    adjustSize();
}

AboutDialog::~AboutDialog() = default;
