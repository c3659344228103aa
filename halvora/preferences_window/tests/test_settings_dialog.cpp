/*
 * Builds the settings dialog through HLVDialog::create with no parent, no runtime context and one
 * fixed region, then looks straight into its public ui, tab_list and child widgets. The first two
 * tests check the page and the buttons; the last one depends on the environment it is run in.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <memory>

#include "halvoracore/settings/credential_store.h"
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
    // dynamic_cast gives null for a page of another type, so the ASSERT below stops the test
    // before page is dereferenced.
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
        // Save is expected to end in Rejected too, so result() does not tell a caller which of the
        // two buttons was pressed.
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
    }
}

// Run without a session bus and, through with_keyring.sh, with a desktop keyring.
TEST(SettingsDialog, TheCloudPageSaysOnceWhenTheSecretsAreInTheFile) {
    halvoracore::CredentialStore::instance().reopen();
    std::unique_ptr<SettingsDialog> dialog(HLVDialog::create<SettingsDialog>(nullptr, nullptr, region()));
    const QList<QLabel*> notes = dialog->findChildren<QLabel*>(QStringLiteral("keyring_note_label"));
    // An unset variable reads as an empty string, which is not "unlocked", so a plain run expects
    // the note.
    if (qEnvironmentVariable("HALVORA_TEST_KEYRING") == QLatin1String("unlocked")) {
        EXPECT_TRUE(notes.isEmpty());
        return;
    }
    ASSERT_EQ(notes.size(), 1);
    EXPECT_TRUE(notes[0]->text().startsWith("No desktop keyring answered"));
    EXPECT_TRUE(notes[0]->text().contains(halvoracore::CredentialStore::file_path()));
}
