// The row pairs of a join, as pandas' merge(sort=False) gives them: keys
// matched by equality with every missing value matching every other one;
// inner and outer in the order the keys first appear (left rows, then right
// rows), each left row with its right matches in right order; left in left
// row order, right in right row order. One set of codes serves both sides.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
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
        counting_order(wide, coarse, g.rows.data(), nthreads);
        for (size_t i = 0; i < n; ++i) ++g.start[code[i] + 1];
        for (size_t c = 0; c < groups; ++c) g.start[c + 1] += g.start[c];
        return g;
    }
    std::vector<int64_t> by_coarse(n);
    counting_order(wide, coarse, by_coarse.data(), nthreads);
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

// One key of whole numbers spanning few values (the usual join key): its
// codes are its values less the least, read straight from both sides.
bool whole_codes(const py::array& left, const py::array& right, std::vector<uint32_t>& code, uint64_t& bound, int nthreads) {
    const py::array* sides[2] = {&left, &right};
    const size_t nl = size_t(left.shape(0)), n = nl + size_t(right.shape(0));
    if (n == 0) return false;
    const auto each = [&](const py::array& a, size_t parts, auto value) {
        return as_whole(a, [&](auto zero) {
            using T = decltype(zero);
            const char* base = static_cast<const char*>(a.data());
            const auto stride = a.strides(0);
            const size_t m = size_t(a.shape(0));
            parallel_for(parts, nthreads, [&](size_t p) {
                const size_t b = part_begin(m, parts, p), e = part_begin(m, parts, p + 1);
                value(p, b, e, [&](size_t i) {
                    T v;
                    std::memcpy(&v, base + ptrdiff_t(i) * stride, sizeof v);
                    return code_of(v);
                });
            });
        });
    };
    uint64_t lo = UINT64_MAX, hi = 0;
    {
        py::gil_scoped_release released;
        for (const py::array* a : sides) {
            const size_t parts = parts_for(size_t(a->shape(0)), nthreads);
            std::vector<uint64_t> los(parts, UINT64_MAX), his(parts, 0);
            if (!each(*a, parts, [&](size_t p, size_t b, size_t e, auto read) {
                    uint64_t l = UINT64_MAX, h = 0;
                    for (size_t i = b; i < e; ++i) {
                        const uint64_t c = read(i);
                        l = std::min(l, c);
                        h = std::max(h, c);
                    }
                    los[p] = l;
                    his[p] = h;
                }))
                return false;
            lo = std::min(lo, *std::min_element(los.begin(), los.end()));
            hi = std::max(hi, *std::max_element(his.begin(), his.end()));
        }
        if (hi - lo >= uint64_t(n) + 1024) return false;
        code.resize(n);
        for (const py::array* a : sides) {
            uint32_t* to = code.data() + (a == &left ? 0 : nl);
            each(*a, parts_for(size_t(a->shape(0)), nthreads), [&](size_t, size_t b, size_t e, auto read) {
                for (size_t i = b; i < e; ++i) to[i] = uint32_t(read(i) - lo);
            });
        }
    }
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
    uint64_t bound = 0;
    const bool whole = keys.size() == 1 && whole_codes(keys[0].first, keys[0].second, code, bound, nthreads);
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
        // Inner and outer joins give the keys in the order they first
        // appear; left and right ones need only equal codes for equal keys,
        // ranked when they span more than the rows.
        groups = size_t(bound);
        if (how == "inner" || how == "outer" || groups > n) groups = first_ranks(code, size_t(bound), nl, left_distinct, nthreads);
        CancelScope::check();
        const uint32_t* lcode = code.data();
        const uint32_t* rcode = code.data() + nl;
        if (how != "left") left_groups = group_rows(lcode, nl, groups, nthreads);
        if (how != "right") right_groups = group_rows(rcode, nr, groups, nthreads);
        CancelScope::check();
        if (right_drives) e = Emit{nullptr, nullptr, nr, rcode, &left_groups, true};
        else if (how == "left") e = Emit{nullptr, nullptr, nl, lcode, &right_groups, true};
        else e = Emit{left_groups.rows.data(), left_groups.start.data(), nl, nullptr, &right_groups, how == "outer"};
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
          "on that side); None when a key holds values it does not compare (an object column "
          "with other than str and missing values).");
}

}  // namespace hlv_native
