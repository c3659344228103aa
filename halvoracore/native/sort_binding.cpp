// The order of a frame's rows by one or several keys, as pandas'
// sort_values(kind="stable", na_position="last") gives it: each key
// ascending or descending, missing values last in both directions, ties in
// row order. Sorted on every core with the GIL released; a key it cannot
// order exactly as pandas would (an object column holding anything but str
// and missing values) makes it answer None, and the caller asks pandas.
#include <pybind11/stl.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

py::object sort_order(const std::vector<std::pair<py::array, std::optional<py::array>>>& keys, const std::vector<bool>& ascending,
                      int nthreads) {
    if (keys.size() != ascending.size()) throw py::value_error("one direction for each key");
    if (keys.empty()) throw py::value_error("no key to sort by");
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t n = size_t(keys[0].first.shape(0));
    std::vector<Key> codes;
    if (!key_codes(keys, n, codes, nthreads)) return py::none();
    py::array_t<int64_t> out(static_cast<py::ssize_t>(n));
    int64_t* order = out.mutable_data();
    {
        py::gil_scoped_release released;
        std::vector<Pair> pairs;
        std::vector<int64_t> missing_rows;
        bool radix_sorted = false;
        const size_t parts = parts_for(n, nthreads);
        if (codes.size() == 1 && !narrow(codes[0], nthreads)) {
            present_pairs(codes[0], !ascending[0], pairs, &missing_rows, nthreads);
            codes[0] = Key();
        } else {
            // Each key's small codes folded into one, the codes so far ranked
            // again whenever the next key would not fit beside them.
            std::vector<uint64_t> folded;
            uint64_t bound = 1;
            for (size_t k = 0; k < codes.size(); ++k) {
                make_small(codes[k], ascending[k], nthreads);
                const uint64_t width = codes[k].bound + 1;
                if (k == 0) {
                    folded.swap(codes[k].code);
                    codes[k] = Key();
                    bound = width;
                    continue;
                }
                CancelScope::check();
                if (bound > UINT64_MAX / width) {
                    Key again;
                    again.code.swap(folded);
                    make_small(again, true, nthreads);
                    folded.swap(again.code);
                    bound = again.bound;
                }
                const auto& c = codes[k].code;
                parallel_for(parts, nthreads, [&](size_t p) {
                    for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) folded[i] = folded[i] * width + c[i];
                });
                bound *= width;
                codes[k] = Key();
            }
            if (radix_sortable(bound, n)) {
                radix_order(folded, size_t(bound), order, nthreads);
                radix_sorted = true;
            } else {
                Key all;
                all.code.swap(folded);
                present_pairs(all, false, pairs, nullptr, nthreads);
            }
        }
        if (!radix_sorted) {
            sort_pairs(pairs, nthreads);
            const size_t m = pairs.size();
            const size_t mparts = parts_for(m, nthreads);
            parallel_for(mparts, nthreads, [&](size_t p) {
                for (size_t j = part_begin(m, mparts, p), e = part_begin(m, mparts, p + 1); j < e; ++j) order[j] = pairs[j].i;
            });
            std::vector<Pair>().swap(pairs);
            std::copy(missing_rows.begin(), missing_rows.end(), order + m);
        }
    }
#ifdef __GLIBC__
    // the worker threads' freed buffers stay resident in their own heaps
    // otherwise, beside the frame the caller now takes
    malloc_trim(0);
#endif
    return std::move(out);
}


// Whether the pointers name so few objects that their counts stay in cache,
// where one thread adds them fastest: judged by the distinct objects among
// pointers spread over the column.
bool few_objects(PyObject* const* taken, size_t count) {
    const size_t step = std::max<size_t>(1, count / 4096);
    std::vector<PyObject*> sample;
    for (size_t j = 0; j < count; j += step) sample.push_back(taken[j]);
    std::sort(sample.begin(), sample.end());
    const size_t distinct = size_t(std::unique(sample.begin(), sample.end()) - sample.begin());
    return distinct * 10 < sample.size() * 9;
}

