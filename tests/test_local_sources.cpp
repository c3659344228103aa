// scripts/local-sources.sh: the three servers start on loopback, as nobody
// when run as root, keep their ports and data across a restart, and stop
// by their pids, leaving no server process behind.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "leftovers.h"
#include "local_sources.h"
#include "test_support.h"

using halvora_test::LocalSources;

namespace {

// These names are the server keys in sources.json as well as the arguments to port() and server().
const QStringList kServers{"s3", "postgresql", "mysql"};

// Alive and not a zombie.
bool running(int pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    // A server with no recorded pid reads as 0 through toInt(), so it counts as not running here.
    if (pid <= 0 || !f.open(QIODevice::ReadOnly)) return false;
    const QByteArray stat = f.readAll();
    const int close = stat.lastIndexOf(')');
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a ')', hence the search from the end. In "812 (a) b) Z 1" the last ')' is at 9, so
    // position 11 gives "Z". A zombie has exited but keeps its /proc entry until its parent reaps
    // it.
    return close > 0 && stat.mid(close + 2, 1) != "Z";
}

// Gives the real user id, the first of the tab-separated ids on the Uid line, or -1 when the
// process is gone. Trimming drops the tab after "Uid:", which would otherwise make the first field
// empty.
int uid_of(int pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Uid:")) return line.mid(4).trimmed().split('\t').first().toInt();
    return -1;
}

// Tests only that something listens on the port: no login or protocol exchange follows the TCP
// connection.
bool accepts(int port) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    return s.waitForConnected(3000);
}

}  // namespace

TEST(LocalSources, StartRestartAndStopByPid) {
    // Declared before both LocalSources objects, so it outlives them and the second start finds
    // what the first one stored.
    QTemporaryDir dir;
    QMap<QString, int> ports, pids;
    QString pg_password;
    {
        // Leaving this block destroys the object, which has to stop the servers; the checks after
        // the block rely on that.
        LocalSources sources(dir.path());
        ASSERT_TRUE(sources.ok()) << sources.error().toStdString();
        struct stat st {};
        ASSERT_EQ(stat(sources.sources_json_path().toUtf8().constData(), &st), 0);
        // The mask drops the file type bits that st_mode also carries, leaving read and write for
        // the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const QString& s : kServers) {
            ports[s] = sources.port(s);
            pids[s] = sources.server(s).value("pid").toInt();
            EXPECT_TRUE(accepts(ports[s])) << s.toStdString();
            EXPECT_TRUE(running(pids[s])) << s.toStdString();
            // Only root can start a process as another user, so an ordinary run has nothing to
            // check here.
            if (geteuid() == 0) EXPECT_NE(uid_of(pids[s]), 0) << s.toStdString() << " runs as root";
        }
        EXPECT_EQ(sources.s3_endpoint_url(), QStringLiteral("http://127.0.0.1:%1").arg(ports["s3"]));
        pg_password = sources.password("postgresql");
        // Any string contains an empty one, so without a real password the search in env below
        // would prove nothing.
        ASSERT_FALSE(pg_password.isEmpty());

        // env: addresses and ports, never a password.
        const QString env = sources.run("env");
        // The closing newline makes the whole number match: port 5432 is not satisfied by 54321.
        EXPECT_TRUE(env.contains(QStringLiteral("HALVORA_LOCAL_POSTGRESQL_PORT=%1\n").arg(ports["postgresql"])));
        EXPECT_TRUE(env.contains(QStringLiteral("HALVORA_LOCAL_SOURCES_JSON=") + sources.sources_json_path()));
        EXPECT_FALSE(env.contains(pg_password));
        EXPECT_FALSE(env.contains(sources.password("mysql")));

        // Starting what runs already changes nothing.
        ASSERT_FALSE(sources.run("start").isNull()) << sources.error().toStdString();
        // Takes in the state as it stands after the script ran; equal pids then show that no
        // server was replaced.
        sources.reload();
        for (const QString& s : kServers) EXPECT_EQ(sources.server(s).value("pid").toInt(), pids[s]);
    }
    for (const QString& s : kServers) {
        EXPECT_FALSE(running(pids[s])) << s.toStdString() << " still runs";
        EXPECT_FALSE(accepts(ports[s])) << s.toStdString();
    }

    // A restart takes the recorded ports again and keeps the data.
    LocalSources again(dir.path());
    ASSERT_TRUE(again.ok()) << again.error().toStdString();
    for (const QString& s : kServers) EXPECT_EQ(again.port(s), ports[s]) << s.toStdString();
    EXPECT_EQ(again.password("postgresql"), pg_password);
    ASSERT_FALSE(again.run("stop").isNull());
    again.reload();
    for (const QString& s : kServers) EXPECT_FALSE(running(again.server(s).value("pid").toInt()));
    again.discard_data();
}

