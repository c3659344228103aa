// A frame's rows grouped by one or several keys as pandas' groupby(sort=True,
// dropna=False) groups them: groups in the keys' order, a missing key value a
// group of its own, last. Each group's sum, mean, median, min, max, std, var,
// prod and count then follow pandas' own arithmetic value by value: its
// compensated sums, its running variance and its selection for the median,
// over the group's values in row order.
//
// Each row's group is kept in the narrowest unsigned type that holds the
// groups, read straight from the values where a key's values span a short
// range. Without a median, each thread owns a range of groups (about equal
// rows) and reads every row in row order, running only its own groups'
// aggregations: each group sees its rows in pandas' order, no row is moved
// and nothing but the codes and a byte a row naming its thread is held. A
// median needs a group's values side by side: the rows are then laid out
// group after group by a stable radix sort (32-bit row numbers), whole
// groups per thread.
#include <pybind11/stl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"
#include "native/radix_partition.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

enum class Op { sum, mean, median, min, max, std_dev, var, prod, count };

bool op_of(const std::string& name, Op& op) {
    static const std::pair<const char*, Op> ops[] = {{"sum", Op::sum},   {"mean", Op::mean}, {"median", Op::median},
                                                     {"min", Op::min},   {"max", Op::max},   {"std", Op::std_dev},
                                                     {"var", Op::var},   {"prod", Op::prod}, {"count", Op::count}};
    for (const auto& [n, o] : ops)
        if (name == n) {
            op = o;
            return true;
        }
    return false;
}

// Each row's group (or a key's level) as a number below count, in width
// bytes a row; sizes: how many rows each holds.
struct Codes {
    int width = 1;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t count = 0;
    std::vector<uint32_t> sizes;
    template <class C>
    C* as() const {
        return reinterpret_cast<C*>(bytes.get());
    }
};

int width_for(uint64_t count) { return count <= 256 ? 1 : count <= 65536 ? 2 : 4; }

// f(C()) with C the unsigned type of width bytes.
template <class F>
void by_width(int width, F&& f) {
    if (width == 1) f(uint8_t());
    else if (width == 2) f(uint16_t());
    else f(uint32_t());
}

// body(b, e) over [begin, end) in chunks, a pending cancellation seen between them.
template <class Body>
inline void for_chunks(size_t begin, size_t end, Body body) {
    for (size_t b = begin; b < end; b += 65536) {
        CancelScope::check();
        body(b, std::min(end, b + 65536));
    }
}

// The rows' codes code_of(i) < bound made dense ranks (order kept) in out.
// They are written as they are counted, in the width that holds bound, and
// renumbered only where some codes below bound hold no row.
template <class CodeOf>
void number_rows(size_t n, uint64_t bound, CodeOf code_of, Codes& out, int nthreads) {
    out.width = width_for(bound);
    out.bytes.reset(new uint8_t[std::max<size_t>(n, 1) * size_t(out.width)]);
    std::vector<uint32_t> count;
    const size_t parts = parts_for(n, nthreads, 1);
    by_width(out.width, [&](auto zero) {
        using C = decltype(zero);
        C* dst = out.as<C>();
        // few codes: counted per part, then added up; many: counted in one
        // array, each count added atomically
        const bool shared = bound > 65536 && parts > 1;
        std::vector<std::vector<uint32_t>> counts(shared ? 1 : parts);
        if (shared) counts[0].assign(bound, 0);
        parallel_for(parts, nthreads, [&](size_t p) {
            if (!shared) counts[p].assign(bound, 0);
            uint32_t* const c = counts[shared ? 0 : p].data();
            C* const d = dst;
            const CodeOf get = code_of;
            for_chunks(part_begin(n, parts, p), part_begin(n, parts, p + 1), [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    const uint64_t k = get(i);
                    d[i] = C(k);
                    if (shared) __atomic_fetch_add(&c[k], 1u, __ATOMIC_RELAXED);
                    else ++c[k];
                }
            });
        });
        count.swap(counts[0]);
        for (size_t p = 1; p < counts.size(); ++p)
            for (uint64_t b = 0; b < bound; ++b) count[b] += counts[p][b];
        uint32_t r = 0;
        out.sizes.clear();
        for (uint64_t b = 0; b < bound; ++b) {
            const uint32_t c = count[b];
            count[b] = r;
            if (c) {
                ++r;
                out.sizes.push_back(c);
            }
        }
        out.count = r;
        if (r == bound) return;
        const size_t rparts = parts_for(n, nthreads);
        parallel_for(rparts, nthreads, [&](size_t p) {
            C* const d = dst;
            const uint32_t* const rank = count.data();
            for (size_t i = part_begin(n, rparts, p), e = part_begin(n, rparts, p + 1); i < e; ++i) d[i] = C(rank[d[i]]);
        });
    });
}

