// Shared main of every test executable: a private HOME and no session bus (so
// settings, logs and secrets never touch the user's), one QApplication, one
// interpreter with the GIL released, as in the studio. What a killed earlier
// run of the same test left running is stopped first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "halvoracore/pybridge/py_runtime.h"
#include "leftovers.h"

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    // Nor the user's desktop keyring: only the keyring tests bring a session bus.
    if (!qEnvironmentVariableIsSet("HALVORA_TEST_KEYRING"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvora-tests-have-no-session-bus");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    halvora_test::stop_leftovers();
    // Nodes launched by the tests live under this HOME.
    halvora_test::LeftoverRecord nodes = halvora_test::LeftoverRecord::home(home.path());
    halvoracore::PyRuntime::start();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    halvoracore::PyRuntime::stop();
    return rc;
}
