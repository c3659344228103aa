#pragma once
// Frames made by pandas for the model dialogs, and a worksheet manager
// holding one, without a node.
#include <QTimer>
#include <memory>

#include "frame_fixture.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"

inline halvoracore::DataFrameHandle make_df(const char* code) {
    halvoracore::Gil gil;
    namespace py = pybind11;
    py::dict scope;
    scope["pd"] = py::module_::import("pandas");
    scope["np"] = py::module_::import("numpy");
    py::object df = py::eval(code, scope);
    return halvoracore::DataFrameHandle::from_borrowed(df.ptr());
}

inline std::shared_ptr<halvoracore::WorksheetManager> wsm_of(const char* code) {
    auto wsm = std::make_shared<halvoracore::WorksheetManager>();
    wsm->ws = std::make_shared<halvoracore::Worksheet>(make_df(code));
    return wsm;
}
