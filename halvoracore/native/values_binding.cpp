// A column's distinct values with their counts, and the figures of a float
// column, as pandas and numpy give them: distinct values in the order they
// first appear (pandas' hash table), float sums as numpy adds them (pairwise
// within runs of 8,192 values, the runs added in turn), histogram bins as
// numpy's uniform-bin path assigns them, counts ordered by numpy's own
// quicksort. Worked out on every core with the GIL released; a column it
// cannot promise that for answers None.
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"
#include "native/radix_partition.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

// numpy's reduction hands its inner loop this many values at a time.
constexpr size_t kRun = 8192;

// numpy's pairwise sum of values get(b) .. get(b + n - 1).
template <class Get>
double pairwise(const Get& get, size_t b, size_t n) {
    if (n < 8) {
        double r = 0.0;
        for (size_t i = 0; i < n; ++i) r += get(b + i);
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = get(b + j);
        size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += get(b + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += get(b + i);
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(get, b, n2) + pairwise(get, b + n2, n - n2);
}

template <class Get>
double numpy_sum(const Get& get, size_t n, int nthreads) {
    const size_t runs = (n + kRun - 1) / kRun;
    std::vector<double> part(runs);
    const size_t tasks = std::max<size_t>(1, std::min<size_t>(runs, size_t(nthreads) * 4));
    parallel_for(tasks, nthreads, [&](size_t t) {
        for (size_t r = part_begin(runs, tasks, t), e = part_begin(runs, tasks, t + 1); r < e; ++r)
            part[r] = pairwise(get, r * kRun, std::min(kRun, n - r * kRun));
    });
    double s = 0.0;
    for (double p : part) s += p;
    return s;
}

struct Column {
    const char* base;
    py::ssize_t stride;
    double at(size_t i) const {
        double v;
        std::memcpy(&v, base + ptrdiff_t(i) * stride, sizeof v);
        return v;
    }
};

// The k-th smallest values (ks ascending, each < count) of the column's
// non-NaN values: their codes' top 16 bits counted first, then only the
// buckets holding a wanted rank gathered and partly sorted.
std::vector<double> ranked(const Column& col, size_t n, const std::vector<size_t>& ks, int nthreads) {
    constexpr size_t kBuckets = 1 << 16;
    const size_t parts = parts_for(n, nthreads, 1);
    std::vector<std::vector<uint32_t>> counts(parts);
    parallel_for(parts, nthreads, [&](size_t p) {
        auto& c = counts[p];
        c.assign(kBuckets, 0);
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            const double v = col.at(i);
            if (!std::isnan(v)) ++c[code_of(v) >> 48];
        }
    });
    std::vector<uint64_t> total(kBuckets, 0);
    for (const auto& c : counts)
        for (size_t b = 0; b < kBuckets; ++b) total[b] += c[b];
    std::vector<uint64_t> start(kBuckets + 1, 0);
    for (size_t b = 0; b < kBuckets; ++b) start[b + 1] = start[b] + total[b];
    std::vector<size_t> bucket_of(ks.size());
    std::vector<int> slot(kBuckets, -1);
    std::vector<size_t> wanted;
    for (size_t j = 0; j < ks.size(); ++j) {
        const size_t b = size_t(std::upper_bound(start.begin(), start.end(), uint64_t(ks[j])) - start.begin()) - 1;
        bucket_of[j] = b;
        if (slot[b] < 0) {
            slot[b] = int(wanted.size());
            wanted.push_back(b);
        }
    }
    // the wanted buckets' values gathered, each part writing at its own offset
    std::vector<std::vector<double>> held(wanted.size());
    std::vector<std::vector<size_t>> at(parts, std::vector<size_t>(wanted.size(), 0));
    for (size_t w = 0; w < wanted.size(); ++w) {
        held[w].resize(size_t(total[wanted[w]]));
        size_t o = 0;
        for (size_t p = 0; p < parts; ++p) {
            at[p][w] = o;
            o += counts[p][wanted[w]];
        }
    }
    counts.clear();
    parallel_for(parts, nthreads, [&](size_t p) {
        auto& o = at[p];
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            const double v = col.at(i);
            if (std::isnan(v)) continue;
            const int s = slot[code_of(v) >> 48];
            if (s >= 0) held[size_t(s)][o[size_t(s)]++] = v;
        }
    });
    // ranks ascending: each selection looks only past the one before in its bucket
    std::vector<double> out(ks.size());
    std::vector<size_t> from(wanted.size(), 0);
    for (size_t j = 0; j < ks.size(); ++j) {
        const size_t w = size_t(slot[bucket_of[j]]);
        auto& h = held[w];
        const size_t r = size_t(ks[j] - start[bucket_of[j]]);
        std::nth_element(h.begin() + ptrdiff_t(from[w]), h.begin() + ptrdiff_t(r), h.end());
        out[j] = h[r];
        from[w] = r;
    }
    return out;
}

