// The settings road on the real executable with moto_server standing in for
// AWS: Settings shows the one Cloud page with "This machine" as the default;
// its create entry adds an account from typed keys, which becomes the
// default with masked keys and outlives a cancelled settings dialog; an
// account added with a region chosen in the Cloud Nodes tab keeps it, one
// added under "This machine" goes to us-east-1; and the secret is found
// nowhere but in the credential store.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>

#include "moto_server.h"
#include "studio.h"

using e2e::dump;
using e2e::read_all;
using e2e::Studio;

namespace {

const QString kKeyId = QStringLiteral("AKIAROADSENTINEL0001");
const QString kSecret = QStringLiteral("road/Sentinel+Secret-9f8e7d6c5b4a3210");

QStringList items_of(const QJsonObject& found) { return e2e::json_strings(found.value("items")); }

}  // namespace

TEST(SettingsRoad, AddAnAccountFromTypedKeysAndFindTheSecretOnlyInTheStore) {
    halvora_test::MotoServer moto;
    if (!moto.running()) GTEST_SKIP() << moto.failure().toStdString();
    QTemporaryFile browser_log;
    ASSERT_TRUE(browser_log.open());
    Studio s;
    s.set_env("HALVORA_AWS_ENDPOINT_URL", moto.url());
    s.set_env("HALVORA_BROWSER_LOG", browser_log.fileName());
    ASSERT_TRUE(s.start()) << s.error().toStdString();
    const QString login = qEnvironmentVariable("USER", "root");

    // 1. Settings: one page "Cloud"; "This machine" is the default, the create entry follows.
    s.must("action", {{"name", "action_main_settings_0"}});
    s.wait_modal("SettingsDialog");
    const QJsonObject tabs = s.must("find", {{"name", "tab_holder"}});
    EXPECT_EQ(tabs["text"].toString(), "Cloud") << dump(tabs).toStdString();
    QJsonObject combo = s.must("find", {{"name", "config_combobox"}});
    ASSERT_EQ(items_of(combo).size(), 2) << dump(combo).toStdString();
    EXPECT_TRUE(items_of(combo)[0].endsWith("-this-machine- (Default)"));
    EXPECT_EQ(items_of(combo)[1], " (+) Create New  ");
    EXPECT_EQ(s.must("text", {{"name", "account_id_value_label"}})["text"].toString(), "this-machine");
    EXPECT_EQ(s.must("text", {{"name", "access_key_value_label"}})["text"].toString(), "");

    // 2. The create entry opens the add dialog; typed keys, OK.
    s.must("set", {{"name", "config_combobox"}, {"value", " (+) Create New  "}});
    s.wait_modal("AddCloudUserDialog");
    s.must("set", {{"name", "aws_access_key_edit"}, {"value", kKeyId}});
    s.must("set", {{"name", "aws_secret_key_edit"}, {"value", kSecret}});
    const QString shown = s.must("text", {{"name", "aws_secret_key_edit"}})["text"].toString();
    EXPECT_FALSE(shown.contains(kSecret.left(4))) << shown.toStdString();  // the drive reads bullets
    EXPECT_EQ(shown.size(), kSecret.size());
    s.must("click", {{"text", "OK"}});
    s.wait_modal("SettingsDialog");

    // 3. The new account is the default, with masked keys.
    combo = s.wait_for("find", {{"name", "config_combobox"}},
                       [](const QJsonObject& r) { return items_of(r).size() == 3; });
    EXPECT_EQ(items_of(combo)[1], "default_user-123456789012- (Default)") << dump(combo).toStdString();
    EXPECT_EQ(combo["text"].toString(), items_of(combo)[1]);
    EXPECT_EQ(s.must("text", {{"name", "access_key_value_label"}})["text"].toString(), "AKI...001");
    EXPECT_EQ(s.must("text", {{"name", "secret_key_value_label"}})["text"].toString(), "roa...210");

    // 4. Cancel keeps it.
    s.must("click", {{"text", "Cancel"}});
    ASSERT_TRUE(s.wait_no_modal());
    s.must("action", {{"name", "action_main_settings_0"}});
    s.wait_modal("SettingsDialog");
    EXPECT_TRUE(s.must("find", {{"name", "config_combobox"}})["text"].toString().endsWith("- (Default)"));
    s.must("click", {{"text", "Cancel"}});
    ASSERT_TRUE(s.wait_no_modal());

    // 5. Nothing but the store holds the secret: not the logs, the boxes, core.conf, a command line, the drive.
    const QByteArray secret = kSecret.toUtf8();
    const QString home = s.home();
    EXPECT_TRUE(read_all(home + "/.halvora/credentials.json").contains(secret));
    EXPECT_EQ(QFileInfo(home + "/.halvora/credentials.json").permissions() & 0x0077, 0);
    EXPECT_EQ(QFileInfo(home + "/.halvora").permissions() & 0x0077, 0);
    for (const QString& path : {home + "/.halvora/core.conf", home + "/.halvora/logs/halvora.log", home + "/boxes.jsonl"})
        EXPECT_FALSE(read_all(path).contains(secret)) << path.toStdString();
    EXPECT_FALSE(read_all(home + "/.halvora/core.conf").contains(kKeyId.toUtf8()));
    QDirIterator nodes(home + "/.halvora/nodes", QDir::Files, QDirIterator::Subdirectories);
    while (nodes.hasNext()) EXPECT_FALSE(read_all(nodes.next()).contains(secret)) << nodes.filePath().toStdString();
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs))
        if (pid.toInt() > 0) EXPECT_FALSE(read_all("/proc/" + pid + "/cmdline").contains(secret)) << pid.toStdString();
    EXPECT_FALSE(s.output().toUtf8().contains(secret));
    EXPECT_TRUE(s.boxes_of_kinds(0, {"error"}).isEmpty()) << s.boxes_of_kinds(0, {"error"}).join("\n").toStdString();
    EXPECT_TRUE(s.quit());
}

