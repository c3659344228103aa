// The real executable under an X display: it starts, shows its window, unpacks
// the sample data into a fresh HOME, reports no error and quits cleanly.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

TEST(HostProgram, StartsShowsTheWindowAndQuitsCleanly) {
    QTemporaryDir home;
    const QString boxes = home.path() + "/boxes.jsonl";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("HALVORA_MSGBOX_LOG", boxes);
    env.insert("HALVORA_QUIT_AFTER_MSEC", "1500");

    QString program = HALVORA_EXE;
    QStringList args;
    if (env.value("DISPLAY").isEmpty()) {
        const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
        if (xvfb.isEmpty()) GTEST_SKIP() << "no X display and no xvfb-run";
        args = QStringList{"-a", program};
        program = xvfb;
    }
    // A real display: the window must map, or the run never ends.
    env.insert("QT_QPA_PLATFORM", "xcb");

    QProcess proc;
    proc.setProcessEnvironment(env);
    proc.start(program, args);
    ASSERT_TRUE(proc.waitForStarted(10000));
    const bool ended = proc.waitForFinished(120000);
    if (!ended) proc.kill();
    const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput() + proc.readAllStandardError());
    ASSERT_TRUE(ended) << "the studio did not quit by itself:\n" << out.toStdString();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(proc.exitCode(), 0) << out.toStdString();

    EXPECT_FALSE(QFileInfo::exists(boxes)) << "error boxes were shown:\n"
                                           << [&] {
                                                  QFile f(boxes);
                                                  f.open(QIODevice::ReadOnly);
                                                  return f.readAll().toStdString();
                                              }();
    EXPECT_TRUE(QFileInfo(home.path() + "/halvora/samples/data/boston.csv").isFile());
    QFile log(home.path() + "/.halvora/logs/halvora.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray log_text = log.readAll();
    EXPECT_TRUE(log_text.contains("halvora stopped")) << log_text.toStdString();
    EXPECT_FALSE(log_text.contains("Error occurred.")) << log_text.toStdString();
}
