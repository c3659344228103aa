#include "prep_forms/udf_namespace.h"

#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/worksheet/steps.h"

using namespace halvoracore;

namespace udf_namespace {

namespace {

// The runs' own helpers, kept apart from the user's namespace.
const char* const kHelpers = R"PY(
import builtins
from hlv_engine import dataprep

namespace = {"__name__": "halvora_udf_editor", "__builtins__": builtins}

def exec_code(code, seconds):
    dataprep.exec_udf_code(code, namespace, seconds)

def eval_test(test_code, udf_code, udf_err, seconds):
    local = {"self": None, "test_code": test_code, "udf_code": udf_code, "udf_err": udf_err}
    return dataprep.eval_udf_test(test_code, namespace, local, udf_code, seconds)
)PY";

// Made once under the GIL and never released: the namespace outlives every
// dialog, as the user's definitions must.
py::dict& helpers() {
    static py::dict* h = [] {
        auto* d = new py::dict();
        (*d)["__builtins__"] = py::module_::import("builtins");
        py::exec(kHelpers, *d);
        return d;
    }();
    return *h;
}

}  // namespace

void exec_code(const QString& code, double time_limit_sec) {
    Gil gil;
    helpers()["exec_code"](to_py(code), time_limit_sec);
}

QString eval_test(const QString& test_code, const QString& udf_code, const QString& udf_err,
                  double time_limit_sec) {
    Gil gil;
    py::object v = helpers()["eval_test"](to_py(test_code), to_py(udf_code), to_py(udf_err), time_limit_sec);
    // the label shows the value's own text, whatever its kind
    return to_qstring(py::str(v));
}

void prepare() {
    Gil gil;
    helpers();
}

}  // namespace udf_namespace
