#pragma once
#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/pybridge/py.h"

// The pandas frame behind a handle, borrowed (the caller holds the GIL).
inline pybind11::object py_of(const halvoracore::DataFrameHandle& h) {
    return pybind11::reinterpret_borrow<pybind11::object>(pybind11::handle(h.ptr()));
}
