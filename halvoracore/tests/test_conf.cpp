#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QCoreApplication>
#include <atomic>
#include <thread>
#include <tuple>

#include "dir_core_conf.h"
#include "halvoracore/base/err.h"
#include "halvoracore/settings/conf_center.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/credential_store.h"
#include "test_support.h"

using namespace halvoracore;
using halvora_test::write_file;

namespace {

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class TestConf : public ConfBase {
public:
    TestConf(QString dir, QString default_dir = {}) : dir_(std::move(dir)), default_dir_(std::move(default_dir)) {}
    QString get_default_config_dir() const override { return default_dir_; }
    QString get_conf_file_name() const override { return "test.conf"; }
    QString get_config_dir() const override { return dir_; }
    using ConfBase::_get;
    using ConfBase::_save;

private:
    QString dir_, default_dir_;
};

using halvora_test::DirCoreConf;

}  // namespace

TEST(ConfigParser, ReadStringMergesOverWhatIsHeld) {
    ConfigParser c;
    c.read_string("[general]\ndisplay_welcome_dialog = True\ntheme = dark\n\n[help]\ndevelopment_mode=False\n");
    c.read_string("; organisation text\n[general]\nDisplay_Welcome_Dialog: False\nlang = en\n[extra]\nk = v\n");
    EXPECT_EQ(c.sections(), QStringList({"general", "help", "extra"}));
    EXPECT_EQ(c.get("general", "display_welcome_dialog"), "False");  // later text wins, keys ignore case
    EXPECT_EQ(c.get("general", "theme"), "dark");                     // other keys stay
    EXPECT_EQ(c.get("general", "lang"), "en");
    EXPECT_EQ(c.get("help", "development_mode"), "False");
    EXPECT_EQ(c.options("general"), QStringList({"display_welcome_dialog", "theme", "lang"}));

    // Continuation lines, comments, blanks around delimiters, CRLF.
    c.read_string("[multi]\r\ntext = first\r\n    second\r\n# comment\r\nempty =\r\nurl = a=b:c\r\n");
    EXPECT_EQ(c.get("multi", "text"), "first\nsecond");
    EXPECT_EQ(c.get("multi", "empty"), "");
    EXPECT_EQ(c.get("multi", "url"), "a=b:c");

    // What it writes reads back the same.
    ConfigParser back;
    back.read_string(c.to_string());
    EXPECT_EQ(back.to_string(), c.to_string());
    EXPECT_EQ(back.get("multi", "text"), "first\nsecond");
}

TEST(ConfigParser, BadTextRaisesAndChangesNothing) {
    const char* bad[] = {
        "key = value\n[b]\nnew = 1\n",     // no section header
        "[b]\nnew = 1\n[a]\nx = 1\n[a]\ny = 2\n",  // section twice in one text
        "[b]\nnew = 1\n[a]\nx = 1\nX = 2\n",       // option twice
        "[b]\nnew = 1\n[a]\njust a line\n",        // no delimiter
        "[b]\nnew = 1\n[a]\n= value\n",            // no key
    };
    for (const char* text : bad) {
        ConfigParser c;
        c.read_string("[a]\nkeep = 1\n");
        EXPECT_THROW(c.read_string(text), ParsingError) << text;
        EXPECT_EQ(c.to_string(), "[a]\nkeep = 1\n\n") << text;
    }
}

TEST(ConfigParser, SectionsAndAssignment) {
    ConfigParser c;
    EXPECT_FALSE(c.has_section("general"));
    EXPECT_THROW(c["general"], KeyError);
    c.add_section("general");
    EXPECT_THROW(c.add_section("general"), ValueError);
    c["general"]["display_welcome_dialog"] = "False";
    c["general"]["display_welcome_dialog"] = "True";
    EXPECT_EQ(QString(c["general"]["display_welcome_dialog"]), "True");
    EXPECT_EQ(c.options("general").size(), 1);
    EXPECT_THROW(c["general"]["missing"].value(), KeyError);
    EXPECT_THROW(c.get("nope", "x"), KeyError);
    EXPECT_THROW(c.set("nope", "x", "1"), KeyError);
}

