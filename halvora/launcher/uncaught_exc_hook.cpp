/*
 * Logs exceptions that nothing else handled and shows them to the user in an error box. The
 * constructor registers exception_hook for uncaught exceptions and a separate handler for
 * std::terminate. exception_hook may be called from a worker thread: it logs there, builds the
 * message and emits a signal, and the connected slot opens the box in the object's own thread.
 * Python keyboard interrupts leave this path early. Failures while reporting go to stderr and are
 * not reported through the hook again.
 */
#include "launcher/uncaught_exc_hook.h"

#include <QApplication>

#include "halvoracore/settings/core_conf.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "launcher/console.h"
#include "msg_box/msg_box.h"

UncaughtExcHook qt_exception_hook;

namespace py = halvoracore::py;

namespace {

// "ns::detail::Fault" -> "Fault"; template arguments are left alone.
QString bare_type_name(const QString& name) {
    // Cut at < first, so that :: inside template arguments isn't taken for the last separator:
    // a::Box<b::C> gives Box<b::C>.
    const int tmpl = name.indexOf('<');
    const QString head = tmpl >= 0 ? name.left(tmpl) : name;
    const int sep = head.lastIndexOf(QLatin1String("::"));
    return sep >= 0 ? name.mid(sep + 2) : name;
}

// A keyboard interrupt from Python goes to Python's own default handler.
bool hand_on_keyboard_interrupt(std::exception_ptr exc) {
    try {
        std::rethrow_exception(exc);
    } catch (py::error_already_set& e) {
        // The lock must be held before the Python error is examined.
        halvoracore::Gil gil;
        if (!e.matches(PyExc_KeyboardInterrupt)) return false;
        py::module_::import("sys").attr("__excepthook__")(e.type(), e.value(), e.trace());
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void on_terminate() {
    if (std::exception_ptr exc = std::current_exception()) {
        try {
            std::rethrow_exception(exc);
        } catch (...) {
            halvoracore::log_manager_glbl.get_logger()->critical("Error occurred.", true);
            launcher_console::err(QStringLiteral("Error occurred. ") +
                                  halvoracore::Err::describe_current().traceback);
        }
    }
    // A terminate handler must not return.
    std::abort();
}

}  // namespace

UncaughtExcHook::UncaughtExcHook(QObject* parent) : QObject(parent) {
    logger = halvoracore::log_manager_glbl.get_logger();
    // The handler holds this, so the destructor has to take it away.
    halvoracore::set_uncaught_handler([this](std::exception_ptr exc) { exception_hook(exc); });
    std::set_terminate(on_terminate);
    connect(this, &UncaughtExcHook::_exception_caught, this, &UncaughtExcHook::show_exception_box);
}

UncaughtExcHook::~UncaughtExcHook() { halvoracore::set_uncaught_handler(nullptr); }

void UncaughtExcHook::exception_hook(std::exception_ptr exc) {
    if (!exc) return;
    // The interpreter is checked first, because the test for an interrupt may take the Python
    // lock.
    if (halvoracore::PyRuntime::is_running() && hand_on_keyboard_interrupt(exc)) return;
    try {
        try {
            // Rethrown so that the exception is the current one while the logger runs.
            std::rethrow_exception(exc);
        } catch (...) {
            logger->error(QStringLiteral("Error occurred."), true);
        }
        const halvoracore::ErrInfo info = halvoracore::Err::describe(exc);
        const QString msg = bare_type_name(info.type_name) + QStringLiteral(": ") + info.text;
        // Emitted from another thread, the call is queued and Qt copies both strings into the
        // event.
        Q_EMIT _exception_caught(msg, info.traceback);
    } catch (...) {
        launcher_console::err(QStringLiteral("Error occurred while handling previous error. ") +
                              halvoracore::Err::describe_current().text);
    }
}

void UncaughtExcHook::show_exception_box(const QString& err_msg, const QString& details) {
    try {
        // A QCoreApplication alone isn't enough to show a widget.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            throw halvoracore::RuntimeError(QStringLiteral("no application to show the box in"));
        MsgBox().error(err_msg, details);
    } catch (...) {
        launcher_console::err(QStringLiteral("Error occurred while displaying previous error. ") +
                              halvoracore::Err::describe_current().text);
    }
}