// A key's missing rows: its mask (bools, any stride) where given.
struct Mask {
    const char* base = nullptr;
    py::ssize_t stride = 0;
    bool at(size_t i) const { return base && base[ptrdiff_t(i) * stride] != 0; }
};

// An integer, bool or date key whose values span a short range: its codes
// straight from the values, each less their least (missing ones last); false
// where the range is too wide.
template <class T>
bool range_codes(const py::array& a, Mask mask, size_t n, Codes& out, bool& has_missing, int nthreads) {
    const char* const base = static_cast<const char*>(a.data());
    const ptrdiff_t stride = a.strides(0);
    const auto value = [base, stride](size_t i) {
        T v;
        std::memcpy(&v, base + ptrdiff_t(i) * stride, sizeof v);
        return code_of(v);
    };
    const size_t parts = parts_for(n, nthreads);
    std::vector<uint64_t> los(parts, UINT64_MAX), his(parts, 0);
    std::vector<uint8_t> missing(parts, 0);
    parallel_for(parts, nthreads, [&, mask](size_t p) {
        // two of each, so the comparisons of neighbouring rows do not wait on each other
        uint64_t l0 = UINT64_MAX, l1 = UINT64_MAX, h0 = 0, h1 = 0;
        bool m = false;
        size_t i = part_begin(n, parts, p);
        const size_t e = part_begin(n, parts, p + 1);
        if (mask.base) {
            for (; i < e; ++i) {
                if (mask.at(i)) {
                    m = true;
                    continue;
                }
                const uint64_t c = value(i);
                l0 = std::min(l0, c);
                h0 = std::max(h0, c);
            }
        } else {
            for (; i + 1 < e; i += 2) {
                const uint64_t c0 = value(i), c1 = value(i + 1);
                l0 = std::min(l0, c0);
                h0 = std::max(h0, c0);
                l1 = std::min(l1, c1);
                h1 = std::max(h1, c1);
            }
            for (; i < e; ++i) {
                const uint64_t c = value(i);
                l0 = std::min(l0, c);
                h0 = std::max(h0, c);
            }
        }
        los[p] = std::min(l0, l1);
        his[p] = std::max(h0, h1);
        missing[p] = m;
    });
    const uint64_t lo = *std::min_element(los.begin(), los.end()), hi = *std::max_element(his.begin(), his.end());
    has_missing = std::find(missing.begin(), missing.end(), 1) != missing.end();
    const uint64_t present = lo > hi ? 0 : hi - lo + 1;
    if (lo <= hi && (hi - lo >= uint64_t(n) * 4 + 1024 || hi - lo >= (uint64_t(1) << 32) - 2)) return false;
    const uint64_t bound = present + (has_missing ? 1 : 0);
    if (mask.base)
        number_rows(n, bound, [value, mask, present, lo](size_t i) { return mask.at(i) ? present : value(i) - lo; }, out, nthreads);
    else
        number_rows(n, bound, [value, lo](size_t i) { return value(i) - lo; }, out, nthreads);
    return true;
}

bool range_codes_of(const py::array& a, Mask mask, size_t n, Codes& out, bool& has_missing, int nthreads) {
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    py::gil_scoped_release released;
    if (kind == 'b') return range_codes<bool>(a, mask, n, out, has_missing, nthreads);
    if (kind == 'i' || kind == 'M' || kind == 'm') switch (size) {
            case 1: return range_codes<int8_t>(a, mask, n, out, has_missing, nthreads);
            case 2: return range_codes<int16_t>(a, mask, n, out, has_missing, nthreads);
            case 4: return range_codes<int32_t>(a, mask, n, out, has_missing, nthreads);
            case 8: return range_codes<int64_t>(a, mask, n, out, has_missing, nthreads);
        }
    if (kind == 'u') switch (size) {
            case 1: return range_codes<uint8_t>(a, mask, n, out, has_missing, nthreads);
            case 2: return range_codes<uint16_t>(a, mask, n, out, has_missing, nthreads);
            case 4: return range_codes<uint32_t>(a, mask, n, out, has_missing, nthreads);
            case 8: return range_codes<uint64_t>(a, mask, n, out, has_missing, nthreads);
        }
    return false;
}