TEST(ConfigParser, ReadersAndMergerOnTwoThreads) {
    ConfigParser c;
    c.read_string("[general]\nflag = True\n");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            c.read_string(QString("[general]\nflag = True\n[s%1]\nk = %1\n").arg(i % 50));
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        EXPECT_EQ(c.get("general", "flag"), "True");
        c["general"]["other"] = QString::number(reads++);
    }
    writer.join();
    EXPECT_EQ(c.sections().size(), 51);
}

TEST(ConfBase, TypedReads) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<TestConf>(dir.path());
    conf->config.read_string(
        "[t]\nyes = yes\non = ON\none = 1\ntrue = True\nno = no\noff = off\nzero = 0\nfalse = FALSE\n"
        "n = 42\nbig = 9000000000\nf = 2.5\ns = some text\nbad = maybe\n");
    for (const char* k : {"yes", "on", "one", "true"}) EXPECT_TRUE(conf->_get<bool>("t", k)) << k;
    for (const char* k : {"no", "off", "zero", "false"}) EXPECT_FALSE(conf->_get<bool>("t", k)) << k;
    EXPECT_EQ(conf->_get<int>("t", "n"), 42);
    EXPECT_EQ(conf->_get<qlonglong>("t", "big"), 9000000000LL);
    EXPECT_DOUBLE_EQ(conf->_get<double>("t", "f"), 2.5);
    EXPECT_EQ(conf->_get<QString>("t", "s"), "some text");
    EXPECT_THROW(conf->_get<bool>("t", "bad"), ValueError);
    EXPECT_THROW(conf->_get<int>("t", "s"), ValueError);
    EXPECT_THROW(conf->_get<bool>("t", "missing"), KeyError);
    EXPECT_THROW(conf->_get<bool>("missing", "yes"), KeyError);
}

TEST(ConfBase, FileIsReadOverItsDefaultCopyAndSaved) {
    QTemporaryDir user, defaults;
    write_file(defaults.filePath("test.conf"), "[general]\na = default\nb = default\n");
    write_file(user.filePath("test.conf"), "[general]\nb = user\n");
    auto conf = ConfBase::create<TestConf>(user.path(), defaults.path());
    EXPECT_EQ(conf->config.get("general", "a"), "default");
    EXPECT_EQ(conf->config.get("general", "b"), "user");

    conf->config["general"]["b"] = "changed";
    conf->_save();
    auto again = ConfBase::create<TestConf>(user.path());
    EXPECT_EQ(again->config.get("general", "b"), "changed");
    EXPECT_EQ(again->config.get("general", "a"), "default");
    EXPECT_EQ(QFileInfo(user.filePath("test.conf")).permissions() & QFileDevice::ReadOther,
              QFileDevice::ReadOther);

    // A broken file is logged, not fatal, and left as it is; the first save
    // keeps it aside instead of replacing it with the little it understood.
    const QByteArray bad = "[cloud]\nconfig_list = [{\"user_name\": \"alice\"}]\nno value here\n";
    write_file(user.filePath("test.conf"), bad);
    auto broken = ConfBase::create<TestConf>(user.path());
    EXPECT_TRUE(broken->config.sections().isEmpty());
    EXPECT_EQ(read_file(user.filePath("test.conf")), bad);
    broken->config.read_string("[general]\nb = new\n");
    broken->_save();
    EXPECT_EQ(read_file(user.filePath("test.conf.unreadable")), bad);
    EXPECT_EQ(ConfBase::create<TestConf>(user.path())->config.get("general", "b"), "new");
    broken->config["general"]["b"] = "newer";
    broken->_save();
    EXPECT_EQ(read_file(user.filePath("test.conf.unreadable")), bad);

    // Saving before the file was read would overwrite it.
    write_file(user.filePath("test.conf"), "[general]\nb = kept\n");
    TestConf unread(user.path());
    unread.config.read_string("[other]\nx = 1\n");
    EXPECT_THROW(unread._save(), RuntimeError);
    EXPECT_EQ(read_file(user.filePath("test.conf")), "[general]\nb = kept\n");
    EXPECT_EQ(unread._get<QString>("general", "b"), "kept");  // a read loads the file
}

