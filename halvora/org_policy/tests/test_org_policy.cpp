/*
 * Drives whole configuration runs with organisation files written under the home folder, then
 * checks the settings store, the core configuration and the log. TestPolicy answers in place of
 * the user manager and counts how often it is asked, so no cloud account is needed. The order of
 * the steps is read from the log lines, which messages() cuts out of the shared log file from the
 * position noted in SetUp.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "halvoracore/settings/core_conf.h"
#include "options_store/options_store.h"
#include "org_policy/org_policy.h"
#include "qstring_print.h"

using namespace halvoracore;

namespace {

class TestPolicy : public OrgPolicy {
public:
    TestPolicy(CoreConf* core, OptionsStore* options, QString answer)
        : OrgPolicy(core, options), answer_(std::move(answer)) {}
    int asked = 0;
    CloudRegionDef asked_region;

protected:
    // Replaces the one call that goes to the user manager. The region is kept so that a test can
    // check which account the question was about.
    QString get_my_instance_profile_(const CloudRegionDef& region, const CloudAuthPtr&) override {
        ++asked;
        asked_region = region;
        return answer_;
    }

private:
    QString answer_;
};

QString halvora_dir() { return QDir::homePath() + "/.halvora"; }

// A failed ASSERT_TRUE returns from this helper only, and the calling test goes on. The file is
// closed when f goes out of scope, so the text is on disk before a policy reads it.
void write_org_file(const QString& name, const QByteArray& text) {
    QDir().mkpath(halvora_dir() + "/org");
    QFile f(halvora_dir() + "/org/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

class OrgPolicyTest : public ::testing::Test {
protected:
    // The files are removed before the core configuration is created, so nothing from an earlier
    // test can be read into it. InstanceProfileBranches also calls this by hand between its rows.
    void SetUp() override {
        QDir(halvora_dir() + "/org").removeRecursively();
        QFile::remove(halvora_dir() + "/core.conf");
        QFile::remove(halvora_dir() + "/app.conf");
        core = CoreConf::create();
        // The log file is shared by all tests; its present size marks where this test's lines
        // begin.
        log_start = QFile(log_manager_glbl.log_file_path()).size();
    }

    // Debug lines of this class written since the test began, in order.
    QStringList messages() const {
        QFile f(log_manager_glbl.log_file_path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        f.seek(log_start);
        QStringList out;
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
            for (const char* m : {"Applying app.config", "Configuring instance profile settings", "No cloud conf.",
                                  "Finished configuring"}) {
                // The match is case-sensitive, so "Finished configuring instance profile settings"
                // does not also match the entry with a capital C, and a line is listed once.
                // Cutting at the match drops whatever the log writes before the message.
                const int at = line.indexOf(QLatin1String(m));
                if (at >= 0) out << line.mid(at);
            }
        }
        return out;
    }

    void add_account() {
        // The cloud has to be "AWS" to get past the early return of the instance profile step, and
        // the region is the one expected later in asked_region.
        core->add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "1", "u", "AKIAEXAMPLE", "secret", ""));
    }

    // The policy only borrows core and options. Tests hold it in a local variable or a temporary,
    // so it is gone before the fixture's members are.
    std::unique_ptr<TestPolicy> policy(const QString& answer = QString()) {
        return ConfigCenter::create<TestPolicy>(core.get(), &options, answer);
    }

    std::unique_ptr<CoreConf> core;
    OptionsStore options;
    qint64 log_start = 0;
};

// Must equal the logged text exactly, as it is compared with whole entries of messages().
const QString kStep4 = "Configuring instance profile settings";

}  // namespace

// A fresh install holds only "This machine", which has no instance profile;
// with no account at all it is the same.
TEST_F(OrgPolicyTest, NoOrganisationAndNoAccount) {
    ASSERT_TRUE(core->get_default_cloud_conf());
    EXPECT_TRUE(core->get_default_cloud_conf()->is_this_machine());
    // A usable answer is supplied on purpose: had the user manager been asked, the name would have
    // been stored and the checks below would fail.
    auto p = policy("profile");
    p->configure();
    EXPECT_EQ(messages(), (QStringList{"Applying app.config", kStep4,
                                       "No cloud conf. exiting configuring cloud settings"}));
    EXPECT_EQ(p->asked, 0);
    EXPECT_EQ(options.display_welcome_dialog(), std::optional<bool>(true));  // the default stays
    EXPECT_EQ(core->cloud_instance_settings(), nullptr);
    EXPECT_EQ(p->environment, HLVEnvironment::APP);

    // The first run had an account that is not AWS; this one has none, which covers the other half
    // of the same condition.
    core->keep_empty_account_list();
    EXPECT_FALSE(core->get_default_cloud_conf());
    auto again = policy("profile");
    again->configure();
    EXPECT_EQ(again->asked, 0);
    EXPECT_EQ(messages().last(), "No cloud conf. exiting configuring cloud settings");
}

TEST_F(OrgPolicyTest, LaterApplicationTextWins) {
    // The second text does not mention development_mode, so the value from the first must survive:
    // texts are merged key by key, not swapped as a whole.
    write_org_file("app.conf", "[general]\ndisplay_welcome_dialog = True\n[help]\ndevelopment_mode = True\n");
    write_org_file("app_2.conf", "[general]\ndisplay_welcome_dialog = False\n");
    policy()->configure();
    EXPECT_EQ(options.display_welcome_dialog(), std::optional<bool>(false));
    EXPECT_TRUE(options.help__development_mode());
    EXPECT_FALSE(QFile::exists(halvora_dir() + "/app.conf"));  // applied in memory only
}

TEST_F(OrgPolicyTest, OrganisationWithoutApplicationTexts) {
    // An organisation is present but has no text for the application, so the loop over the texts
    // has nothing to read while the core value is still applied.
    write_org_file("core.conf", "[mlflow]\ndb_conn_str = sqlite:///x.db\n");
    EXPECT_NO_THROW(policy()->configure());
    EXPECT_EQ(options.display_welcome_dialog(), std::optional<bool>(true));
    EXPECT_EQ(core->mlflow__db_conn_str(), "sqlite:///x.db");
}

TEST_F(OrgPolicyTest, InstanceProfileBranches) {
    const QString created = "Finished configuring instance profile settings. Instance profile name: made created";
    const QString none = "Finished configuring instance profile settings. Couldn't create instance profile name.";
    const struct {
        const char* what;
        // An absent settings object and one with an empty name both lead to a question, but differ
        // when no name comes back: the first stays absent, the second stays with its empty name.
        std::optional<QString> existing;  // settings before: absent, or with this name
        QString answer;
        int asked;
        std::optional<QString> after;
        QString last_message;
    } cases[] = {
        {"name set", QString("mine"), "made", 0, QString("mine"),
         "Finished configuring instance profile settings. Instance profile name mine exists."},
        {"no settings, name given", std::nullopt, "made", 1, QString("made"), created},
        {"empty name, name given", QString(""), "made", 1, QString("made"), created},
        {"no settings, no name", std::nullopt, "", 1, std::nullopt, none},
        {"empty name, no name", QString(""), "", 1, QString(""), none},
    };
    for (const auto& c : cases) {
        // Gives each row a new core configuration and a new log position, so neither the settings
        // nor the last message of the row before can leak in. The previous policy, which pointed
        // at the old core, has already been destroyed.
        SetUp();
        add_account();
        if (c.existing) {
            auto s = std::make_shared<CloudInstanceSettings>();
            s->instance_profile_name = *c.existing;
            core->set_cloud_instance_settings(s);
        }
        auto p = policy(c.answer);
        p->configure();
        EXPECT_EQ(p->asked, c.asked) << c.what;
        if (c.asked) EXPECT_EQ(p->asked_region.name, "eu-west-1") << c.what;
        const CloudInstanceSettingsPtr s = core->cloud_instance_settings();
        EXPECT_EQ(s != nullptr, c.after.has_value()) << c.what;
        if (s && c.after) EXPECT_EQ(s->instance_profile_name, *c.after) << c.what;
        const QStringList m = messages();
        ASSERT_FALSE(m.isEmpty()) << c.what;
        EXPECT_EQ(m.last(), c.last_message) << c.what;
    }
}

TEST_F(OrgPolicyTest, MissingCoreConfigurationFailsBeforeAskingTheUserManager) {
    // The run gets as far as logging the fourth step before the null pointer is noticed, which is
    // why kStep4 is the last message.
    auto p = ConfigCenter::create<TestPolicy>(nullptr, &options, "made");
    try {
        p->configure();
        FAIL() << "no error";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "");
    }
    EXPECT_EQ(messages().last(), kStep4);
    EXPECT_EQ(p->asked, 0);
}

TEST_F(OrgPolicyTest, UnreadableTextStopsTheRest) {
    // With an account in place, a count of zero below can only come from the exception, not from
    // the early return for a missing account.
    add_account();
    write_org_file("app_1.conf", "[general]\ndisplay_welcome_dialog = False\n");
    write_org_file("app_2.conf", "no section header\n");
    auto p = policy("made");
    EXPECT_THROW(p->configure(), ParsingError);
    EXPECT_EQ(options.display_welcome_dialog(), std::optional<bool>(false));  // read before the failure: kept
    EXPECT_EQ(p->asked, 0);  // the instance profile step never ran
    EXPECT_FALSE(messages().contains(kStep4));
}

TEST_F(OrgPolicyTest, FailureOfTheCoreStepsAppliesNothing) {
    write_org_file("app.conf", "[general]\ndisplay_welcome_dialog = False\n");
    // The core text fails in a step that comes before the application texts, so the valid app.conf
    // is never laid over the settings.
    write_org_file("core.conf", "broken\n");
    EXPECT_THROW(policy()->configure(), ParsingError);
    EXPECT_EQ(options.display_welcome_dialog(), std::optional<bool>(true));
    EXPECT_FALSE(messages().contains("Applying app.config"));
}

// As the main window runs it: on a thread of its own, while the GUI thread
// reads the settings.
TEST_F(OrgPolicyTest, AsyncRunIsSeenByTheGuiThread) {
    write_org_file("app.conf", "[general]\ndisplay_welcome_dialog = False\n");
    auto p = policy();
    p->configure_async();
    // A timeout of 0 makes this a poll. Both True, the default, and False are correct answers
    // while the run is under way; only a missing value is an error. Should the assertion leave the
    // test early, the policy's destructor still waits for the run before options goes.
    while (!p->wait_for_configure(0)) {
        const auto v = options.display_welcome_dialog();
        ASSERT_TRUE(v.has_value());  // never a torn or missing value
    }
    EXPECT_EQ(options.display_welcome_dialog(), std::optional<bool>(false));
}