// One key's levels in out; false for a key the kernels do not order.
bool level_codes(const std::pair<py::array, std::optional<py::array>>& key, size_t n, Codes& out, bool& has_missing,
                 int nthreads) {
    const py::array& a = key.first;
    if (a.ndim() != 1 || size_t(a.shape(0)) != n) throw py::value_error("keys must be columns of one length");
    Mask mask;
    if (key.second) {
        const py::array& m = *key.second;
        if (m.ndim() != 1 || size_t(m.shape(0)) != n || m.dtype().kind() != 'b')
            throw py::value_error("a mask is a bool column of the key's length");
        mask = {static_cast<const char*>(m.data()), m.strides(0)};
    }
    if (std::string("biuMm").find(a.dtype().kind()) != std::string::npos && range_codes_of(a, mask, n, out, has_missing, nthreads))
        return true;
    std::vector<Key> keys;
    if (!key_codes({key}, n, keys, nthreads)) return false;
    Key& k = keys[0];
    py::gil_scoped_release released;
    has_missing = false;
    has_missing = !k.missing.empty() && std::memchr(k.missing.data(), 1, n) != nullptr;
    make_small(k, true, nthreads);
    CancelScope::check();
    number_rows(n, k.bound + (has_missing ? 1 : 0), [c = k.code.data()](size_t i) { return c[i]; }, out, nthreads);
    return true;
}

// Codes below bound made dense ranks (order kept), as uint64 (bound 0: not known).
uint64_t compact(std::vector<uint64_t>& code, uint64_t bound, int nthreads) {
    Key again;
    again.code.swap(code);
    if (bound == 0 || bound > uint64_t(again.code.size()) * 4 + 2048 || bound >= UINT32_MAX) make_small(again, true, nthreads);
    else again.bound = bound;
    Codes dense;
    const std::vector<uint64_t>& c = again.code;
    number_rows(c.size(), again.bound, [d = c.data()](size_t i) { return d[i]; }, dense, nthreads);
    code.resize(c.size());
    by_width(dense.width, [&](auto zero) {
        using C = decltype(zero);
        const C* d = dense.as<C>();
        const size_t parts = parts_for(code.size(), nthreads);
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(code.size(), parts, p), e = part_begin(code.size(), parts, p + 1); i < e; ++i) code[i] = d[i];
        });
    });
    return dense.count;
}

// The groups of several keys' levels, the first key's levels outermost.
void fold_levels(const std::vector<Codes>& levels, size_t n, Codes& out, int nthreads) {
    std::vector<uint64_t> group(n, 0);
    uint64_t bound = 1;
    const size_t parts = parts_for(n, nthreads);
    for (const Codes& k : levels) {
        const uint64_t width = std::max<uint32_t>(k.count, 1);
        if (bound > UINT64_MAX / width) bound = compact(group, 0, nthreads);
        by_width(k.width, [&](auto zero) {
            using C = decltype(zero);
            const C* r = k.as<C>();
            parallel_for(parts, nthreads, [&](size_t p) {
                for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) group[i] = group[i] * width + r[i];
            });
        });
        bound *= width;
    }
    CancelScope::check();
    Key key;
    key.code.swap(group);
    if (bound > uint64_t(n) * 4 + 2048 || bound >= UINT32_MAX) make_small(key, true, nthreads);
    else key.bound = bound;
    number_rows(n, key.bound, [c = key.code.data()](size_t i) { return c[i]; }, out, nthreads);
}

// pandas' selection of the k-th smallest (a quickselect that moves the
// values as it goes; the second call of a median works on what the first left).
double kth_smallest(double* a, int64_t k, int64_t n) {
    int64_t left = 0, m = n - 1;
    while (left < m) {
        const double x = a[k];
        int64_t i = left, j = m;
        while (true) {
            while (a[i] < x) ++i;
            while (x < a[j]) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
            if (i > j) break;
        }
        if (j < k) left = i;
        if (k < i) m = j;
    }
    return a[k];
}

struct Column {
    const char* base;
    py::ssize_t stride;
    char kind;  // 'f' float64, 'i' int64, 'b' present (for counts)
    Op op;
    void* out;  // double or int64_t per group
};

template <class T>
T at(const Column& c, size_t row) {
    T v;
    std::memcpy(&v, c.base + ptrdiff_t(row) * c.stride, sizeof v);
    return v;
}

bool int_out(const Column& c) {
    return c.op == Op::count || (c.kind == 'i' && (c.op == Op::sum || c.op == Op::prod || c.op == Op::min || c.op == Op::max));
}