TEST(ConfBase, FailedSaveLeavesTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    QTemporaryDir user;
    auto conf = ConfBase::create<TestConf>(user.path());
    conf->config.read_string("[s]\nk = old\n");
    conf->_save();
    const QByteArray before = read_file(user.filePath("test.conf"));
    QFile::setPermissions(user.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    conf->config["s"]["k"] = "new";
    EXPECT_THROW(conf->_save(), RuntimeError);
    QFile::setPermissions(user.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(read_file(user.filePath("test.conf")), before);
    EXPECT_EQ(QDir(user.path()).entryList(QDir::Files).size(), 1);  // no stray temporary file
}

TEST(CoreConf, CloudAccountsAndCounters) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    ASSERT_EQ(conf->get_cloud_config_list().size(), 1);
    EXPECT_TRUE(conf->get_cloud_config_list()[0]->is_this_machine());
    EXPECT_EQ(conf->cloud__default_config_index(), std::optional<int>(0));

    conf->add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "111", "alice", QString(), QString(), "dev"));
    conf->add_cloud_config_as_default(
        CloudConf("AWS", "us-east-1", "222", "bob", "AKIAEXAMPLEKEY1234", "s3cr3t/SECRET+key", QString()));
    ASSERT_EQ(conf->get_cloud_config_list().size(), 3);
    ASSERT_EQ(conf->cloud_config_list().size(), 3);
    EXPECT_EQ(*conf->cloud__default_config_index(), 2);
    CloudConfPtr def = conf->get_default_cloud_conf();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->user_name, "bob");
    EXPECT_EQ(def->cloud_region_def(), (CloudRegionDef{"AWS", "us-east-1", "US East (N. Virginia)"}));
    auto auth = std::dynamic_pointer_cast<AWSCloudAuth>(def->cloud_auth());
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->aws_secret_access_key, "s3cr3t/SECRET+key");
    EXPECT_EQ(std::dynamic_pointer_cast<AWSCloudAuth>(conf->get_cloud_config_list()[1]->cloud_auth())->aws_profile,
              "dev");
    EXPECT_EQ(*conf->from_conf_dict(conf->cloud_config_list()[2]), *def);

    // An index that matches no account gives none.
    conf->set_cloud__default_config_index(-1);
    EXPECT_EQ(conf->get_default_cloud_conf(), nullptr);
    conf->set_cloud__default_config_index(1);
    EXPECT_EQ(conf->get_default_cloud_conf()->user_name, "alice");

    EXPECT_EQ(conf->cloud_latest_node_number(), 0);
    EXPECT_EQ(conf->increment_cloud_latest_node_number(), 1);
    EXPECT_EQ(conf->increment_cloud_latest_node_number(), 2);

    // Instance settings and the region change memory only.
    auto settings = std::make_shared<CloudInstanceSettings>();
    settings->instance_profile_name = "halvora-profile";
    conf->set_cloud_instance_settings(settings);
    conf->set_cloud_config_region(CloudRegions::region_list()[3]);
    EXPECT_EQ(conf->cloud_instance_settings()->instance_profile_name, "halvora-profile");
    EXPECT_EQ(*conf->cloud_config_region(), CloudRegions::region_list()[3]);

    auto again = ConfBase::create<DirCoreConf>(dir.path());
    EXPECT_EQ(again->get_cloud_config_list().size(), 3);
    EXPECT_EQ(again->get_default_cloud_conf()->user_name, "alice");
    EXPECT_EQ(again->cloud_latest_node_number(), 2);
    EXPECT_EQ(again->cloud_instance_settings(), nullptr);
    EXPECT_FALSE(again->cloud_config_region().has_value());
}

