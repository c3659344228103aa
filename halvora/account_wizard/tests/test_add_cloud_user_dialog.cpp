// The add-account dialog: what it shows for the local profiles and the two
// boxes, how it validates, which credentials its jobs get, the secret field,
// and its jobs against an AWS that cannot be reached, one that never
// answers, moto_server (when present), and a dialog closed while they run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>

#include "account_wizard/add_cloud_user_dialog.h"
#include "account_wizard/create_user_thread.h"
#include "account_wizard/save_user_info_thread.h"
#include "frame_fixture.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/credential_store.h"
#include "moto_server.h"
#include "test_support.h"
#include "ui_add_cloud_user_dialog.h"

using namespace halvoracore;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// Texts distinctive enough to search for: the tests look for them in the config file, the
// credential store's file and the details of an error box.
const QString kKeyId = QStringLiteral("AKIAWIZARDSENTINEL01");
const QString kSecret = QStringLiteral("wizard/Sentinel+Secret-abcdefghijklmnop");

// Relies on the local region being the first in the list.
CloudRegionDef this_machine() { return CloudRegions::region_list().first(); }
CloudRegionDef ireland() { return *CloudRegions::find_by_name("eu-west-1"); }

// A file that cannot be opened reads as empty, the same as one with nothing in it.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The addresses handed to the system browser, recorded instead of opened.
class BrowserLog {
public:
    BrowserLog() {
        // Opened first because a QTemporaryFile has no name before that. The name goes into the
        // environment variable, and text() reads the file afresh by that name on each call.
        file_.open();
        qputenv("HALVORA_BROWSER_LOG", file_.fileName().toUtf8());
    }
    // The variable goes before the file does: file_ is destroyed, and its file removed, only after
    // this body has run.
    ~BrowserLog() { qunsetenv("HALVORA_BROWSER_LOG"); }
    QByteArray text() const { return read_all(file_.fileName()); }

private:
    QTemporaryFile file_;
};

// A port that refuses, or one that takes the connection and never answers.
struct StandIn {
    explicit StandIn(bool listening) {
        // Port 0 lets the system pick a free port. The number is read while the server still
        // listens, because serverPort() gives 0 once it is closed. Closing it then leaves a port
        // where connections are refused; left listening, it accepts them at the system level and
        // nothing here ever replies.
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        if (!listening) server.close();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QTcpServer server;
    quint16 port = 0;
};

// Gives each test the same start: an account list with one entry and no local AWS profiles. SetUp
// and TearDown delete the .aws folder under QDir::homePath(), so the tests need a home folder that
// can be thrown away.
class Wizard : public ::testing::Test {
protected:
    void SetUp() override {
        core_conf_glbl.init();
        // Accounts stored by an earlier test go with the section. The tests count from the single
        // entry left here: a list of 1 means that nothing was stored, 2 that one account was.
        core_conf_glbl.config.remove_section("cloud");
        core_conf_glbl.keep_empty_account_list(false);  // "This machine" alone
        write_profiles(QByteArray(), QByteArray());
    }
    void TearDown() override { QDir(QDir::homePath() + "/.aws").removeRecursively(); }