inline double mean_of(double sum, int64_t nobs) {
    return nobs == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / double(nobs);
}

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// One running aggregation of a column: what pandas keeps per group as it
// reads the group's values in row order.
enum class Run : uint8_t {
    kahan,    // a float column's sum and mean
    kahan_i,  // an int column's mean, its values as doubles
    welford,  // var and std
    welford_i,
    prod,
    min,
    max,
    count,    // a float column's present values
    present,  // a bool column's true values
    sum_i,    // wrapping, as pandas' int64 sums
    prod_i,
    min_i,
    max_i,
    rows,  // none: only each group's first row
};

struct State {
    double a, b;
    int64_t c;
};

Run run_of(const Column& c) {
    if (c.kind == 'b') return Run::present;
    const bool i = c.kind == 'i';
    switch (c.op) {
        case Op::sum: return i ? Run::sum_i : Run::kahan;
        case Op::mean: return i ? Run::kahan_i : Run::kahan;
        case Op::var: case Op::std_dev: return i ? Run::welford_i : Run::welford;
        case Op::prod: return i ? Run::prod_i : Run::prod;
        case Op::min: return i ? Run::min_i : Run::min;
        case Op::max: return i ? Run::max_i : Run::max;
        default: return Run::count;
    }
}

State start_of(Run r) {
    switch (r) {
        case Run::prod: return {1, 0, 0};
        case Run::min: return {inf_value, 0, 0};
        case Run::max: return {-inf_value, 0, 0};
        case Run::prod_i: return {0, 0, 1};
        case Run::min_i: return {0, 0, std::numeric_limits<int64_t>::max()};
        case Run::max_i: return {0, 0, std::numeric_limits<int64_t>::min()};
        default: return {0, 0, 0};
    }
}

struct Running {
    Run run;
    const char* base;
    py::ssize_t stride;
};

inline void kahan_add(State& s, double v) {
    ++s.c;
    const double y = v - s.b;
    const double t = s.a + y;
    s.b = t - s.a - y;
    s.a = t;
}

inline void welford_add(State& s, double v) {
    ++s.c;
    const double old = s.a;
    s.a += (v - old) / double(s.c);
    s.b += (v - s.a) * (v - old);
}

template <Run R>
inline void step(State& s, const char* p) {
    double v;
    int64_t x;
    if constexpr (R == Run::kahan || R == Run::welford || R == Run::prod || R == Run::min || R == Run::max || R == Run::count) {
        std::memcpy(&v, p, 8);
        if (v != v) return;
    } else if constexpr (R != Run::present && R != Run::rows) {
        std::memcpy(&x, p, 8);
    }
    if constexpr (R == Run::kahan) kahan_add(s, v);
    else if constexpr (R == Run::kahan_i) kahan_add(s, double(x));
    else if constexpr (R == Run::welford) welford_add(s, v);
    else if constexpr (R == Run::welford_i) welford_add(s, double(x));
    else if constexpr (R == Run::prod) s.a *= v;
    else if constexpr (R == Run::min) {
        ++s.c;
        if (v < s.a) s.a = v;
    } else if constexpr (R == Run::max) {
        ++s.c;
        if (v > s.a) s.a = v;
    } else if constexpr (R == Run::count) ++s.c;
    else if constexpr (R == Run::present) s.c += *p != 0;
    else if constexpr (R == Run::sum_i) s.c = int64_t(uint64_t(s.c) + uint64_t(x));
    else if constexpr (R == Run::prod_i) s.c = int64_t(uint64_t(s.c) * uint64_t(x));
    else if constexpr (R == Run::min_i) s.c = std::min(s.c, x);
    else if constexpr (R == Run::max_i) s.c = std::max(s.c, x);
}

// f(std::integral_constant<Run, r>()) for the run r.
template <class F>
void by_run(Run r, F&& f) {
    switch (r) {
        case Run::kahan: f(std::integral_constant<Run, Run::kahan>()); break;
        case Run::kahan_i: f(std::integral_constant<Run, Run::kahan_i>()); break;
        case Run::welford: f(std::integral_constant<Run, Run::welford>()); break;
        case Run::welford_i: f(std::integral_constant<Run, Run::welford_i>()); break;
        case Run::prod: f(std::integral_constant<Run, Run::prod>()); break;
        case Run::min: f(std::integral_constant<Run, Run::min>()); break;
        case Run::max: f(std::integral_constant<Run, Run::max>()); break;
        case Run::count: f(std::integral_constant<Run, Run::count>()); break;
        case Run::present: f(std::integral_constant<Run, Run::present>()); break;
        case Run::sum_i: f(std::integral_constant<Run, Run::sum_i>()); break;
        case Run::prod_i: f(std::integral_constant<Run, Run::prod_i>()); break;
        case Run::min_i: f(std::integral_constant<Run, Run::min_i>()); break;
        case Run::max_i: f(std::integral_constant<Run, Run::max_i>()); break;
        case Run::rows: f(std::integral_constant<Run, Run::rows>()); break;
    }
}