// "This machine" is an account from the first start: first in the list, the
// default while it is alone; an older file gains it with its default moved.
TEST(CoreConf, ThisMachineIsTheFirstAccount) {
    const QString aws_a = R"({"cloud":"AWS","cloud_region_name":"eu-west-1","account_id":"1","user_name":"a","profile":"pa"})";
    const QString aws_b = R"({"cloud":"AWS","cloud_region_name":"us-east-1","account_id":"2","user_name":"b","profile":"pb"})";
    const QString local = R"({"cloud":"LOCAL","cloud_region_name":"local","account_id":"this-machine","user_name":"me"})";
    const struct {
        const char* what;
        QString stored;  // [cloud] section of the older file; empty: no file
        int size;
        std::optional<int> default_index;
        QString default_user;  // null: no default
    } cases[] = {
        {"fresh home", "", 1, 0, CoreConf::this_machine_account().user_name},
        {"older, default 1", QString("config_list = [%1,%2]\ndefault_config_index = 1\n").arg(aws_a, aws_b), 3, 2, "b"},
        {"older, default 0", QString("config_list = [%1,%2]\ndefault_config_index = 0\n").arg(aws_a, aws_b), 3, 1, "a"},
        {"older, no default", QString("config_list = [%1]\n").arg(aws_a), 2, std::nullopt, QString()},
        {"older, empty list", "config_list = []\n", 1, 0, CoreConf::this_machine_account().user_name},
        {"holds it already", QString("config_list = [%1,%2]\ndefault_config_index = 1\n").arg(local, aws_a), 2, 1, "a"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        if (!c.stored.isEmpty()) write_file(dir.filePath("core.conf"), ("[cloud]\n" + c.stored).toUtf8());
        auto conf = ConfBase::create<DirCoreConf>(dir.path());
        const QList<CloudConfPtr> list = conf->get_cloud_config_list();
        ASSERT_EQ(list.size(), c.size) << c.what;
        EXPECT_TRUE(list[0]->is_this_machine()) << c.what;
        EXPECT_EQ(conf->cloud__default_config_index(), c.default_index) << c.what;
        const CloudConfPtr def = conf->get_default_cloud_conf();
        EXPECT_EQ(def ? def->user_name : QString(), c.default_user) << c.what;
        // Written at once: a second reader sees the same list.
        auto again = ConfBase::create<DirCoreConf>(dir.path());
        EXPECT_EQ(again->cloud_config_list(), conf->cloud_config_list()) << c.what;
        EXPECT_EQ(again->cloud__default_config_index(), c.default_index) << c.what;
    }

    const CloudConf me = CoreConf::this_machine_account();
    EXPECT_EQ(me.cloud, "LOCAL");
    EXPECT_EQ(me.account_id, "this-machine");
    EXPECT_FALSE(me.user_name.isEmpty());
    EXPECT_TRUE(me.access_key.isNull());
    EXPECT_TRUE(me.secret_key.isNull());
    EXPECT_EQ(me.cloud_region_def(), CloudRegions::region_list().first());
    EXPECT_EQ(me.cloud_region_def().long_name, "This machine");
    const CloudAuthPtr auth = me.cloud_auth();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->cloud(), "LOCAL");
    EXPECT_FALSE(std::dynamic_pointer_cast<AWSCloudAuth>(auth));
}

TEST(CoreConf, TestModeKeepsAnEmptyAccountList) {
    QTemporaryDir dir;
    {
        auto conf = std::make_unique<DirCoreConf>(dir.path());
        conf->keep_empty_account_list();
        conf->init();
        EXPECT_TRUE(conf->get_cloud_config_list().isEmpty());
        EXPECT_FALSE(conf->get_default_cloud_conf());
        conf->add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "1", "a", QString(), QString(), "p"));
        EXPECT_EQ(conf->cloud__default_config_index(), std::optional<int>(0));
    }
    // Turned on after the list was read: "This machine" leaves memory, the
    // default keeps pointing at the same account.
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    ASSERT_EQ(conf->get_cloud_config_list().size(), 2);
    EXPECT_EQ(conf->cloud__default_config_index(), std::optional<int>(1));
    conf->keep_empty_account_list();
    ASSERT_EQ(conf->get_cloud_config_list().size(), 1);
    EXPECT_EQ(conf->get_default_cloud_conf()->user_name, "a");
    conf->set_cloud__default_config_index(std::nullopt);
    conf->keep_empty_account_list(false);
    EXPECT_TRUE(conf->get_cloud_config_list()[0]->is_this_machine());
    EXPECT_FALSE(conf->get_default_cloud_conf());  // another account is stored
}

