#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <memory>

#include "preferences_window/settings_dialog.h"
#include "ui_settings_dialog.h"

namespace {
halvoracore::CloudRegionDef region() { return {QStringLiteral("AWS"), "eu-west-1", "Europe (Ireland)"}; }
}  // namespace

TEST(SettingsDialog, OneCloudPageForTheRegion) {
    std::unique_ptr<SettingsDialog> dialog(HLVDialog::create<SettingsDialog>(nullptr, nullptr, region()));
    ASSERT_EQ(dialog->ui->tab_holder->count(), 1);  // the form's own page is gone
    EXPECT_EQ(dialog->ui->tab_holder->tabText(0), "Cloud");
    EXPECT_EQ(dialog->ui->tab_holder->currentIndex(), 0);
    ASSERT_EQ(dialog->tab_list.size(), 1);
    auto* page = dynamic_cast<SettingsFleetPage*>(dialog->tab_list.front());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->region, region());
    EXPECT_EQ(page->objectName(), "settings_fleet_page");
}

TEST(SettingsDialog, SaveAndCancelBothClose) {
    for (auto button : {QDialogButtonBox::Save, QDialogButtonBox::Cancel}) {
        std::unique_ptr<SettingsDialog> dialog(HLVDialog::create<SettingsDialog>(nullptr, nullptr, region()));
        dialog->show();
        dialog->ui->button_box->button(button)->click();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
    }
}