    static void write_profiles(const QByteArray& config, const QByteArray& credentials) {
        const QString dir = QDir::homePath() + "/.aws";
        // The old folder goes first, so files of an earlier call never mix with the new ones. Two
        // empty arguments leave no folder at all, which is the case without profiles; otherwise
        // both files are written, even if one is empty. A failed assertion below ends only this
        // function, not the test that called it.
        QDir(dir).removeRecursively();
        if (config.isEmpty() && credentials.isEmpty()) return;
        QDir().mkpath(dir);
        for (const auto& [name, text] : {std::pair{"config", config}, std::pair{"credentials", credentials}}) {
            QFile f(dir + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(text);
        }
    }
    static void write_two_profiles() {
        // Gives two entries in the combo box, default at index 0 and dev at index 1. The dev
        // profile is in both files but is listed once.
        write_profiles("[default]\nregion = eu-west-1\n[profile dev]\nregion = us-east-1\n",
                       "[dev]\naws_access_key_id = AKIADEVPROFILE\naws_secret_access_key = dev-secret\n");
    }

    // The returned pointer owns the dialog. As a local of the test it is destroyed before the
    // fixture's ctx and window, which the dialog was created with.
    std::unique_ptr<AddCloudUserDialog> open(const CloudRegionDef& region = this_machine()) {
        std::unique_ptr<AddCloudUserDialog> d(HLVDialog::create<AddCloudUserDialog>(&window, ctx.get(), region));
        d->show();
        return d;
    }
    static void type_keys(AddCloudUserDialog* d, const QString& id = kKeyId, const QString& secret = kSecret) {
        d->ui->aws_access_key_edit->setText(id);
        d->ui->aws_secret_key_edit->setText(secret);
    }
    static void press_ok(AddCloudUserDialog* d) { d->ui->button_box->button(QDialogButtonBox::Ok)->click(); }
    // Back in Editing, or closed, when the job is done.
    static bool job_done(AddCloudUserDialog* d) { return d->ui->button_box->isEnabled(); }
    static bool editing(AddCloudUserDialog* d) {
        // Rejected is also the result of a QDialog that has not ended yet, so it proves nothing
        // alone; with the visible dialog, the enabled buttons and the hidden status it means the
        // user can go on typing.
        return d->isVisible() && d->ui->button_box->isEnabled() && d->ui->process_status_label->isHidden() &&
               d->result() == QDialog::Rejected;
    }

    // Declared before ctx, which is built with its address. Members are destroyed in reverse
    // order, so the context goes before its window.
    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx = std::make_unique<RuntimeContext>(&window);
};

}  // namespace

TEST_F(Wizard, WhatIsShownFollowsTheProfilesAndTheCredentialsBox) {
    // Each row gives the two inputs, whether there are profiles and whether the credentials box is
    // checked, and then the four expected states. The box is only touched in rows where typed_keys
    // is set, so the first row also shows that the keys are offered without it.
    const struct {
        const char* what;
        bool profiles;
        bool typed_keys;
        bool profile_shown, profile_enabled, box_shown, keys_shown;
    } rows[] = {
        {"no local profiles", false, false, false, true, false, true},
        {"profiles, box unchecked", true, false, true, true, true, false},
        {"profiles, box checked", true, true, true, false, true, true},
    };
    for (const auto& r : rows) {
        // Written before open(), so that each row's dialog starts with its own set of profiles.
        if (r.profiles) write_two_profiles();
        else write_profiles(QByteArray(), QByteArray());
        auto d = open();
        auto& ui = *d->ui;
        if (r.typed_keys) ui.i_will_enter_my_credentials_checkbox->setChecked(true);
        // isVisibleTo() asks whether the widget would show if the dialog did, so the answer does
        // not depend on the window really being on screen.
        EXPECT_EQ(ui.aws_local_profile_combobox->isVisibleTo(d.get()), r.profile_shown) << r.what;
        EXPECT_EQ(ui.aws_local_profile_label->isVisibleTo(d.get()), r.profile_shown) << r.what;
        EXPECT_EQ(ui.aws_local_profile_combobox->isEnabled(), r.profile_enabled) << r.what;
        EXPECT_EQ(ui.i_will_enter_my_credentials_checkbox->isVisibleTo(d.get()), r.box_shown) << r.what;
        // One widget of each key row stands for the pair: the edit of the access key and the label
        // of the secret. The casts give the list a single element type.
        for (QWidget* w : {static_cast<QWidget*>(ui.aws_access_key_edit), static_cast<QWidget*>(ui.aws_secret_key_label)})
            EXPECT_EQ(w->isVisibleTo(d.get()), r.keys_shown) << r.what;
        EXPECT_EQ(ui.aws_local_profile_combobox->count(), r.profiles ? 2 : 0) << r.what;
        if (r.profiles) EXPECT_EQ(ui.aws_local_profile_combobox->currentText(), "default") << r.what;
        // The new-user fields follow their box in every row.
        EXPECT_FALSE(ui.username_edit->isVisibleTo(d.get())) << r.what;
        // Checked and unchecked again within the row, so both directions are tried with every
        // combination of profiles and keys.
        ui.create_new_user_checkbox->setChecked(true);
        EXPECT_TRUE(ui.email_label->isVisibleTo(d.get())) << r.what;
        ui.create_new_user_checkbox->setChecked(false);
        EXPECT_FALSE(ui.email_edit->isVisibleTo(d.get())) << r.what;
        EXPECT_TRUE(ui.process_status_label->isHidden()) << r.what;
    }
}

TEST_F(Wizard, ValidationMarksEveryEmptyRequiredFieldInOnePass) {
    auto d = open();  // no profiles: the keys are required
    auto& ui = *d->ui;
    const QString red = "border: 1px solid red";
    ui.create_new_user_checkbox->setChecked(true);
    ui.email_edit->setText("   ");  // blanks count as text
    // All three marks below come from this one call; a check that stopped at the first empty field
    // would leave the later ones without a border.
    EXPECT_FALSE(d->_validate());
    EXPECT_EQ(ui.aws_access_key_edit->styleSheet(), red);
    EXPECT_EQ(ui.aws_secret_key_edit->styleSheet(), red);
    EXPECT_EQ(ui.username_edit->styleSheet(), red);
    EXPECT_EQ(ui.email_edit->styleSheet(), QString());
    // The OK button has to go through the same check. A started job would have disabled the button
    // box and shown the status label by the time click() returns.
    press_ok(d.get());
    EXPECT_TRUE(ui.button_box->isEnabled());  // nothing started
    EXPECT_TRUE(ui.process_status_label->isHidden());

    type_keys(d.get());
    // The keys are filled now, so their borders must clear. The username is still empty, but with
    // its box off the pass does not look at it, and the border from the earlier call stays.
    ui.create_new_user_checkbox->setChecked(false);
    EXPECT_TRUE(d->_validate());
    EXPECT_EQ(ui.aws_access_key_edit->styleSheet(), QString());
    EXPECT_EQ(ui.username_edit->styleSheet(), red);  // no longer required, not marked again

    // With profiles and the box unchecked, no key is required.
    write_two_profiles();
    auto p = open();
    EXPECT_TRUE(p->_validate());
    // The key fields of this dialog are still empty, so checking the box alone turns a valid form
    // into an invalid one.
    p->ui->i_will_enter_my_credentials_checkbox->setChecked(true);
    EXPECT_FALSE(p->_validate());
}

TEST_F(Wizard, TheProfileWinsUnlessTheUserTypesKeys) {
    write_two_profiles();
    auto d = open();
    auto& ui = *d->ui;
    // Index 1 is dev, so the choice differs from the default that is preselected.
    ui.aws_local_profile_combobox->setCurrentIndex(1);
    type_keys(d.get());  // typed while hidden: ignored
    auto auth = d->_get_selected_cloud_auth();
    EXPECT_EQ(auth->aws_profile, "dev");
    // isNull() is stricter than isEmpty(): a QString made from "" would fail it. The source that
    // is not used has to be left unset, not set to an empty text.
    EXPECT_TRUE(auth->aws_access_key_id.isNull());
    // Nothing is typed again: the keys entered while the fields were hidden count from the moment
    // the box is checked, and the chosen profile no longer does.
    ui.i_will_enter_my_credentials_checkbox->setChecked(true);
    auth = d->_get_selected_cloud_auth();
    EXPECT_TRUE(auth->aws_profile.isNull());
    EXPECT_EQ(auth->aws_access_key_id, kKeyId);
    EXPECT_EQ(auth->aws_secret_access_key, kSecret);

    write_profiles(QByteArray(), QByteArray());
    // Without profiles the typed keys count although the credentials box was never checked.
    auto k = open();
    type_keys(k.get(), " AKIA ", " s ");  // as typed, untrimmed
    EXPECT_EQ(k->_get_selected_cloud_auth()->aws_access_key_id, " AKIA ");
}

TEST_F(Wizard, OpensSmallerThanItsFormAndTheSecretLeavesByNoCopy) {
    QDialog bare;
    Ui_AddCloudUserDialog form;
    // A plain dialog set up from the same form gives the designed size, so the expected values, 20
    // less in width and 130 less in height, follow the form when it is edited.
    form.setupUi(&bare);
    {
        // Measured without show(), since showing a dialog can let its layout change the size. The
        // block ends this dialog before the next one opens.
        std::unique_ptr<AddCloudUserDialog> unshown(
            HLVDialog::create<AddCloudUserDialog>(&window, ctx.get(), this_machine()));
        EXPECT_EQ(unshown->width(), bare.width() - 20);
        EXPECT_EQ(unshown->height(), bare.height() - 130);
    }
    auto d = open();

    QLineEdit* secret = d->ui->aws_secret_key_edit;
    // In Password mode QLineEdit's copy() and cut() put nothing on the clipboard, and the checks
    // further down hold the field to that.
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(secret->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_TRUE(secret->inputMethodHints() & Qt::ImhHiddenText);
    EXPECT_TRUE(secret->inputMethodHints() & Qt::ImhNoPredictiveText);
    EXPECT_EQ(d->ui->aws_access_key_edit->echoMode(), QLineEdit::Normal);
    // A known text goes in first, so finding it again afterwards proves that nothing was copied
    // over it.
    QApplication::clipboard()->setText("before");
    type_keys(d.get());
    // Looks for the first four characters, "wiza", so a display that shows only the start of the
    // secret fails as well.
    EXPECT_FALSE(secret->displayText().contains(kSecret.left(4)));
    // copy() and cut() act on a selection; without this line they would do nothing in any echo
    // mode and the checks would prove nothing.
    secret->selectAll();
    secret->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    secret->cut();  // removes the selection, copies nothing
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
}

// AWS not reachable: the question box within the client's limits, with the
// reason; Yes opens the setup guide; the dialog is back in Editing and
// nothing is stored. The same for a create-user.
TEST_F(Wizard, AFailedJobAsksAndReturnsToEditingWithNothingStored) {
    const struct {
        const char* what;
        bool create;
        bool listening;  // never answers; else refused
    } rows[] = {
        {"save, port refused", false, false},
        {"create-user, port refused", true, false},
        {"save, never answers", false, true},
    };
    for (const auto& r : rows) {
        // Each row gets its own set, declared before the dialog so that it outlives it. The single
        // box and the browser text checked below therefore belong to this row alone.
        StandIn stand_in(r.listening);
        halvora_test::ScopedAwsEndpoint endpoint(stand_in.url());
        MsgBoxRecording boxes("Yes");
        BrowserLog browser;
        // The whole list is compared later, not just its length, so a changed entry would be
        // noticed too.
        const QList<QVariantMap> before = core_conf_glbl.cloud_config_list();
        auto d = open();
        type_keys(d.get());
        if (r.create) {
            d->ui->create_new_user_checkbox->setChecked(true);
            d->ui->username_edit->setText("ann");
            d->ui->email_edit->setText("ann@example.com");
        }
        QElapsedTimer t;
        t.start();
        press_ok(d.get());
        // Read straight after the click: the buttons must be disabled before press_ok() returns.
        // job_done() rests on this, since it would otherwise be true at once and the wait below
        // would end before the job had.
        EXPECT_FALSE(d->ui->button_box->isEnabled()) << r.what;
        EXPECT_EQ(d->ui->process_status_label->text(),
                  r.create ? "Creating new user and saving your settings.." : "Saving your settings..")
            << r.what;
        // The wait allows 15 s and the check after it 10 s. A job that takes 12 s passes here and
        // fails there, so a slow job is told apart from one that never ends.
        ASSERT_TRUE(wait_until([&] { return job_done(d.get()); }, 15000)) << r.what;
        EXPECT_LT(t.elapsed(), 10000) << r.what;  // a hang check of the client's limits
        ASSERT_EQ(boxes.boxes().size(), 1) << r.what;
        const QJsonObject box = boxes.boxes()[0];
        EXPECT_EQ(box["title"].toString(), "AWS Error") << r.what;
        EXPECT_TRUE(box["msg"].toString().startsWith("AWS user info could not be saved.")) << r.what;
        EXPECT_TRUE(box["details"].toString().startsWith("AWS cannot be reached")) << r.what;
        // The details are shown to the user, so the typed secret must not turn up in them.
        EXPECT_FALSE(box["details"].toString().contains(kSecret)) << r.what;
        // The box was answered with Yes, so the address of the setup guide must have been handed
        // to the browser.
        EXPECT_TRUE(browser.text().contains(HLVDocsPageUrl::CLOUD_ACTIVATION.toUtf8())) << r.what;
        EXPECT_TRUE(editing(d.get())) << r.what;
        EXPECT_EQ(d->ui->aws_secret_key_edit->text(), kSecret) << r.what;  // the fields as they were
        EXPECT_EQ(core_conf_glbl.cloud_config_list(), before) << r.what;
        EXPECT_FALSE(d->save_user_info_thread) << r.what;
    }
}

// Escape or the close button while a job runs: the dialog goes (its caller
// drops it), the job runs on, and when it fails it never aborts and still
// asks its failure question.
TEST_F(Wizard, ClosingWhileAJobRunsNeverAbortsAndStillAsksAboutItsFailure) {
    // One server that never replies serves all ten jobs, so each is still waiting when its dialog
    // is closed.
    StandIn silent(true);
    halvora_test::ScopedAwsEndpoint endpoint(silent.url());
    MsgBoxRecording boxes("No");
    QList<QPointer<QThread>> jobs;
    // The rounds mix the two jobs with the two ways of closing. Rounds 2, 5 and 8 create a user (i
    // % 3 == 2) and the others save; odd rounds close with Escape and even ones with close().
    // Round 5 is thus a create ended by Escape, round 2 a create ended by close().
    for (int i = 0; i < 10; ++i) {
        auto d = open();
        type_keys(d.get());
        if (i % 3 == 2) {
            d->ui->create_new_user_checkbox->setChecked(true);
            d->ui->username_edit->setText("ann");
            d->ui->email_edit->setText("a@example.com");
        }
        press_ok(d.get());
        // Only the job that was started has its pointer set, so a null save pointer means that the
        // create job runs. The casts are needed because the two job types have no common pointer
        // type for the conditional. The pointer is taken now because the dialog is gone at the end
        // of the round, and a QPointer turns null when its job is deleted.
        QPointer<QThread> job = d->save_user_info_thread ? static_cast<QThread*>(d->save_user_info_thread.data())
                                                         : static_cast<QThread*>(d->create_user_thread.data());
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->isRunning());
        // A job with the dialog as its parent would be deleted along with it at the end of this
        // round, and destroying a QThread that still runs aborts the program.
        EXPECT_EQ(job->parent(), nullptr);
        jobs << job;
        if (i % 2) QTest::keyClick(d.get(), Qt::Key_Escape);
        else d->close();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    // Every job ends within the client's limit and deletes itself.
    EXPECT_TRUE(wait_until(
        [&] {
            // Deferred deletions are sent by hand so that a finished job's deleteLater() takes
            // effect while the test is polling; without it the pointers might never turn null.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return std::all_of(jobs.begin(), jobs.end(), [](const QPointer<QThread>& j) { return j.isNull(); });
        },
        20000));
    // Ten questions for ten jobs, although every dialog was closed before its job failed.
    ASSERT_EQ(boxes.boxes().size(), jobs.size());
    for (const QJsonObject& box : boxes.boxes()) {
        EXPECT_EQ(box["title"].toString(), "AWS Error");
        EXPECT_TRUE(box["msg"].toString().startsWith("AWS user info could not be saved."));
        EXPECT_TRUE(box["details"].toString().startsWith("AWS cannot be reached"));
    }
    // The one entry is what SetUp left, so none of the ten jobs stored an account.
    EXPECT_EQ(core_conf_glbl.cloud_config_list().size(), 1);
}

// Runs both jobs without a dialog and with an empty finish handler, and reads op_result
// afterwards. A failure reported by the core keeps its own code and text; credentials of the wrong
// kind end with the error message that was passed to the constructor.
TEST_F(Wizard, TheJobsResultIsTheCoresAndOnlyAwsCredentialsAreStored) {
    StandIn refused(false);
    halvora_test::ScopedAwsEndpoint endpoint(refused.url());
    const struct {
        const char* what;
        CloudAuthPtr auth;
        bool core_result;
    } rows[] = {
        {"AWS keys, AWS unreachable", AWSCloudAuth::from_keys(kKeyId, kSecret), true},
        {"this machine's credentials", std::make_shared<LocalCloudAuth>(), false},
    };
    for (const auto& r : rows) {
        // 0 runs the save job and 1 the create job, so each kind of credentials goes through both.
        for (int create = 0; create < 2; ++create) {
            std::unique_ptr<HLVThread> job;
            if (create)
                job = std::make_unique<CreateUserThread>(nullptr, ctx.get(), this_machine(), r.auth, "ann", "a@b",
                                                         HLVThread::FinishHandler{}, "from the base", "base failed");
            else
                job = std::make_unique<SaveUserInfoThread>(nullptr, ctx.get(), this_machine(), r.auth,
                                                           HLVThread::FinishHandler{}, "from the base", "base failed");
            job->start();
            // The job writes op_result on its own thread, so it may be read only after wait() has
            // returned; the unique_ptr must not delete the thread before then either.
            ASSERT_TRUE(job->wait(15000)) << r.what;
            EXPECT_TRUE(job->op_result.error) << r.what;
            if (r.core_result) {
                EXPECT_EQ(job->op_result.error_code, OPResultErrorCode::SERVICE_UNREACHABLE) << r.what;
                EXPECT_TRUE(job->op_result.msg.startsWith("AWS cannot be reached")) << r.what;
            } else {
                EXPECT_EQ(job->op_result.msg, "base failed") << r.what;
            }
            EXPECT_EQ(core_conf_glbl.cloud_config_list().size(), 1) << r.what;
        }
    }
}

namespace {

// Runs the wizard against moto, a mock of AWS, with one server for the whole suite. What a test
// creates there lasts until the next test's SetUp resets the server.
class WizardOnMoto : public Wizard {
protected:
    static void SetUpTestSuite() { moto = new halvora_test::MotoServer({halvora_test::MotoServer::MANAGED_POLICIES}); }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }
    void SetUp() override {
        // The order counts: a server that does not run cannot be reset, so the skip comes first.
        // Skipping leaves out the base's SetUp and the test body, but TearDown still runs.
        if (!moto->running()) GTEST_SKIP() << moto->failure().toStdString();
        ASSERT_TRUE(moto->reset());
        Wizard::SetUp();
    }
    // OK, then the job's end; true when the dialog ended accepted.
    bool ok_and_wait(AddCloudUserDialog* d) {
        press_ok(d);
        // job_done() is true after a success and after a failure, so only the result read below
        // tells them apart. A timeout is recorded as a failure here, and the function still goes
        // on to return a value.
        EXPECT_TRUE(wait_until([&] { return job_done(d); }, 15000));
        return d->result() == QDialog::Accepted && !d->isVisible();
    }
    static inline halvora_test::MotoServer* moto = nullptr;
};

}  // namespace

TEST_F(WizardOnMoto, ProfileAndKeyAccountsAreStoredAndTheKeysOnlyInTheStore) {
    write_two_profiles();
    MsgBoxRecording boxes("No");
    auto d = open(ireland());
    // Index 1 is dev, the profile that has keys in the credentials file.
    d->ui->aws_local_profile_combobox->setCurrentIndex(1);
    ASSERT_TRUE(ok_and_wait(d.get()));
    CloudConfPtr def = core_conf_glbl.get_default_cloud_conf();
    ASSERT_TRUE(def);
    // A profile account keeps the name of the profile and no keys, although the credentials file
    // holds some for dev.
    EXPECT_EQ(def->profile, "dev");
    EXPECT_TRUE(def->access_key.isEmpty());
    EXPECT_TRUE(def->secret_key.isEmpty());
    EXPECT_EQ(def->cloud_region_name, "eu-west-1");
    // moto's default account number, so the id came from the server's answer and not from the
    // form.
    EXPECT_EQ(def->account_id, "123456789012");

    // Typed keys under "This machine": an AWS account in us-east-1.
    auto k = open(this_machine());
    // The two profiles written above are still there, so the typed keys count only with this box
    // checked.
    k->ui->i_will_enter_my_credentials_checkbox->setChecked(true);
    type_keys(k.get());
    ASSERT_TRUE(ok_and_wait(k.get()));
    def = core_conf_glbl.get_default_cloud_conf();
    // Entry 0 is "This machine", entry 1 the dev account stored above and entry 2 this one.
    EXPECT_EQ(*core_conf_glbl.cloud__default_config_index(), 2);
    EXPECT_EQ(def->cloud, "AWS");
    EXPECT_EQ(def->cloud_region_name, "us-east-1");
    EXPECT_EQ(def->access_key, kKeyId);
    EXPECT_EQ(def->secret_key, kSecret);
    // Both files are read raw. The config file may hold neither the key id nor the secret, while
    // the store's file must hold the secret; the account read back above still has both.
    const QByteArray conf_text = read_all(core_conf_glbl.conf_file_path());
    EXPECT_FALSE(conf_text.contains(kSecret.toUtf8()));
    EXPECT_FALSE(conf_text.contains(kKeyId.toUtf8()));
    EXPECT_TRUE(read_all(CredentialStore::file_path()).contains(kSecret.toUtf8()));
    EXPECT_TRUE(boxes.boxes().isEmpty());

    // The same account again is kept once, as the default.
    core_conf_glbl.set_cloud__default_config_index(0);
    auto again = open(this_machine());
    again->ui->i_will_enter_my_credentials_checkbox->setChecked(true);
    type_keys(again.get());
    ASSERT_TRUE(ok_and_wait(again.get()));
    EXPECT_EQ(core_conf_glbl.cloud_config_list().size(), 3);
    EXPECT_EQ(*core_conf_glbl.cloud__default_config_index(), 2);
}

// Keys the credential store cannot keep (here its file cannot be written;
// a locked or gone desktop keyring answers the same way): the box keeps its
// text, its details say why in words, and no account is added.
TEST_F(WizardOnMoto, KeysThatCannotBeKeptAreAskedAboutWithTheReasonInTheDetails) {
    MsgBoxRecording boxes("No");
    const QList<QVariantMap> before = core_conf_glbl.cloud_config_list();
    // A folder where the store's file goes; what an earlier case kept there
    // is set aside and put back.
    const QString path = CredentialStore::file_path();
    // QFile::rename() does not overwrite, so a copy left by a run that ended early would make it
    // fail. had is false when there is no store file yet, and then nothing is put back later.
    QFile::remove(path + ".aside");
    const bool had = QFile::rename(path, path + ".aside");
    // Set up before the folder is made, so a failed assertion restores the file as well. The
    // folder has to go before the file can take its place again, and the store is reopened last,
    // when the file is back.
    const auto restore = qScopeGuard([path, had] {
        QDir(path).removeRecursively();
        if (had) QFile::rename(path + ".aside", path);
        CredentialStore::instance().reopen();
    });
    CredentialStore::instance().reopen();
    // A folder at the file's own path cannot be written as a file even by root, whom file
    // permissions would not stop.
    ASSERT_TRUE(QDir().mkpath(path));
    for (const bool create : {false, true}) {
        boxes.clear();
        auto k = open(this_machine());
        k->ui->i_will_enter_my_credentials_checkbox->setChecked(true);
        // The secrets differ, "unkept-secret-s" and then "unkept-secret-c", so the second round
        // does not offer the store the one that failed in the first.
        type_keys(k.get(), kKeyId, QStringLiteral("unkept-secret-") + (create ? "c" : "s"));
        // In this round the AWS user is created before the storing fails, so dora exists on the
        // server afterwards while the account list is unchanged.
        if (create) {
            k->ui->create_new_user_checkbox->setChecked(true);
            k->ui->username_edit->setText(QStringLiteral("dora"));
            k->ui->email_edit->setText(QStringLiteral("dora@example.com"));
        }
        EXPECT_FALSE(ok_and_wait(k.get())) << create;
        ASSERT_EQ(boxes.boxes().size(), 1) << create;
        const QJsonObject box = boxes.boxes()[0];
        EXPECT_EQ(box["title"].toString(), "AWS Error");
        EXPECT_TRUE(box["msg"].toString().startsWith("AWS user info could not be saved.\nPlease click details"));
        const QString details = box["details"].toString();
        // Only the start and the end are fixed; between them stands the system's own reason, which
        // may differ from one machine to the next.
        EXPECT_TRUE(details.startsWith("Could not write the saved passwords and keys to " +
                                       CredentialStore::file_path() + ": ") &&
                    details.endsWith("Nothing stored was changed."))
            << details.toStdString();
        EXPECT_TRUE(editing(k.get()));
        EXPECT_EQ(core_conf_glbl.cloud_config_list(), before);
    }
}

TEST_F(WizardOnMoto, ACreatedUserIsStoredUnderItsNameAndAFailedCreateStoresNothing) {
    MsgBoxRecording boxes("No");
    // The same form is sent twice without a reset of the server in between: round 0 creates carol,
    // and round 1 finds the name taken.
    for (int round = 0; round < 2; ++round) {
        auto d = open(ireland());
        type_keys(d.get());
        d->ui->create_new_user_checkbox->setChecked(true);
        d->ui->username_edit->setText("carol");
        d->ui->email_edit->setText("carol@example.com");
        const bool accepted = ok_and_wait(d.get());
        if (round == 0) {
            ASSERT_TRUE(accepted);
            const CloudConfPtr def = core_conf_glbl.get_default_cloud_conf();
            EXPECT_EQ(def->user_name, "carol");
            EXPECT_EQ(def->access_key, kKeyId);  // the creating credentials' keys
            EXPECT_EQ(def->cloud_region_name, "eu-west-1");
        } else {
            // carol exists already: asked, back to Editing, nothing more stored
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(editing(d.get()));
            // The recording spans both rounds, so a single box also shows that the accepted round
            // 0 asked nothing.
            ASSERT_EQ(boxes.boxes().size(), 1);
            EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "AWS Error");
            EXPECT_EQ(boxes.boxes()[0]["details"].toString(), "The AWS user carol exists already");
            // One entry from SetUp and one from round 0.
            EXPECT_EQ(core_conf_glbl.cloud_config_list().size(), 2);
        }
    }
}

