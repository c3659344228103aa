// The launch dialog: what it proposes, how the machine type and region
// steer the templates, and fetches that end late or after the dialog.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QToolButton>

#include "fleet_common/cloud_launch_dialog.h"
#include "fleet_common/get_instance_templates_thread.h"
#include "fleet_common/launch_advanced_widget.h"
#include "fleet_common/launch_core_widget.h"
#include "fold_box/collapsible_box.h"
#include "frame_fixture.h"
#include "halvoracore/settings/core_conf.h"
#include "moto_server.h"
#include "runtime_context/thread_manager.h"
#include "test_support.h"
#include "ui_cloud_launch_adv_widget.h"
#include "ui_cloud_launch_core_widget.h"

using namespace halvoracore;

namespace {

// Opens the real dialog on the fixture's window and context, and reaches its controls through the
// ui members of the two forms.
class LaunchDialogTest : public FrameTest {
protected:
    void TearDown() override {
        // Closed before the wait, since a fetch may outlive its dialog but not the context.
        dialog.reset();
        // Fetches read the context: none may outlive it.
        halvora_test::wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 30000);
        FrameTest::TearDown();
    }
    void open() {
        dialog.reset(HLVDialog::create<CloudLaunchDialog>(win.get(), ctx.get()));
    }
    // The button box is disabled while a fetch is pending, so its return to enabled marks the end
    // of the latest one.
    void wait_fetched() {
        ASSERT_TRUE(halvora_test::wait_until([&] { return dialog->button_box->isEnabled(); }, 30000));
    }
    QComboBox* regions() const { return dialog->launch_core_widget->ui->cloud_region_combo; }
    QComboBox* types() const { return dialog->launch_core_widget->ui->node_type_combo; }
    QComboBox* templates() const { return dialog->advanced_options_widget->ui->instance_template_combobox; }
    QPushButton* ok() const { return dialog->button_box->button(QDialogButtonBox::Ok); }
    QStringList template_names() const {
        QStringList out;
        for (int i = 0; i < templates()->count(); ++i) out << templates()->itemText(i);
        return out;
    }
    // Entries read like "t3.small [vCPU= 2] ...". The added space ends the type's name, so a
    // longer name with the same beginning does not match.
    void choose_type(const QString& type) { types()->setCurrentIndex(types()->findText(type + " ", Qt::MatchStartsWith)); }
    // The day falls in January 2024, so a higher number means a newer template.
    static InstanceTemplate tmpl(const QString& name, bool gpu, int day) {
        return {name, name, gpu, QDateTime(QDate(2024, 1, day), QTime(0, 0), Qt::UTC)};
    }
    // Must run before open(), because the dialog proposes the default account's region while it is
    // being built.
    void use_aws_account(const QString& region) {
        CloudConf aws("AWS", region, "123456789012", "ann", "AKIATEST", "secret", QString());
        core_conf_glbl.add_cloud_config_as_default(aws);
    }

    halvora_test::StoredAccounts accounts;
    std::unique_ptr<CloudLaunchDialog> dialog;
};

}  // namespace