// The region chosen in the Cloud Nodes tab goes with an account added from
// Settings; under "This machine" the account is AWS's, in us-east-1. Save
// announces the current account's region.
TEST(SettingsRoad, AnAddedAccountKeepsTheChosenRegionAndThisMachineGivesUsEast1) {
    halvora_test::MotoServer moto;
    if (!moto.running()) GTEST_SKIP() << moto.failure().toStdString();
    Studio s;
    s.set_env("HALVORA_AWS_ENDPOINT_URL", moto.url());
    ASSERT_TRUE(s.start()) << s.error().toStdString();
    const struct {
        const char* region_item;
        const char* key_id;
        const char* stored_region;
    } rows[] = {
        // first: an AWS region chosen while no AWS account exists asks for one
        {"This machine", "AKIAROADTHISMACHINE1", "us-east-1"},
        {"Europe (Ireland)  [eu-west-1] ", "AKIAROADIRELAND00001", "eu-west-1"},
    };
    for (const auto& r : rows) {
        const QJsonObject regions = s.must("find", {{"name", "aws_region_combobox"}, {"scope", "all"}});
        QString item;
        for (const QString& t : items_of(regions))
            if (t.startsWith(QLatin1String(r.region_item))) item = t;
        ASSERT_FALSE(item.isEmpty()) << dump(regions).toStdString();
        s.must("set", {{"name", "aws_region_combobox"}, {"scope", "all"}, {"value", item}});
        s.must("action", {{"name", "action_main_settings_0"}});
        s.wait_modal("SettingsDialog");
        s.must("set", {{"name", "config_combobox"}, {"value", " (+) Create New  "}});
        s.wait_modal("AddCloudUserDialog");
        s.must("set", {{"name", "aws_access_key_edit"}, {"value", r.key_id}});
        s.must("set", {{"name", "aws_secret_key_edit"}, {"value", "road-secret"}});
        s.must("click", {{"text", "OK"}});
        s.wait_modal("SettingsDialog");
        s.must("click", {{"text", "Save"}});
        ASSERT_TRUE(s.wait_no_modal());
        const QByteArray conf = read_all(s.home() + "/.halvora/core.conf");
        const int at = conf.indexOf("default_config_index");
        ASSERT_GE(at, 0);
        const int index = conf.mid(at).split('\n')[0].split('=').last().trimmed().toInt();
        const QByteArray list = conf.mid(conf.indexOf("config_list")).split('\n')[0];
        const QJsonArray accounts = QJsonDocument::fromJson(list.mid(list.indexOf('['))).array();
        ASSERT_LT(index, accounts.size()) << conf.toStdString();
        const QJsonObject def = accounts[index].toObject();
        EXPECT_EQ(def["cloud"].toString(), "AWS") << r.region_item;
        EXPECT_EQ(def["cloud_region_name"].toString(), r.stored_region) << r.region_item;
        // Save announced it: the Cloud Nodes tab shows the account's region.
        EXPECT_TRUE(s.wait_for("find", {{"name", "aws_region_combobox"}, {"scope", "all"}},
                               [&](const QJsonObject& f) {
                                   return f["text"].toString().contains(QLatin1String(r.stored_region));
                               },
                               20000)["text"]
                        .toString()
                        .contains(QLatin1String(r.stored_region)));
    }
    EXPECT_TRUE(s.boxes_of_kinds(0, {"error"}).isEmpty()) << s.boxes_of_kinds(0, {"error"}).join("\n").toStdString();
    EXPECT_TRUE(s.quit());
}
