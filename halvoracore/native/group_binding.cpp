// A frame's rows grouped by one or several keys as pandas' groupby(sort=True,
// dropna=False) groups them: groups in the keys' order, a missing key value a
// group of its own, last. Each group's sum, mean, median, min, max, std, var,
// prod and count then follow pandas' own arithmetic value by value: its
// compensated sums, its running variance and its selection for the median,
// over the group's values in row order. The rows are laid out group after
// group by a stable counting sort, and each thread takes whole groups, so
// the order of every sum is the one pandas uses and the results are the
// very same numbers.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"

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

// Codes below bound made dense ranks (order kept); the number of ranks, and
// into sizes (when given) how many rows hold each. bound 0: not known.
uint64_t compact(std::vector<uint64_t>& code, uint64_t bound, int nthreads, std::vector<int64_t>* sizes = nullptr) {
    const size_t n = code.size();
    if (bound == 0 || bound > uint64_t(n) * 4 + 2048) {
        Key again;
        again.code.swap(code);
        make_small(again, true, nthreads);
        code.swap(again.code);
        bound = again.bound + 1;
    }
    std::vector<uint32_t> rank(bound, 0);
    const size_t parts = parts_for(n, nthreads);
    if (bound > 65536 && parts > 1)  // wide: counted on every core, each count added atomically
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
                __atomic_fetch_add(&rank[code[i]], 1u, __ATOMIC_RELAXED);
        });
    else
        for (size_t i = 0; i < n; ++i) ++rank[code[i]];
    uint32_t r = 0;
    if (sizes) sizes->clear();
    for (uint64_t b = 0; b < bound; ++b) {
        const uint32_t count = rank[b];
        rank[b] = r;
        if (count) {
            ++r;
            if (sizes) sizes->push_back(count);
        }
    }
    if (r == bound) return r;
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) code[i] = rank[code[i]];
    });
    return r;
}

// The rows' stable order by group where groups are many: rows dealt first
// into runs of neighbouring groups (a counting sort with few buckets, on
// every core), then each run's rows put in place by group, run by run, so
// no count array spans all groups per thread. start: each group's first
// place in the order.
void many_groups_order(const std::vector<uint64_t>& group, uint64_t ngroups, const std::vector<int64_t>& start,
                       int64_t* order, int nthreads) {
    const size_t n = group.size();
    const uint64_t runs = std::min<uint64_t>(ngroups, uint64_t(nthreads) * 16);
    const auto run_of = [&](uint64_t g) { return g * runs / ngroups; };
    const std::unique_ptr<int64_t[]> dealt(new int64_t[std::max<size_t>(n, 1)]);
    const size_t parts = parts_for(n, nthreads, 1);
    std::vector<std::vector<int64_t>> counts(parts, std::vector<int64_t>(runs, 0));
    parallel_for(parts, nthreads, [&](size_t p) {
        auto& c = counts[p];
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) ++c[run_of(group[i])];
    });
    int64_t at = 0;
    for (uint64_t r = 0; r < runs; ++r)
        for (size_t p = 0; p < parts; ++p) {
            const int64_t c = counts[p][r];
            counts[p][r] = at;
            at += c;
        }
    parallel_for(parts, nthreads, [&](size_t p) {
        auto& c = counts[p];
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) dealt[size_t(c[run_of(group[i])]++)] = int64_t(i);
    });
    // a run's groups are [first_group(r), first_group(r + 1)), its rows from
    // the start of its first group on
    const auto first_group = [&](uint64_t r) { return (r * ngroups + runs - 1) / runs; };
    std::vector<int64_t> pos(start.begin(), start.end() - 1);
    parallel_for(size_t(runs), nthreads, [&](size_t r) {
        const uint64_t g0 = first_group(r), g1 = first_group(r + 1);
        const int64_t b = start[g0], e = start[g1];
        for (int64_t j = b; j < e; ++j) {
            const int64_t row = dealt[size_t(j)];
            order[pos[group[size_t(row)]]++] = row;
        }
    });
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
T at(const Column& c, int64_t row) {
    T v;
    std::memcpy(&v, c.base + row * c.stride, sizeof v);
    return v;
}

// pandas' compensated sum of the values present, in row order; nobs: how many.
template <class Get>
double compensated_sum(const int64_t* rows, size_t m, Get get, int64_t& nobs) {
    double s = 0, comp = 0;
    nobs = 0;
    for (size_t j = 0; j < m; ++j) {
        const double v = get(rows[j]);
        if (v == v) {
            ++nobs;
            const double y = v - comp;
            const double t = s + y;
            comp = t - s - y;
            s = t;
        }
    }
    return s;
}

inline double mean_of(double sum, int64_t nobs) {
    return nobs == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / double(nobs);
}

