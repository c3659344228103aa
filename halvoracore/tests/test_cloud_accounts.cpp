// Cloud accounts: keys kept in the credential store with only a reference in
// core.conf, an older file's plain keys moved over, an account added twice
// kept once, and UserManager's answers from AWS (moto_server when present,
// a closed port without it).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include "dir_core_conf.h"
#include "halvoracore/base/err.h"
#include "halvoracore/cloud/user_manager.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/credential_store.h"
#include "moto_server.h"

using namespace halvoracore;

namespace {

using halvora_test::DirCoreConf;

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QString kKeyId = QStringLiteral("AKIASENTINELKEY12345");
const QString kSecret = QStringLiteral("sentinel/Secret+Key-0123456789abcdefXYZ");

QFile::Permissions others(QFile::Permissions p) {
    return p & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                QFileDevice::WriteOther | QFileDevice::ExeOther);
}

}  // namespace

TEST(CloudAccounts, KeysLiveInTheStoreAndTheReadersResolveThem) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    conf->add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "111", "alice", QString(), QString(), "dev"));
    conf->add_cloud_config_as_default(CloudConf("AWS", "us-east-1", "222", "bob", kKeyId, kSecret, QString()));

    const QByteArray on_disk = read_all(conf->conf_file_path());
    EXPECT_FALSE(on_disk.contains(kSecret.toUtf8()));
    EXPECT_FALSE(on_disk.contains(kKeyId.toUtf8()));
    EXPECT_TRUE(read_all(CredentialStore::file_path()).contains(kSecret.toUtf8()));
    EXPECT_EQ(others(QFileInfo(CredentialStore::file_path()).permissions()), QFile::Permissions());
    EXPECT_EQ(others(QFileInfo(QFileInfo(CredentialStore::file_path()).absolutePath()).permissions()),
              QFile::Permissions());
    EXPECT_EQ(others(QFileInfo(conf->conf_file_path()).permissions()), QFile::Permissions());

    // The stored form holds the reference; every reader gives the keys.
    const QVariantMap stored = conf->cloud_config_list()[2];
    EXPECT_FALSE(stored.contains("secret_key"));
    EXPECT_TRUE(stored.value("credential_ref").toString().startsWith("cred-"));
    EXPECT_FALSE(conf->cloud_config_list()[1].contains("credential_ref"));  // a profile has no keys
    for (const CloudConfPtr& c : {conf->get_cloud_config_list()[2], conf->get_default_cloud_conf(),
                                  CoreConf::from_conf_dict(stored)}) {
        ASSERT_TRUE(c);
        EXPECT_EQ(c->access_key, kKeyId);
        EXPECT_EQ(c->secret_key, kSecret);
        EXPECT_EQ(c->user_name, "bob");
        EXPECT_FALSE(c->to_string().contains(kSecret));
        EXPECT_FALSE(c->cloud_auth()->to_string().contains(kSecret));
    }
    EXPECT_EQ(conf->get_cloud_config_list()[1]->profile, "dev");
    EXPECT_TRUE(conf->get_cloud_config_list()[1]->access_key.isEmpty());
}

TEST(CloudAccounts, AnAccountAddedAgainIsKeptOnceAndBecomesTheDefault) {
    const struct {
        const char* what;
        CloudConf again;
        int size;  // with "This machine" and the two added first
        int default_index;
    } cases[] = {
        {"same keys account, new secret", CloudConf("AWS", "eu-west-1", "222", "bob", kKeyId, "new-secret", ""), 3, 2},
        {"same profile account", CloudConf("AWS", "us-east-1", "111", "alice", "", "", "dev"), 3, 1},
        {"same account, other profile", CloudConf("AWS", "us-east-1", "111", "alice", "", "", "ops"), 4, 3},
        {"same account, other user", CloudConf("AWS", "eu-west-1", "222", "carol", kKeyId, kSecret, ""), 4, 3},
        {"same account, other key", CloudConf("AWS", "eu-west-1", "222", "bob", "AKIAOTHER", kSecret, ""), 4, 3},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        auto conf = ConfBase::create<DirCoreConf>(dir.path());
        conf->add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "111", "alice", "", "", "dev"));
        conf->add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "222", "bob", kKeyId, kSecret, ""));
        conf->set_cloud__default_config_index(0);
        conf->add_cloud_config_as_default(c.again);
        ASSERT_EQ(conf->get_cloud_config_list().size(), c.size) << c.what;
        EXPECT_EQ(conf->cloud__default_config_index(), std::optional<int>(c.default_index)) << c.what;
        const CloudConfPtr def = conf->get_default_cloud_conf();
        EXPECT_EQ(def->secret_key, c.again.secret_key) << c.what;
        EXPECT_EQ(def->cloud_region_name, c.again.cloud_region_name) << c.what;
    }
}

