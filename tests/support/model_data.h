#pragma once
// Frames for model builds in tests, as CSV text: iris with its species names
// as the target, and a regression set big enough to keep a build busy.
#include <QByteArray>

#include "halvoracore/pybridge/py.h"

namespace halvora_test {

inline QByteArray iris_csv() {
    namespace py = halvoracore::py;
    halvoracore::Gil gil;
    py::object b = py::module_::import("sklearn.datasets").attr("load_iris")(py::arg("as_frame") = true);
    py::object df = b.attr("frame").attr("copy")();
    py::object names = b.attr("target_names");
    py::list labels;
    for (py::handle t : b.attr("target")) labels.append(names[t]);
    df.attr("__setitem__")("target", labels);
    return QByteArray::fromStdString(df.attr("to_csv")(py::arg("index") = false).cast<std::string>());
}

// Rows enough that a random forest is still building when a test acts.
inline QByteArray slow_csv() {
    namespace py = halvoracore::py;
    halvoracore::Gil gil;
    py::dict ns;
    py::exec(R"(
import numpy as np, pandas as pd
r = np.random.default_rng(1)
X = r.normal(size=(60000, 12))
df = pd.DataFrame(X, columns=["f%d" % i for i in range(12)])
df["y"] = X[:, 0] * 3 + X[:, 1] + r.normal(size=60000)
text = df.to_csv(index=False)
)", ns);
    return QByteArray::fromStdString(ns["text"].cast<std::string>());
}

}  // namespace halvora_test