// One group's result for a column of doubles (ints are read as doubles
// for the results pandas computes in float64).
template <class Get>
double float_result(Op op, const int64_t* rows, size_t m, Get get, std::vector<double>& buf) {
    switch (op) {
        case Op::sum: case Op::mean: {
            int64_t nobs = 0;
            const double s = compensated_sum(rows, m, get, nobs);
            if (op == Op::sum) return s;
            return mean_of(s, nobs);
        }
        case Op::var: case Op::std_dev: {
            double mean = 0, out = 0;
            int64_t nobs = 0;
            for (size_t j = 0; j < m; ++j) {
                const double v = get(rows[j]);
                if (v == v) {
                    ++nobs;
                    const double old = mean;
                    mean += (v - old) / double(nobs);
                    out += (v - mean) * (v - old);
                }
            }
            if (nobs <= 1) return std::numeric_limits<double>::quiet_NaN();
            out /= (double(nobs) - 1.0);
            return op == Op::var ? out : std::sqrt(out);
        }
        case Op::prod: {
            double p = 1;
            for (size_t j = 0; j < m; ++j) {
                const double v = get(rows[j]);
                if (v == v) p *= v;
            }
            return p;
        }
        case Op::min: case Op::max: {
            const bool max = op == Op::max;
            double r = max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            int64_t nobs = 0;
            for (size_t j = 0; j < m; ++j) {
                const double v = get(rows[j]);
                if (v == v) {
                    ++nobs;
                    if (max ? v > r : v < r) r = v;
                }
            }
            return nobs ? r : std::numeric_limits<double>::quiet_NaN();
        }
        case Op::median: {
            buf.clear();
            for (size_t j = 0; j < m; ++j) {
                const double v = get(rows[j]);
                if (v == v) buf.push_back(v);
            }
            const int64_t k = int64_t(buf.size());
            if (k == 0) return std::numeric_limits<double>::quiet_NaN();
            if (k % 2) return kth_smallest(buf.data(), k / 2, k);
            const double hi = kth_smallest(buf.data(), k / 2, k);
            const double lo = kth_smallest(buf.data(), k / 2 - 1, k);
            return (hi + lo) / 2;
        }
        case Op::count: break;
    }
    return 0;
}

// One group's result for the ops pandas keeps in int64 (wrapping as it does).
int64_t int_result(Op op, const int64_t* rows, size_t m, const Column& c) {
    switch (op) {
        case Op::sum: {
            uint64_t s = 0;
            for (size_t j = 0; j < m; ++j) s += uint64_t(at<int64_t>(c, rows[j]));
            return int64_t(s);
        }
        case Op::prod: {
            uint64_t p = 1;
            for (size_t j = 0; j < m; ++j) p *= uint64_t(at<int64_t>(c, rows[j]));
            return int64_t(p);
        }
        case Op::min: {
            int64_t r = std::numeric_limits<int64_t>::max();
            for (size_t j = 0; j < m; ++j) r = std::min(r, at<int64_t>(c, rows[j]));
            return r;
        }
        case Op::max: {
            int64_t r = std::numeric_limits<int64_t>::min();
            for (size_t j = 0; j < m; ++j) r = std::max(r, at<int64_t>(c, rows[j]));
            return r;
        }
        case Op::count: {
            if (c.kind == 'i') return int64_t(m);  // ints are never missing
            int64_t r = 0;
            if (c.kind == 'f') {
                for (size_t j = 0; j < m; ++j) {
                    const double v = at<double>(c, rows[j]);
                    r += v == v;
                }
            } else {
                for (size_t j = 0; j < m; ++j) r += c.base[rows[j] * c.stride] != 0;
            }
            return r;
        }
        default: break;
    }
    return 0;
}

