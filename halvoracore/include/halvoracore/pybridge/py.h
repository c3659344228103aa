#pragma once
// For code that calls into Python: pybind11 plus the GIL policy.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <QString>

#include "halvoracore/pybridge/py_runtime.h"

namespace halvoracore {

namespace py = pybind11;

namespace detail {
// Gives the calling thread one interpreter thread state for its whole life, so
// that taking and dropping the GIL never creates or deletes one (pybind11's own
// GIL guard, run when a Python error object dies, relies on finding it).
void keep_thread_state();
}  // namespace detail

// Hold for the duration of one call into Python, never longer. Works on any
// thread, nested or not.
class Gil {
public:
    Gil() : state_((detail::keep_thread_state(), PyGILState_Ensure())) {}
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// Lets other threads run Python while this one waits on C++ work.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { PyEval_RestoreThread(state_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

inline QString to_qstring(const py::handle& h) {
    return QString::fromStdString(py::str(h).cast<std::string>());
}
inline py::str to_py(const QString& s) { return py::str(s.toStdString()); }

}  // namespace halvoracore
