#pragma once
// The exception base of the system, traceback texts, and the route by which
// exceptions that escape a slot, handler or timer reach the uncaught handler.
#include <QString>
#include <exception>
#include <functional>
#include <string>

namespace halvoracore {

// Every failure the system raises derives from this; type_name is what users
// see in "<TypeName>: <text>".
class HLVException : public std::exception {
public:
    HLVException(QString type_name, QString message);
    explicit HLVException(QString message) : HLVException("HLVException", std::move(message)) {}
    const char* what() const noexcept override { return what_.c_str(); }
    const QString& type_name() const { return type_name_; }
    const QString& message() const { return message_; }
    // Stack of the C++ frames where the exception was made.
    const QString& cpp_stack() const { return stack_; }

private:
    QString type_name_;
    QString message_;
    QString stack_;
    std::string what_;
};

// Declares a named subclass: HLV_EXCEPTION(ValueError) gives ValueError(msg).
#define HLV_EXCEPTION(Name)                                                       \
    class Name : public ::halvoracore::HLVException {                             \
    public:                                                                       \
        explicit Name(QString message) : HLVException(#Name, std::move(message)) {} \
    };

HLV_EXCEPTION(ValueError)
HLV_EXCEPTION(KeyError)
HLV_EXCEPTION(RuntimeError)
HLV_EXCEPTION(TypeError)
HLV_EXCEPTION(FileNotFoundError)
HLV_EXCEPTION(AssertionError)
HLV_EXCEPTION(NotImplementedError)

struct ErrInfo {
    QString type_name;  // "ValueError", "std::out_of_range", a Python class name
    QString text;       // the message alone
    QString traceback;  // full report: type, text, C++ stack and Python traceback
    bool valid = false;
};

class Err {
public:
    // Text of the exception being handled (inside a catch block), with the
    // Python traceback for a Python error; empty when none is being handled.
    static QString get_err_traceback();
    static ErrInfo describe(std::exception_ptr e);
    static ErrInfo describe_current() { return describe(std::current_exception()); }
    // Python's errors are described by the layer that knows Python, which
    // hands its describer over when the library loads: true when e was one.
    using PythonDescriber = bool (*)(std::exception_ptr e, ErrInfo& info);
    static void set_python_describer(PythonDescriber fn);
};

// The process-wide handler of uncaught exceptions. Until one is installed the
// exception is logged as "Error occurred." with its traceback.
using UncaughtHandler = std::function<void(std::exception_ptr)>;
void set_uncaught_handler(UncaughtHandler handler);
void report_uncaught(std::exception_ptr e) noexcept;

// Wraps a callable so that nothing escapes into the Qt event loop.
template <class F>
auto guard(F f) {
    return [f = std::move(f)](auto&&... args) mutable {
        try {
            f(std::forward<decltype(args)>(args)...);
        } catch (...) {
            report_uncaught(std::current_exception());
        }
    };
}

// Runs f now, reporting what escapes.
template <class F>
void run_guarded(F&& f) noexcept {
    try {
        f();
    } catch (...) {
        report_uncaught(std::current_exception());
    }
}

}  // namespace halvoracore
