// The row pairs of a join, as pandas' merge(sort=False) gives them: keys
// matched by equality with every missing value matching every other one;
// inner and outer in the order the keys first appear (left rows, then right
// rows), each left row with its right matches in right order; left in left
// row order, right in right row order. One set of codes serves both sides.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

// Rows grouped by their code: rows[start[c], start[c + 1]) hold code c's rows in order.
struct Groups {
    std::vector<int64_t> rows;
    std::vector<int64_t> start;
};

Groups group_rows(const uint32_t* code, size_t n, size_t groups, int nthreads) {
    Groups g;
    g.start.assign(groups + 1, 0);
    g.rows.resize(n);
    const size_t parts = parts_for(n, nthreads, 1);
    if (groups * parts <= (size_t(1) << 20)) {
        // Few groups: each part's rows counted by code, then placed after
        // the earlier codes' rows and the earlier parts' rows of theirs.
        std::vector<std::vector<int64_t>> at(parts, std::vector<int64_t>(groups, 0));
        parallel_for(parts, nthreads, [&](size_t p) {
            auto& mine = at[p];
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) ++mine[code[i]];
        });
        int64_t pos = 0;
        for (size_t c = 0; c < groups; ++c) {
            g.start[c] = pos;
            for (size_t p = 0; p < parts; ++p) pos += std::exchange(at[p][c], pos);
        }
        g.start[groups] = pos;
        parallel_for(parts, nthreads, [&](size_t p) {
            auto& mine = at[p];
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) g.rows[size_t(mine[code[i]]++)] = int64_t(i);
        });
        return g;
    }
    // Many: counted by a coarse code first (a few of them a thread), then each
    // coarse run placed by the full code on its own thread.
    unsigned shift = 0;
    while ((uint64_t(groups) >> shift) * uint64_t(nthreads) * 4 > n) ++shift;
    const size_t coarse = (groups >> shift) + 1;
    std::vector<uint64_t> wide(n);
    const size_t ps = parts_for(n, nthreads);
    parallel_for(ps, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, ps, p), e = part_begin(n, ps, p + 1); i < e; ++i) wide[i] = code[i] >> shift;
    });
    if (shift == 0) {
        radix_order(wide, coarse, g.rows.data(), nthreads);
        for (size_t i = 0; i < n; ++i) ++g.start[code[i] + 1];
        for (size_t c = 0; c < groups; ++c) g.start[c + 1] += g.start[c];
        return g;
    }
    std::vector<int64_t> by_coarse(n);
    radix_order(wide, coarse, by_coarse.data(), nthreads);
    std::vector<size_t> run(coarse + 1, 0);
    for (size_t i = 0; i < n; ++i) ++run[wide[i] + 1];
    for (size_t c = 0; c < coarse; ++c) run[c + 1] += run[c];
    wide = std::vector<uint64_t>();
    const size_t tasks = std::min(coarse, size_t(nthreads) * 8);
    parallel_for(tasks, nthreads, [&](size_t t) {
        std::vector<int64_t> at(size_t(1) << shift);
        for (size_t c = part_begin(coarse, tasks, t), ce = part_begin(coarse, tasks, t + 1); c < ce; ++c) {
            const size_t first = c << shift, width = std::min(size_t(1) << shift, groups - std::min(groups, first));
            std::fill(at.begin(), at.begin() + ptrdiff_t(width), 0);
            for (size_t j = run[c]; j < run[c + 1]; ++j) ++at[code[by_coarse[j]] - first];
            int64_t pos = int64_t(run[c]);
            for (size_t k = 0; k < width; ++k) {
                g.start[first + k] = pos;
                pos += std::exchange(at[k], pos);
            }
            for (size_t j = run[c]; j < run[c + 1]; ++j) {
                const int64_t row = by_coarse[j];
                g.rows[size_t(at[code[row] - first]++)] = row;
            }
        }
    });
    g.start[groups] = int64_t(n);
    return g;
}

