// Sources through a real node: secrets travel only in the request that
// uses them, and leave no trace in answers, logs or the studio's files.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>

#include "halvoracore/settings/credential_store.h"
#include "local_sources.h"
#include "node_fixture.h"

using namespace node_test;

namespace {

const QString kPassword = QStringLiteral("p@ss/w:rd%40");

bool any_file_holds(const QString& dir, const QByteArray& text, const QString& except = QString()) {
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!except.isEmpty() && path.endsWith(except)) continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) return true;
    }
    return false;
}

}  // namespace

TEST_F(NodeTest, SecretsReachTheWorkerAndNoAnswerLogOrFile) {
    auto& sources = halvora_test::LocalSources::shared();
    ASSERT_TRUE(sources.ok()) << sources.error().toStdString();
    auto [client, id, r] = api->create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();

    // The keys reach the worker through the credential store alone.
    S3ConnConf s3;
    s3.endpoint_url = sources.s3_endpoint_url();
    s3.aws_access_key_id = "S3RVER";
    s3.aws_secret_access_key = kPassword;
    ListBucketsRequest list;
    list.conn_conf = s3.to_dict().to_map();
    auto buckets = std::dynamic_pointer_cast<ListBucketsResponse>(api->get_response(client, list));
    ASSERT_TRUE(buckets);
    EXPECT_TRUE(buckets->op_result.success) << buckets->op_result.msg.toStdString();
    EXPECT_TRUE(buckets->buckets.has_value());

    // A URL the driver cannot read would carry its password into the error.
    CustomDBConnConf custom;
    custom.set_value("connection_url", "postgresql+psycopg2://u:" + kPassword + "@127.0.0.1:notaport/db");
    custom.persist_credentials = true;
    TestRelationalConnRequest test;
    test.conn_conf = custom.to_dict().to_map();
    const OPResult failed = api->get_op_result(client, test);
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE((failed.msg + failed.details).contains(kPassword)) << failed.msg.toStdString();

    auto [core_log, audit_log, logs_result] = api->view_logs(node, id);
    ASSERT_TRUE(logs_result.success);
    EXPECT_FALSE((core_log + audit_log).contains(kPassword));
    EXPECT_FALSE(any_file_holds(CloudManager::local_nodes_dir(), kPassword.toUtf8()));
    // In the studio's folder only the 0600 credential store holds it.
    EXPECT_FALSE(any_file_holds(QDir::homePath() + "/.halvora", kPassword.toUtf8(), "/credentials.json"));
    EXPECT_TRUE(QFile(CredentialStore::file_path()).open(QIODevice::ReadOnly));
    api->kill_worker(node, id);
}