// A column's result for a group from its running state; size: the group's rows.
void finish(const Column& c, const State& s, uint32_t size, size_t g) {
    if (int_out(c)) {
        int64_t r = s.c;
        if (c.op == Op::count && c.kind == 'i') r = size;  // ints are never missing
        static_cast<int64_t*>(c.out)[g] = r;
        return;
    }
    double r = 0;
    switch (c.op) {
        case Op::sum: r = s.a; break;
        case Op::mean: r = mean_of(s.a, s.c); break;
        case Op::var: case Op::std_dev:
            if (s.c <= 1) r = nan_value;
            else {
                r = s.b / (double(s.c) - 1.0);
                if (c.op == Op::std_dev) r = std::sqrt(r);
            }
            break;
        case Op::prod: r = s.a; break;
        case Op::min: case Op::max: r = s.c ? s.a : nan_value; break;
        default: break;
    }
    static_cast<double*>(c.out)[g] = r;
}

// Rows [i0, i0 + 64) whose owner is o, as bits.
inline uint64_t owned(const uint8_t* owner, size_t i0, uint8_t o) {
    uint64_t m = 0;
#if defined(__SSE2__)
    const __m128i mine = _mm_set1_epi8(char(o));
    for (int j = 0; j < 4; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(owner + i0 + j * 16));
        m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, mine)))) << (j * 16);
    }
#else
    for (int j = 0; j < 64; ++j) m |= uint64_t(owner[i0 + j] == o) << j;
#endif
    return m;
}

// One run over the rows [b, e) of the groups [g0, g0 + w), in row order;
// first (when First): each group's first row, set where still -1.
template <Run R, bool First, class C>
void scan_run(const C* code, const uint8_t* owner, uint8_t o, size_t b, size_t e, uint32_t g0, const Running r, State* st,
              int64_t* first) {
    const char* const base = r.base;
    const ptrdiff_t stride = r.stride;
    const auto take = [&](size_t i) {
        const uint32_t g = uint32_t(code[i]) - g0;
        if constexpr (First)
            if (first[g] < 0) first[g] = int64_t(i);
        step<R>(st[g], base + ptrdiff_t(i) * stride);
    };
    const size_t whole = b + ((e - b) & ~size_t(63));
    for_chunks(b, whole, [&](size_t cb, size_t ce) {
        for (size_t i0 = cb; i0 < ce; i0 += 64)
            for (uint64_t m = owned(owner, i0, o); m; m &= m - 1) take(i0 + size_t(__builtin_ctzll(m)));
    });
    for (size_t i = whole; i < e; ++i)
        if (owner[i] == o) take(i);
}

