// The Cloud page's account selector over core_conf_glbl in the test's HOME:
// the items and the default mark, the details with masked keys, the create
// entry (cancelled and accepted), the new-user state, and Save's region.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <functional>

#include "account_wizard/add_cloud_user_dialog.h"
#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "halvoracore/settings/core_conf.h"
#include "preferences_window/settings_cloud_user_widget.h"
#include "preferences_window/settings_dialog.h"
#include "test_support.h"
#include "ui_settings_cloud_user_widget.h"
#include "ui_settings_dialog.h"

using namespace halvoracore;

namespace {

// The expected labels AKI...678 and sel...vut come from the ends of these two strings, so change
// them together.
const QString kKey = QStringLiteral("AKIASELECTOR12345678");
const QString kSecret = QStringLiteral("selector/secret+key-0987654321zyxwvut");

// Takes the user first, while the CloudConf constructor wants region, account, user. Passing empty
// keys and a profile gives a profile account.
CloudConf aws(const QString& user, const QString& account, const QString& region, const QString& key = kKey,
              const QString& secret = kSecret, const QString& profile = QString()) {
    return CloudConf("AWS", region, account, user, key, secret, profile);
}

// The stored accounts: "This machine" (unless `empty`), then `accounts`, with the default given.
void store(const QList<CloudConf>& accounts, std::optional<int> default_index, bool empty = false) {
    core_conf_glbl.init();
    // The configuration is global to the process, so accounts left by an earlier test or table row
    // are dropped first.
    core_conf_glbl.config.remove_section("cloud");
    core_conf_glbl.keep_empty_account_list(empty);
    for (const CloudConf& c : accounts) core_conf_glbl.add_cloud_config_as_default(c);
    // Set after the loop, because each add makes its own account the default. With "This machine"
    // at index 0, the given accounts start at 1.
    core_conf_glbl.set_cloud__default_config_index(default_index);
}

// Asked of CoreConf at run time, so the expected texts do not depend on a fixed user name.
QString me() { return CoreConf::this_machine_account().user_name; }

// Fixture that builds the selector over the global configuration and answers the modal add dialog
// from a timer. A test calls store() first, then make(), because the widget reads the
// configuration while it is constructed.
class Selector : public ::testing::Test {
protected:
    // The flag sits in the global configuration and would otherwise carry over into the next test.
    void TearDown() override { core_conf_glbl.keep_empty_account_list(false); }

    std::unique_ptr<SettingsCloudUserWidget> make() {
        // The callback captures the fixture and counts accepted add dialogs in `changed`.
        return std::make_unique<SettingsCloudUserWidget>(nullptr, ctx.get(), CloudRegions::region_list().first(),
                                                          [this] { ++changed; });
    }
    // Joins text and item data as "text|data", so one comparison covers both what is shown and the
    // index that save() would store.
    static QStringList items(SettingsCloudUserWidget* w) {
        QStringList out;
        for (int i = 0; i < w->ui->config_combobox->count(); ++i)
            out << w->ui->config_combobox->itemText(i) + "|" + w->ui->config_combobox->itemData(i).toString();
        return out;
    }
    // The order matters to callers: positions 3 and 4 are the access key and the secret key.
    static QStringList labels(SettingsCloudUserWidget* w) {
        return {w->ui->profile_value_label->text(), w->ui->account_id_value_label->text(),
                w->ui->username_value_label->text(), w->ui->access_key_value_label->text(),
                w->ui->secret_key_value_label->text()};
    }
    // Answers the add dialog that the next modal run opens: `store_it` stores an
    // account and accepts, else it is cancelled.
    void answer_add_dialog(std::function<void()> store_it) {
        // Reset per call, so a test expects 1 after each dialog and not a running total.
        answered = 0;
        // Call this before the action that opens the dialog: exec() blocks the test, and its event
        // loop is what runs this timer.
        QTimer::singleShot(0, [this, store_it] { poll_add_dialog(store_it); });
    }
    void poll_add_dialog(std::function<void()> store_it) {
        // Null when no modal widget is active and also when the active one is of another type;
        // both cases try again after 10 ms.
        auto* d = qobject_cast<AddCloudUserDialog*>(QApplication::activeModalWidget());
        if (!d) {
            QTimer::singleShot(10, [this, store_it] { poll_add_dialog(store_it); });
            return;
        }
        ++answered;
        // An empty function, as passed by answer_add_dialog({}), selects the cancel branch.
        if (store_it) {
            // Stored before accept(), because the selector rereads the configuration as soon as
            // exec() returns.
            store_it();
            d->accept();
        } else {
            d->reject();
        }
    }

    // Declared before ctx, which keeps a pointer to it: members are destroyed in reverse order, so
    // the context goes first.
    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx = std::make_unique<RuntimeContext>(&window);
    int changed = 0;
    int answered = 0;
};

}  // namespace

