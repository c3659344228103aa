#include <Python.h>

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "lang/expr.h"
#include "native/native.h"

namespace py = pybind11;
using halvoracore::lang::Node;

namespace hlv_native {
namespace {

// A ValueError that keeps what and where apart, and survives pickling (Dask
// workers send exceptions back across processes).
const char* const parse_error_code = R"(
class ParseError(ValueError):
    """A filter or formula text that does not parse; position counts characters from 0."""

    def __init__(self, message, position):
        super().__init__(message)
        self.message = message
        self.position = position

    def __reduce__(self):
        return (type(self), (self.message, self.position))
)";

py::object& parse_error_type() {
    static py::object* type = nullptr;
    if (!type) type = new py::object();  // lives as long as the module
    return *type;
}

py::object num_value(const Node& n) {
    if (n.is_int) {
        PyObject* v = PyLong_FromString(n.text.c_str(), nullptr, 10);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    return py::float_(n.num);
}

py::object to_tuple(const Node& n) {
    using K = Node::Kind;
    auto kids = [&n] {
        py::list out;
        for (const Node& k : n.kids) out.append(to_tuple(k));
        return out;
    };
    switch (n.kind) {
    case K::Or: return py::make_tuple("or", kids());
    case K::And: return py::make_tuple("and", kids());
    case K::Not: return py::make_tuple("not", to_tuple(n.kids[0]));
    case K::Cmp: return py::make_tuple("cmp", n.op, to_tuple(n.kids[0]), to_tuple(n.kids[1]));
    case K::Arith: return py::make_tuple("arith", n.op, to_tuple(n.kids[0]), to_tuple(n.kids[1]));
    case K::Neg: return py::make_tuple("neg", to_tuple(n.kids[0]));
    case K::Col: return py::make_tuple("col", n.index);
    case K::Method: return py::make_tuple("method", n.op, to_tuple(n.kids[0]), to_tuple(n.kids[1]));
    case K::Num: return py::make_tuple("num", num_value(n));
    case K::Str: return py::make_tuple("str", py::str(n.text));
    case K::Bool: return py::make_tuple("bool", py::bool_(n.flag));
    case K::Blank: return py::make_tuple("blank");
    case K::List: return py::make_tuple("list", kids());
    case K::Call: return py::make_tuple("call", py::str(n.op), kids());
    }
    throw std::logic_error("unknown node kind");
}

template <class F>
py::object parse_with(F parse, const std::string& text, const std::vector<std::string>& columns) {
    Node root;
    try {
        py::gil_scoped_release nogil;
        root = parse(text, columns);
    } catch (const halvoracore::lang::ParseError& e) {
        py::object err = parse_error_type()(py::str(e.what()), e.position);
        PyErr_SetObject(parse_error_type().ptr(), err.ptr());
        throw py::error_already_set();
    }
    return to_tuple(root);
}

}  // namespace

void register_lang(py::module_& m) {
    py::dict scope;
    scope["__name__"] = "hlv_native";
    py::exec(parse_error_code, scope);
    parse_error_type() = scope["ParseError"];
    m.attr("ParseError") = parse_error_type();

    m.def(
        "parse_filter",
        [](const std::string& text, const std::vector<std::string>& columns) {
            return parse_with(halvoracore::lang::parse_filter, text, columns);
        },
        py::arg("text"), py::arg("columns"),
        "Parse a filter text into a tree of tuples; columns are the frame's labels as text. "
        "Raises ParseError.");
    m.def(
        "parse_formula",
        [](const std::string& text, const std::vector<std::string>& columns) {
            return parse_with(halvoracore::lang::parse_formula, text, columns);
        },
        py::arg("text"), py::arg("columns"),
        "Parse a formula text into a tree of tuples; columns are the frame's labels as text. "
        "Raises ParseError.");
}

}  // namespace hlv_native
