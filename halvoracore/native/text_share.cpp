// Equal texts of two columns made one str object. A frame and the frame a
// step made of it share their texts' objects; read back from a file, each
// makes its own, and a near-unique text column then costs twice what it did.
// The source's texts go into tables, one per share of their hashes, each
// built by its own thread; the target's rows are looked up on every core;
// all with the GIL released. Only swapping the rows' references holds it.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

bool is_text(PyObject* o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o); }

TextView view_of(PyObject* o) { return {PyUnicode_DATA(o), int64_t(PyUnicode_GET_LENGTH(o)), int(PyUnicode_KIND(o))}; }

constexpr uint32_t kNone = UINT32_MAX;

// One share's distinct source texts: per slot the row holding it and a part
// of its hash, so a probe rarely reads a text that does not match.
struct Table {
    std::vector<uint32_t> row, tag;
    size_t used = 0;
    void reset(size_t slots) {
        row.assign(slots, kNone);
        tag.assign(slots, 0);
        used = 0;
    }
    size_t mask() const { return row.size() - 1; }
};

// Rows of target whose text source holds take source's object; the count of
// rows changed. Both 1-D object arrays; target is changed in place.
size_t share_texts(py::array target, const py::array& source, int nthreads) {
    for (const py::array* a : {static_cast<const py::array*>(&target), &source})
        if (a->ndim() != 1 || a->dtype().kind() != 'O') throw py::value_error("two columns of objects");
    if (!target.writeable()) throw py::value_error("the column to share into is read-only");
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    const size_t ns = size_t(source.shape(0)), nt = size_t(target.shape(0));
    if (!ns || !nt || ns >= kNone) return 0;
    char* const tbase = static_cast<char*>(target.mutable_data());
    const char* const sbase = static_cast<const char*>(source.data());
    const auto tstride = target.strides(0), sstride = source.strides(0);
    const auto source_at = [&](size_t i) {
        PyObject* o;
        std::memcpy(&o, sbase + ptrdiff_t(i) * sstride, sizeof o);
        return o;
    };
    const auto target_at = [&](size_t j) {
        PyObject* o;
        std::memcpy(&o, tbase + ptrdiff_t(j) * tstride, sizeof o);
        return o;
    };
    const size_t shares = size_t(std::max(1, nthreads));
    const auto share_of = [shares](uint64_t h) { return size_t(((h >> 32) * shares) >> 32); };
    std::vector<uint32_t> given(nt, kNone);  // per target row: the source row of its text
    {
        py::gil_scoped_release released;
        // The arrays keep their objects alive, and a str never changes: read
        // on every core without the GIL.
        std::vector<uint64_t> hashes(ns);
        std::vector<uint8_t> owner(ns);  // each source row's share, 255: not a str
        const size_t parts = parts_for(ns, nthreads);
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(ns, parts, p), e = part_begin(ns, parts, p + 1); i < e; ++i) {
                if ((i & 0xFFFF) == 0) CancelScope::check();
                PyObject* o = source_at(i);
                if (!is_text(o)) {
                    owner[i] = 255;
                    continue;
                }
                hashes[i] = hash_text(view_of(o));
                owner[i] = uint8_t(shares < 255 ? share_of(hashes[i]) : 0);
            }
        });
        const size_t nshares = shares < 255 ? shares : 1;
        const auto share_at = [&](uint64_t h) { return nshares == 1 ? size_t(0) : share_of(h); };
        std::vector<Table> tables(nshares);
        parallel_for(nshares, nthreads, [&](size_t s) {
            Table& t = tables[s];
            t.reset(1024);
            for (size_t i = 0; i < ns; ++i) {
                if ((i & 0xFFFF) == 0) CancelScope::check();
                if (owner[i] != s) continue;
                const uint64_t h = hashes[i];
                const uint32_t tag = uint32_t(h);
                const TextView v = view_of(source_at(i));
                size_t k = (h >> 7) & t.mask();
                for (;; k = (k + 1) & t.mask()) {
                    const uint32_t r = t.row[k];
                    if (r == kNone) break;
                    if (t.tag[k] == tag && same_text(view_of(source_at(r)), v)) break;
                }
                if (t.row[k] != kNone) continue;  // a text seen already
                t.row[k] = uint32_t(i);
                t.tag[k] = tag;
                if (++t.used * 2 <= t.row.size()) continue;
                Table bigger;
                bigger.reset(t.row.size() * 2);
                for (size_t old = 0; old < t.row.size(); ++old) {
                    if (t.row[old] == kNone) continue;
                    size_t b = (hashes[t.row[old]] >> 7) & bigger.mask();
                    while (bigger.row[b] != kNone) b = (b + 1) & bigger.mask();
                    bigger.row[b] = t.row[old];
                    bigger.tag[b] = t.tag[old];
                }
                bigger.used = t.used;
                t = std::move(bigger);
            }
        });
        std::vector<uint8_t>().swap(owner);
        const size_t tparts = parts_for(nt, nthreads, 16);
        parallel_for(tparts, nthreads, [&](size_t p) {
            // each row's hash taken a few rows ahead, its slot fetched meanwhile
            constexpr size_t kAhead = 8;
            uint64_t ahead[kAhead];
            const size_t b = part_begin(nt, tparts, p), e = part_begin(nt, tparts, p + 1);
            const auto hash_of = [&](size_t j) {
                PyObject* o = target_at(j);
                if (!is_text(o)) return uint64_t(0);
                const uint64_t h = hash_text(view_of(o));
                const Table& t = tables[share_at(h)];
                const size_t k = (h >> 7) & t.mask();
                __builtin_prefetch(&t.row[k], 0, 0);
                __builtin_prefetch(&t.tag[k], 0, 0);
                return h;
            };
            for (size_t j = b; j < std::min(e, b + kAhead); ++j) ahead[j % kAhead] = hash_of(j);
            for (size_t j = b; j < e; ++j) {
                if ((j & 0xFFFF) == 0) CancelScope::check();
                if (j + 2 * kAhead < e) __builtin_prefetch(target_at(j + 2 * kAhead), 0, 0);
                const uint64_t h = ahead[j % kAhead];
                if (j + kAhead < e) ahead[j % kAhead] = hash_of(j + kAhead);
                PyObject* o = target_at(j);
                if (!is_text(o)) continue;
                const TextView v = view_of(o);
                const Table& t = tables[share_at(h)];
                const uint32_t tag = uint32_t(h);
                for (size_t k = (h >> 7) & t.mask();; k = (k + 1) & t.mask()) {
                    const uint32_t r = t.row[k];
                    if (r == kNone) break;
                    if (t.tag[k] == tag && same_text(view_of(source_at(r)), v)) {
                        given[j] = r;
                        break;
                    }
                }
            }
        });
    }
    // Past this point rows change hands: no stopping halfway. The lock is let
    // go between slices, so a long column does not hold up other threads.
    const NoCancel whole;
    size_t changed = 0;
    constexpr size_t kSlice = 1 << 18;
    for (size_t j0 = 0; j0 < nt; j0 += kSlice) {
        if (j0) {
            py::gil_scoped_release between;
        }
        const size_t j1 = std::min(nt, j0 + kSlice);
        for (size_t j = j0; j < j1; ++j) {
            if (j + 16 < j1 && given[j + 16] != kNone) {
                __builtin_prefetch(target_at(j + 16), 1, 0);
                __builtin_prefetch(source_at(given[j + 16]), 1, 0);
            }
            if (given[j] == kNone) continue;
            PyObject* old = target_at(j);
            PyObject* now = source_at(given[j]);
            if (now == old) continue;
            Py_INCREF(now);
            std::memcpy(tbase + ptrdiff_t(j) * tstride, &now, sizeof now);
            Py_DECREF(old);
            ++changed;
        }
    }
    return changed;
}

}  // namespace

void register_text_share(py::module_& m) {
    m.def("share_texts", &share_texts, py::arg("target"), py::arg("source"), py::arg("threads") = 0,
          "Gives target's rows the str objects of source where their texts are equal, in place; the number of "
          "rows changed.");
}

}  // namespace hlv_native
