// The real executable under an X display: it starts, shows its window, unpacks
// the sample data into a fresh HOME, reports no error and quits cleanly.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

TEST(HostProgram, StartsShowsTheWindowAndQuitsCleanly) {
    QTemporaryDir home;
    // The log lies in the fresh temporary home, so it cannot exist before the run; its mere
    // existence afterwards counts as a box shown.
    const QString boxes = home.path() + "/boxes.jsonl";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("HALVORA_MSGBOX_LOG", boxes);
    // The studio's timer is armed before its start-up but fires only in an event loop, so a slow
    // start can make the run last well over 1.5 s.
    env.insert("HALVORA_QUIT_AFTER_MSEC", "1500");

    QString program = HALVORA_EXE;
    QStringList args;
    if (env.value("DISPLAY").isEmpty()) {
        const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
        if (xvfb.isEmpty()) GTEST_SKIP() << "no X display and no xvfb-run";
        // The studio's path has to go into the arguments before program is overwritten with the
        // wrapper: the command becomes xvfb-run -a HALVORA_EXE, where -a picks a free display
        // number.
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
    // A hung run is killed but not failed yet, so that the output read next can go into the
    // failure message.
    if (!ended) proc.kill();
    const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput() + proc.readAllStandardError());
    ASSERT_TRUE(ended) << "the studio did not quit by itself:\n" << out.toStdString();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(proc.exitCode(), 0) << out.toStdString();

    // The streamed part is evaluated only when the expectation fails, so the lambda opens the log
    // only if it exists.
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
    // main() logs this line after the event loop and the clean-up tasks but before it stops the
    // interpreter; the exit code covers that last step.
    EXPECT_TRUE(log_text.contains("halvora stopped")) << log_text.toStdString();
    // Exit code 0 is not enough: main() catches exceptions from event handlers and guarded steps,
    // reports them and carries on.
    EXPECT_FALSE(log_text.contains("Error occurred.")) << log_text.toStdString();
}

// A python3 with a library of its own first on PATH (another installation)
// must not take over the studio's interpreter.
TEST(HostProgram, KeepsItsOwnPythonWhateverComesFirstOnThePath) {
    QTemporaryDir home;
    QTemporaryDir decoy;
    QDir(decoy.path()).mkpath("bin");
    // Python recognises its library by lib/pythonX.Y/os.py near the executable, so the version
    // here has to match the studio's interpreter for the decoy to tempt it.
    QDir(decoy.path()).mkpath("lib/python3.11");
    QFile exe(decoy.path() + "/bin/python3");
    ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
    exe.write("#!/bin/sh\nexit 1\n");
    exe.close();
    // A newly written file is not executable, and a PATH search would pass over it.
    exe.setPermissions(exe.permissions() | QFileDevice::ExeOwner);
    QFile landmark(decoy.path() + "/lib/python3.11/os.py");
    ASSERT_TRUE(landmark.open(QIODevice::WriteOnly));
    landmark.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("PATH", decoy.path() + "/bin:" + env.value("PATH"));
    env.insert("HALVORA_MSGBOX_LOG", home.path() + "/boxes.jsonl");
    env.insert("HALVORA_QUIT_AFTER_MSEC", "500");
    // No window has to be mapped here, so this test needs neither a display nor xvfb-run.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess proc;
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(QProcess::MergedChannels);
    proc.start(HALVORA_EXE, QStringList());
    ASSERT_TRUE(proc.waitForStarted(10000));
    const bool ended = proc.waitForFinished(120000);
    if (!ended) proc.kill();
    const std::string out = proc.readAll().toStdString();
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(proc.exitCode(), 0) << out;
    QFile log(home.path() + "/.halvora/logs/halvora.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << out;
    const QByteArray log_text = log.readAll();
    EXPECT_TRUE(log_text.contains("halvora stopped")) << log_text.toStdString();
    EXPECT_FALSE(log_text.contains("failed to load")) << log_text.toStdString();
    EXPECT_FALSE(log_text.contains("Error occurred.")) << log_text.toStdString();
}