// Without a median: each task owns a range of groups and reads every row's
// code in row order, running its own groups' aggregations; first: each
// group's first row.
template <class C>
void stream_groups(const C* code, size_t n, const Codes& groups, std::vector<Column>& cols, int64_t* first, int nthreads) {
    // one running state per distinct (column, kind of run): a sum and a mean
    // of one column share theirs, as pandas' sum and mean add up alike
    std::vector<Running> runs;
    std::vector<size_t> run_of_col(cols.size(), SIZE_MAX);
    for (size_t ci = 0; ci < cols.size(); ++ci) {
        const Column& c = cols[ci];
        if (c.op == Op::count && c.kind == 'i') continue;
        Run r = run_of(c);
        for (size_t j = 0; j < runs.size() && run_of_col[ci] == SIZE_MAX; ++j)
            if (runs[j].run == r && runs[j].base == c.base && runs[j].stride == c.stride) run_of_col[ci] = j;
        if (run_of_col[ci] == SIZE_MAX) {
            run_of_col[ci] = runs.size();
            runs.push_back({r, c.base, c.stride});
        }
    }
    if (runs.empty()) runs.push_back({Run::rows, nullptr, 0});
    const size_t nruns = runs.size();
    const uint32_t ngroups = groups.count;
    if (ngroups == 0) return;
    // owners of about equal rows; every owner reads all codes, so no more
    // than the threads, and one for a short frame
    const size_t owners = std::min<size_t>({size_t(nthreads), ngroups, n / 16384 + 1, 255});
    std::vector<uint32_t> owner_start{0};
    {
        uint64_t rows = 0;
        for (uint32_t g = 0; g < ngroups; ++g) {
            rows += groups.sizes[g];
            if (owner_start.size() < owners && rows * owners >= uint64_t(n) * owner_start.size() && g + 1 < ngroups)
                owner_start.push_back(g + 1);
        }
        owner_start.push_back(ngroups);
    }
    const size_t nowners = owner_start.size() - 1;
    // each row's owner in a byte: an owner finds its rows sixteen at a time
    std::unique_ptr<uint8_t[]> owner_bytes(new uint8_t[std::max<size_t>(n, 1)]);
    uint8_t* const owner = owner_bytes.get();
    {
        std::vector<uint8_t> owner_of(ngroups);
        for (size_t t = 0; t < nowners; ++t) std::fill(owner_of.begin() + owner_start[t], owner_of.begin() + owner_start[t + 1], uint8_t(t));
        const size_t parts = parts_for(n, nthreads);
        parallel_for(parts, nthreads, [&](size_t p) {
            const uint8_t* const of = owner_of.data();
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) owner[i] = of[code[i]];
        });
    }
    std::vector<std::vector<State>> states(nowners);
    parallel_for(nowners, nthreads, [&](size_t t) {
        const uint32_t g0 = owner_start[t], w = owner_start[t + 1] - g0;
        states[t].resize(size_t(w) * nruns);
        std::fill(first + g0, first + g0 + w, int64_t(-1));
        // one pass per run, its loop made for that run; the first finds the
        // groups' first rows too
        for (size_t j = 0; j < nruns; ++j) {
            State* const s = states[t].data() + size_t(w) * j;
            std::fill(s, s + w, start_of(runs[j].run));
            by_run(runs[j].run, [&](auto run) {
                if (j == 0) scan_run<decltype(run)::value, true>(code, owner, uint8_t(t), 0, n, g0, runs[j], s, first + g0);
                else scan_run<decltype(run)::value, false>(code, owner, uint8_t(t), 0, n, g0, runs[j], s, first + g0);
            });
        }
    });
    const State none{0, 0, 0};
    parallel_for(nowners, nthreads, [&](size_t t) {
        const uint32_t g0 = owner_start[t], w = owner_start[t + 1] - g0;
        for (uint32_t g = 0; g < w; ++g)
            for (size_t ci = 0; ci < cols.size(); ++ci) {
                const size_t j = run_of_col[ci];
                finish(cols[ci], j == SIZE_MAX ? none : states[t][size_t(w) * j + g], groups.sizes[g0 + g], g0 + g);
            }
    });
}

// The rows' stable order by group: each group's rows in row order, group
// after group from start[g] on.
template <class C>
void group_order(const C* code, size_t n, const Codes& groups, const std::vector<uint64_t>& start, uint32_t* order,
                 int nthreads) {
    const uint32_t ngroups = groups.count;
    const size_t parts = parts_for(n, nthreads, 1);
    if (uint64_t(ngroups) * parts <= uint64_t(n) || parts == 1) {
        // one radix pass by group: group g's rows land from start[g] on
        auto part = radix_partition<uint32_t>(n, parts, ngroups, nthreads, RadixChecks::Cancel,
                                              [code](size_t i) { return size_t(code[i]); }, radix_key_is_bucket);
        part.scatter([order](size_t i, size_t, size_t at) { order[at] = uint32_t(i); });
        return;
    }
    // Many groups: rows dealt first into runs of neighbouring groups (a
    // radix pass with few buckets), then each run's rows put in place by
    // group, run by run, so no count array spans all groups per part.
    const uint64_t runs = std::min<uint64_t>(ngroups, uint64_t(nthreads) * 16);
    const auto run_of = [&](uint64_t g) { return g * runs / ngroups; };
    const std::unique_ptr<uint32_t[]> dealt(new uint32_t[std::max<size_t>(n, 1)]);
    auto part = radix_partition<uint32_t>(n, parts, size_t(runs), nthreads, RadixChecks::Cancel,
                                          [&](size_t i) { return size_t(run_of(code[i])); }, radix_key_is_bucket);
    part.scatter([&dealt](size_t i, size_t, size_t at) { dealt[at] = uint32_t(i); });
    // a run's groups are [first_group(r), first_group(r + 1)), its rows from
    // the start of its first group on
    const auto first_group = [&](uint64_t r) { return (r * ngroups + runs - 1) / runs; };
    std::vector<uint64_t> pos(start.begin(), start.end() - 1);
    parallel_for(size_t(runs), nthreads, [&](size_t r) {
        const uint64_t g0 = first_group(r), g1 = first_group(r + 1);
        for (uint64_t j = start[g0], e = start[g1]; j < e; ++j) {
            const uint32_t row = dealt[j];
            order[pos[code[row]]++] = row;
        }
    });
}

