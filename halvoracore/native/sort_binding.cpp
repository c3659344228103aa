// The order of a frame's rows by one or several keys, as pandas'
// sort_values(kind="stable", na_position="last") gives it: each key
// ascending or descending, missing values last in both directions, ties in
// row order. Sorted on every core with the GIL released; a key it cannot
// order exactly as pandas would (an object column holding anything but str
// and missing values) makes it answer None, and the caller asks pandas.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

int cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// job(i) for every i < ntasks on up to nthreads threads.
template <class Job>
void parallel_for(size_t ntasks, int nthreads, Job job) {
    const size_t workers = std::min<size_t>(size_t(std::max(1, nthreads)), ntasks);
    if (workers <= 1) {
        for (size_t i = 0; i < ntasks; ++i) job(i);
        return;
    }
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next++) < ntasks;) job(i);
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

// [begin, end) of part p when n items are split in parts.
inline size_t part_begin(size_t n, size_t parts, size_t p) { return n / parts * p + std::min(p, n % parts); }

// How many of a's elements are among the first k of merge(a, b), a's first on ties.
template <class T, class Less>
size_t co_rank(const T* a, size_t m, const T* b, size_t n, size_t k, Less less) {
    size_t lo = k > n ? k - n : 0, hi = std::min(k, m);
    while (lo < hi) {
        const size_t i = (lo + hi) / 2, j = k - i;
        if (j > 0 && !less(b[j - 1], a[i])) lo = i + 1;
        else hi = i;
    }
    return lo;
}

// Sorts data[0, n) (elements all distinct under less); tmp holds n more.
template <class T, class Less>
void parallel_sort(T* data, T* tmp, size_t n, int nthreads, Less less) {
    size_t runs = 1;
    while (runs * 2 <= size_t(nthreads) && n / (runs * 2) >= (size_t(1) << 15)) runs *= 2;
    if (runs == 1) {
        std::sort(data, data + n, less);
        return;
    }
    parallel_for(runs, nthreads, [&](size_t r) { std::sort(data + part_begin(n, runs, r), data + part_begin(n, runs, r + 1), less); });
    T* src = data;
    T* dst = tmp;
    for (size_t width = 1; width < runs; width *= 2) {
        const size_t pairs = runs / (width * 2);
        const size_t pieces = std::max<size_t>(1, size_t(nthreads) * 2 / pairs);
        parallel_for(pairs * pieces, nthreads, [&](size_t t) {
            const size_t p = t / pieces, q = t % pieces;
            const size_t a0 = part_begin(n, runs, p * 2 * width), a1 = part_begin(n, runs, p * 2 * width + width);
            const size_t b1 = part_begin(n, runs, (p + 1) * 2 * width);
            const T* a = src + a0;
            const T* b = src + a1;
            const size_t m = a1 - a0, nb = b1 - a1, total = m + nb;
            const size_t k0 = part_begin(total, pieces, q), k1 = part_begin(total, pieces, q + 1);
            const size_t i0 = co_rank(a, m, b, nb, k0, less), i1 = co_rank(a, m, b, nb, k1, less);
            std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), dst + a0 + k0, less);
        });
        std::swap(src, dst);
    }
    if (src != data)
        parallel_for(size_t(nthreads), nthreads, [&](size_t t) {
            const size_t b = part_begin(n, size_t(nthreads), t), e = part_begin(n, size_t(nthreads), t + 1);
            std::copy(src + b, src + e, data + b);
        });
}

struct Pair {
    uint64_t k;
    int64_t i;
};
inline bool pair_less(const Pair& a, const Pair& b) { return a.k < b.k || (a.k == b.k && a.i < b.i); }

void sort_pairs(std::vector<Pair>& pairs, int nthreads) {
    std::vector<Pair> tmp(pairs.size());
    parallel_sort(pairs.data(), tmp.data(), pairs.size(), nthreads, [](const Pair& a, const Pair& b) { return pair_less(a, b); });
}

// One key as unsigned codes whose order is the key's order.
struct Key {
    std::vector<uint64_t> code;
    std::vector<uint8_t> missing;  // empty: none missing
    bool dense = false;            // codes already small ranks (texts)
    uint64_t bound = 0;            // dense: every code < bound
};

template <class T>
uint64_t code_of(T v) {
    if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
    else if constexpr (std::is_floating_point_v<T>) {
        const double d = double(v) == 0.0 ? 0.0 : double(v);  // -0.0 ties with 0.0
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return (b >> 63) ? ~b : b | (uint64_t(1) << 63);
    } else if constexpr (std::is_signed_v<T>) return uint64_t(int64_t(v)) ^ (uint64_t(1) << 63);
    else return uint64_t(v);
}