TEST_F(LaunchDialogTest, OpensWithTheDefaultsFoldedAndOneTemplateOfThisMachine) {
    // Read before opening, so the expected name follows from the stored number: 4 would give "Node
    // 5".
    const int latest = core_conf_glbl.cloud_latest_node_number();
    open();
    EXPECT_EQ(dialog->windowTitle(), "Launch new AWS cloud node");
    EXPECT_EQ(regions()->itemText(0), "Please select");
    // One more than the regions, for "Please select" at index 0.
    EXPECT_EQ(regions()->count(), CloudRegions::region_list().size() + 1);
    EXPECT_EQ(regions()->currentText(), "This machine  [local] ");
    EXPECT_EQ(types()->currentText(), "t3.small [vCPU= 2] [GPU= 0] [memory= 2GB]");
    EXPECT_EQ(dialog->advanced_options_widget->ui->name_edit->text(), "Node " + QString::number(latest + 1));
    EXPECT_EQ(dialog->advanced_options_widget->ui->disk_size_edit->text(), "64");
    EXPECT_EQ(dialog->entered_disk_size(), std::optional<int>(64));
    EXPECT_FALSE(dialog->advanced_options_widget_box->toggle_button->isChecked());
    EXPECT_TRUE(dialog->advanced_options_widget_box->content_area->isHidden());
    // One fetch: the buttons wait for it.
    EXPECT_FALSE(dialog->button_box->isEnabled());
    EXPECT_EQ(dialog->latest_fetch_number, 1u);
    wait_fetched();
    ASSERT_EQ(templates()->count(), 1);
    EXPECT_TRUE(templates()->itemText(0).endsWith("(this machine)"));
    EXPECT_TRUE(dialog->selected_instance_template());
    EXPECT_TRUE(ok()->isEnabled());

    // Going back to "Please select" turns OK off but starts no fetch: the number stays 1 and the
    // template already listed remains.
    regions()->setCurrentIndex(0);
    EXPECT_FALSE(ok()->isEnabled());
    EXPECT_FALSE(dialog->selected_cloud_region_def());
    EXPECT_EQ(dialog->latest_fetch_number, 1u);
    EXPECT_EQ(templates()->count(), 1);
    // A disabled box makes its buttons report disabled whatever their own state, so OK is asked
    // relative to the box with isEnabledTo().
    regions()->setCurrentIndex(1);
    // OK's own state is back; the box waits for the new fetch.
    EXPECT_TRUE(ok()->isEnabledTo(dialog->button_box));
    EXPECT_FALSE(dialog->button_box->isEnabled());
    EXPECT_EQ(dialog->latest_fetch_number, 2u);
    wait_fetched();
    EXPECT_TRUE(ok()->isEnabled());

    QLineEdit* disk = dialog->advanced_options_widget->ui->disk_size_edit;
    // An empty field and a lone sign hold no number and give none, while 0 is a real value and
    // must not be taken for a missing one.
    for (const auto& [text, want] : QList<std::pair<QString, std::optional<int>>>{
             {"0", 0}, {"999", 999}, {"", std::nullopt}, {"+", std::nullopt}}) {
        disk->setText(text);
        EXPECT_EQ(dialog->entered_disk_size(), want) << text.toStdString();
    }
    // setText() does not hold back text the validator rejects, so the four-digit value lands in
    // the field and only hasAcceptableInput() tells that it is out of range.
    disk->setText("1000");
    EXPECT_FALSE(disk->hasAcceptableInput());
    // The blanks at both ends show that the name is handed over untrimmed.
    dialog->advanced_options_widget->ui->name_edit->setText(" My node ");
    EXPECT_EQ(dialog->entered_name(), " My node ");
}

// Puts a known list in place of the fetched one; each change of type then refills the combo from
// that list without a new fetch.
TEST_F(LaunchDialogTest, TheTypeSetsTheDiskDefaultAndTheKindOfTemplatesNewestFirst) {
    open();
    wait_fetched();
    // Equal dates keep the core's order.
    dialog->_instance_templates = QList<InstanceTemplate>{tmpl("cpu old", false, 1), tmpl("gpu", true, 5),
                                                          tmpl("cpu new a", false, 9), tmpl("cpu new b", false, 9),
                                                          tmpl("cpu mid", false, 4)};
    // A typed size does not survive a change of type: 12 becomes 128 for the GPU type and then 64
    // for the one without.
    dialog->advanced_options_widget->ui->disk_size_edit->setText("12");
    choose_type("g4dn.xlarge");
    EXPECT_EQ(dialog->advanced_options_widget->ui->disk_size_edit->text(), "128");
    EXPECT_EQ(template_names(), QStringList{"gpu"});
    choose_type("t3.medium");
    EXPECT_EQ(dialog->advanced_options_widget->ui->disk_size_edit->text(), "64");
    // The GPU template is dropped and the rest are ordered by days 9, 9, 4, 1; "a" stays before
    // "b" because it comes first in the list.
    EXPECT_EQ(template_names(), (QStringList{"cpu new a", "cpu new b", "cpu mid", "cpu old"}));
    EXPECT_EQ(dialog->selected_instance_template()->friendly_name, "cpu new a");
    dialog->_instance_templates = QList<InstanceTemplate>{tmpl("gpu", true, 5)};
    // A type other than the current one, since choosing the same index again would emit no signal
    // and leave the old entries. Only a GPU template is left, so nothing matches.
    choose_type("t3.large");
    EXPECT_EQ(templates()->count(), 0);
    EXPECT_FALSE(dialog->selected_instance_template());
}