// For each driving row (0..n-1, or the rows of `drive` grouped by code,
// their groups starting at drive_start) the other side's rows of its code;
// one with -1 when it has none and keep is set.
struct Emit {
    const int64_t* drive;
    const int64_t* drive_start;
    size_t n;
    const uint32_t* code;  // by driving row, when not grouped
    const Groups* other;
    bool keep;
};

// f(row, code) for the driving rows [b, end), in order.
template <class F>
void walk(const Emit& e, size_t b, size_t end, F f) {
    if (!e.drive) {
        for (size_t j = b; j < end; ++j) f(int64_t(j), e.code[j]);
        return;
    }
    // the groups' codes read from where they start, not row by row
    const int64_t* s = e.drive_start;
    size_t c = size_t(std::upper_bound(s, s + e.other->start.size(), int64_t(b)) - s) - 1;
    for (size_t j = b; j < end; ++j) {
        while (size_t(s[c + 1]) <= j) ++c;
        f(e.drive[j], uint32_t(c));
    }
}

size_t emit_size(const Emit& e, int nthreads, std::vector<size_t>& offsets, size_t parts) {
    offsets.assign(parts + 1, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        size_t total = 0;
        walk(e, part_begin(e.n, parts, p), part_begin(e.n, parts, p + 1), [&](int64_t, uint32_t c) {
            const size_t k = size_t(e.other->start[c + 1] - e.other->start[c]);
            total += k ? k : (e.keep ? 1 : 0);
        });
        offsets[p + 1] = total;
    });
    for (size_t p = 0; p < parts; ++p) offsets[p + 1] += offsets[p];
    return offsets[parts];
}

void emit_pairs(const Emit& e, int nthreads, const std::vector<size_t>& offsets, size_t parts, int64_t* driving_out,
                int64_t* other_out) {
    parallel_for(parts, nthreads, [&](size_t p) {
        size_t at = offsets[p];
        walk(e, part_begin(e.n, parts, p), part_begin(e.n, parts, p + 1), [&](int64_t row, uint32_t c) {
            const int64_t b = e.other->start[c], f = e.other->start[c + 1];
            if (b == f) {
                if (!e.keep) return;
                driving_out[at] = row;
                other_out[at++] = -1;
                return;
            }
            for (int64_t k = b; k < f; ++k) {
                driving_out[at] = row;
                other_out[at++] = e.other->rows[size_t(k)];
            }
        });
    });
}

// f(T()) for a column of whole numbers or bools of type T; false for others.
template <class F>
bool as_whole(const py::array& a, F f) {
    const char kind = a.dtype().kind();
    const auto size = a.itemsize();
    if (kind == 'b') return f(bool()), true;
    if (kind == 'i' || kind == 'M' || kind == 'm') {
        switch (size) {
            case 1: return f(int8_t()), true;
            case 2: return f(int16_t()), true;
            case 4: return f(int32_t()), true;
            case 8: return f(int64_t()), true;
        }
    } else if (kind == 'u') {
        switch (size) {
            case 1: return f(uint8_t()), true;
            case 2: return f(uint16_t()), true;
            case 4: return f(uint32_t()), true;
            case 8: return f(uint64_t()), true;
        }
    }
    return false;
}

// f(code) with code(i) the whole-number column's i-th code (code_of) less
// lo; false for a column of other values.
template <class F>
bool with_whole(const py::array& a, uint64_t lo, F f) {
    return as_whole(a, [&](auto zero) {
        using T = decltype(zero);
        const char* base = static_cast<const char*>(a.data());
        const auto stride = a.strides(0);
        f([base, stride, lo](size_t i) {
            T v;
            std::memcpy(&v, base + ptrdiff_t(i) * stride, sizeof v);
            return code_of(v) - lo;
        });
    });
}