template <class T>
void fill_codes(const py::array& a, Key& key, int nthreads) {
    const size_t n = size_t(a.shape(0));
    const auto stride = a.strides(0);
    const char* base = static_cast<const char*>(a.data());
    key.code.resize(n);
    const bool is_float = std::is_floating_point_v<T>;
    std::atomic<bool> any_nan{false};
    const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(nthreads) * 4, n / 65536 + 1));
    if (is_float) key.missing.assign(n, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        bool nan = false;
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            T v;
            std::memcpy(&v, base + ptrdiff_t(i) * stride, sizeof v);
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(v)) {
                    key.missing[i] = 1;
                    nan = true;
                    continue;
                }
            }
            key.code[i] = code_of(v);
        }
        if (nan) any_nan = true;
    });
    if (is_float && !any_nan) key.missing.clear();
}

// A text column's codes: the ranks of its distinct values. Holds the GIL
// only while it looks at each value's type.
struct TextView {
    const void* data;
    int64_t len;
    int kind;
};

inline uint32_t read_cp(const void* d, int kind, int64_t i) {
    switch (kind) {
        case 1: return static_cast<const uint8_t*>(d)[i];
        case 2: return static_cast<const uint16_t*>(d)[i];
        default: return static_cast<const uint32_t*>(d)[i];
    }
}

// Python's order of str: code point by code point, the shorter first.
inline int compare_text(const TextView& a, const TextView& b) {
    const int64_t m = std::min(a.len, b.len);
    if (a.kind == 1 && b.kind == 1) {
        const int r = m ? std::memcmp(a.data, b.data, size_t(m)) : 0;
        if (r) return r;
    } else {
        for (int64_t i = 0; i < m; ++i) {
            const uint32_t x = read_cp(a.data, a.kind, i), y = read_cp(b.data, b.kind, i);
            if (x != y) return x < y ? -1 : 1;
        }
    }
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

inline bool same_text(const TextView& a, const TextView& b) {
    return a.kind == b.kind && a.len == b.len && std::memcmp(a.data, b.data, size_t(a.len) * size_t(a.kind)) == 0;
}

inline uint64_t hash_text(const TextView& t) {
    const auto* p = static_cast<const unsigned char*>(t.data);
    size_t n = size_t(t.len) * size_t(t.kind);
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94d049bb133111ebull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

// Numbers the distinct items among n (hash(i), same(i, j)): ids[i] the
// item's number, the result one index holding each number's item. Each
// thread takes the items whose hash falls in its share.
template <class Hash, class Same>
std::vector<uint32_t> distinct_of(size_t n, const uint8_t* skip, Hash hash, Same same, std::vector<uint32_t>& ids,
                                  int nthreads) {
    std::vector<uint64_t> hashes(n);
    const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(nthreads) * 4, n / 65536 + 1));
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
            if (!skip || !skip[i]) hashes[i] = hash(i);
    });
    // Each share's table built by its thread, then read by all: rows are
    // numbered in runs of their own, so no two threads write one cache line.
    const size_t shares = size_t(nthreads);
    std::vector<std::vector<uint32_t>> firsts(shares);
    std::vector<std::vector<uint32_t>> tables(shares);
    const auto share_of = [&](size_t i) { return size_t(((hashes[i] >> 32) * shares) >> 32); };
    parallel_for(shares, nthreads, [&](size_t s) {
        std::vector<uint32_t>& table = tables[s];
        table.assign(1024, UINT32_MAX);
        size_t mask = table.size() - 1;
        auto& first = firsts[s];
        for (size_t i = 0; i < n; ++i) {
            if ((skip && skip[i]) || share_of(i) != s) continue;
            for (size_t slot = hashes[i] & mask;; slot = (slot + 1) & mask) {
                const uint32_t u = table[slot];
                if (u == UINT32_MAX) {
                    table[slot] = uint32_t(first.size());
                    first.push_back(uint32_t(i));
                    break;
                }
                const size_t r = first[u];
                if (hashes[r] == hashes[i] && same(r, i)) break;
            }
            if (first.size() * 2 > table.size()) {
                std::vector<uint32_t> bigger(table.size() * 2, UINT32_MAX);
                const size_t bmask = bigger.size() - 1;
                for (uint32_t u = 0; u < first.size(); ++u) {
                    size_t slot = hashes[first[u]] & bmask;
                    while (bigger[slot] != UINT32_MAX) slot = (slot + 1) & bmask;
                    bigger[slot] = u;
                }
                table.swap(bigger);
                mask = bmask;
            }
        }
    });
    std::vector<size_t> offset(shares + 1, 0);
    for (size_t s = 0; s < shares; ++s) offset[s + 1] = offset[s] + firsts[s].size();
    std::vector<uint32_t> out(offset[shares]);
    for (size_t s = 0; s < shares; ++s) std::copy(firsts[s].begin(), firsts[s].end(), out.begin() + ptrdiff_t(offset[s]));
    ids.assign(n, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if (skip && skip[i]) continue;
            const size_t s = share_of(i);
            const auto& table = tables[s];
            const auto& first = firsts[s];
            const size_t mask = table.size() - 1;
            for (size_t slot = hashes[i] & mask;; slot = (slot + 1) & mask) {
                const uint32_t u = table[slot];
                const size_t r = first[u];
                if (r == i || (hashes[r] == hashes[i] && same(r, i))) {
                    ids[i] = uint32_t(offset[s] + u);
                    break;
                }
            }
        }
    });
    return out;
}

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// False when the column holds something other than str and missing values.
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
    const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(nthreads) * 4, n / 65536 + 1));
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
            key.code[i] = key.missing[i] ? 0 : object_rank[object_id[i]];
    });
    key.dense = true;
    key.bound = distinct;
    if (!any_missing) key.missing.clear();
    return true;
}