TEST(CloudAccounts, AnOlderFilesPlainKeysAreMovedOverOnFirstRead) {
    QTemporaryDir dir;
    const QByteArray old =
        "[cloud]\nconfig_list = [{\"cloud\":\"AWS\",\"cloud_region_name\":\"eu-west-1\",\"account_id\":\"9\","
        "\"user_name\":\"dan\",\"access_key\":\"" + kKeyId.toUtf8() + "\",\"secret_key\":\"" + kSecret.toUtf8() +
        "\",\"profile\":null},{\"cloud\":\"AWS\",\"cloud_region_name\":\"us-east-1\",\"account_id\":\"8\","
        "\"user_name\":\"eve\",\"access_key\":null,\"secret_key\":null,\"profile\":\"p\"}]\ndefault_config_index = 0\n";
    {
        QFile f(dir.filePath("core.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(old);
    }
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    const QByteArray now = read_all(dir.filePath("core.conf"));
    EXPECT_FALSE(now.contains(kSecret.toUtf8()));
    EXPECT_FALSE(now.contains(kKeyId.toUtf8()));
    EXPECT_TRUE(now.contains("credential_ref"));
    ASSERT_EQ(conf->get_cloud_config_list().size(), 3);  // "This machine" first
    const CloudConfPtr def = conf->get_default_cloud_conf();
    EXPECT_EQ(def->user_name, "dan");
    EXPECT_EQ(def->secret_key, kSecret);
    EXPECT_EQ(conf->get_cloud_config_list()[2]->profile, "p");
    // Read again, nothing more to move: the file stays as it is.
    auto again = ConfBase::create<DirCoreConf>(dir.path());
    EXPECT_EQ(read_all(dir.filePath("core.conf")), now);
    EXPECT_EQ(again->get_default_cloud_conf()->access_key, kKeyId);
}

TEST(CloudAccounts, UserManagerWithoutAReachableAws) {
    UserManager um;
    const CloudRegionDef here = CloudRegions::region_list().first();
    EXPECT_THROW(um.who_am_i(here, std::make_shared<LocalCloudAuth>()), ValueError);

    quint16 port = 0;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        port = s.serverPort();
    }
    halvora_test::ScopedAwsEndpoint closed(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const auto keys = AWSCloudAuth::from_keys(kKeyId, kSecret);
    for (int create = 0; create < 2; ++create) {
        const auto [user, result] =
            create ? um.create_hlv_user(here, keys, "ann", "ann@example.com") : um.who_am_i(here, keys);
        EXPECT_FALSE(user);
        EXPECT_TRUE(result.error);
        EXPECT_EQ(result.error_code, OPResultErrorCode::SERVICE_UNREACHABLE);
        EXPECT_TRUE(result.msg.startsWith("AWS cannot be reached (region us-east-1)")) << result.msg.toStdString();
        EXPECT_FALSE(result.msg.contains(kSecret));
    }
}

TEST(CloudAccounts, UserManagerAgainstMoto) {
    halvora_test::MotoServer moto({halvora_test::MotoServer::MANAGED_POLICIES});
    if (!moto.running()) GTEST_SKIP() << moto.failure().toStdString();
    UserManager um;
    const CloudRegionDef here = CloudRegions::region_list().first();
    const auto keys = AWSCloudAuth::from_keys(kKeyId, kSecret);

    const auto [made, made_result] = um.create_hlv_user(here, keys, "ann", "ann@example.com");
    ASSERT_TRUE(made_result.success) << made_result.msg.toStdString();
    EXPECT_EQ(made_result.status, "success");
    EXPECT_EQ(made->username, "ann");
    EXPECT_EQ(made->arn, "arn:aws:iam::" + made->account_id + ":user/ann");
    EXPECT_FALSE(made->to_string().contains(kKeyId));

    const auto [again, again_result] = um.create_hlv_user(here, keys, "ann", "ann@example.com");
    EXPECT_FALSE(again);
    EXPECT_EQ(again_result.msg, "The AWS user ann exists already");

    const auto [me, me_result] = um.who_am_i(*CloudRegions::find_by_name("eu-west-1"), keys);
    ASSERT_TRUE(me_result.success) << me_result.msg.toStdString();
    EXPECT_EQ(me->account_id, made->account_id);
    EXPECT_FALSE(me->username.isEmpty());
}