// One key of whole numbers spanning few values (the usual join key): its
// codes are its values less the least, so they need no ranking. False for
// other keys and for whole numbers spread wider than the rows.
bool whole_span(const py::array& left, const py::array& right, uint64_t& lo, uint64_t& bound, int nthreads) {
    const size_t n = size_t(left.shape(0)) + size_t(right.shape(0));
    if (n == 0) return false;
    lo = UINT64_MAX;
    uint64_t hi = 0;
    py::gil_scoped_release released;
    for (const py::array* a : {&left, &right}) {
        const size_t m = size_t(a->shape(0)), parts = parts_for(m, nthreads);
        std::vector<uint64_t> los(parts, UINT64_MAX), his(parts, 0);
        if (!with_whole(*a, 0, [&](auto code) {
                parallel_for(parts, nthreads, [&](size_t p) {
                    uint64_t l = UINT64_MAX, h = 0;
                    for (size_t i = part_begin(m, parts, p), e = part_begin(m, parts, p + 1); i < e; ++i) {
                        const uint64_t c = code(i);
                        l = std::min(l, c);
                        h = std::max(h, c);
                    }
                    los[p] = l;
                    his[p] = h;
                });
            }))
            return false;
        lo = std::min(lo, *std::min_element(los.begin(), los.end()));
        hi = std::max(hi, *std::max_element(his.begin(), his.end()));
    }
    if (hi - lo >= uint64_t(n) + 1024) return false;
    bound = hi - lo + 1;
    return true;
}

// One key's codes over the left rows followed by the right ones, so that
// equal values of the two sides get equal codes.
bool both_codes(const py::array& left, const py::array& right, Key& key, int nthreads) {
    const size_t nl = size_t(left.shape(0)), nr = size_t(right.shape(0)), n = nl + nr;
    if (left.dtype().kind() == 'O') {
        // texts are ranked over one column: the two sides' pointers side by
        // side, borrowed for the call, counted by no one
        std::vector<PyObject*> objects(n);
        const auto copy = [&](const py::array& a, PyObject** to) {
            const char* base = static_cast<const char*>(a.data());
            for (size_t i = 0, m = size_t(a.shape(0)); i < m; ++i) std::memcpy(to + i, base + ptrdiff_t(i) * a.strides(0), sizeof(PyObject*));
        };
        copy(left, objects.data());
        copy(right, objects.data() + nl);
        const py::array both(py::dtype("O"), {py::ssize_t(n)}, {py::ssize_t(sizeof(PyObject*))}, objects.data(),
                             py::capsule(objects.data(), [](void*) {}));
        return text_codes(both, key, nthreads);
    }
    Key r;
    if (!codes_of(left, key, nthreads) || !codes_of(right, r, nthreads)) return false;
    py::gil_scoped_release released;
    key.code.resize(n);
    std::copy(r.code.begin(), r.code.end(), key.code.begin() + ptrdiff_t(nl));
    if (!key.missing.empty() || !r.missing.empty()) {
        key.missing.resize(nl, 0);
        if (r.missing.empty()) key.missing.resize(n, 0);
        else key.missing.insert(key.missing.end(), r.missing.begin(), r.missing.end());
    }
    return true;
}

// Each row's code replaced by the rank of its code's first appearance
// (rows in order): the number of ranks, and in seen_before those first seen
// among the rows before seen_by.
uint32_t first_ranks(std::vector<uint32_t>& code, size_t bound, size_t seen_by, size_t& seen_before, int nthreads) {
    const size_t n = code.size();
    std::vector<uint32_t> first(bound, UINT32_MAX);
    const size_t parts = parts_for(n, nthreads);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            uint32_t* at = &first[code[i]];
            uint32_t was = __atomic_load_n(at, __ATOMIC_RELAXED);
            while (uint32_t(i) < was && !__atomic_compare_exchange_n(at, &was, uint32_t(i), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            }
        }
    });
    // the rows where a code first appears, counted by part, then numbered
    std::vector<size_t> firsts(parts + 1, 0), early(parts, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        size_t c = 0, before = 0;
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            const bool is_first = first[code[i]] == i;
            c += is_first;
            before += is_first && i < seen_by;
        }
        firsts[p + 1] = c;
        early[p] = before;
    });
    seen_before = 0;
    for (size_t p = 0; p < parts; ++p) {
        firsts[p + 1] += firsts[p];
        seen_before += early[p];
    }
    CancelScope::check();
    std::vector<uint32_t> rank(bound);
    parallel_for(parts, nthreads, [&](size_t p) {
        uint32_t r = uint32_t(firsts[p]);
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
            if (first[code[i]] == i) rank[code[i]] = r++;
    });
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) code[i] = rank[code[i]];
    });
    return uint32_t(firsts[parts]);
}