// moto's IAM access control: a user without rights may not read its own
// IAM record. No keeps the dialog in Editing and opens nothing.
TEST_F(Wizard, AUserWithoutIamRightsIsAskedAboutUnauthorisedOperation) {
    // The setting lets the first two calls through and has moto check the rights of those that
    // follow. The script below uses up exactly two, create_user and create_access_key; a further
    // call before the dialog's own would already be refused.
    halvora_test::MotoServer guarded({QStringLiteral("INITIAL_NO_AUTH_ACTION_COUNT=2")});
    if (!guarded.running()) GTEST_SKIP() << guarded.failure().toStdString();
    QString key_id, secret;
    {
        // Declared first, so that the lock is released only after the Python objects of this block
        // are gone. The two results are copied out as QStrings, and nothing from Python is used
        // after the block.
        Gil gil;
        py::dict scope;
        // The dict serves as the script's globals: url goes in through it, and key_id and secret
        // come back the same way.
        scope["url"] = to_py(guarded.url());
        py::exec(R"(
import boto3
iam = boto3.client("iam", region_name="us-east-1", endpoint_url=url, aws_access_key_id="AKIATEST",
                   aws_secret_access_key="s")
iam.create_user(UserName="limited")
k = iam.create_access_key(UserName="limited")["AccessKey"]
key_id, secret = k["AccessKeyId"], k["SecretAccessKey"]
)",
                 scope);
        key_id = to_qstring(scope["key_id"]);
        secret = to_qstring(scope["secret"]);
    }
    MsgBoxRecording boxes("No");
    BrowserLog browser;
    auto d = open();
    type_keys(d.get(), key_id, secret);
    press_ok(d.get());
    ASSERT_TRUE(wait_until([&] { return job_done(d.get()); }, 15000));
    ASSERT_EQ(boxes.boxes().size(), 1);
    const QJsonObject box = boxes.boxes()[0];
    // A refusal has a title and text of its own, unlike the "AWS Error" box of the other failures.
    EXPECT_EQ(box["title"].toString(), "AWS Unauthorised Operation");
    EXPECT_EQ(box["msg"].toString(),
              "Your AWS user does not have permission to access IAM user information. \n"
              "Please click details for more information\n\n"
              "Would you like to open a browser tab to view our setup guide page?");
    // The details must name the IAM action that was refused, so the user can see which right is
    // missing.
    EXPECT_TRUE(box["details"].toString().contains("iam:GetUser"));
    EXPECT_TRUE(editing(d.get()));
    EXPECT_TRUE(browser.text().isEmpty());
    EXPECT_EQ(core_conf_glbl.cloud_config_list().size(), 1);
}
