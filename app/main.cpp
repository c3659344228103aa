// The host program: the Qt application object, the interpreter, then the
// studio's start-up and, after the event loop, its shutdown clean-up.
#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include "drive/drive_server.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "launcher/launcher.h"
#include "main_frame/main_win.h"

namespace {

// Last net: an exception that escapes an event handler is reported here
// instead of ending the process.
class HalvoraApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            halvoracore::report_uncaught(std::current_exception());
            return false;
        }
    }
};

// HALVORA_QUIT_AFTER_MSEC=<n>: the studio closes its windows by itself after
// n ms of event loop, as a user would, so scripted runs end cleanly.
void arm_self_quit() {
    bool ok = false;
    const int msec = qEnvironmentVariableIntValue("HALVORA_QUIT_AFTER_MSEC", &ok);
    if (ok && msec >= 0) QTimer::singleShot(msec, [] { QApplication::closeAllWindows(); });
}

}  // namespace

int main(int argc, char** argv) {
    // The embedded browser's sandbox cannot run as root and would end the
    // whole process when a web page tab opens; as root only, run it without.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    HalvoraApplication app(argc, argv);
    halvoracore::PyRuntime::start();
    halvoracore::log_manager_glbl.get_logger()->info("halvora started");

    // Without sample files the studio still starts; the failure is shown.
    halvoracore::run_guarded([] { Launcher::verify_create_folders(); });

    int rc = 0;
    Launcher launcher(&app);
    arm_self_quit();
    drive::start_if_requested();
    try {
        launcher.start();
    } catch (...) {
        halvoracore::report_uncaught(std::current_exception());
        rc = 1;
    }
    if (launcher.main_window)
        halvoracore::run_guarded([&launcher] { launcher.main_window->run_shutdown_cleanup_tasks(); });
    halvoracore::log_manager_glbl.get_logger()->info("halvora stopped");
    halvoracore::PyRuntime::stop();
    return rc;
}