TEST_F(Selector, ItemsDefaultMarkAndDetails) {
    const CloudConf a = aws("alice", "111", "eu-west-1");
    // Both keys have seven characters, the shortest length that is shown masked.
    const CloudConf b = aws("bob", "222", "us-east-1", "AKIABOB", "1234567", QString());
    const CloudConf c = aws("carol", "333", "eu-west-1", QString(), QString(), "dev");
    const QString create = " (+) Create New  |-1";
    const QString here = me() + "-this-machine";
    // Rows pair a stored state with what the combo and labels must show. For {a, b} and default 2
    // the indexes are this machine 0, alice 1, bob 2, so bob carries the mark and is current.
    // Defaults 5 and -1 match no entry: nothing is marked and the first item stays current.
    const struct {
        const char* what;
        QList<CloudConf> accounts;
        std::optional<int> default_index;
        QStringList items;
        int current;
        QStringList labels;  // profile, account id, user, access key, secret key
    } rows[] = {
        {"this machine only", {}, 0, {here + "- (Default)|0", create}, 0, {"", "this-machine", me(), "", ""}},
        {"this machine and an AWS default", {a}, 1, {here + "|0", "alice-111- (Default)|1", create}, 1,
         {"", "111", "alice", "AKI...678", "sel...vut"}},
        {"three, default 2", {a, b}, 2, {here + "|0", "alice-111|1", "bob-222- (Default)|2", create}, 2,
         {"", "222", "bob", "AKI...BOB", "123...567"}},
        {"a default that matches nothing", {a, c}, 5, {here + "|0", "alice-111|1", "carol-333|2", create}, 0,
         {"", "this-machine", me(), "", ""}},
        {"a negative default", {c}, -1, {here + "|0", "carol-333|1", create}, 0, {"", "this-machine", me(), "", ""}},
    };
    for (const auto& r : rows) {
        store(r.accounts, r.default_index);
        auto w = make();
        EXPECT_EQ(items(w.get()), r.items) << r.what;
        EXPECT_EQ(w->ui->config_combobox->currentIndex(), r.current) << r.what;
        EXPECT_EQ(labels(w.get()), r.labels) << r.what;
        // isHidden() reads the widget's own flag; isVisible() would be false here in any case, as
        // the selector is never shown.
        EXPECT_FALSE(w->ui->existing_user_group_box->isHidden()) << r.what;
        EXPECT_TRUE(w->ui->new_user_group_box->isHidden()) << r.what;
    }
}

// A key account's masked keys give way to empty labels for "This machine" and
// for a profile account, and a short key is never half shown.
TEST_F(Selector, KeyLabelsNeverKeepAnEarlierAccountsKeys) {
    // The indexes are this machine 0, alice 1, carol 2, dan 3, and alice is the default.
    store({aws("alice", "111", "eu-west-1"), aws("carol", "333", "eu-west-1", QString(), QString(), "dev"),
           aws("dan", "444", "eu-west-1", "AKIA123", "123456")},
          1);
    auto w = make();
    EXPECT_EQ(w->ui->access_key_value_label->text(), "AKI...678");
    // Starts from alice, so each step changes the index and fires the signal. Going 1 to 0 and 1
    // to 3 leaves an account with long keys for one whose labels must be emptied, in full or for
    // the secret alone.
    for (int i : {0, 2, 1, 3}) {
        w->ui->config_combobox->setCurrentIndex(i);
        const QStringList l = labels(w.get());
        const bool keys = i == 1;
        // Dan's access key has seven characters and is masked, while his six-character secret
        // gives an empty label.
        EXPECT_EQ(l[3], keys ? "AKI...678" : i == 3 ? "AKI...123" : "") << i;
        EXPECT_EQ(l[4], keys ? "sel...vut" : "") << i;  // 6 characters: not shown
    }
    EXPECT_EQ(w->ui->profile_value_label->text(), QString());
    w->ui->config_combobox->setCurrentIndex(2);
    EXPECT_EQ(w->ui->profile_value_label->text(), "dev");
}

TEST_F(Selector, TheCreateEntryCancelledAndAccepted) {
    // The default is 0 while the test selects alice at 1, so a return to the default can be told
    // from staying put.
    store({aws("alice", "111", "eu-west-1")}, 0);
    auto w = make();
    w->ui->config_combobox->setCurrentIndex(1);
    const QStringList alice = labels(w.get());

    answer_add_dialog({});
    // Returns after the dialog has closed, because exec() runs inside the index signal; the checks
    // can follow at once.
    w->ui->config_combobox->setCurrentIndex(2);  // the create entry
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(w->ui->config_combobox->currentIndex(), 0);  // back on the default, labels untouched
    EXPECT_EQ(labels(w.get()), alice);
    EXPECT_EQ(changed, 0);

    answer_add_dialog([] { core_conf_glbl.add_cloud_config_as_default(aws("eve", "555", "us-east-1")); });
    // The combo stands on 0 and the create entry is still at 2, so this opens the dialog again.
    w->ui->config_combobox->setCurrentIndex(2);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(changed, 1);
    // Position 2 is now eve: the rebuilt combo holds this machine, alice, eve and the create
    // entry, four items in all.
    EXPECT_EQ(w->ui->config_combobox->currentIndex(), 2);
    EXPECT_EQ(w->ui->config_combobox->currentText(), "eve-555- (Default)");
    EXPECT_EQ(w->ui->config_combobox->count(), 4);

    // Accepted with no default stored: refreshed and called back all the same.
    answer_add_dialog([] { core_conf_glbl.set_cloud__default_config_index(std::nullopt); });
    // Eve's account has moved the create entry from 2 to 3.
    w->ui->config_combobox->setCurrentIndex(3);
    EXPECT_EQ(changed, 2);
    // Without a default the rebuilt combo stays on its first item.
    EXPECT_EQ(w->ui->config_combobox->currentIndex(), 0);
}