// Figures of a float64 column's non-NaN values, with the sorted values at
// the ranks the quantiles read. compact: sums over those
// values packed together (numpy on a[~isnan(a)]); else over the whole
// column with NaN as 0 (pandas' nanops).
py::object float_summary(const py::array& a, const std::vector<double>& quantiles, bool compact, int nthreads) {
    if (a.ndim() != 1 || a.dtype().kind() != 'f' || a.itemsize() != 8) return py::none();
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t n = size_t(a.shape(0));
    const Column col{static_cast<const char*>(a.data()), a.strides(0)};
    size_t count = 0, finite = 0;
    double lo = INFINITY, hi = -INFINITY, flo = INFINITY, fhi = -INFINITY, sum = 0.0, squares = 0.0;
    bool pos_zero = false, neg_zero = false;
    std::vector<size_t> want;
    std::vector<double> at;
    {
        py::gil_scoped_release released;
        const size_t parts = parts_for(n, nthreads);
        struct Part {
            size_t count = 0, finite = 0;
            double lo = INFINITY, hi = -INFINITY, flo = INFINITY, fhi = -INFINITY;
            bool pos_zero = false, neg_zero = false;
        };
        std::vector<Part> part(parts);
        parallel_for(parts, nthreads, [&](size_t p) {
            Part& q = part[p];
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
                const double v = col.at(i);
                if (std::isnan(v)) continue;
                ++q.count;
                q.lo = std::min(q.lo, v);
                q.hi = std::max(q.hi, v);
                if (std::isfinite(v)) {
                    ++q.finite;
                    q.flo = std::min(q.flo, v);
                    q.fhi = std::max(q.fhi, v);
                }
                if (v == 0.0) (std::signbit(v) ? q.neg_zero : q.pos_zero) = true;
            }
        });
        std::vector<size_t> packed_at(parts + 1, 0);
        for (size_t p = 0; p < parts; ++p) {
            const Part& q = part[p];
            packed_at[p + 1] = packed_at[p] + q.count;
            count += q.count;
            finite += q.finite;
            lo = std::min(lo, q.lo), hi = std::max(hi, q.hi), flo = std::min(flo, q.flo), fhi = std::max(fhi, q.fhi);
            pos_zero |= q.pos_zero, neg_zero |= q.neg_zero;
        }
        if (compact && count < n) {
            std::vector<double> packed(count);
            parallel_for(parts, nthreads, [&](size_t p) {
                size_t o = packed_at[p];
                for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
                    const double v = col.at(i);
                    if (!std::isnan(v)) packed[o++] = v;
                }
            });
            const double* d = packed.data();
            sum = numpy_sum([d](size_t i) { return d[i]; }, count, nthreads);
            const double mean = sum / double(count);
            squares = numpy_sum([d, mean](size_t i) { const double x = d[i] - mean; return x * x; }, count, nthreads);
        } else if (compact || count == n) {
            sum = numpy_sum([&col](size_t i) { return col.at(i); }, n, nthreads);
            const double mean = sum / double(count);
            squares = numpy_sum([&col, mean](size_t i) { const double x = col.at(i) - mean; return x * x; }, n, nthreads);
        } else {
            sum = numpy_sum([&col](size_t i) { const double v = col.at(i); return std::isnan(v) ? 0.0 : v; }, n, nthreads);
            const double mean = sum / double(count);
            squares = numpy_sum([&col, mean](size_t i) {
                const double v = col.at(i);
                if (std::isnan(v)) return 0.0;
                const double x = mean - v;
                return x * x;
            }, n, nthreads);
        }
        // the ranks numpy's linear interpolation reads: floor((count - 1) * q) and the next
        if (count > 0)
            for (double q : quantiles) {
                const double v = double(count - 1) * q;
                if (!(v >= 0.0)) continue;
                const size_t f = v >= double(count - 1) ? count - 1 : size_t(std::floor(v));
                want.push_back(f);
                want.push_back(std::min(f + 1, count - 1));
            }
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        at = want.empty() ? std::vector<double>() : ranked(col, n, want, nthreads);
    }
    py::dict ranks;
    for (size_t j = 0; j < want.size(); ++j) ranks[py::int_(want[j])] = at[j];
    py::dict r;
    r["count"] = count;
    r["finite"] = finite;
    r["min"] = lo;
    r["max"] = hi;
    r["finite_min"] = flo;
    r["finite_max"] = fhi;
    r["sum"] = sum;
    r["squares"] = squares;
    r["mixed_zeros"] = pos_zero && neg_zero;
    r["ranked"] = ranks;
    return std::move(r);
}

