#pragma once
// A frame that pandas makes from a Python expression, with pandas as pd and
// numpy as np at hand. Only for tests that run the embedded runtime.
#include <string>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/pybridge/py.h"

namespace halvora_test {

inline halvoracore::DataFrameHandle pandas_frame(const std::string& expr) {
    halvoracore::Gil gil;
    pybind11::dict scope;
    scope["pd"] = pybind11::module_::import("pandas");
    scope["np"] = pybind11::module_::import("numpy");
    const pybind11::object df = pybind11::eval(expr, scope);
    return halvoracore::DataFrameHandle::from_borrowed(df.ptr());
}

}  // namespace halvora_test