// Stable order of rows by small codes (each < buckets), on every core.
void counting_order(const std::vector<uint64_t>& code, size_t buckets, int64_t* order, int nthreads) {
    const size_t n = code.size();
    const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(nthreads), n / 65536 + 1));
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

// False: the key is not one this kernel orders.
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

// Whether the key's codes span few enough values to be sorted by counting.
bool narrow(const Key& key) {
    if (key.dense) return true;
    const size_t n = key.code.size();
    uint64_t lo = UINT64_MAX, hi = 0;
    for (size_t i = 0; i < n; ++i)
        if (key.missing.empty() || !key.missing[i]) lo = std::min(lo, key.code[i]), hi = std::max(hi, key.code[i]);
    return lo > hi || hi - lo < std::max<uint64_t>(n, 1 << 16);
}

inline bool countable(uint64_t buckets, size_t n) { return buckets <= std::max<uint64_t>(n, 1 << 16) + 1; }

// The key's codes made small (< bound, order kept), missing ones at bound,
// reversed for a descending key; bound + 1 codes in all.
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

py::object sort_order(const std::vector<std::pair<py::array, std::optional<py::array>>>& keys, const std::vector<bool>& ascending,
                      int nthreads) {
    if (keys.size() != ascending.size()) throw py::value_error("one direction for each key");
    if (keys.empty()) throw py::value_error("no key to sort by");
    if (nthreads <= 0) nthreads = cpus();
    const size_t n = size_t(keys[0].first.shape(0));
    std::vector<Key> codes(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        const py::array& a = keys[k].first;
        if (a.ndim() != 1 || size_t(a.shape(0)) != n) throw py::value_error("keys must be columns of one length");
        if (!codes_of(a, codes[k], nthreads)) return py::none();
        if (keys[k].second) {
            const py::array& m = *keys[k].second;
            if (m.ndim() != 1 || size_t(m.shape(0)) != n || m.dtype().kind() != 'b') throw py::value_error("a mask is a bool column of the key's length");
            auto& miss = codes[k].missing;
            if (miss.empty()) miss.assign(n, 0);
            const char* base = static_cast<const char*>(m.data());
            for (size_t i = 0; i < n; ++i) miss[i] |= uint8_t(base[ptrdiff_t(i) * m.strides(0)] != 0);
        }
    }
    py::array_t<int64_t> out(static_cast<py::ssize_t>(n));
    int64_t* order = out.mutable_data();
    {
        py::gil_scoped_release released;
        std::vector<Pair> pairs;
        std::vector<int64_t> missing_rows;
        bool counted = false;
        if (codes.size() == 1 && !narrow(codes[0])) {
            Key& key = codes[0];
            const bool asc = ascending[0];
            pairs.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                if (!key.missing.empty() && key.missing[i]) missing_rows.push_back(int64_t(i));
                else pairs.push_back({asc ? key.code[i] : ~key.code[i], int64_t(i)});
            }
            key = Key();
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
                    bound = width;
                    continue;
                }
                if (bound > UINT64_MAX / width) {
                    Key again;
                    again.code.swap(folded);
                    make_small(again, true, nthreads);
                    folded.swap(again.code);
                    bound = again.bound;
                }
                const auto& c = codes[k].code;
                for (size_t i = 0; i < n; ++i) folded[i] = folded[i] * width + c[i];
                bound *= width;
                codes[k] = Key();
            }
            if (countable(bound, n)) {
                counting_order(folded, size_t(bound), order, nthreads);
                counted = true;
            } else {
                pairs.resize(n);
                for (size_t i = 0; i < n; ++i) pairs[i] = {folded[i], int64_t(i)};
            }
        }
        if (!counted) {
            sort_pairs(pairs, nthreads);
            for (size_t j = 0; j < pairs.size(); ++j) order[j] = pairs[j].i;
            std::copy(missing_rows.begin(), missing_rows.end(), order + pairs.size());
        }
    }
    return std::move(out);
}


