// The host program: the Qt application object, the interpreter, then the
// studio's start-up and, after the event loop, its shutdown clean-up.
#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include "drive/drive_server.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/limits.h"
#include "halvoracore/settings/local_sources.h"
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

// halvora --register-local-sources FILE: stores the local servers that
// FILE (a local-sources.sh sources.json) names, prints them, and ends
// without a window.
int register_local_sources(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int i = args.indexOf(QStringLiteral("--register-local-sources"));
    if (i + 1 >= args.size()) {
        fprintf(stderr, "halvora: --register-local-sources needs the sources.json file\n");
        return 2;
    }
    try {
        fputs(halvoracore::register_local_sources(args[i + 1]).toUtf8().constData(), stdout);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "halvora: %s\n", e.what());
        return 1;
    }
}

int main(int argc, char** argv) {
    // before the first big block is asked for
    halvoracore::PyRuntime::fix_allocator();
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--register-local-sources") == 0) return register_local_sources(argc, argv);
    // The embedded browser's sandbox cannot run as root and would end the
    // whole process when a web page tab opens; as root only, run it without.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    HalvoraApplication app(argc, argv);
    halvoracore::PyRuntime::start();
    halvoracore::run_guarded([] { halvoracore::limits::hand_to_engine(halvoracore::core_conf_glbl); });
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
    // A job stuck in C code with the GIL held must not keep the window's
    // process alive for ever.
    halvoracore::PyRuntime::stop(halvoracore::core_conf_glbl.limit(QStringLiteral("exit_wait_sec")), rc);
    return rc;
}