// The references the taken pointers hold, added with the GIL held (no other
// Python thread runs meanwhile). Many distinct objects are counted by several
// threads at once: each part of the
// pointers hands every pointer to the thread owning its object (by the
// object's memory line), then each thread adds to its own objects, so no two
// threads ever touch one count and none needs an atomic add. In rounds, so
// the hand-over's buffers stay few and are reused.
void hold_references(PyObject* const* taken, size_t count, int nthreads) {
    const NoCancel whole;  // once begun, every pointer must be counted
    if (count < (size_t(1) << 16) || nthreads <= 1 || few_objects(taken, count)) {
        for (size_t j = 0; j < count; ++j) Py_XINCREF(taken[j]);
        return;
    }
    const size_t shares = size_t(nthreads), parts = size_t(nthreads);
    std::vector<std::vector<std::vector<PyObject*>>> handed(parts, std::vector<std::vector<PyObject*>>(shares));
    const size_t round = size_t(1) << 20;
    for (size_t b = 0; b < count; b += round) {
        const size_t e = std::min(count, b + round);
        parallel_for(parts, nthreads, [&](size_t p) {
            auto& out = handed[p];
            for (auto& o : out) o.clear();
            for (size_t j = b + part_begin(e - b, parts, p), end = b + part_begin(e - b, parts, p + 1); j < end; ++j) {
                PyObject* o = taken[j];
                if (o) out[size_t(((mix(reinterpret_cast<uintptr_t>(o) >> 6) >> 32) * shares) >> 32)].push_back(o);
            }
        });
        parallel_for(shares, nthreads, [&](size_t s) {
            for (size_t p = 0; p < parts; ++p)
                for (PyObject* o : handed[p][s]) Py_SET_REFCNT(o, Py_REFCNT(o) + 1);
        });
    }
}

// The rows of a block (one row of the array per column, as pandas keeps
// them) taken in order, each column gathered on its own threads. With fill,
// rows -1 become missing values as pandas' take fills them: NaN for floats,
// NaT for dates and durations, fill for objects; whole numbers then turn
// into float64 to hold the NaN.
template <class I>
py::array take_by(const py::array& src, const I* idx, size_t m, int nthreads, const py::object& fill) {
    if (src.ndim() != 2 && src.ndim() != 1) throw py::value_error("a block is one or two dimensions");
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const bool one = src.ndim() == 1;
    const size_t cols = one ? 1 : size_t(src.shape(0));
    const size_t n = size_t(src.shape(one ? 0 : 1));
    bool any_missing = false;
    if (!fill.is_none()) {
        // whether any row is missing decides the result's type: looked for first, on every core
        std::atomic<bool> missing{false}, outside{false};
        {
            py::gil_scoped_release released;
            const size_t parts = parts_for(m, nthreads);
            parallel_for(parts, nthreads, [&](size_t p) {
                bool mine = false, out = false;
                for (size_t j = part_begin(m, parts, p), e = part_begin(m, parts, p + 1); j < e; ++j) {
                    mine |= idx[j] == -1;
                    out |= idx[j] < -1 || (idx[j] >= 0 && size_t(idx[j]) >= n);
                }
                if (mine) missing = true;
                if (out) outside = true;
            });
        }
        if (outside) throw py::index_error("row out of range");
        any_missing = missing;
    }
    const char kind = src.dtype().kind();
    const size_t item = size_t(src.itemsize());
    if (any_missing && !(kind == 'f' && (item == 8 || item == 4)) && !((kind == 'M' || kind == 'm') && item == 8) && kind != 'O' &&
        kind != 'i' && kind != 'u')
        throw py::value_error("no missing value for this kind of column");
    const bool widen = any_missing && (kind == 'i' || kind == 'u');
    const bool objects = kind == 'O';
    std::vector<py::ssize_t> shape = one ? std::vector<py::ssize_t>{py::ssize_t(m)} : std::vector<py::ssize_t>{py::ssize_t(cols), py::ssize_t(m)};
    py::array out(widen ? py::dtype("float64") : src.dtype(), shape);
    const char* in = static_cast<const char*>(src.data());
    char* to = static_cast<char*>(out.mutable_data());
    const py::ssize_t col_stride = one ? 0 : src.strides(0), row_stride = src.strides(one ? 0 : 1);
    PyObject* const fill_object = fill.ptr();
    const size_t out_item = widen ? 8 : item;
    // rows out of range are found as they are read (with fill, before)
    std::atomic<bool> outside{false};
    try {
        py::gil_scoped_release released;
        const size_t parts = parts_for(m, nthreads, 2);
        parallel_for(cols * parts, nthreads, [&](size_t t) {
            const size_t c = t / parts, p = t % parts;
            const char* col = in + ptrdiff_t(c) * col_stride;
            char* dst = to + c * m * out_item;
            for (size_t b = part_begin(m, parts, p), end = part_begin(m, parts, p + 1); b < end; b += 65536) {
                CancelScope::check();
                const size_t e = std::min(end, b + 65536);
                const auto each = [&](auto* d, auto missing, auto value) {
                    for (size_t j = b; j < e; ++j) d[j] = idx[j] < 0 ? missing : value(col + idx[j] * row_stride);
                };
                const auto read = [](auto zero) {
                    return [](const char* at) {
                        decltype(zero) v;
                        std::memcpy(&v, at, sizeof v);
                        return v;
                    };
                };
                if (widen) {
                    double* d = reinterpret_cast<double*>(dst);
                    const double nan = std::nan("");
                    const auto as_double = [&](auto zero) { return [&](const char* at) { return double(read(zero)(at)); }; };
                    if (kind == 'i') {
                        switch (item) {
                            case 1: each(d, nan, as_double(int8_t())); break;
                            case 2: each(d, nan, as_double(int16_t())); break;
                            case 4: each(d, nan, as_double(int32_t())); break;
                            default: each(d, nan, as_double(int64_t()));
                        }
                    } else {
                        switch (item) {
                            case 1: each(d, nan, as_double(uint8_t())); break;
                            case 2: each(d, nan, as_double(uint16_t())); break;
                            case 4: each(d, nan, as_double(uint32_t())); break;
                            default: each(d, nan, as_double(uint64_t()));
                        }
                    }
                } else if (any_missing) {
                    if (kind == 'f' && item == 4) each(reinterpret_cast<float*>(dst), std::nanf(""), read(float()));
                    else if (kind == 'f') each(reinterpret_cast<double*>(dst), std::nan(""), read(double()));
                    else if (objects) each(reinterpret_cast<PyObject**>(dst), fill_object, read(static_cast<PyObject*>(nullptr)));
                    else each(reinterpret_cast<int64_t*>(dst), INT64_MIN, read(int64_t()));
                } else {
                    const auto copy = [&](auto put) {
                        for (size_t j = b; j < e; ++j) {
                            const size_t r = size_t(idx[j]);  // -1 too is out of range here
                            if (r >= n) {
                                outside = true;
                                return false;
                            }
                            put(j, col + ptrdiff_t(r) * row_stride);
                        }
                        return true;
                    };
                    bool fine;
                    switch (item) {
                        case 8: fine = copy([&](size_t j, const char* at) { std::memcpy(dst + j * 8, at, 8); }); break;
                        case 4: fine = copy([&](size_t j, const char* at) { std::memcpy(dst + j * 4, at, 4); }); break;
                        case 1: fine = copy([&](size_t j, const char* at) { dst[j] = *at; }); break;
                        default: fine = copy([&](size_t j, const char* at) { std::memcpy(dst + j * item, at, item); });
                    }
                    if (!fine) return;
                }
            }
        });
    } catch (...) {
        // An object block's pointers are borrowed until counted below: the
        // unfinished block is emptied so that freeing it lets go of nothing.
        if (objects && cols * m) std::memset(to, 0, cols * m * item);
        throw;
    }
    if (outside) {
        if (objects && cols * m) std::memset(to, 0, cols * m * item);
        throw py::index_error("row out of range");
    }
    if (objects) hold_references(reinterpret_cast<PyObject* const*>(to), cols * m, nthreads);
    return out;
}

