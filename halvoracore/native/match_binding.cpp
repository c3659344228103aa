// A text column's startswith / endswith / contains, literal and
// case-sensitive, missing values false: what pandas' str methods give with
// na=False, on every core with the GIL released. Rows are read in their own
// order with the objects fetched ahead, so a sorted column, whose objects
// lie scattered over memory, costs about what an unsorted one does. A column
// holding anything but str and missing values makes it answer None, and the
// caller asks pandas.
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

enum class Op { starts, ends, contains };

// The needle in each of the three widths a str's code points take, where
// all of its code points fit that width.
struct Needle {
    std::vector<uint32_t> cps;
    uint32_t top = 0;
    std::string w1;
    std::vector<uint16_t> w2;

    explicit Needle(const py::str& s) {
        PyObject* o = s.ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        const int kind = PyUnicode_KIND(o);
        const void* d = PyUnicode_DATA(o);
        cps.resize(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            cps[size_t(i)] = read_cp(d, kind, i);
            top = std::max(top, cps[size_t(i)]);
        }
        if (top < 0x100) w1.assign(cps.begin(), cps.end());
        if (top < 0x10000) w2.assign(cps.begin(), cps.end());
    }
};

template <class T>
bool match_in(const T* hay, size_t len, const T* pat, size_t m, Op op) {
    if (m > len) return false;
    if (m == 0) return true;
    switch (op) {
        case Op::starts: return std::memcmp(hay, pat, m * sizeof(T)) == 0;
        case Op::ends: return std::memcmp(hay + (len - m), pat, m * sizeof(T)) == 0;
        default:
            if constexpr (sizeof(T) == 1) {
                return memmem(hay, len, pat, m) != nullptr;
            } else {
                return std::search(hay, hay + len, pat, pat + m) != hay + len;
            }
    }
}

bool matches(PyObject* o, const Needle& needle, Op op) {
    const size_t len = size_t(PyUnicode_GET_LENGTH(o));
    const void* d = PyUnicode_DATA(o);
    const size_t m = needle.cps.size();
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND:
            if (needle.top >= 0x100) return false;
            return match_in(static_cast<const uint8_t*>(d), len, reinterpret_cast<const uint8_t*>(needle.w1.data()), m, op);
        case PyUnicode_2BYTE_KIND:
            if (needle.top >= 0x10000) return false;
            return match_in(static_cast<const uint16_t*>(d), len, needle.w2.data(), m, op);
        default: return match_in(static_cast<const uint32_t*>(d), len, needle.cps.data(), m, op);
    }
}

py::object text_match(const py::array& values, const std::string& how, const py::str& text, int nthreads) {
    if (values.ndim() != 1 || values.dtype().kind() != 'O') throw py::value_error("a column of objects");
    Op op;
    if (how == "startswith") {
        op = Op::starts;
    } else if (how == "endswith") {
        op = Op::ends;
    } else if (how == "contains") {
        op = Op::contains;
    } else {
        throw py::value_error("unknown text method: " + how);
    }
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const Needle needle(text);
    const size_t n = size_t(values.shape(0));
    const auto stride = values.strides(0);
    const char* base = static_cast<const char*>(values.data());
    const auto object = [&](size_t i) {
        PyObject* o;
        std::memcpy(&o, base + ptrdiff_t(i) * stride, sizeof o);
        return o;
    };
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* hit = out.mutable_data();
    std::atomic<bool> other{false};
    {
        py::gil_scoped_release released;
        // The array keeps its objects alive, and a str, a type and a float's
        // value never change: all are read on every core without the GIL.
        const size_t parts = parts_for(n, nthreads, 16);
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
                if (other.load(std::memory_order_relaxed)) return;
                if ((i & 0xFFFF) == 0) CancelScope::check();
                if (i + 24 < e) __builtin_prefetch(object(i + 24), 0, 0);
                PyObject* o = object(i);
                if (PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o)) {
                    hit[i] = matches(o, needle, op);
                } else if (o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
                    hit[i] = false;
                } else {
                    other = true;
                    return;
                }
            }
        });
    }
    if (other) return py::none();
    return std::move(out);
}

}  // namespace

void register_match(py::module_& m) {
    m.def("text_match", &text_match, py::arg("values"), py::arg("how"), py::arg("text"), py::arg("threads") = 0,
          "Which of a column's texts start with, end with or contain text (missing false), or None where the "
          "column holds anything but str and missing values.");
}

}  // namespace hlv_native