bool int_out(const Column& c) {
    return c.op == Op::count || (c.kind == 'i' && (c.op == Op::sum || c.op == Op::prod || c.op == Op::min || c.op == Op::max));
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
    std::vector<Column> cols(columns.size());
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
    }
    std::vector<Key> codes;
    if (!key_codes(keys, n, codes, nthreads)) return py::none();
    const size_t nkeys = keys.size();
    std::vector<uint64_t> levels(nkeys);
    std::vector<bool> has_missing(nkeys);
    std::vector<std::vector<uint64_t>> rank(nkeys);  // each row's level, kept for several keys
    std::vector<uint64_t> group;
    // every place is written by the sort: no zeroing pass first
    const std::unique_ptr<int64_t[]> order_buffer(new int64_t[std::max<size_t>(n, 1)]);
    int64_t* const order = order_buffer.get();
    std::vector<int64_t> start;
    uint64_t ngroups = 0;
    {
        py::gil_scoped_release released;
        for (size_t k = 0; k < nkeys; ++k) {
            Key& key = codes[k];
            has_missing[k] = false;
            if (!key.missing.empty())
                for (size_t i = 0; i < n && !has_missing[k]; ++i) has_missing[k] = key.missing[i] != 0;
            make_small(key, true, nthreads);
            CancelScope::check();
            // the missing values' code only where there are some: all codes
            // present, nothing is renumbered
            levels[k] = compact(key.code, key.bound + (has_missing[k] ? 1 : 0), nthreads, nkeys == 1 ? &start : nullptr);
            rank[k].swap(key.code);
            key = Key();
        }
        CancelScope::check();
        if (nkeys == 1) {
            group.swap(rank[0]);
            ngroups = levels[0];
        } else {
            group = rank[0];
            uint64_t bound = levels[0];
            for (size_t k = 1; k < nkeys; ++k) {
                const uint64_t width = std::max<uint64_t>(levels[k], 1);
                if (bound > UINT64_MAX / width) bound = compact(group, 0, nthreads);
                const auto& r = rank[k];
                const size_t parts = parts_for(n, nthreads);
                parallel_for(parts, nthreads, [&](size_t p) {
                    for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) group[i] = group[i] * width + r[i];
                });
                bound *= width;
            }
            ngroups = compact(group, bound, nthreads, &start);
        }
        CancelScope::check();
        // the groups' sizes made their starts
        start.insert(start.begin(), 0);
        for (size_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
        // the counting sort's count arrays are one per thread: where the
        // groups are many, they are dealt in runs first
        if (ngroups * uint64_t(nthreads) <= uint64_t(n) || nthreads == 1)
            counting_order(group, size_t(ngroups), order, nthreads);
        else
            many_groups_order(group, ngroups, start, order, nthreads);
    }
    CancelScope::check();
    py::array_t<int64_t> first_rows(static_cast<py::ssize_t>(ngroups));
    py::list key_info;
    std::vector<py::array_t<int64_t>> group_levels, level_first;
    for (size_t k = 0; k < nkeys; ++k) {
        if (nkeys == 1) {
            key_info.append(py::make_tuple(first_rows, bool(has_missing[k]), py::none()));
            continue;
        }
        py::array_t<int64_t> lf(static_cast<py::ssize_t>(levels[k]));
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
        std::vector<int64_t*> gl;
        for (auto& a : group_levels) gl.push_back(a.mutable_data());
        const size_t gparts = parts_for(size_t(ngroups), nthreads);
        parallel_for(gparts, nthreads, [&](size_t p) {
            for (size_t g = part_begin(size_t(ngroups), gparts, p), e = part_begin(size_t(ngroups), gparts, p + 1); g < e; ++g) {
                first[g] = order[size_t(start[g])];
                for (size_t k = 0; k < gl.size(); ++k) gl[k][g] = int64_t(rank[k][size_t(first[g])]);
            }
        });
        // a level's first row is the first of its groups' first rows
        parallel_for(level_first.size(), nthreads, [&](size_t k) {
            int64_t* lf = level_first[k].mutable_data();
            std::fill(lf, lf + levels[k], int64_t(n));
            for (size_t g = 0; g < ngroups; ++g) lf[gl[k][g]] = std::min(lf[gl[k][g]], first[g]);
        });
        rank.clear();
        group = std::vector<uint64_t>();
        // whole groups per task, each task some rows' worth
        const size_t per_task = std::max<size_t>(65536, n / (size_t(nthreads) * 4) + 1);
        std::vector<size_t> task_start{0};
        for (size_t g = 0, rows = 0; g < ngroups; ++g) {
            rows += size_t(start[g + 1] - start[g]);
            if (rows >= per_task && g + 1 < ngroups) {
                task_start.push_back(g + 1);
                rows = 0;
            }
        }
        task_start.push_back(size_t(ngroups));
        // a float column's mean beside its sum: the sum's pass gives both,
        // as pandas' sum and mean add up alike
        std::vector<size_t> sum_of(cols.size(), SIZE_MAX);
        std::vector<std::vector<int64_t>> present(cols.size());
        for (size_t c = 0; c < cols.size(); ++c)
            for (size_t d = 0; d < c && cols[c].op == Op::mean && cols[c].kind == 'f'; ++d)
                if (cols[d].op == Op::sum && cols[d].kind == 'f' && cols[d].base == cols[c].base && cols[d].stride == cols[c].stride) {
                    sum_of[c] = d;
                    present[d].resize(size_t(ngroups));
                    break;
                }
        parallel_for(task_start.size() - 1, nthreads, [&](size_t t) {
            std::vector<double> buf;
            for (size_t ci = 0; ci < cols.size(); ++ci) {
                const Column& c = cols[ci];
                for (size_t g = task_start[t]; g < task_start[t + 1]; ++g) {
                    const int64_t* rows = order + start[g];
                    const size_t m = size_t(start[g + 1] - start[g]);
                    if (sum_of[ci] != SIZE_MAX) {
                        const size_t d = sum_of[ci];
                        static_cast<double*>(c.out)[g] = mean_of(static_cast<double*>(cols[d].out)[g], present[d][g]);
                    } else if (!present[ci].empty()) {
                        static_cast<double*>(c.out)[g] =
                            compensated_sum(rows, m, [&](int64_t r) { return at<double>(c, r); }, present[ci][g]);
                    } else if (int_out(c)) static_cast<int64_t*>(c.out)[g] = int_result(c.op, rows, m, c);
                    else if (c.kind == 'f')
                        static_cast<double*>(c.out)[g] = float_result(c.op, rows, m, [&](int64_t r) { return at<double>(c, r); }, buf);
                    else
                        static_cast<double*>(c.out)[g] =
                            float_result(c.op, rows, m, [&](int64_t r) { return double(at<int64_t>(c, r)); }, buf);
                }
            }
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
