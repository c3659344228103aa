/*
 * Turns exceptions into readable reports and handles those that nothing caught. An HLVException
 * records the call stack while it is built; Err::describe() lets the Python describer try first,
 * then rethrows the exception to learn its type, and follows nested causes by calling itself
 * through append_cause(). report_uncaught() passes the exception to the installed handler or,
 * without one, logs the report.
 */
#include "halvoracore/base/err.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <QMutex>
#include <QStringList>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "halvoracore/base/log_manager.h"

namespace halvoracore {

namespace {

QString demangle(const char* name) {
    int status = 0;
    // __cxa_demangle() allocates with malloc(), so the text is released with free(). A name that
    // isn't a mangled one fails and is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? QString::fromUtf8(out.get()) : QString::fromUtf8(name);
}

// "lib.so(_ZN3fooEv+0x12) [0x...]" -> "lib.so: foo()"
QString frame_text(const char* raw) {
    QString s = QString::fromUtf8(raw);
    const int open = s.indexOf('('), plus = s.indexOf('+', open), close = s.indexOf(')', open);
    if (open < 0 || close < 0) return s;
    const QString file = s.left(open).section('/', -1);
    // The symbol ends at the "+" of the offset, or at the ")" if there is none. A frame without a
    // symbol, such as "lib.so(+0x1f)", leaves it empty and shows the file alone.
    const QString sym = s.mid(open + 1, (plus > open ? plus : close) - open - 1);
    if (sym.isEmpty()) return file;
    return file + ": " + demangle(sym.toUtf8().constData());
}

QString capture_stack() {
    void* frames[48];
    const int n = backtrace(frames, 48);
    // A single malloc() block holds all the texts, so one free() is enough. If it is null, the
    // loop below adds no lines.
    std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, n), std::free);
    QStringList lines;
    // Skip this function and the exception constructor.
    for (int i = 2; i < n && syms; ++i) lines << "  " + frame_text(syms.get()[i]);
    return lines.join('\n');
}

QMutex handler_mutex;
UncaughtHandler uncaught_handler;
Err::PythonDescriber python_describer = nullptr;

// An exception thrown with std::throw_with_nested carries its cause: the
// report shows it too, so the user learns why, not only what failed.
void append_cause(const std::exception& e, ErrInfo& info) {
    try {
        std::rethrow_if_nested(e);
    } catch (...) {
        info.traceback += "\n\nCaused by:\n" + Err::describe(std::current_exception()).traceback;
    }
}

}  // namespace

HLVException::HLVException(QString type_name, QString message)
    : type_name_(std::move(type_name)), message_(std::move(message)), stack_(capture_stack()) {
    what_ = message_.toStdString();
}

ErrInfo Err::describe(std::exception_ptr e) {
    ErrInfo info;
    if (!e) return info;
    info.valid = true;
    if (python_describer && python_describer(e, info)) return info;
    try {
        // Rethrowing is the way to the object behind the pointer. HLVException has to be caught
        // before std::exception, or its stack and type name would be lost.
        std::rethrow_exception(e);
    } catch (const HLVException& he) {
        info.type_name = he.type_name();
        info.text = he.message();
        info.traceback = "Traceback (C++, most recent call first):\n" + he.cpp_stack() + "\n" +
                         info.type_name + ": " + info.text;
        append_cause(he, info);
    } catch (const std::exception& se) {
        info.type_name = demangle(typeid(se).name());
        info.text = QString::fromUtf8(se.what());
        info.traceback = info.type_name + ": " + info.text;
        append_cause(se, info);
    } catch (...) {
        info.type_name = "UnknownError";
        info.text = "An unknown error occurred.";
        info.traceback = info.type_name + ": " + info.text;
    }
    return info;
}

// The pointer is stored and read without a lock, so set it before other threads describe
// exceptions.
void Err::set_python_describer(PythonDescriber fn) { python_describer = fn; }

QString Err::get_err_traceback() {
    try {
        return describe(std::current_exception()).traceback;
    } catch (...) {
        return QString();
    }
}

void set_uncaught_handler(UncaughtHandler handler) {
    QMutexLocker lock(&handler_mutex);
    uncaught_handler = std::move(handler);
}

void report_uncaught(std::exception_ptr e) noexcept {
    try {
        UncaughtHandler h;
        {
            // The handler is copied under the lock and called outside it, so it may itself call
            // set_uncaught_handler().
            QMutexLocker lock(&handler_mutex);
            h = uncaught_handler;
        }
        if (h) {
            h(e);
            return;
        }
        log_manager_glbl.get_logger()->error("Error occurred.\n" + Err::describe(e).traceback);
    } catch (...) {
        // Nothing may escape from here: it is the last net.
    }
}

}  // namespace halvoracore