TEST_F(Selector, NothingStoredShowsTheNewUserStateWhoseButtonAdds) {
    // The third argument keeps the account list empty, so not even "This machine" is listed.
    store({}, std::nullopt, true);
    auto w = make();
    EXPECT_FALSE(w->ui->new_user_group_box->isHidden());
    EXPECT_TRUE(w->ui->existing_user_group_box->isHidden());
    // The combo is filled only for existing accounts, so the create entry is absent as well.
    EXPECT_EQ(w->ui->config_combobox->count(), 0);

    std::optional<CloudRegionDef> announced;
    QObject receiver;
    ctx->signals->connect_to_on_cloud_set_current_region([&](const CloudRegionDef& r) { announced = r; }, &receiver);
    // Saving with an empty combo must leave the default unset and not turn it into index 0.
    w->save();
    EXPECT_FALSE(core_conf_glbl.cloud__default_config_index());
    EXPECT_FALSE(announced);

    answer_add_dialog([] { core_conf_glbl.add_cloud_config_as_default(aws("alice", "111", "eu-west-1")); });
    w->ui->create_user_button->click();
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(w->ui->new_user_group_box->isHidden());
    EXPECT_FALSE(w->ui->existing_user_group_box->isHidden());
    // Alice gets index 0 here, since no "This machine" entry precedes her.
    EXPECT_EQ(items(w.get()), (QStringList{"alice-111- (Default)|0", " (+) Create New  |-1"}));
    EXPECT_EQ(w->ui->username_value_label->text(), "alice");
    EXPECT_EQ(changed, 1);
}

TEST_F(Selector, SaveMakesTheCurrentOneTheDefaultAndAnnouncesItsRegion) {
    // Begins with default 0, so the first save has to move it to 1 and the second back to 0.
    store({aws("alice", "111", "eu-west-1")}, 0);
    auto w = make();
    QList<CloudRegionDef> announced;
    QObject receiver;
    ctx->signals->connect_to_on_cloud_set_current_region([&](const CloudRegionDef& r) { announced << r; }, &receiver);
    w->ui->config_combobox->setCurrentIndex(1);
    w->save();
    w->ui->config_combobox->setCurrentIndex(0);
    w->save();
    // Lets deliveries still waiting in the event queue arrive before they are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(core_conf_glbl.cloud__default_config_index(), std::optional<int>(0));
    ASSERT_EQ(announced.size(), 2);
    // The selector was built with the first region of the list, yet the region announced is that
    // of the saved account.
    EXPECT_EQ(announced[0], *CloudRegions::find_by_name("eu-west-1"));
    EXPECT_EQ(announced[1], CloudRegions::region_list().first());
    EXPECT_EQ(announced[1].long_name, "This machine");
}

// Save goes through the page; Cancel keeps what the add dialog stored.
TEST_F(Selector, TheSettingsDialogSavesThroughItsPage) {
    store({aws("alice", "111", "eu-west-1")}, 0);
    // Made through create() because the dialog's constructor is protected.
    std::unique_ptr<SettingsDialog> dialog(
        HLVDialog::create<SettingsDialog>(&window, ctx.get(), CloudRegions::region_list().first()));
    // The Cloud page is the first tab added, hence the front of tab_list.
    auto* page = dynamic_cast<SettingsFleetPage*>(dialog->tab_list.front());
    ASSERT_TRUE(page && page->cloud_user_widget);
    page->cloud_user_widget->ui->config_combobox->setCurrentIndex(1);
    dialog->show();
    // The click passes through the dialog and the page to the selector's save(), which stores
    // alice's index 1.
    dialog->ui->button_box->button(QDialogButtonBox::Save)->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(core_conf_glbl.cloud__default_config_index(), std::optional<int>(1));

    std::unique_ptr<SettingsDialog> again(
        HLVDialog::create<SettingsDialog>(&window, ctx.get(), CloudRegions::region_list().first()));
    auto* widget = dynamic_cast<SettingsFleetPage*>(again->tab_list.front())->cloud_user_widget;
    answer_add_dialog([] { core_conf_glbl.add_cloud_config_as_default(aws("eve", "555", "us-east-1")); });
    // The new dialog lists this machine, alice and the create entry at 2; choosing it runs the add
    // dialog, which stores eve as the default.
    widget->ui->config_combobox->setCurrentIndex(2);
    again->show();
    again->ui->button_box->button(QDialogButtonBox::Cancel)->click();
    // Eve became the default when the add dialog was answered, so closing without a save does not
    // undo it.
    EXPECT_EQ(core_conf_glbl.get_default_cloud_conf()->user_name, "eve");
}