TEST(CoreConf, NodeLimitsHaveDefaultsAndIgnoreNonsense) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    EXPECT_EQ(conf->node__request_time_limit_sec(), 5);
    EXPECT_EQ(conf->download_chunk_mb(), 8);
    conf->config.read_string("[node]\nrequest_time_limit_sec = 12\ndownload_chunk_mb = 2\n");
    EXPECT_EQ(conf->node__request_time_limit_sec(), 12);
    EXPECT_EQ(conf->download_chunk_mb(), 2);
    // Past what one request may carry, or no number: the default.
    conf->config.read_string("[node]\nrequest_time_limit_sec = soon\ndownload_chunk_mb = 500\n");
    EXPECT_EQ(conf->node__request_time_limit_sec(), 5);
    EXPECT_EQ(conf->download_chunk_mb(), 8);
}

TEST(CoreConf, LimitsComeFromTheLimitsSectionOrTheirDefaults) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    EXPECT_EQ(conf->limit("grid_cell_chars"), 1000);
    EXPECT_EQ(conf->limits().value("node_poll_timeout_sec").toDouble(), 10);
    EXPECT_TRUE(conf->limit_overrides().isEmpty());
    // value written -> value in force; anything no limit can be leaves the default
    const QList<std::tuple<const char*, const char*, double, bool>> cases = {
        {"grid_cell_chars", "40", 40, true},
        {"exit_wait_sec", "0.5", 0.5, true},
        {"node_poll_timeout_sec", "0", 10, false},
        {"node_poll_timeout_sec", "-3", 10, false},
        {"download_chunk_mb", "soon", 8, false},
        {"max_attachment_mb", "4096", 1024, false},  // past its upper bound
        {"max_columns", "", 100000, false},
    };
    for (const auto& [name, text, want, overrides] : cases) {
        conf->config.read_string(QStringLiteral("[limits]\n%1 = %2\n").arg(name, text));
        EXPECT_EQ(conf->limit(name), want) << name << " = " << text;
        EXPECT_EQ(conf->limits().value(name).toDouble(), want) << name;
        EXPECT_EQ(conf->limit_overrides().contains(name), overrides) << name << " = " << text;
        conf->config.remove_section("limits");
    }
    EXPECT_THROW(conf->limit("max_tea_cups"), ValueError);

    // [limits] wins over the older [node] settings; each stays within its bounds
    conf->config.read_string("[node]\nrequest_time_limit_sec = 12\ndownload_chunk_mb = 2\n"
                             "[limits]\nnode__request_time_limit_sec = 7\ndownload_chunk_mb = 500\n");
    EXPECT_EQ(conf->node__request_time_limit_sec(), 7);
    EXPECT_EQ(conf->download_chunk_mb(), 64);
    conf->config.read_string("[limits]\nexit_wait_sec = 2\n");
    EXPECT_EQ(conf->exit_wait_sec(), 2);
}

TEST(CoreConf, SecretsStayOutOfTextsLogsAndOtherUsersReach) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    const QString secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzzSECRET";
    const CloudConf account("AWS", "eu-west-1", "333", "carol", "AKIAIOSFODNN7EXAMPLE", secret, QString());
    conf->add_cloud_config_as_default(account);

    const QFile::Permissions perms = QFileInfo(conf->conf_file_path()).permissions();
    EXPECT_EQ(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                       QFileDevice::WriteOther),
              QFile::Permissions());
    EXPECT_TRUE(perms & QFileDevice::ReadOwner);

    EXPECT_FALSE(account.to_string().contains(secret));
    EXPECT_FALSE(account.to_string().contains("AKIAIOSFODNN7EXAMPLE"));
    EXPECT_FALSE(account.cloud_auth()->to_string().contains(secret));
    EXPECT_FALSE(account.cloud_auth()->to_string().contains("AKIAIOSFODNN7EXAMPLE"));
    EXPECT_FALSE(read_file(log_manager_glbl.log_file_path()).contains(secret.toUtf8()));
}