// An inner join without ranking every key or grouping every row: each
// side's rows are dealt into buckets by their code's high bits (each
// bucket's rows in row order), so that a bucket's keys are counted in a
// table of its own that stays in cache; the keys found on both sides are
// ordered by their first left row, and each bucket's left rows then written
// where their key's pairs go. Scratch is 32-bit, first touched on every
// core, never zeroed: on a fresh page that costs more than the work.
struct Buckets {
    unsigned shift = 0;
    size_t count = 0;
    std::unique_ptr<uint32_t[]> row;  // the side's rows, bucket by bucket
    std::unique_ptr<uint16_t[]> low;  // each one's code less its bucket's first
    std::vector<uint32_t> start;      // count + 1: where each bucket's rows begin
};

template <class Code>
void fill_buckets(Buckets& b, size_t m, Code code, int nthreads) {
    b.row.reset(new uint32_t[m]);
    b.low.reset(new uint16_t[m]);
    const size_t parts = parts_for(m, nthreads, 1), count = b.count;
    const unsigned shift = b.shift;
    std::vector<uint32_t> at(parts * count, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        uint32_t* c = at.data() + p * count;
        for (size_t i = part_begin(m, parts, p), e = part_begin(m, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            ++c[uint32_t(code(i)) >> shift];
        }
    });
    b.start.assign(count + 1, 0);
    uint32_t pos = 0;
    for (size_t k = 0; k < count; ++k) {
        b.start[k] = pos;
        for (size_t p = 0; p < parts; ++p) pos += std::exchange(at[p * count + k], pos);
    }
    b.start[count] = pos;
    const uint32_t mask = (uint32_t(1) << shift) - 1;
    parallel_for(parts, nthreads, [&](size_t p) {
        uint32_t* c = at.data() + p * count;
        uint32_t* row = b.row.get();
        uint16_t* low = b.low.get();
        for (size_t i = part_begin(m, parts, p), e = part_begin(m, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            const uint32_t k = uint32_t(code(i)), to = c[k >> shift]++;
            row[to] = uint32_t(i);
            low[to] = uint16_t(k & mask);
        }
    });
}

// f(code) with a side's codes: read from its whole numbers less lo, or from codes.
template <class F>
void side_codes(const py::array& a, bool whole, uint64_t lo, const uint32_t* codes, F f) {
    if (!whole || !with_whole(a, lo, f)) f([codes](size_t i) { return uint64_t(codes[i]); });
}

py::object inner_rows(const py::array& left, const py::array& right, bool whole, uint64_t lo, const std::vector<uint32_t>& codes,
                      uint64_t bound, int nthreads) {
    const size_t nl = size_t(left.shape(0)), nr = size_t(right.shape(0));
    const uint32_t* right_codes = codes.empty() ? nullptr : codes.data() + nl;
    Buckets lb, rb;
    // a bucket's keys few enough for its tables to stay in cache, the
    // buckets few enough for each part's rows to be dealt out to them in cache
    unsigned shift = 0;
    while (shift < 16 && ((bound - 1) >> shift) >= 1024) ++shift;
    lb.shift = rb.shift = shift;
    lb.count = rb.count = size_t((bound - 1) >> shift) + 1;
    const size_t width = size_t(1) << shift, nb = lb.count;
    std::unique_ptr<uint32_t[]> right_rows(new uint32_t[nr]);
    std::unique_ptr<uint32_t[]> right_start(new uint32_t[bound + 1]);  // right_rows[right_start[k], right_start[k + 1]): key k's
    std::unique_ptr<uint64_t[]> at(new uint64_t[bound]);  // a key found on both sides: its left rows' count, then where its pairs begin
    const size_t words = (nl + 63) / 64;
    std::vector<uint64_t> firsts(words, 0);  // bit i: left row i is its key's first, a key found on both sides
    size_t total = 0;
    {
        py::gil_scoped_release released;
        side_codes(left, whole, lo, codes.data(), [&](auto code) { fill_buckets(lb, nl, code, nthreads); });
        side_codes(right, whole, lo, right_codes, [&](auto code) { fill_buckets(rb, nr, code, nthreads); });
        // each bucket's right rows grouped by key, its left rows' keys counted
        parallel_for(nb, nthreads, [&](size_t b) {
            const size_t first_key = b << shift, keys = std::min<size_t>(width, size_t(bound) - first_key);
            std::vector<uint32_t> count(keys, 0), first(keys);
            for (uint32_t j = rb.start[b]; j < rb.start[b + 1]; ++j) ++count[rb.low[j]];
            uint32_t pos = rb.start[b];
            for (size_t k = 0; k < keys; ++k) {
                right_start[first_key + k] = pos;
                pos += std::exchange(count[k], pos);
            }
            if (b + 1 == nb) right_start[bound] = pos;
            for (uint32_t j = rb.start[b]; j < rb.start[b + 1]; ++j) right_rows[count[rb.low[j]]++] = rb.row[j];
            std::fill(count.begin(), count.end(), 0);
            for (uint32_t j = lb.start[b]; j < lb.start[b + 1]; ++j) {
                if ((j & 0xFFFF) == 0) CancelScope::check();
                const uint16_t k = lb.low[j];
                if (count[k]++ == 0) first[k] = lb.row[j];
            }
            for (size_t k = 0; k < keys; ++k) {
                // the right rows of this bucket's last key end where the next bucket's begin
                const uint32_t end = k + 1 < keys ? right_start[first_key + k + 1] : rb.start[b + 1];
                if (!count[k] || end == right_start[first_key + k]) continue;
                at[first_key + k] = count[k];
                __atomic_fetch_or(&firsts[first[k] / 64], uint64_t(1) << (first[k] % 64), __ATOMIC_RELAXED);
            }
        });
        // the keys in the order of their first left rows: where each one's pairs begin
        const size_t parts = parts_for(words * 64, nthreads);
        std::vector<uint64_t> sums(parts + 1, 0);
        const auto each_first = [&](size_t p, auto f) {
            side_codes(left, whole, lo, codes.data(), [&](auto code) {
                for (size_t w = part_begin(words, parts, p), e = part_begin(words, parts, p + 1); w < e; ++w)
                    for (uint64_t bits = firsts[w]; bits; bits &= bits - 1) {
                        const uint32_t k = uint32_t(code(w * 64 + size_t(__builtin_ctzll(bits))));
                        f(k, uint64_t(right_start[k + 1] - right_start[k]));
                    }
            });
        };
        parallel_for(parts, nthreads, [&](size_t p) {
            uint64_t sum = 0;
            each_first(p, [&](uint32_t k, uint64_t matches) { sum += at[k] * matches; });
            sums[p + 1] = sum;
        });
        for (size_t p = 0; p < parts; ++p) sums[p + 1] += sums[p];
        parallel_for(parts, nthreads, [&](size_t p) {
            uint64_t pos = sums[p];
            each_first(p, [&](uint32_t k, uint64_t matches) { pos += std::exchange(at[k], pos) * matches; });
        });
        total = sums[parts];
    }
    // each left row with its right matches, where its key's pairs go on
    const auto emit = [&](auto zero) {
        using Row = decltype(zero);
        py::array_t<Row> left_out(static_cast<py::ssize_t>(total)), right_out(static_cast<py::ssize_t>(total));
        Row* lo_rows = left_out.mutable_data();
        Row* ro_rows = right_out.mutable_data();
        {
            py::gil_scoped_release released;
            parallel_for(nb, nthreads, [&](size_t b) {
                const size_t first_key = b << shift;
                for (uint32_t j = lb.start[b]; j < lb.start[b + 1]; ++j) {
                    if ((j & 0xFFFF) == 0) CancelScope::check();  // a bucket of a few keys holds many rows
                    const size_t k = first_key + lb.low[j];
                    const uint32_t rb0 = right_start[k], re = right_start[k + 1];
                    if (rb0 == re) continue;
                    uint64_t pos = at[k];
                    at[k] = pos + (re - rb0);
                    const Row row = Row(lb.row[j]);
                    for (uint32_t r = rb0; r < re; ++r, ++pos) {
                        lo_rows[pos] = row;
                        ro_rows[pos] = Row(right_rows[r]);
                    }
                }
            });
        }
        return py::make_tuple(std::move(left_out), std::move(right_out));
    };
    // the rows' numbers in 32 bits where they fit: half the fresh memory to write, and to read for every column taken
    return total <= uint64_t(INT32_MAX) ? emit(int32_t()) : emit(int64_t());
}

py::object join_rows(const std::vector<std::pair<py::array, py::array>>& keys, const std::string& how, int nthreads) {
    if (keys.empty()) throw py::value_error("no key to join on");
    if (how != "inner" && how != "left" && how != "right" && how != "outer") throw py::value_error("unknown join: " + how);
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t nl = size_t(keys[0].first.shape(0)), nr = size_t(keys[0].second.shape(0)), n = nl + nr;
    if (n >= UINT32_MAX / 8) return py::none();
    for (const auto& [l, r] : keys)
        if (l.ndim() != 1 || r.ndim() != 1 || size_t(l.shape(0)) != nl || size_t(r.shape(0)) != nr)
            throw py::value_error("each side's keys must be columns of one length");
    std::vector<uint32_t> code;  // by row of both sides
    uint64_t bound = 0, least = 0;
    const bool whole = keys.size() == 1 && whole_span(keys[0].first, keys[0].second, least, bound, nthreads);
    std::vector<Key> codes(whole ? 0 : keys.size());
    for (size_t k = 0; k < codes.size(); ++k)
        if (!both_codes(keys[k].first, keys[k].second, codes[k], nthreads)) return py::none();
    if (nl == 0 || nr == 0) {
        // pandas answers an empty side at once: the other side's rows in their order, or none
        const bool none = how == "inner" || (nl == 0 && how == "left") || (nr == 0 && how == "right");
        const size_t m = none ? 0 : nl + nr;
        py::array_t<int64_t> lo(static_cast<py::ssize_t>(m)), ro(static_cast<py::ssize_t>(m));
        int64_t* l = lo.mutable_data();
        int64_t* r = ro.mutable_data();
        for (size_t i = 0; i < m; ++i) {
            l[i] = nl ? int64_t(i) : -1;
            r[i] = nl ? -1 : int64_t(i);
        }
        return py::make_tuple(std::move(lo), std::move(ro));
    }
    size_t groups = 0, left_distinct = 0;
    Groups left_groups, right_groups;
    std::vector<size_t> offsets;
    size_t parts = 0, size = 0, tail = 0;
    Emit e{};
    const bool right_drives = how == "right";
    {
        py::gil_scoped_release released;
        if (!whole) {
            // Each key's codes made small (missing ones all at the bound, so they
            // match each other), folded into one, ranked again when too wide.
            Key all;
            bound = 1;
            const uint64_t direct = std::max<uint64_t>(uint64_t(n) * 4 + 1024, 1 << 16);  // as wide as make_small leaves codes
            for (size_t k = 0; k < codes.size(); ++k) {
                make_small(codes[k], true, nthreads);
                const uint64_t width = codes[k].bound + 1;
                if (k == 0) {
                    all.code.swap(codes[k].code);
                    bound = width;
                } else {
                    if (bound > UINT64_MAX / width) {
                        make_small(all, true, nthreads);
                        bound = all.bound;
                    }
                    const auto& c = codes[k].code;
                    const size_t ps = parts_for(n, nthreads);
                    parallel_for(ps, nthreads, [&](size_t p) {
                        for (size_t i = part_begin(n, ps, p), end = part_begin(n, ps, p + 1); i < end; ++i) all.code[i] = all.code[i] * width + c[i];
                    });
                    bound *= width;
                }
                codes[k] = Key();
                CancelScope::check();
            }
            if (bound > direct) {
                all.missing.clear();
                make_small(all, true, nthreads);
                bound = all.bound;
            }
            code.resize(n);
            {
                const size_t ps = parts_for(n, nthreads);
                parallel_for(ps, nthreads, [&](size_t p) {
                    for (size_t i = part_begin(n, ps, p), end = part_begin(n, ps, p + 1); i < end; ++i) code[i] = uint32_t(all.code[i]);
                });
            }
            all = Key();
        }
        CancelScope::check();
        if (whole && how != "inner") {
            code.resize(n);
            for (const py::array* a : {&keys[0].first, &keys[0].second}) {
                uint32_t* to = code.data() + (a == &keys[0].first ? 0 : nl);
                const size_t m = size_t(a->shape(0)), ps = parts_for(m, nthreads);
                with_whole(*a, least, [&](auto c) {
                    parallel_for(ps, nthreads, [&](size_t p) {
                        for (size_t i = part_begin(m, ps, p), e = part_begin(m, ps, p + 1); i < e; ++i) to[i] = uint32_t(c(i));
                    });
                });
            }
        }
    }
    // an inner join's rows are paired by buckets, which read whole-number keys where they lie
    if (how == "inner") return inner_rows(keys[0].first, keys[0].second, whole, least, code, bound, nthreads);
    {
        py::gil_scoped_release released;
        // Outer joins give the keys in the order they first appear; left and
        // right ones need only equal codes for equal keys, ranked when they
        // span more than the rows.
        groups = size_t(bound);
        if (how == "outer" || groups > n) groups = first_ranks(code, size_t(bound), nl, left_distinct, nthreads);
        CancelScope::check();
        const uint32_t* lcode = code.data();
        const uint32_t* rcode = code.data() + nl;
        if (how != "left") left_groups = group_rows(lcode, nl, groups, nthreads);
        if (how != "right") right_groups = group_rows(rcode, nr, groups, nthreads);
        CancelScope::check();
        if (right_drives) e = Emit{nullptr, nullptr, nr, rcode, &left_groups, true};
        else if (how == "left") e = Emit{nullptr, nullptr, nl, lcode, &right_groups, true};
        else e = Emit{left_groups.rows.data(), left_groups.start.data(), nl, nullptr, &right_groups, true};
        parts = parts_for(e.n, nthreads);
        size = emit_size(e, nthreads, offsets, parts);
        // outer: the keys only the right side holds, last, in the order they appear there
        if (how == "outer") tail = size_t(right_groups.start[groups] - right_groups.start[left_distinct]);
    }
    py::array_t<int64_t> left_out(static_cast<py::ssize_t>(size + tail)), right_out(static_cast<py::ssize_t>(size + tail));
    int64_t* lo = left_out.mutable_data();
    int64_t* ro = right_out.mutable_data();
    {
        py::gil_scoped_release released;
        if (right_drives) emit_pairs(e, nthreads, offsets, parts, ro, lo);
        else emit_pairs(e, nthreads, offsets, parts, lo, ro);
        if (tail) {
            const int64_t* rows = right_groups.rows.data() + right_groups.start[left_distinct];
            std::fill(lo + size, lo + size + tail, int64_t(-1));
            std::copy(rows, rows + tail, ro + size);
        }
    }
    return py::make_tuple(std::move(left_out), std::move(right_out));
}

}  // namespace

void register_join(py::module_& m) {
    m.def("join_rows", &join_rows, py::arg("keys"), py::arg("how"), py::arg("threads") = 0,
          "(left rows, right rows) of merge(how, sort=False) on keys [(left column, right column)] (-1: no row "
          "on that side; an inner join's in 32 bits where they fit); None when a key holds values it does not compare (an object column "
          "with other than str and missing values).");
}

}  // namespace hlv_native