// The rows of a block (one row of the array per column, as pandas keeps
// them) taken in order: each column gathered on its own threads, objects'
// references counted once the pointers are copied.
py::array take_rows(const py::array& src, const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& order, int nthreads,
                    bool permutation) {
    if (src.ndim() != 2 && src.ndim() != 1) throw py::value_error("a block is one or two dimensions");
    if (nthreads <= 0) nthreads = cpus();
    const bool one = src.ndim() == 1;
    const size_t cols = one ? 1 : size_t(src.shape(0));
    const size_t n = size_t(src.shape(one ? 0 : 1));
    const size_t m = size_t(order.shape(0));
    const int64_t* idx = order.data();
    for (size_t j = 0; j < m; ++j)
        if (idx[j] < 0 || size_t(idx[j]) >= n) throw py::index_error("row out of range");
    const size_t item = size_t(src.itemsize());
    const bool objects = src.dtype().kind() == 'O';
    std::vector<py::ssize_t> shape = one ? std::vector<py::ssize_t>{py::ssize_t(m)} : std::vector<py::ssize_t>{py::ssize_t(cols), py::ssize_t(m)};
    py::array out(src.dtype(), shape);
    const char* in = static_cast<const char*>(src.data());
    char* to = static_cast<char*>(out.mutable_data());
    const py::ssize_t col_stride = one ? 0 : src.strides(0), row_stride = src.strides(one ? 0 : 1);
    {
        py::gil_scoped_release released;
        const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(nthreads) * 2, m / 65536 + 1));
        parallel_for(cols * parts, nthreads, [&](size_t t) {
            const size_t c = t / parts, p = t % parts;
            const char* col = in + ptrdiff_t(c) * col_stride;
            char* dst = to + c * m * item;
            const size_t b = part_begin(m, parts, p), e = part_begin(m, parts, p + 1);
            switch (item) {
                case 8:
                    for (size_t j = b; j < e; ++j) std::memcpy(dst + j * 8, col + idx[j] * row_stride, 8);
                    break;
                case 4:
                    for (size_t j = b; j < e; ++j) std::memcpy(dst + j * 4, col + idx[j] * row_stride, 4);
                    break;
                case 1:
                    for (size_t j = b; j < e; ++j) dst[j] = col[idx[j] * row_stride];
                    break;
                default:
                    for (size_t j = b; j < e; ++j) std::memcpy(dst + j * item, col + idx[j] * row_stride, item);
            }
        });
    }
    if (objects && permutation && m == n) {
        // each object is named once: counted in the block's own order, which
        // is mostly the order they lie in memory
        for (size_t c = 0; c < cols; ++c)
            for (size_t i = 0; i < n; ++i) {
                PyObject* o;
                std::memcpy(&o, in + ptrdiff_t(c) * col_stride + ptrdiff_t(i) * row_stride, sizeof o);
                Py_XINCREF(o);
            }
    } else if (objects) {
        auto** o = reinterpret_cast<PyObject**>(to);
        for (size_t j = 0; j < cols * m; ++j) Py_XINCREF(o[j]);
    }
    return out;
}

}  // namespace

void register_sort(py::module_& m) {
    m.def("sort_order", &sort_order, py::arg("keys"), py::arg("ascending"), py::arg("threads") = 0,
          "The rows' stable order by keys [(values, missing mask or None)], each ascending or not, missing "
          "values last; None when a key holds values it does not order (an object column with other than str "
          "and missing values).");
    m.def("take_rows", &take_rows, py::arg("block"), py::arg("order"), py::arg("threads") = 0, py::arg("permutation") = false,
          "block[:, order] (or block[order] for one dimension), gathered on several threads; permutation: the "
          "order names every row once (the caller's promise).");
}

}  // namespace hlv_native