// The rows as numbers take_by reads: 32-bit ones as they are, others as 64-bit.
template <class F>
auto with_rows(const py::array& order, F f) {
    if (order.ndim() == 1 && order.dtype().kind() == 'i' && order.itemsize() == 4 && (order.flags() & py::array::c_style))
        return f(static_cast<const int32_t*>(order.data()), size_t(order.shape(0)));
    const auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(order);
    if (!wide) throw py::error_already_set();
    return f(wide.data(), size_t(wide.shape(0)));
}

py::array take_rows(const py::array& src, const py::array& order, int nthreads, const py::object& fill) {
    return with_rows(order, [&](const auto* idx, size_t m) { return take_by(src, idx, m, nthreads, fill); });
}

// Where each of n rows goes when taken by order: places[row] = its
// position, -1 for rows not taken. Only for an order of few ascending runs
// naming each row at most once (an inner join's rows grouped by key): taking
// it reads the rows all over the column, where placing each row in turn
// reads them in order. None for any other order.
template <class I>
py::object places_by(const I* idx, size_t m, int64_t rows, int nthreads) {
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t n = size_t(std::max<int64_t>(rows, 0));
    py::array_t<int64_t> out(static_cast<py::ssize_t>(n));
    int64_t* places = out.mutable_data();
    bool fits = true;
    {
        py::gil_scoped_release released;
        const size_t parts = parts_for(m, nthreads);
        std::vector<size_t> descents(parts, 0);
        parallel_for(parts, nthreads, [&](size_t p) {
            size_t d = 0;
            for (size_t j = std::max<size_t>(1, part_begin(m, parts, p)), e = part_begin(m, parts, p + 1); j < e; ++j) d += idx[j] < idx[j - 1];
            descents[p] = d;
        });
        size_t runs = 1;
        for (size_t d : descents) runs += d;
        fits = runs * 64 <= m;
    }
    // None made with the GIL held: its count is the interpreter's
    if (!fits) return py::none();
    {
        py::gil_scoped_release released;
        const size_t parts = parts_for(m, nthreads);
        const size_t nparts = parts_for(n, nthreads);
        parallel_for(nparts, nthreads, [&](size_t p) { std::fill(places + part_begin(n, nparts, p), places + part_begin(n, nparts, p + 1), int64_t(-1)); });
        std::atomic<bool> twice{false};
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t j = part_begin(m, parts, p), e = part_begin(m, parts, p + 1); j < e; ++j) {
                if (idx[j] < 0 || size_t(idx[j]) >= n) {
                    twice = true;  // out of range or missing: left to the take, which says so
                    return;
                }
                if (__atomic_exchange_n(&places[idx[j]], int64_t(j), __ATOMIC_RELAXED) != -1) {
                    twice = true;
                    return;
                }
            }
        });
        fits = !twice;
    }
    if (!fits) return py::none();
    return std::move(out);
}