// A run killed while its servers ran: the next run of the same test stops
// them by the pids it recorded, and only once the killed one is gone.
TEST(LocalSources, WhatAKilledRunLeftIsStoppedByTheNextOne) {
    // This test plays both parts: it starts its own executable filtered to this test, and the
    // variable sends the child into this branch.
    if (qEnvironmentVariableIsSet("HALVORA_LEFTOVER_HELPER")) {
        // The run that gets killed: its servers up, its pids told, then it waits.
        LocalSources sources;
        ASSERT_TRUE(sources.ok()) << sources.error().toStdString();
        QFile told(qEnvironmentVariable("HALVORA_LEFTOVER_HELPER"));
        ASSERT_TRUE(told.open(QIODevice::WriteOnly));
        // Written only after ok(), so a path in the file means that the servers are up.
        told.write(sources.dir().toUtf8());
        told.close();
        for (;;) QThread::sleep(1);
    }
    QTemporaryDir records;
    QTemporaryDir scratch;
    const QString told_path = scratch.filePath("told");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A record folder of its own keeps the child's records apart from those of the surrounding
    // test run.
    env.insert("HALVORA_TEST_PID_DIR", records.path());
    env.insert("HALVORA_LEFTOVER_HELPER", told_path);
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=LocalSources.WhatAKilledRunLeftIsStoppedByTheNextOne"});
    ASSERT_TRUE(run.waitForStarted());
    // Waits for content, since the file exists but is empty between open and write. Starting three
    // servers gets four minutes instead of the default 30 seconds.
    ASSERT_TRUE(halvora_test::wait_until([&] { return QFile(told_path).size() > 0; }, 240000));
    QFile told(told_path);
    ASSERT_TRUE(told.open(QIODevice::ReadOnly));
    const QString dir = QString::fromUtf8(told.readAll());
    QFile state(dir + "/sources.json");
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    // The pids must be read before the cleanup, which removes this folder.
    const QJsonObject servers = QJsonDocument::fromJson(state.readAll()).object();
    QMap<QString, int> pids;
    for (const QString& s : kServers) pids[s] = servers.value(s).toObject().value("pid").toInt();

    // While the run lives its records are left alone.
    const QByteArray own_records = qgetenv("HALVORA_TEST_PID_DIR");
    qputenv("HALVORA_TEST_PID_DIR", records.path().toUtf8());
    halvora_test::stop_leftovers();
    for (const QString& s : kServers) EXPECT_TRUE(running(pids[s])) << s.toStdString();

    ::kill(pid_t(run.processId()), SIGKILL);
    // This also reaps the child, which would otherwise linger as a zombie whose pid still exists.
    ASSERT_TRUE(run.waitForFinished(30000));
    // Had the servers died with the run, the checks below would pass without stop_leftovers()
    // doing anything.
    for (const QString& s : kServers) ASSERT_TRUE(running(pids[s])) << s.toStdString() << " ended with the run";
    halvora_test::stop_leftovers();
    qputenv("HALVORA_TEST_PID_DIR", own_records);
    for (const QString& s : kServers) EXPECT_FALSE(running(pids[s])) << s.toStdString() << " still runs";
    EXPECT_FALSE(QFileInfo::exists(dir)) << "the killed run's folder stayed";
    EXPECT_TRUE(QDir(records.path()).entryList({"*.rec"}).isEmpty());
}