namespace {
class TestCenter : public ConfigCenter {
public:
    explicit TestCenter(CoreConf* c) : ConfigCenter(c) {}
    HLVEnvironment _environment() const override { return HLVEnvironment::APP; }
    std::function<void()> extra;
    void configure() override {
        ConfigCenter::configure();
        if (extra) extra();
    }
};
}  // namespace

TEST(ConfigCenter, OrganisationTextsAreReadAndAppliedOffTheGuiThread) {
    QTemporaryDir dir;
    auto core = ConfBase::create<DirCoreConf>(dir.path());
    const QString org = dir.filePath("orgtexts");
    core->config.read_string(QString("[org]\nconfig_dir = %1\n[mlflow]\ndb_conn_str = local\n").arg(org));
    write_file(org + "/app.conf", "[general]\ndisplay_welcome_dialog = False\n");
    write_file(org + "/app_2.conf", "[general]\ndisplay_welcome_dialog = True\n");
    write_file(org + "/core.conf", "[mlflow]\ndb_conn_str = postgresql://mlflow-db/mlflow\n");
    write_file(org + "/notes.conf", "[x]\ny = z\n");  // neither kind: ignored

    auto center = ConfigCenter::create<TestCenter>(core.get());
    EXPECT_EQ(center->environment, HLVEnvironment::APP);
    EXPECT_FALSE(center->org_conf->has_org_config);
    std::atomic<bool> off_gui{false};
    center->extra = [&] { off_gui = QThread::currentThread() != QCoreApplication::instance()->thread(); };
    center->configure_async();
    ASSERT_TRUE(center->wait_for_configure(10000));

    EXPECT_TRUE(off_gui);
    ASSERT_TRUE(center->org_conf->has_org_config);
    EXPECT_EQ(center->org_conf->get_config_text_list(ConfType::APP),
              QStringList({"[general]\ndisplay_welcome_dialog = False\n",
                           "[general]\ndisplay_welcome_dialog = True\n"}));
    EXPECT_EQ(core->mlflow__db_conn_str(), "postgresql://mlflow-db/mlflow");
    EXPECT_FALSE(core->config.has_section("x"));
}

TEST(ConfigCenter, FailuresOfAnAsyncRunAreLoggedNotThrown) {
    QTemporaryDir dir;
    auto core = ConfBase::create<DirCoreConf>(dir.path());
    const QString org = dir.filePath("org");
    core->config.read_string(QString("[org]\nconfig_dir = %1\n").arg(org));
    write_file(org + "/core.conf", "this is not ini\n");
    auto center = ConfigCenter::create<TestCenter>(core.get());
    bool after_failure = false;
    center->extra = [&] { after_failure = true; };
    center->configure_async();
    ASSERT_TRUE(center->wait_for_configure(10000));
    EXPECT_FALSE(after_failure);
    EXPECT_TRUE(read_file(log_manager_glbl.log_file_path()).contains("Could not apply the configuration"));

    // No folder at all: no organisation configuration, no failure.
    core->config.set("org", "config_dir", dir.filePath("absent"));
    center->configure();
    EXPECT_FALSE(center->org_conf->has_org_config);
    EXPECT_TRUE(center->org_conf->get_config_text_list(ConfType::APP).isEmpty());
}

TEST(CoreConf, ModelStorePasswordsMoveToTheCredentialStore) {
    QTemporaryDir dir;
    {
        QFile f(dir.path() + "/core.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[mlflow]\ndb_conn_str = postgresql://u:hunter2@h/db\nartifacts_uri = file:///home/ubuntu/art\n");
    }
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    EXPECT_EQ(conf->mlflow__db_conn_str(), "postgresql://h/db");
    EXPECT_EQ(conf->mlflow__artifacts_uri(), "file:///home/ubuntu/art");
    QFile f(dir.path() + "/core.conf");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains("hunter2")) << text.toStdString();
    const QString ref = *conf->config.find("mlflow", "db_conn_str_credential_ref");
    EXPECT_EQ(CredentialStore::instance().get(ref)->value("password").toString(), "hunter2");
}