py::object row_places(const py::array& order, int64_t rows, int nthreads) {
    return with_rows(order, [&](const auto* idx, size_t m) { return places_by(idx, m, rows, nthreads); });
}

// The block's rows placed at places (from row_places: each of the m
// positions named once), each column on its own threads, reading the rows in
// order.
py::array place_rows(const py::array& src, const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& places, int64_t rows,
                     int nthreads) {
    if (src.ndim() != 2 && src.ndim() != 1) throw py::value_error("a block is one or two dimensions");
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const bool one = src.ndim() == 1;
    const size_t cols = one ? 1 : size_t(src.shape(0));
    const size_t n = size_t(src.shape(one ? 0 : 1)), m = size_t(std::max<int64_t>(rows, 0));
    if (size_t(places.shape(0)) != n) throw py::value_error("one place for each row");
    const int64_t* at = places.data();
    const size_t item = size_t(src.itemsize());
    const bool objects = src.dtype().kind() == 'O';
    std::vector<py::ssize_t> shape = one ? std::vector<py::ssize_t>{py::ssize_t(m)} : std::vector<py::ssize_t>{py::ssize_t(cols), py::ssize_t(m)};
    py::array out(src.dtype(), shape);
    const char* in = static_cast<const char*>(src.data());
    char* to = static_cast<char*>(out.mutable_data());
    const py::ssize_t col_stride = one ? 0 : src.strides(0), row_stride = src.strides(one ? 0 : 1);
    // borrowed pointers, not counted yet: an unfinished block is emptied so
    // that freeing it lets go of none
    const auto forget = [&] {
        if (objects && cols * m) std::memset(to, 0, cols * m * item);
    };
    std::atomic<size_t> placed{0};
    std::atomic<bool> outside{false};
    try {
        py::gil_scoped_release released;
        const size_t parts = parts_for(n, nthreads, 2);
        parallel_for(cols * parts, nthreads, [&](size_t t) {
            const size_t c = t / parts, p = t % parts;
            const char* col = in + ptrdiff_t(c) * col_stride;
            char* dst = to + c * m * item;
            size_t mine = 0;
            for (size_t b = part_begin(n, parts, p), end = part_begin(n, parts, p + 1); b < end; b += 65536) {
                CancelScope::check();
                for (size_t i = b, e = std::min(end, b + 65536); i < e; ++i) {
                    if (at[i] < 0) continue;
                    if (size_t(at[i]) >= m) {
                        outside = true;
                        return;
                    }
                    std::memcpy(dst + size_t(at[i]) * item, col + ptrdiff_t(i) * row_stride, item);
                    ++mine;
                }
            }
            placed += mine;
        });
    } catch (...) {
        forget();
        throw;
    }
    if (outside || placed != cols * m) {
        forget();
        throw py::value_error("the places do not fill the rows");
    }
    if (objects) hold_references(reinterpret_cast<PyObject* const*>(to), cols * m, nthreads);
    return out;
}

}  // namespace

void register_sort(py::module_& m) {
    m.def("sort_order", &sort_order, py::arg("keys"), py::arg("ascending"), py::arg("threads") = 0,
          "The rows' stable order by keys [(values, missing mask or None)], each ascending or not, missing "
          "values last; None when a key holds values it does not order (an object column with other than str "
          "and missing values).");
    m.def("take_rows", &take_rows, py::arg("block"), py::arg("order"), py::arg("threads") = 0, py::arg("fill") = py::none(),
          "block[:, order] (or block[order] for one dimension; order of 32- or 64-bit rows), gathered on several threads; fill given: rows -1 are missing values (fill for "
          "objects, NaN or NaT for the others, whole numbers then become float64).");
    m.def("row_places", &row_places, py::arg("order"), py::arg("rows"), py::arg("threads") = 0,
          "Where each of rows rows goes when taken by order (-1: not taken), for an order of few ascending runs "
          "naming each row at most once; None for any other order.");
    m.def("place_rows", &place_rows, py::arg("block"), py::arg("places"), py::arg("rows"), py::arg("threads") = 0,
          "take_rows(block, order) for the places row_places gave of order, reading the block's rows in order.");
}

}  // namespace hlv_native