// One group's result for a column of doubles (ints are read as doubles
// for the results pandas computes in float64), its rows in row order.
template <class Get>
double float_result(Op op, const uint32_t* rows, size_t m, Get get, std::vector<double>& buf) {
    if (op != Op::median) {
        Column c{nullptr, 0, 'f', op, nullptr};
        State s = start_of(run_of(c));
        const bool welford = op == Op::var || op == Op::std_dev;
        for (size_t j = 0; j < m; ++j) {
            const double v = get(rows[j]);
            if (v != v) continue;
            if (op == Op::sum || op == Op::mean) kahan_add(s, v);
            else if (welford) welford_add(s, v);
            else if (op == Op::prod) s.a *= v;
            else if (op == Op::min) {
                ++s.c;
                if (v < s.a) s.a = v;
            } else if (op == Op::max) {
                ++s.c;
                if (v > s.a) s.a = v;
            }
        }
        double r;
        c.out = &r;
        finish(c, s, uint32_t(m), 0);
        return r;
    }
    buf.clear();
    for (size_t j = 0; j < m; ++j) {
        const double v = get(rows[j]);
        if (v == v) buf.push_back(v);
    }
    const int64_t k = int64_t(buf.size());
    if (k == 0) return nan_value;
    if (k % 2) return kth_smallest(buf.data(), k / 2, k);
    const double hi = kth_smallest(buf.data(), k / 2, k);
    const double lo = kth_smallest(buf.data(), k / 2 - 1, k);
    return (hi + lo) / 2;
}

// With a median: the rows laid out group after group, whole groups per task.
template <class C>
void ordered_groups(const C* code, size_t n, const Codes& groups, std::vector<Column>& cols, int64_t* first, int nthreads) {
    const uint32_t ngroups = groups.count;
    std::vector<uint64_t> start(size_t(ngroups) + 1, 0);
    for (uint32_t g = 0; g < ngroups; ++g) start[g + 1] = start[g] + groups.sizes[g];
    // every place is written by the sort: no zeroing pass first
    const std::unique_ptr<uint32_t[]> order_buffer(new uint32_t[std::max<size_t>(n, 1)]);
    uint32_t* const order = order_buffer.get();
    group_order(code, n, groups, start, order, nthreads);
    CancelScope::check();
    const size_t per_task = std::max<size_t>(65536, n / (size_t(nthreads) * 4) + 1);
    std::vector<uint32_t> task_start{0};
    for (uint32_t g = 0, rows = 0; g < ngroups; ++g) {
        rows += groups.sizes[g];
        if (rows >= per_task && g + 1 < ngroups) {
            task_start.push_back(g + 1);
            rows = 0;
        }
    }
    task_start.push_back(ngroups);
    parallel_for(task_start.size() - 1, nthreads, [&](size_t t) {
        std::vector<double> buf;
        for (uint32_t g = task_start[t]; g < task_start[t + 1]; ++g) first[g] = order[start[g]];
        for (const Column& c : cols)
            for (uint32_t g = task_start[t]; g < task_start[t + 1]; ++g) {
                const uint32_t* rows = order + start[g];
                const size_t m = groups.sizes[g];
                if (int_out(c) || c.kind == 'b') {
                    State s = start_of(run_of(c));
                    if (!(c.op == Op::count && c.kind == 'i'))
                        by_run(run_of(c), [&](auto run) {
                            for (size_t j = 0; j < m; ++j) step<decltype(run)::value>(s, c.base + ptrdiff_t(rows[j]) * c.stride);
                        });
                    finish(c, s, uint32_t(m), g);
                } else if (c.kind == 'f') {
                    static_cast<double*>(c.out)[g] = float_result(c.op, rows, m, [&](uint32_t r) { return at<double>(c, r); }, buf);
                } else {
                    static_cast<double*>(c.out)[g] =
                        float_result(c.op, rows, m, [&](uint32_t r) { return double(at<int64_t>(c, r)); }, buf);
                }
            }
    });
}