// Calls the finish handler directly with jobs that were never started, which fixes the order of
// the answers instead of leaving it to timing.
TEST_F(LaunchDialogTest, OnlyTheLatestFetchFillsTheTemplatesAndBringsTheButtonsBack) {
    open();
    wait_fetched();
    regions()->setCurrentIndex(2);  // a second region: fetch 2
    regions()->setCurrentIndex(3);  // and a third: fetch 3
    // Taken from the dialog rather than assumed, so the two jobs below are numbered relative to
    // the real latest fetch.
    const quint64 latest = dialog->latest_fetch_number;
    EXPECT_GE(latest, 3u);
    // An earlier region's answer coming after: dropped.
    GetInstanceTemplatesThread stale(nullptr, ctx.get(), std::nullopt, nullptr);
    stale.fetch_number = latest - 1;
    stale.instance_templates = QList<InstanceTemplate>{tmpl("from region A", false, 1)};
    dialog->_get_instance_templates_finished(&stale);
    EXPECT_FALSE(template_names().contains("from region A"));
    // A late answer must not bring the buttons back either, because the latest fetch is still
    // pending.
    EXPECT_FALSE(dialog->button_box->isEnabled());
    GetInstanceTemplatesThread current(nullptr, ctx.get(), std::nullopt, nullptr);
    current.fetch_number = latest;
    current.instance_templates = QList<InstanceTemplate>{tmpl("from region B", false, 1)};
    // Carries the latest number, so its list is taken over and the box is enabled.
    dialog->_get_instance_templates_finished(&current);
    EXPECT_EQ(template_names(), QStringList{"from region B"});
    EXPECT_TRUE(dialog->button_box->isEnabled());
}

TEST_F(LaunchDialogTest, WithoutAnAccountNothingIsFetchedAndNoRegionChosen) {
    core_conf_glbl.keep_empty_account_list(true);
    open();
    // The switch sits on the global configuration and is needed only while the dialog is built, so
    // it is set back at once.
    core_conf_glbl.keep_empty_account_list(false);
    EXPECT_EQ(dialog->latest_fetch_number, 0u);
    EXPECT_EQ(regions()->currentIndex(), 0);
    EXPECT_FALSE(ok()->isEnabled());
    // With no fetch to wait for, the box itself stays enabled; only OK is off, for want of a
    // region.
    EXPECT_TRUE(dialog->button_box->isEnabled());
}

// Qt aborts the process when a QThread object is destroyed while still running, so closing the
// dialog must leave its waiting fetch alive.
TEST_F(LaunchDialogTest, ClosingWhileAnAwsRegionKeepsTheFetchWaitingNeverAborts) {
    // A listener that never answers: each fetch waits for its read limit.
    QTcpServer silent;
    // No port is given, so the system picks a free one; serverPort() is known only after this
    // call.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const halvora_test::ScopedAwsEndpoint endpoint(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    use_aws_account("eu-west-1");
    // Ten rounds leave several fetches waiting at once, each belonging to a dialog that is already
    // gone.
    for (int i = 0; i < 10; ++i) {
        open();
        EXPECT_EQ(regions()->currentText(), "Europe (Ireland)  [eu-west-1] ");
        EXPECT_FALSE(dialog->button_box->isEnabled());
        dialog->reject();
        dialog.reset();
    }
    // Shows that the dialogs really went before their fetches; had these all ended already, the
    // test would prove nothing.
    EXPECT_FALSE(ctx->thread_manager->dynamic_threads().isEmpty());
    // Waited for here rather than in TearDown(), because the listener and the endpoint are locals
    // and end with the test body.
    EXPECT_TRUE(halvora_test::wait_until([&] { return ctx->thread_manager->dynamic_threads().isEmpty(); }, 60000));
}