// numpy.histogram's counts of a float64 column's values in [edges[0],
// edges[-1]] for uniform bins; NaN and infinities left out.
py::object histogram_counts(const py::array& a, const std::vector<double>& edges, int nthreads) {
    if (a.ndim() != 1 || a.dtype().kind() != 'f' || a.itemsize() != 8 || edges.size() < 2) return py::none();
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t n = size_t(a.shape(0));
    const Column col{static_cast<const char*>(a.data()), a.strides(0)};
    const int64_t bins = int64_t(edges.size()) - 1;
    const double first = edges.front(), last = edges.back();
    const double norm = double(bins) / (last - first);
    // edges past float range make numpy's own indices nonsense: its call decides
    if (!std::isfinite(norm) || !std::all_of(edges.begin(), edges.end(), [](double e) { return std::isfinite(e); }))
        return py::none();
    bool odd = false;
    std::vector<int64_t> total(size_t(bins), 0);
    {
        py::gil_scoped_release released;
        const size_t parts = parts_for(n, nthreads);
        std::vector<std::vector<int64_t>> counts(parts, std::vector<int64_t>(size_t(bins), 0));
        std::vector<uint8_t> strange(parts, 0);
        parallel_for(parts, nthreads, [&](size_t p) {
            auto& c = counts[p];
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
                const double v = col.at(i);
                if (!std::isfinite(v) || !(v >= first) || !(v <= last)) continue;
                const double f = (v - first) * norm;
                if (!(f >= 0.0 && f <= double(bins))) {
                    strange[p] = 1;
                    continue;
                }
                int64_t k = int64_t(f);
                if (k == bins) --k;
                if (v < edges[size_t(k)]) --k;
                if (k < 0) {
                    strange[p] = 1;
                    continue;
                }
                if (v >= edges[size_t(k) + 1] && k != bins - 1) ++k;
                ++c[size_t(k)];
            }
        });
        for (size_t p = 0; p < parts; ++p) {
            odd |= strange[p] != 0;
            for (int64_t b = 0; b < bins; ++b) total[size_t(b)] += counts[p][size_t(b)];
        }
    }
    if (odd) return py::none();
    return py::cast(total);
}

// A distinct key's first row and how many rows hold it.
struct Tally {
    uint64_t hash;
    uint32_t first;
    uint32_t count;  // 0: an empty slot
    Tally() {}  // left unset, so a vector of them is first touched where it is filled
    Tally(uint64_t h, uint32_t f, uint32_t c) : hash(h), first(f), count(c) {}
};

