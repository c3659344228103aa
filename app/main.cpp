// The host program: the Qt application object, the interpreter, then the
// studio's start-up and, after the event loop, its shutdown clean-up.
#include <QApplication>

#include "halvoracore/err.h"
#include "halvoracore/log_manager.h"
#include "halvoracore/py_runtime.h"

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    HalvoraApplication app(argc, argv);
    halvoracore::PyRuntime::start();
    int rc = 0;
    halvoracore::log_manager_glbl.get_logger()->info("halvora started");
    halvoracore::PyRuntime::stop();
    return rc;
}
