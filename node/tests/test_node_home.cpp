// What a node puts into its home at each start, and the script groups it
// ends with their worker.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <signal.h>
#include <sys/stat.h>

#include "node_fixture.h"

using namespace node_test;

namespace {

const QStringList kDriverKinds{"athena", "hive_hadoop", "mssql", "mysql", "oracle", "postgresql",
                               "redshift", "snowflake", "aws_elastic_search", "elastic_search"};


}  // namespace

TEST_F(NodeTest, HomeHoldsTheDriverScriptsAndTheSampleDatabase) {
    const QString dir = home() + "/halvora/scripts/connectors/";
    for (const QString& kind : kDriverKinds) {
        const QString path = dir + "install_" + kind + "_driver.sh";
        struct stat st {};
        ASSERT_EQ(stat(path.toUtf8().constData(), &st), 0) << path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, 0755u) << path.toStdString();
    }
    QFile db(home() + "/halvora/samples/halvora.sqlite");
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    EXPECT_EQ(db.read(16), QByteArray("SQLite format 3\0", 16));

    // Importable driver: exit 0 naming it; none in the package sources: exit 3 naming the packages.
    QProcess pg;
    pg.start(dir + "install_postgresql_driver.sh", QStringList());
    ASSERT_TRUE(pg.waitForFinished(30000));
    EXPECT_EQ(pg.exitCode(), 0);
    EXPECT_TRUE(pg.readAllStandardOutput().startsWith("postgresql driver psycopg2 "));
    QProcess sf;
    sf.start(dir + "install_snowflake_driver.sh", QStringList());
    ASSERT_TRUE(sf.waitForFinished(30000));
    EXPECT_EQ(sf.exitCode(), 3);
    EXPECT_TRUE(sf.readAllStandardError().contains("snowflake-connector-python"));
}

// The worker is asked first, so that it cancels what it runs on database
// servers; only then is it killed.
TEST_F(NodeTest, AWorkerIsToldToStopBeforeItIsKilled) {
    auto [client, id, r] = api->create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    QFile log(CloudManager::local_nodes_dir() + "/" + node->uuid + "/logs/worker_" + id + ".log");
    auto logged = [&log](const char* text) {
        if (!log.open(QIODevice::ReadOnly)) return false;
        const bool found = log.readAll().contains(text);
        log.close();
        return found;
    };
    // Until then it takes no signal of its own.
    for (int i = 0; i < 600 && !logged("Worker started"); ++i) QThread::msleep(50);
    ASSERT_TRUE(logged("Worker started"));
    EXPECT_TRUE(api->kill_worker(node, id).success);
    EXPECT_TRUE(logged("Worker stops (signal 15)"));
}

TEST_F(NodeTest, KillingAWorkerEndsTheScriptGroupsItRecorded) {
    auto [client, id, r] = api->create_worker(node);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    // A script's own group, as the worker records it.
    QProcess script;
    script.start("setsid", {"sleep", "600"});
    ASSERT_TRUE(script.waitForStarted());
    const qint64 pid = script.processId();
    QThread::msleep(200);
    const QString run_file = CloudManager::local_nodes_dir() + "/" + node->uuid + "/run/" + id + ".scripts";
    QFile f(run_file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(pid) + "\n");
    f.close();
    ASSERT_TRUE(alive(pid));
    EXPECT_TRUE(api->kill_worker(node, id).success);
    script.waitForFinished(5000);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(QFileInfo::exists(run_file));
}
