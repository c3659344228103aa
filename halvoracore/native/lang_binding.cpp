/*
 * Carries data between Python and the parsers and writer in halvoracore::lang, which work on plain
 * C++ structures. Filter and formula texts go through parse_with, which turns the resulting Node
 * tree into nested tuples or raises ParseError. Step commands go both ways: parse_dp builds dicts
 * with from_dp, and write_dp collects DpValues with to_dp before the text is made. The functions
 * share the ParseError class, which register_lang has to store before a parse can fail.
 */
#include <Python.h>

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "lang/dp_format.h"
#include "lang/expr.h"
#include "native/native.h"

namespace py = pybind11;
using halvoracore::lang::DpStep;
using halvoracore::lang::DpValue;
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

// The holder is made on first use and never deleted, so no static destructor drops a Python
// reference after the interpreter has shut down. It holds a null object until register_lang
// assigns the class.
py::object& parse_error_type() {
    static py::object* type = nullptr;
    if (!type) type = new py::object();  // lives as long as the module
    return *type;
}

// An integer is built from its decimal text, not from the double in num, so 9007199254740993 keeps
// its last digit where a double would give 9007199254740992.
py::object num_value(const Node& n) {
    if (n.is_int) {
        PyObject* v = PyLong_FromString(n.text.c_str(), nullptr, 10);
        if (!v) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(v);
    }
    return py::float_(n.num);
}

// Works depth first, each tuple starting with a text tag the Python side can branch on. A
// comparison of column 0 with the integer 5 becomes ("cmp", op, ("col", 0), ("num", 5)). The kinds
// with fixed operands index kids unchecked, so the parser must supply one for Not and Neg and two
// for Cmp, Arith and Method.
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

// F is either of the two parsers. Both arguments are already C++ strings here, so the parser can
// run without touching a Python object.
template <class F>
py::object parse_with(F parse, const std::string& text, const std::vector<std::string>& columns) {
    Node root;
    try {
        // The guard lives inside the try block, so unwinding takes the GIL back before the handler
        // below creates Python objects.
        py::gil_scoped_release nogil;
        root = parse(text, columns);
    } catch (const halvoracore::lang::ParseError& e) {
        // An instance is raised, not the class with a message, so that position reaches the Python
        // caller as an attribute.
        py::object err = parse_error_type()(py::str(e.what()), e.position);
        PyErr_SetObject(parse_error_type().ptr(), err.ptr());
        throw py::error_already_set();
    }
    return to_tuple(root);
}

// ---- step-command text ----------------------------------------------------

py::object from_dp(const DpValue& v) {
    using T = DpValue::Type;
    switch (v.type) {
    case T::Null: return py::none();
    case T::Bool: return py::bool_(v.flag);
    case T::Int: {
        PyObject* o = PyLong_FromString(v.text.c_str(), nullptr, 10);
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }
    case T::Float: return py::float_(v.real);
    case T::Str: return py::str(v.text);
    case T::List: {
        py::list out;
        for (const DpValue& i : v.items) out.append(from_dp(i));
        return out;
    }
    case T::Dict: {
        py::dict out;
        for (const auto& [k, e] : v.entries) out[py::str(k)] = from_dp(e);
        return out;
    }
    case T::Timestamp: {
        // pandas is imported only when such a value turns up; loading the module doesn't need it.
        py::object ts = py::module_::import("pandas").attr("Timestamp");
        if (v.text.empty()) return ts(v.ns);
        // ns counts from the epoch in UTC, so the zone is applied by conversion, which keeps the
        // instant: ns 0 with Europe/Berlin gives 1970-01-01 01:00+01:00.
        return ts(v.ns, py::arg("tz") = "UTC").attr("tz_convert")(v.text);
    }
    case T::Timedelta: return py::module_::import("pandas").attr("Timedelta")(v.ns);
    }
    throw std::logic_error("unknown value type");
}

// The bare class name, without its module, lets to_dp recognise pandas and numpy values without
// importing either library.
std::string type_name(py::handle o) { return py::str(py::type::handle_of(o).attr("__name__")); }

