// The frame kernels' shared parts that are not templates.
#include "native/kernels.h"

#include "native/native.h"

namespace hlv_native {

int cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {
thread_local PyThreadState* scope_state = nullptr;
}  // namespace

CancelScope::CancelScope() : previous_(scope_state) { scope_state = PyThreadState_Get(); }
CancelScope::~CancelScope() { scope_state = previous_; }
PyThreadState* CancelScope::current() { return scope_state; }
void CancelScope::adopt(PyThreadState* ts) { scope_state = ts; }

void sort_pairs(std::vector<Pair>& pairs, int nthreads) {
    std::vector<Pair> tmp(pairs.size());
    parallel_sort(pairs.data(), tmp.data(), pairs.size(), nthreads, [](const Pair& a, const Pair& b) { return pair_less(a, b); });
}

bool text_codes(const py::array& a, Key& key, int nthreads) {
    const size_t n = size_t(a.shape(0));
    const auto stride = a.strides(0);
    const char* base = static_cast<const char*>(a.data());
    std::vector<PyObject*> objects(n);
    key.missing.assign(n, 0);
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject* o;
        std::memcpy(&o, base + ptrdiff_t(i) * stride, sizeof o);
        objects[i] = o;
        if (PyUnicode_CheckExact(o)) continue;
        if (o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
            key.missing[i] = 1;
            any_missing = true;
        } else {
            return false;
        }
    }
    py::gil_scoped_release released;
    // The distinct objects first (a column's repeated values are mostly one
    // object), then the distinct texts among them.
    std::vector<uint32_t> object_id;
    const std::vector<uint32_t> object_rows = distinct_of(
        n, key.missing.data(), [&](size_t i) { return mix(uint64_t(reinterpret_cast<uintptr_t>(objects[i]))); },
        [&](size_t i, size_t j) { return objects[i] == objects[j]; }, object_id, nthreads);
    const size_t nobjects = object_rows.size();
    std::vector<TextView> views(nobjects);
    for (size_t u = 0; u < nobjects; ++u) {
        PyObject* o = objects[object_rows[u]];
        views[u] = {PyUnicode_DATA(o), int64_t(PyUnicode_GET_LENGTH(o)), int(PyUnicode_KIND(o))};
    }
    std::vector<uint32_t> text_id;
    std::vector<uint32_t> order = distinct_of(
        nobjects, nullptr, [&](size_t u) { return hash_text(views[u]); },
        [&](size_t u, size_t v) { return same_text(views[u], views[v]); }, text_id, nthreads);
    const size_t distinct = order.size();
    std::vector<uint32_t> tmp(distinct);
    // distinct texts, so the order is total without a tie-break
    parallel_sort(order.data(), tmp.data(), distinct, nthreads,
                  [&](uint32_t x, uint32_t y) { return compare_text(views[x], views[y]) < 0; });
    std::vector<uint32_t> rank(distinct);
    for (size_t r = 0; r < distinct; ++r) rank[text_id[order[r]]] = uint32_t(r);
    std::vector<uint32_t> object_rank(nobjects);
    for (size_t u = 0; u < nobjects; ++u) object_rank[u] = rank[text_id[u]];
    key.code.resize(n);
    const size_t parts = parts_for(n, nthreads);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
            key.code[i] = key.missing[i] ? 0 : object_rank[object_id[i]];
    });
    key.dense = true;
    key.bound = distinct;
    if (!any_missing) key.missing.clear();
    return true;
}

namespace {
bool is_ascii(const TextRef& t) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= t.n; i += 8) {
        uint64_t w;
        std::memcpy(&w, t.p + i, 8);
        any |= w;
    }
    for (; i < t.n; ++i) any |= static_cast<unsigned char>(t.p[i]);
    return !(any & 0x8080808080808080ull);
}
}  // namespace

bool make_strs(const std::vector<TextRef>& texts, const uint32_t* refs, std::vector<PyObject*>& out, int nthreads) {
    const size_t n = texts.size();
    const size_t parts = parts_for(n, nthreads);
    // 1: a new str this function fills itself; 0: one Python made (it may hand out one it holds)
    std::vector<uint8_t> fresh(n, 0);
    {
        py::gil_scoped_release released;
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
                fresh[i] = refs[i] && texts[i].n && is_ascii(texts[i]);
        });
    }
    out.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        if (!refs[i]) continue;
        out[i] = fresh[i] ? PyUnicode_New(Py_ssize_t(texts[i].n), 127)
                          : PyUnicode_DecodeUTF8(texts[i].p, Py_ssize_t(texts[i].n), "strict");
        if (!out[i]) {
            PyErr_Clear();
            for (PyObject* o : out) Py_XDECREF(o);
            out.clear();
            return false;
        }
    }
    {
        py::gil_scoped_release released;
        const NoCancel whole;
        // a new str is this thread's alone until the rows show it
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
                if (!fresh[i]) continue;
                std::memcpy(PyUnicode_DATA(out[i]), texts[i].p, texts[i].n);
                Py_SET_REFCNT(out[i], Py_ssize_t(refs[i]));
            }
        });
    }
    for (size_t i = 0; i < n; ++i)
        if (out[i] && !fresh[i]) Py_SET_REFCNT(out[i], Py_REFCNT(out[i]) + Py_ssize_t(refs[i]) - 1);
    return true;
}

