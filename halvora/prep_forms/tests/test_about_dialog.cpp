/*
 * Builds the about dialog without showing it and checks its version line and logo size.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <memory>

#include "prep_forms/about_dialog.h"
#include "shared/app_def.h"
#include "ui_aboutdialog.h"

TEST(AboutDialog, ShowsTheVersionLineAndTheScaledLogo) {
    std::unique_ptr<AboutDialog> dialog(HLVDialog::create<AboutDialog>(nullptr, nullptr));
    EXPECT_EQ(dialog->ui->header_label->text(), "Halvora AI version " + AppDef::APP_VERSION);
    const QPixmap* logo = dialog->ui->header_img_label->pixmap();
    ASSERT_NE(logo, nullptr);
    EXPECT_LE(logo->width(), 50);
    EXPECT_LE(logo->height(), 50);
    // One side must reach 50, so a logo merely smaller than the box fails.
    EXPECT_TRUE(logo->width() == 50 || logo->height() == 50);
}