// The counterpart of from_dp. The order of the tests matters, as several Python types satisfy more
// than one. Depth 64 is still accepted and 65 raises, which also ends the recursion for a list
// that contains itself. The text in where opens each error message.
DpValue to_dp(py::handle o, const std::string& where, int depth = 0) {
    if (depth > 64) throw py::value_error(where + ": values are nested too deeply");
    DpValue v;
    const std::string tn = type_name(o);
    if (o.is_none()) return v;
    // Comes before the integer test because Python's bool is a subclass of int: True would
    // otherwise become an Int with the text "True".
    if (PyBool_Check(o.ptr()) || tn == "bool_") {
        v.type = DpValue::Type::Bool;
        v.flag = py::bool_(py::reinterpret_borrow<py::object>(o));
    } else if (PyLong_Check(o.ptr())) {
        v.type = DpValue::Type::Int;
        v.text = py::str(o);
    } else if (PyFloat_Check(o.ptr())) {
        v.type = DpValue::Type::Float;
        v.real = PyFloat_AsDouble(o.ptr());
    } else if (PyUnicode_Check(o.ptr())) {
        v.type = DpValue::Type::Str;
        v.text = py::cast<std::string>(o);
    } else if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        v.type = DpValue::Type::List;
        for (py::handle i : o) v.items.push_back(to_dp(i, where, depth + 1));
    } else if (PyDict_Check(o.ptr())) {
        v.type = DpValue::Type::Dict;
        for (auto [k, e] : py::reinterpret_borrow<py::dict>(o)) {
            if (!PyUnicode_Check(k.ptr())) throw py::value_error(where + ": mapping keys must be texts");
            v.entries.emplace_back(py::cast<std::string>(k), to_dp(e, where, depth + 1));
        }
    } else if (tn == "Timestamp" && py::hasattr(o, "value")) {
        v.type = DpValue::Type::Timestamp;
        // value is the UTC count of nanoseconds even for a zoned Timestamp; the zone's name
        // travels separately in text, which stays empty for a naive one.
        v.ns = py::cast<int64_t>(o.attr("value"));
        py::object tz = o.attr("tz");
        if (!tz.is_none()) v.text = py::str(tz);
    } else if (tn == "Timedelta" && py::hasattr(o, "value")) {
        v.type = DpValue::Type::Timedelta;
        v.ns = py::cast<int64_t>(o.attr("value"));
    } else if (PyIndex_Check(o.ptr())) {  // numpy integers
        v.type = DpValue::Type::Int;
        // numpy integers don't derive from int, so __index__ first yields a plain int, whose str
        // is just the digits.
        v.text = py::str(py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr())));
    } else if (py::isinstance<py::float_>(o) || tn.rfind("float", 0) == 0) {
        v.type = DpValue::Type::Float;
        v.real = py::cast<double>(o);
    } else {
        throw py::value_error(where + ": a value of type " + tn + " cannot be written as a step command");
    }
    return v;
}

py::tuple parse_dp(const std::string& text) {
    halvoracore::lang::DpParseResult r;
    {
        // The inner braces end the release before the lists and dicts below are built.
        py::gil_scoped_release nogil;
        r = halvoracore::lang::parse_dp(text);
    }
    py::list steps;
    for (const DpStep& s : r.steps) {
        py::dict params;
        for (const auto& [k, v] : s.params) params[py::str(k)] = from_dp(v);
        py::dict step;
        step["step_type"] = s.step_type;
        step["step_params"] = params;
        steps.append(step);
    }
    py::list errors;
    for (const auto& e : r.errors) errors.append(py::make_tuple(e.line, py::str(e.message)));
    return py::make_tuple(steps, errors);
}

// The whole input is converted before any text is made, so one bad step raises and yields no
// partial output. Steps are numbered from 1 in messages, as in "Step 2 (name): ...". A missing
// step_params means no parameters, and other keys of the dict are ignored.
std::string write_dp(py::iterable step_dicts) {
    std::vector<DpStep> steps;
    int n = 0;
    for (py::handle d : step_dicts) {
        ++n;
        const std::string where = "Step " + std::to_string(n);
        if (!PyDict_Check(d.ptr())) throw py::value_error(where + " is not a step dict");
        py::dict dict = py::reinterpret_borrow<py::dict>(d);
        if (!dict.contains("step_type") || !PyUnicode_Check(dict["step_type"].ptr()))
            throw py::value_error(where + " has no step_type text");
        DpStep step;
        step.step_type = py::cast<std::string>(dict["step_type"]);
        if (dict.contains("step_params")) {
            py::object params = dict["step_params"];
            if (!PyDict_Check(params.ptr())) throw py::value_error(where + ": step_params is not a dict");
            for (auto [k, v] : py::reinterpret_borrow<py::dict>(params)) {
                if (!PyUnicode_Check(k.ptr())) throw py::value_error(where + ": parameter names must be texts");
                const std::string name = py::cast<std::string>(k);
                step.params.emplace_back(name, to_dp(v, where + " (" + name + ")"));
            }
        }
        steps.push_back(std::move(step));
    }
    try {
        return halvoracore::lang::write_dp(steps);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

}  // namespace

void register_lang(py::module_& m) {
    py::dict scope;
    // The class takes its __module__ from this name, and pickle looks it up there, so it must
    // match the module's import name and the attribute set below.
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
    m.def("parse_dp", &parse_dp, py::arg("text"),
          "Step-command text -> (step dicts, [(line, message), ...]); never raises for bad lines.");
    m.def("write_dp", &write_dp, py::arg("step_dicts"),
          "Step dicts -> step-command text, one line per step. ValueError for what the text cannot hold.");
}

}  // namespace hlv_native