// n Ts left unset: the threads that fill them touch their pages first.
template <class T>
std::unique_ptr<T[]> unset(size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

// The distinct keys among the rows not skipped, in the order they first
// appear: hash_of(i) the row's hash, same(r, i) whether rows r and i hold
// one key (asked only when their hashes agree). The rows are first dealt
// out by hash, in row order, then each share counted on its own thread in
// a table holding the hashes, so a row costs one probe.
template <class HashOf, class Same, class Skip, class Touch>
std::vector<Tally> tally(size_t n, HashOf hash_of, Same same, Skip skip, int nthreads, Touch touch) {
    const size_t shares = n < 65536 ? 1 : size_t(std::max(1, nthreads)) * 2;
    const auto share_of = [shares](uint64_t h) { return size_t(((h >> 32) * shares) >> 32); };
    auto part = radix_partition<uint32_t>(n, parts_for(n, nthreads), shares, nthreads, RadixChecks::None, hash_of,
                                          share_of, skip);
    const std::vector<size_t>& share_at = part.starts;
    const auto rows = unset<uint32_t>(share_at[shares]);
    part.scatter([&rows](size_t i, uint64_t, size_t at) { rows[at] = uint32_t(i); });
    std::vector<std::vector<Tally>> found(shares);
    parallel_for(shares, nthreads, [&](size_t s) {
        std::vector<Tally> table(1024, Tally{0, 0, 0});
        size_t mask = table.size() - 1, used = 0;
        for (size_t j = share_at[s], e = share_at[s + 1]; j < e; ++j) {
            if ((j & 0xFFFF) == 0) CancelScope::check();
            if (j + 16 < e) {
                // the rows ahead: their slots and what same() will read
                const size_t ahead = rows[j + 16];
                __builtin_prefetch(&table[hash_of(ahead) & mask]);
                touch(ahead);
            }
            const size_t i = rows[j];
            const uint64_t h = hash_of(i);
            size_t slot = h & mask;
            while (table[slot].count && !(table[slot].hash == h && same(size_t(table[slot].first), i)))
                slot = (slot + 1) & mask;
            Tally& t = table[slot];
            if (t.count) {
                ++t.count;
                continue;
            }
            t = Tally{h, uint32_t(i), 1};
            if (++used * 2 > table.size()) {
                std::vector<Tally> bigger(table.size() * 2, Tally{0, 0, 0});
                const size_t bmask = bigger.size() - 1;
                for (const Tally& o : table) {
                    if (!o.count) continue;
                    size_t b = o.hash & bmask;
                    while (bigger[b].count) b = (b + 1) & bmask;
                    bigger[b] = o;
                }
                table.swap(bigger);
                mask = bmask;
            }
        }
        auto& f = found[s];
        f.reserve(used);
        for (const Tally& t : table)
            if (t.count) f.push_back(t);
        // sorted here, on the share's thread, so the shares only need merging
        std::sort(f.begin(), f.end(), [](const Tally& a, const Tally& b) { return a.first < b.first; });
    });
    // The shares merged by first row: each part takes a range of rows from
    // every share and sorts those few (first rows are distinct).
    const size_t ranges = parts_for(n, nthreads);
    std::vector<std::vector<size_t>> cut(ranges + 1, std::vector<size_t>(shares));
    std::vector<size_t> out_at(ranges + 1, 0);
    for (size_t r = 0; r <= ranges; ++r) {
        const uint32_t row = uint32_t(part_begin(n, ranges, r));
        for (size_t s = 0; s < shares; ++s) {
            const auto& f = found[s];
            cut[r][s] = r == ranges ? f.size()
                                    : size_t(std::lower_bound(f.begin(), f.end(), row, [](const Tally& t, uint32_t v) {
                                                 return t.first < v;
                                             }) - f.begin());
            out_at[r] += cut[r][s];
        }
    }
    std::vector<Tally> out;
    out.resize(out_at[ranges]);
    parallel_for(ranges, nthreads, [&](size_t r) {
        Tally* o = out.data() + out_at[r];
        for (size_t s = 0; s < shares; ++s) o = std::copy(found[s].begin() + ptrdiff_t(cut[r][s]), found[s].begin() + ptrdiff_t(cut[r + 1][s]), o);
        std::sort(out.data() + out_at[r], o, [](const Tally& a, const Tally& b) { return a.first < b.first; });
    });
    return out;
}

inline bool is_missing(PyObject* o) { return o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o))); }

// Whether the column's first rows name few distinct objects (texts read
// from a file of repeated values share them), so counting objects first pays.
template <class ObjectOf>
bool repeats_objects(size_t n, ObjectOf object) {
    const size_t m = std::min<size_t>(n, 65536);
    std::vector<PyObject*> seen(131072, nullptr);
    size_t distinct = 0, looked = 0;
    for (size_t i = 0; i < m; ++i) {
        PyObject* o = object(i);
        if (is_missing(o)) continue;
        ++looked;
        size_t slot = mix(uint64_t(reinterpret_cast<uintptr_t>(o))) & (seen.size() - 1);
        while (seen[slot] && seen[slot] != o) slot = (slot + 1) & (seen.size() - 1);
        if (!seen[slot]) seen[slot] = o, ++distinct;
    }
    return distinct * 4 < looked;
}