// keys: [(values, missing mask or None)]; columns: [(values, op)], values
// float64 or int64, or for count an int64 column or a bool column of the
// present values.
// Returns None for a key it does not group (an object column holding other
// than str and missing values), else (first row of each group, per key
// (its level's first rows, whether its last level is the missing value,
// each group's level), one result array per column).
py::object group_by(const std::vector<std::pair<py::array, std::optional<py::array>>>& keys,
                    const std::vector<std::pair<py::array, std::string>>& columns, int nthreads) {
    if (keys.empty()) throw py::value_error("no key to group by");
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t n = size_t(keys[0].first.shape(0));
    // row numbers are kept in 32 bits
    if (n >= (size_t(1) << 32) - 1) return py::none();
    std::vector<Column> cols(columns.size());
    bool median = false;
    for (size_t c = 0; c < columns.size(); ++c) {
        const py::array& a = columns[c].first;
        if (a.ndim() != 1 || size_t(a.shape(0)) != n) throw py::value_error("columns must be of the keys' length");
        if (!op_of(columns[c].second, cols[c].op)) throw py::value_error("unknown aggregation " + columns[c].second);
        const char kind = a.dtype().kind();
        const bool ok = (cols[c].op == Op::count && kind == 'b') || ((kind == 'f' || kind == 'i') && a.itemsize() == 8);
        if (!ok) return py::none();
        cols[c].base = static_cast<const char*>(a.data());
        cols[c].stride = a.strides(0);
        cols[c].kind = kind;
        median = median || cols[c].op == Op::median;
    }
    const size_t nkeys = keys.size();
    std::vector<Codes> levels(nkeys);
    std::vector<bool> has_missing(nkeys);
    for (size_t k = 0; k < nkeys; ++k) {
        bool missing = false;
        if (!level_codes(keys[k], n, levels[k], missing, nthreads)) return py::none();
        has_missing[k] = missing;
        CancelScope::check();
    }
    Codes folded;
    if (nkeys > 1) {
        py::gil_scoped_release released;
        fold_levels(levels, n, folded, nthreads);
    }
    const Codes& groups = nkeys == 1 ? levels[0] : folded;
    const uint32_t ngroups = groups.count;
    CancelScope::check();
    py::array_t<int64_t> first_rows(static_cast<py::ssize_t>(ngroups));
    py::list key_info;
    std::vector<py::array_t<int64_t>> group_levels, level_first;
    for (size_t k = 0; k < nkeys; ++k) {
        if (nkeys == 1) {
            key_info.append(py::make_tuple(first_rows, bool(has_missing[k]), py::none()));
            continue;
        }
        py::array_t<int64_t> lf(static_cast<py::ssize_t>(levels[k].count));
        py::array_t<int64_t> gl(static_cast<py::ssize_t>(ngroups));
        level_first.push_back(lf);
        group_levels.push_back(gl);
        key_info.append(py::make_tuple(lf, bool(has_missing[k]), gl));
    }
    py::list results;
    for (auto& c : cols) {
        if (int_out(c)) {
            py::array_t<int64_t> out(static_cast<py::ssize_t>(ngroups));
            c.out = out.mutable_data();
            results.append(out);
        } else {
            py::array_t<double> out(static_cast<py::ssize_t>(ngroups));
            c.out = out.mutable_data();
            results.append(out);
        }
    }
    {
        py::gil_scoped_release released;
        int64_t* first = first_rows.mutable_data();
        by_width(groups.width, [&](auto zero) {
            using C = decltype(zero);
            if (median) ordered_groups(groups.as<C>(), n, groups, cols, first, nthreads);
            else stream_groups(groups.as<C>(), n, groups, cols, first, nthreads);
        });
        std::vector<int64_t*> gl;
        for (auto& a : group_levels) gl.push_back(a.mutable_data());
        const size_t gparts = parts_for(size_t(ngroups), nthreads);
        for (size_t k = 0; k < gl.size(); ++k)
            by_width(levels[k].width, [&](auto zero) {
                using C = decltype(zero);
                const C* r = levels[k].as<C>();
                parallel_for(gparts, nthreads, [&](size_t p) {
                    for (size_t g = part_begin(ngroups, gparts, p), e = part_begin(ngroups, gparts, p + 1); g < e; ++g)
                        gl[k][g] = int64_t(r[size_t(first[g])]);
                });
            });
        // a level's first row is the first of its groups' first rows
        parallel_for(level_first.size(), nthreads, [&](size_t k) {
            int64_t* lf = level_first[k].mutable_data();
            std::fill(lf, lf + levels[k].count, int64_t(n));
            for (size_t g = 0; g < ngroups; ++g) lf[gl[k][g]] = std::min(lf[gl[k][g]], first[g]);
        });
    }
    return py::make_tuple(first_rows, key_info, results);
}

}  // namespace

void register_group(py::module_& m) {
    m.def("group_by", &group_by, py::arg("keys"), py::arg("columns"), py::arg("threads") = 0,
          "Groups of rows by keys [(values, missing mask or None)] in sorted order, missing last, and per column "
          "[(values, aggregation)] each group's result as pandas computes it; None for a key it does not group.");
}

}  // namespace hlv_native