void counting_order(const std::vector<uint64_t>& code, size_t buckets, int64_t* order, int nthreads) {
    const size_t n = code.size();
    const size_t parts = parts_for(n, nthreads, 1);
    std::vector<std::vector<uint32_t>> counts(parts);
    parallel_for(parts, nthreads, [&](size_t p) {
        auto& c = counts[p];
        c.assign(buckets, 0);
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) ++c[code[i]];
    });
    // positions: bucket by bucket, each part's rows after the earlier parts'
    size_t at = 0;
    for (size_t b = 0; b < buckets; ++b)
        for (size_t p = 0; p < parts; ++p) {
            const uint32_t c = counts[p][b];
            counts[p][b] = uint32_t(at);
            at += c;
        }
    parallel_for(parts, nthreads, [&](size_t p) {
        auto& c = counts[p];
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) order[c[code[i]]++] = int64_t(i);
    });
}

bool codes_of(const py::array& a, Key& key, int nthreads) {
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    if (kind == 'O') return text_codes(a, key, nthreads);
    py::gil_scoped_release released;
    switch (kind) {
        case 'b': fill_codes<bool>(a, key, nthreads); return true;
        case 'f':
            if (size == 8) fill_codes<double>(a, key, nthreads);
            else if (size == 4) fill_codes<float>(a, key, nthreads);
            else return false;
            return true;
        case 'i': case 'M': case 'm':
            switch (size) {
                case 1: fill_codes<int8_t>(a, key, nthreads); return true;
                case 2: fill_codes<int16_t>(a, key, nthreads); return true;
                case 4: fill_codes<int32_t>(a, key, nthreads); return true;
                case 8: fill_codes<int64_t>(a, key, nthreads); return true;
            }
            return false;
        case 'u':
            switch (size) {
                case 1: fill_codes<uint8_t>(a, key, nthreads); return true;
                case 2: fill_codes<uint16_t>(a, key, nthreads); return true;
                case 4: fill_codes<uint32_t>(a, key, nthreads); return true;
                case 8: fill_codes<uint64_t>(a, key, nthreads); return true;
            }
            return false;
    }
    return false;
}

bool narrow(const Key& key) {
    if (key.dense) return true;
    const size_t n = key.code.size();
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t i = 0; i < n; ++i)
        if (key.missing.empty() || !key.missing[i]) lo = std::min(lo, key.code[i]), hi = std::max(hi, key.code[i]);
    return lo > hi || hi - lo < std::max<uint64_t>(n, 1 << 16);
}

void make_small(Key& key, bool ascending, int nthreads) {
    const size_t n = key.code.size();
    const bool has_missing = !key.missing.empty();
    if (!key.dense) {
        uint64_t lo = UINT64_MAX, hi = 0;
        for (size_t i = 0; i < n; ++i)
            if (!has_missing || !key.missing[i]) lo = std::min(lo, key.code[i]), hi = std::max(hi, key.code[i]);
        if (lo > hi) lo = hi = 0;
        if (hi - lo < (uint64_t(1) << 32) && hi - lo < uint64_t(n) * 4 + 1024) {
            for (size_t i = 0; i < n; ++i) key.code[i] -= lo;
            key.bound = hi - lo + 1;
        } else {
            std::vector<Pair> pairs;
            pairs.reserve(n);
            for (size_t i = 0; i < n; ++i)
                if (!has_missing || !key.missing[i]) pairs.push_back({key.code[i], int64_t(i)});
            sort_pairs(pairs, nthreads);
            uint64_t r = 0;
            for (size_t j = 0; j < pairs.size(); ++j) {
                if (j && pairs[j].k != pairs[j - 1].k) ++r;
                key.code[size_t(pairs[j].i)] = r;
            }
            key.bound = pairs.empty() ? 0 : r + 1;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (has_missing && key.missing[i]) key.code[i] = key.bound;
        else if (!ascending) key.code[i] = key.bound - 1 - key.code[i];
    }
}

void register_kernels(py::module_&) {
    // A kernel that stopped for a cancellation raises that cancellation now,
    // taken from the thread state as the interpreter itself would.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Stopped&) {
            PyThreadState* ts = PyThreadState_Get();
            if (PyObject* exc = ts->async_exc) {
                ts->async_exc = nullptr;
                PyErr_SetNone(exc);
                Py_DECREF(exc);
            } else {
                PyErr_SetString(PyExc_RuntimeError, "the work was stopped");
            }
        }
    });
}

}  // namespace hlv_native