// An object column of str and missing values: its distinct texts.
bool text_tally(const py::array& a, std::vector<Tally>& out, int nthreads) {
    const size_t n = size_t(a.shape(0));
    const auto stride = a.strides(0);
    const char* base = static_cast<const char*>(a.data());
    const auto object = [base, stride](size_t i) {
        PyObject* o;
        std::memcpy(&o, base + ptrdiff_t(i) * stride, sizeof o);
        return o;
    };
    const auto view = [&object](size_t i) {
        PyObject* o = object(i);
        return TextView{PyUnicode_DATA(o), int64_t(PyUnicode_GET_LENGTH(o)), int(PyUnicode_KIND(o))};
    };
    py::gil_scoped_release released;
    // Only the objects' types, texts and float values are read: the column
    // holds them, and nothing here changes a reference count.
    const bool by_object = repeats_objects(n, object);
    const auto hashes = unset<uint64_t>(by_object ? 0 : n);
    const auto missing = unset<uint8_t>(n);
    std::atomic<bool> other{false};
    const size_t parts = parts_for(n, nthreads);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if (i + 16 < e) __builtin_prefetch(object(i + 16));
            PyObject* o = object(i);
            missing[i] = 0;
            if (PyUnicode_CheckExact(o)) {
                if (!by_object) hashes[i] = hash_text(view(i));
            } else if (is_missing(o)) {
                missing[i] = 1;
            } else {
                other = true;
                return;
            }
        }
    });
    if (other) return false;
    const auto skip = [&](size_t i) { return missing[i] != 0; };
    if (!by_object) {
        out = tally(
            n, [&](size_t i) { return hashes[i]; }, [&](size_t r, size_t i) { return same_text(view(r), view(i)); }, skip,
            nthreads, [&](size_t i) { __builtin_prefetch(object(i)); });
        return true;
    }
    // Few objects, each named by many rows: the objects counted first, then
    // their texts merged (a text's earliest object holds its first row).
    const std::vector<Tally> objects = tally(
        n, [&](size_t i) { return mix(uint64_t(reinterpret_cast<uintptr_t>(object(i)))); },
        [&](size_t r, size_t i) { return object(r) == object(i); }, skip, nthreads, [](size_t) {});
    const size_t nobjects = objects.size();
    std::vector<uint32_t> text_id;
    const std::vector<uint32_t> texts = distinct_of(
        nobjects, nullptr, [&](size_t u) { return hash_text(view(size_t(objects[u].first))); },
        [&](size_t u, size_t v) { return same_text(view(size_t(objects[u].first)), view(size_t(objects[v].first))); }, text_id,
        nthreads);
    std::vector<Tally> merged(texts.size(), Tally{0, 0, 0});
    for (size_t u = 0; u < nobjects; ++u) {
        Tally& t = merged[text_id[u]];
        if (t.count == 0) t.first = objects[u].first;
        t.count += objects[u].count;
    }
    std::vector<Tally> tmp(merged.size());
    parallel_sort(merged.data(), tmp.data(), merged.size(), nthreads, [](const Tally& x, const Tally& y) { return x.first < y.first; });
    out.swap(merged);
    return true;
}

bool number_tally(const py::array& a, std::vector<Tally>& out, int nthreads) {
    const char kind = a.dtype().kind();
    Key key;
    if (!codes_of(a, key, nthreads)) return false;
    py::gil_scoped_release released;
    const size_t n = key.code.size();
    const bool times = kind == 'M' || kind == 'm';  // NaT: int64's least value, code 0
    const uint64_t* code = key.code.data();
    const uint8_t* miss = key.missing.empty() ? nullptr : key.missing.data();
    out = tally(
        n, [code](size_t i) { return mix(code[i]); }, [code](size_t r, size_t i) { return code[r] == code[i]; },
        [code, miss, times](size_t i) { return (miss && miss[i]) || (times && code[i] == 0); }, nthreads, [](size_t) {});
    return true;
}

