// Secrets by reference: the S3 and database configurations, the accounts and
// connections the local servers register, and the hand-over of secrets to a
// request just before it is sent.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/local_sources.h"
#include "halvoracore/settings/credential_store.h"

using namespace halvoracore;

namespace {

// Gives an empty array when the file cannot be opened, so a check that some text is present then
// fails.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes the file the local servers are registered from and returns its path. The PostgreSQL port
// and password are parameters, so two registrations can be told apart. The file is closed on
// return, before a caller reads it.
QString write_sources_json(const QString& dir, int pg_port, const QString& pg_password) {
    const QJsonObject o{
        {"s3", QJsonObject{{"host", "127.0.0.1"}, {"port", 4568}, {"endpoint_url", "http://127.0.0.1:4568"},
                           {"access_key_id", "S3RVER"}, {"secret_access_key", "S3RVER"}}},
        {"postgresql", QJsonObject{{"host", "127.0.0.1"}, {"port", pg_port}, {"user", "halvora"},
                                   {"database", "halvora"}, {"password", pg_password}}},
        {"mysql", QJsonObject{{"host", "127.0.0.1"}, {"port", 3307}, {"user", "halvora"}, {"database", "halvora"},
                              {"password", "my-pw"}}}};
    const QString path = dir + "/sources.json";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(o).toJson());
    return path;
}

}  // namespace

TEST(SourcesConf, RegisteredLocalSourcesAreReplacedNotAppendedAndKeepSecretsByReference) {
    QTemporaryDir dir;
    // The configuration may already hold accounts, so the check below is made against this count.
    const int accounts_before = core_conf_glbl.get_cloud_config_list().size();
    // Holds characters that mean something in a URL, and "%40", which decoding would turn into
    // "@". A detour through a URL without proper quoting would change it.
    const QString password = "p@ss/w:rd%40";
    const QString out = register_local_sources(write_sources_json(dir.path(), 5433, "first"));
    EXPECT_TRUE(out.contains("127.0.0.1:5433")) << out.toStdString();
    register_local_sources(write_sources_json(dir.path(), 5434, password));

    const auto accounts = core_conf_glbl.get_cloud_config_list();
    // Two registrations add one account, not two: the second took the place of the first.
    ASSERT_EQ(accounts.size(), accounts_before + 1);
    EXPECT_EQ(accounts.last()->account_id, "local-s3");
    EXPECT_EQ(accounts.last()->access_key, "S3RVER");
    EXPECT_EQ(core_conf_glbl.s3__endpoint_url(), "http://127.0.0.1:4568");

    // The stored connection is what the kind's form shows by default.
    PostgreSQLConnConf pg;
    QMap<QString, QString> defaults;
    for (const ConnConfField& f : pg.fields())
        if (f.ui_map()) defaults.insert(f.name, f.ui_map()->default_value);
    // 5434 comes from the second registration; 5433 would mean the first one was still in force.
    EXPECT_EQ(defaults.value("port"), "5434");
    EXPECT_EQ(defaults.value("user_name"), "halvora");
    EXPECT_EQ(defaults.value("password"), password);
    // Other kinds keep their own defaults.
    EXPECT_EQ(RedshiftConnConf().fields().at(3).ui_map()->default_value, "5439");

    // On disk the secrets are only in the 0600 credential store.
    const QByteArray conf_text = read_all(core_conf_glbl.conf_file_path());
    EXPECT_FALSE(conf_text.contains(password.toUtf8()));
    EXPECT_FALSE(conf_text.contains("S3RVER"));
    EXPECT_TRUE(read_all(CredentialStore::file_path()).contains(password.toUtf8()));

    // An S3 configuration from the account's keys names the account's
    // stored reference; new ones start at this machine's endpoint.
    S3ConnConf s3;
    EXPECT_EQ(s3.endpoint_url, "http://127.0.0.1:4568");
    s3.aws_access_key_id = accounts.last()->access_key;
    s3.aws_secret_access_key = accounts.last()->secret_key;
    s3.s3_bucket = "halvora-samples";
    s3.s3_keys = QStringList{"boston.csv"};
    EXPECT_EQ(s3.file_path(), "s3://halvora-samples/boston.csv");
    const QString ref = s3.to_dict().value("credential_ref").toString();
    // The same key pair leads to the same reference the account was stored under. Finding it also
    // shows that the configuration file was really read.
    EXPECT_TRUE(conf_text.contains(ref.toUtf8())) << ref.toStdString();
    // With two keys there is no single path to name, so file_path() is null.
    s3.s3_keys << "iris.csv";
    EXPECT_TRUE(s3.file_path().isNull());
}

TEST(SourcesConf, SecretsReachTheRequestOnlyAtSending) {
    PostgreSQLConnConf pg(true, "select 1", {{"host", "127.0.0.1"}, {"port", "5432"}, {"database", "d"},
                                             {"user_name", "u"}, {"password", "p@ss/w:rd%40"}});
    TestRelationalConnRequest req;
    req.conn_conf = pg.to_dict().to_map();
    const QString ref = req.conn_conf.value("credential_ref").toString();
    ASSERT_FALSE(ref.isEmpty());
    // Looks for the start of the password alone, so a form with its later characters escaped would
    // be found too.
    EXPECT_FALSE(QJsonDocument(req.to_json()).toJson().contains("p@ss"));

    APIRequestPtr sent = APIManager::with_credentials(req);
    ASSERT_TRUE(sent);
    const QByteArray wire = QJsonDocument(sent->to_json()).toJson(QJsonDocument::Compact);
    // Exactly once: the password sits under its reference in credentials, and conn_conf still
    // carries nothing but the reference.
    EXPECT_EQ(wire.count("p@ss/w:rd%40"), 1) << wire.toStdString();
    EXPECT_EQ(std::static_pointer_cast<TestRelationalConnRequest>(sent)->credentials.value(ref).toMap().value("password"),
              "p@ss/w:rd%40");
    // The secrets go into a separate copy, and the caller's request stays as it was. The copy's
    // text form leaves them out as well.
    EXPECT_TRUE(req.credentials.isEmpty());
    EXPECT_FALSE(sent->to_text().contains("p@ss"));

    // What a caller puts in itself never travels.
    PreviewRequest file_preview;
    file_preview.conn_conf = NodeFileConnConf("/home/ubuntu/a.csv").to_dict().to_map();
    // A file on the node needs no credentials, so this entry matches no reference in conn_conf and
    // is dropped from the copy.
    file_preview.credentials.insert("cred-x", QVariantMap{{"password", "leak"}});
    APIRequestPtr cleaned = APIManager::with_credentials(file_preview);
    ASSERT_TRUE(cleaned);
    EXPECT_FALSE(QJsonDocument(cleaned->to_json()).toJson().contains("leak"));
    file_preview.credentials.clear();
    // With nothing to add or to remove, no copy is made and the result is null, so a caller has to
    // test for that.
    EXPECT_FALSE(APIManager::with_credentials(file_preview));
}