py::object distinct_values(const py::array& a, int nthreads) {
    if (a.ndim() != 1 || size_t(a.shape(0)) >= size_t(UINT32_MAX)) return py::none();
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    std::vector<Tally> d;
    const char kind = a.dtype().kind();
    bool done = false;
    if (kind == 'O') done = text_tally(a, d, nthreads);
    else if (std::strchr("biufMm", kind)) done = number_tally(a, d, nthreads);
    if (!done) return py::none();
    py::array_t<int64_t> first(py::ssize_t(d.size())), count(py::ssize_t(d.size()));
    int64_t* f = first.mutable_data();
    int64_t* c = count.mutable_data();
    for (size_t j = 0; j < d.size(); ++j) f[j] = d[j].first, c[j] = d[j].count;
    return py::make_tuple(first, count);
}

// numpy's argsort(kind="quicksort") of int64 values (its introsort:
// median of three, insertion sort below 16 values, heapsort past the depth
// limit), step for step, so equal values come out in its very order. After
// the first partitions the parts left are sorted on several threads: each
// part's result depends on its own values and depth alone.
// numpy's heap step: tmp sifted down from i within a[1..n].
inline void numpy_sift(const int64_t* v, int64_t* a, int64_t i, int64_t n, int64_t tmp) {
    for (int64_t j = i << 1; j <= n;) {
        if (j < n && v[a[j]] < v[a[j + 1]]) j += 1;
        if (!(v[tmp] < v[a[j]])) break;
        a[i] = a[j];
        i = j;
        j += j;
    }
    a[i] = tmp;
}

void numpy_aheapsort(const int64_t* v, int64_t* tosort, int64_t n) {
    int64_t* a = tosort - 1;
    for (int64_t l = n >> 1; l > 0; --l) numpy_sift(v, a, l, n, a[l]);
    for (; n > 1;) {
        const int64_t tmp = a[n];
        a[n] = a[1];
        n -= 1;
        numpy_sift(v, a, 1, n, tmp);
    }
}

struct SortPart {
    int64_t* pl;
    int64_t* pr;
    int depth;
};

// Sorts [pl, pr] as numpy would; parts of at least spill values are handed
// to spill() instead of being sorted here (numpy's stack order does not
// change any part's result). Parts wholly before keep are left unsorted:
// nobody reads them.
template <class Spill>
void numpy_aquicksort(const int64_t* v, int64_t* pl, int64_t* pr, int cdepth, size_t spill_at, const int64_t* keep,
                      Spill spill) {
    constexpr int64_t kSmall = 15;
    std::vector<SortPart> stack;
    for (;;) {
        if (pr < keep) goto pop;
        if (size_t(pr - pl + 1) >= spill_at && !stack.empty()) {
            spill(SortPart{pl, pr, cdepth});
            goto pop;
        }
        if (cdepth < 0) {
            numpy_aheapsort(v, pl, pr - pl + 1);
            goto pop;
        }
        while ((pr - pl) > kSmall) {
            if (pr < keep) goto pop;
            int64_t* pm = pl + ((pr - pl) >> 1);
            if (v[*pm] < v[*pl]) std::swap(*pm, *pl);
            if (v[*pr] < v[*pm]) std::swap(*pr, *pm);
            if (v[*pm] < v[*pl]) std::swap(*pm, *pl);
            const int64_t vp = v[*pm];
            int64_t* pi = pl;
            int64_t* pj = pr - 1;
            std::swap(*pm, *pj);
            for (;;) {
                do ++pi;
                while (v[*pi] < vp);
                do --pj;
                while (vp < v[*pj]);
                if (pi >= pj) break;
                std::swap(*pi, *pj);
            }
            int64_t* pk = pr - 1;
            std::swap(*pi, *pk);
            // the larger side waits on the stack
            if (pi - pl < pr - pi) {
                stack.push_back({pi + 1, pr, 0});
                pr = pi - 1;
            } else {
                stack.push_back({pl, pi - 1, 0});
                pl = pi + 1;
            }
            stack.back().depth = --cdepth;
            if (size_t(stack.back().pr - stack.back().pl + 1) >= spill_at) {
                spill(stack.back());
                stack.pop_back();
            }
        }
        for (int64_t* pi = pl + 1; pi <= pr; ++pi) {
            const int64_t vi = *pi;
            const int64_t vp = v[vi];
            int64_t* pj = pi;
            int64_t* pk = pi - 1;
            while (pj > pl && vp < v[*pk]) *pj-- = *pk--;
            *pj = vi;
        }
    pop:
        if (stack.empty()) break;
        pr = stack.back().pr;
        pl = stack.back().pl;
        cdepth = stack.back().depth;
        stack.pop_back();
    }
}

// pandas' nargsort(values, kind="quicksort", ascending=False) of int64
// values without missing ones: numpy's argsort of them reversed, mapped back;
// its first head entries (all when head < 0). Each part numpy's sort leaves
// is sorted by its own values and depth alone, so the parts only the tail
// past head would hold need not be sorted.
py::array_t<int64_t> count_order(const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& values, int64_t head,
                                 int nthreads) {
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const int64_t n = int64_t(values.shape(0));
    const int64_t wanted = head < 0 ? n : std::min(head, n);
    std::vector<int64_t> reversed(static_cast<size_t>(n));
    const int64_t* src = values.data();
    for (int64_t i = 0; i < n; ++i) reversed[size_t(i)] = src[n - 1 - i];
    py::array_t<int64_t> out(wanted);
    int64_t* order = out.mutable_data();
    {
        py::gil_scoped_release released;
        std::vector<int64_t> idx(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) idx[size_t(i)] = i;
        if (n > 1) {
            int depth = 0;
            for (uint64_t u = uint64_t(n); u >>= 1;) ++depth;
            const size_t spill_at = std::max<size_t>(size_t(1) << 14, size_t(n) / (size_t(nthreads) * 8));
            std::vector<SortPart> parts;
            const int64_t* v = reversed.data();
            const int64_t* keep = idx.data() + (n - wanted);
            numpy_aquicksort(v, idx.data(), idx.data() + n - 1, depth * 2, spill_at, keep,
                             [&](const SortPart& p) { parts.push_back(p); });
            // parts split further until each is small enough for one thread
            for (size_t round = 0; round < 8 && !parts.empty(); ++round) {
                std::vector<SortPart> next;
                std::mutex hold;
                const size_t limit = round + 1 < 8 ? spill_at : SIZE_MAX;
                parallel_for(parts.size(), nthreads, [&](size_t k) {
                    std::vector<SortPart> mine;
                    numpy_aquicksort(v, parts[k].pl, parts[k].pr, parts[k].depth, limit, keep,
                                     [&](const SortPart& p) { mine.push_back(p); });
                    std::lock_guard<std::mutex> lock(hold);
                    next.insert(next.end(), mine.begin(), mine.end());
                });
                parts.swap(next);
            }
        }
        for (int64_t j = 0; j < wanted; ++j) order[j] = n - 1 - idx[size_t(n - 1 - j)];
    }
    return out;
}

}  // namespace

void register_values(py::module_& m) {
    m.def("count_order", &count_order, py::arg("counts"), py::arg("head") = -1, py::arg("threads") = 0,
          "pandas' nargsort(counts, kind=\"quicksort\", ascending=False) of int64 counts: the order value_counts "
          "gives its counts, equal counts as numpy's quicksort leaves them; only its first head entries when "
          "head >= 0.");
    m.def("distinct_values", &distinct_values, py::arg("values"), py::arg("threads") = 0,
          "(first rows, counts) of the column's distinct non-missing values in the order they first appear, "
          "equal as pandas' hash table compares them; None for a column it does not cover (an object column "
          "holding anything but str and missing values, a dtype it does not know).");
    m.def("float_summary", &float_summary, py::arg("values"), py::arg("quantiles"), py::arg("compact"), py::arg("threads") = 0,
          "A float64 column's count, finite count, min, max, finite min and max, numpy's sum and sum of squared "
          "deviations (compact: of the non-NaN values packed; else NaN as 0), whether both signed zeros occur, "
          "and {rank: value} of the sorted non-NaN values at the ranks linear quantiles read; None for another column.");
    m.def("histogram_counts", &histogram_counts, py::arg("values"), py::arg("edges"), py::arg("threads") = 0,
          "numpy.histogram's counts of a float64 column's finite values for the uniform edges; None where they "
          "could differ.");
}

}  // namespace hlv_native
