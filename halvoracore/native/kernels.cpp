// The frame kernels' shared parts that are not templates.
#include "native/kernels.h"
#include "native/radix_partition.h"

#include "native/native.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <memory>
#include <numeric>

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

namespace {

// A text's first characters as a number in the texts' order, short texts
// padded with zeros: a smaller head is a smaller text, equal heads tell
// nothing. Eight bytes when every text is one byte a character, else three
// code points of 21 bits.
uint64_t text_head(const TextView& t, bool wide) {
    uint64_t h = 0;
    if (!wide) {
        const auto* p = static_cast<const uint8_t*>(t.data);
        for (int64_t i = 0; i < 8; ++i) h = (h << 8) | (i < t.len ? p[i] : 0);
    } else {
        for (int64_t i = 0; i < 3; ++i) h = (h << 21) | (i < t.len ? read_cp(t.data, t.kind, i) : 0);
    }
    return h;
}

}  // namespace

bool text_codes(const py::array& a, Key& key, int nthreads) {
    const size_t n = size_t(a.shape(0));
    const auto stride = a.strides(0);
    const char* base = static_cast<const char*>(a.data());
    const auto object = [&](size_t i) {
        PyObject* o;
        std::memcpy(&o, base + ptrdiff_t(i) * stride, sizeof o);
        return o;
    };
    py::gil_scoped_release released;
    // The array keeps its objects alive, and a type and a float's value never
    // change: both are read on every core without the GIL.
    key.missing.assign(n, 0);
    std::atomic<bool> other{false}, any_missing{false};
    const size_t parts = parts_for(n, nthreads);
    parallel_for(parts, nthreads, [&](size_t p) {
        bool missing = false;
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            if (i + 32 < e) __builtin_prefetch(object(i + 32), 0, 0);
            PyObject* o = object(i);
            if (PyUnicode_CheckExact(o)) continue;
            if (o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
                key.missing[i] = 1;
                missing = true;
            } else {
                other = true;
                return;
            }
        }
        if (missing) any_missing = true;
    });
    if (other) {
        key = Key();
        return false;
    }
    // The distinct objects first (a column's repeated values are mostly one
    // object), then the distinct texts among them.
    std::vector<uint32_t> object_id;
    const std::vector<uint32_t> object_rows = distinct_of(
        n, key.missing.data(), [&](size_t i) { return mix(uint64_t(reinterpret_cast<uintptr_t>(object(i)))); },
        [](size_t, size_t) { return true; }, object_id, nthreads);  // mix is one to one
    const size_t nobjects = object_rows.size();
    const size_t uparts = parts_for(nobjects, nthreads);
    std::vector<TextView> views(nobjects);
    parallel_for(uparts, nthreads, [&](size_t p) {
        for (size_t u = part_begin(nobjects, uparts, p), e = part_begin(nobjects, uparts, p + 1); u < e; ++u) {
            PyObject* o = object(object_rows[u]);
            views[u] = {PyUnicode_DATA(o), int64_t(PyUnicode_GET_LENGTH(o)), int(PyUnicode_KIND(o))};
        }
    });
    std::vector<uint32_t> text_id;
    std::vector<uint32_t> order = distinct_of(
        nobjects, nullptr, [&](size_t u) { return hash_text(views[u]); },
        [&](size_t u, size_t v) { return same_text(views[u], views[v]); }, text_id, nthreads);
    const size_t distinct = order.size();
    {
        // Sorted by their first characters, held beside each text, and only
        // on a tie by the texts themselves: most comparisons then read no text.
        const size_t dparts = parts_for(distinct, nthreads);
        std::atomic<bool> wide{false};
        parallel_for(dparts, nthreads, [&](size_t p) {
            for (size_t r = part_begin(distinct, dparts, p), e = part_begin(distinct, dparts, p + 1); r < e; ++r)
                if (views[order[r]].kind != 1) {
                    wide = true;
                    return;
                }
        });
        std::vector<Pair> heads(distinct);
        parallel_for(dparts, nthreads, [&](size_t p) {
            for (size_t r = part_begin(distinct, dparts, p), e = part_begin(distinct, dparts, p + 1); r < e; ++r)
                heads[r] = {text_head(views[order[r]], wide), int64_t(order[r])};
        });
        std::vector<uint32_t>().swap(order);
        {
            std::vector<Pair> tmp(distinct);
            // distinct texts, so the order is total without a tie-break
            parallel_sort(heads.data(), tmp.data(), distinct, nthreads, [&](const Pair& x, const Pair& y) {
                return x.k < y.k || (x.k == y.k && compare_text(views[size_t(x.i)], views[size_t(y.i)]) < 0);
            });
        }
        order.resize(distinct);
        parallel_for(dparts, nthreads, [&](size_t p) {
            for (size_t r = part_begin(distinct, dparts, p), e = part_begin(distinct, dparts, p + 1); r < e; ++r)
                order[r] = uint32_t(heads[r].i);
        });
    }
    std::vector<TextView>().swap(views);
    std::vector<uint32_t> rank(distinct);
    const size_t dparts = parts_for(distinct, nthreads);
    parallel_for(dparts, nthreads, [&](size_t p) {
        for (size_t r = part_begin(distinct, dparts, p), e = part_begin(distinct, dparts, p + 1); r < e; ++r)
            rank[text_id[order[r]]] = uint32_t(r);
    });
    std::vector<uint32_t>().swap(order);
    // each object's rank, kept where its text's number was
    parallel_for(uparts, nthreads, [&](size_t p) {
        for (size_t u = part_begin(nobjects, uparts, p), e = part_begin(nobjects, uparts, p + 1); u < e; ++u)
            text_id[u] = rank[text_id[u]];
    });
    std::vector<uint32_t>().swap(rank);
    key.code.resize(n);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            key.code[i] = key.missing[i] ? 0 : text_id[object_id[i]];
        }
    });
    key.dense = true;
    key.bound = distinct;
    if (!any_missing) std::vector<uint8_t>().swap(key.missing);
    return true;
}

namespace {

// pymalloc takes a fresh arena (an anonymous mapping) for each megabyte of
// new small objects and touches its pages for the first time under the GIL,
// one page fault at a time: most of what a new str costs. From its making to
// its end (the GIL held), pymalloc's new arenas are cut from one mapping
// whose pages were first touched on every core. Each is an anonymous
// mapping of an arena's size, as CPython's own arena allocator makes them,
// and its own free (munmap) gives it back later; so this is done only while
// that allocator is CPython's own and pymalloc has no hooks on it.
class WarmArenas {
public:
    WarmArenas(size_t bytes, int nthreads) {
        constexpr size_t kLeast = size_t(16) << 20;  // below this the faults cost less than the setup
        constexpr size_t kHuge = size_t(2) << 20;
        if (bytes < kLeast || !own_arenas(old_)) return;
        size_ = (bytes + bytes / 16 + kHuge - 1) / kHuge * kHuge;
        void* p = ::mmap(nullptr, size_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        // aligned to a huge page, so that the kernel can back it with few
        char* raw = static_cast<char*>(p);
        char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) / kHuge * kHuge);
        if (base > raw) ::munmap(raw, size_t(base - raw));
        if (base + size_ < raw + size_ + kHuge) ::munmap(base + size_, size_t(raw + size_ + kHuge - (base + size_)));
        next_ = base;
        end_ = base + size_;
        ::madvise(base, size_, MADV_HUGEPAGE);
        try {
            py::gil_scoped_release released;
            const size_t parts = std::max<size_t>(1, size_ / kHuge);
            parallel_for(parts, nthreads, [&](size_t k) {
                volatile char* page = base + k * kHuge;
                for (size_t at = 0; at < kHuge; at += 4096) page[at] = 0;
            });
        } catch (...) {
            ::munmap(base, size_);
            throw;
        }
        const PyObjectArenaAllocator warm{this, &take, &give_back};
        PyObject_SetArenaAllocator(const_cast<PyObjectArenaAllocator*>(&warm));
        installed_ = true;
    }
    ~WarmArenas() {
        if (installed_) PyObject_SetArenaAllocator(&old_);
        if (end_ > next_) ::munmap(next_, size_t(end_ - next_));
    }
    WarmArenas(const WarmArenas&) = delete;
    WarmArenas& operator=(const WarmArenas&) = delete;

private:
    // CPython's own arena allocator: no context, and both functions in the
    // interpreter itself; and pymalloc serving objects without hooks on it.
    static bool own_arenas(PyObjectArenaAllocator& a) {
        PyObject_GetArenaAllocator(&a);
        const char* name = _PyMem_GetCurrentAllocatorName();
        if (a.ctx || !a.alloc || !a.free || !name || std::strcmp(name, "pymalloc") != 0) return false;
        Dl_info python{}, alloc{}, free{};
        return dladdr(reinterpret_cast<void*>(&PyObject_Malloc), &python) && dladdr(reinterpret_cast<void*>(a.alloc), &alloc) &&
               dladdr(reinterpret_cast<void*>(a.free), &free) && python.dli_fbase == alloc.dli_fbase &&
               python.dli_fbase == free.dli_fbase;
    }
    static void* take(void* ctx, size_t size) {
        auto* w = static_cast<WarmArenas*>(ctx);
        if (size_t(w->end_ - w->next_) < size) return w->old_.alloc(w->old_.ctx, size);
        void* p = w->next_;
        w->next_ += size;
        return p;
    }
    static void give_back(void* ctx, void* p, size_t size) {
        auto* w = static_cast<WarmArenas*>(ctx);
        w->old_.free(w->old_.ctx, p, size);
    }

    PyObjectArenaAllocator old_{};
    size_t size_ = 0;
    char* next_ = nullptr;
    char* end_ = nullptr;
    bool installed_ = false;
};

// What pymalloc gives a new str of this text, at most (none above its limit of 512 bytes).
size_t str_bytes(const TextRef& t, bool ascii) {
    const size_t head = ascii ? sizeof(PyASCIIObject) : sizeof(PyCompactUnicodeObject);
    const size_t b = (head + t.n + 4 + 15) / 16 * 16;
    return b > 512 ? 0 : b;
}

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

bool make_strs(const TextRef* texts, size_t n, const uint32_t* refs, std::vector<PyObject*>& out, int nthreads) {
    const size_t parts = parts_for(n, nthreads);
    // 1: a new str this function fills itself; 0: one Python made (it may hand out one it holds)
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[n]);
    std::vector<size_t> bytes(parts, 0);
    {
        py::gil_scoped_release released;
        parallel_for(parts, nthreads, [&](size_t p) {
            size_t b = 0;
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
                fresh[i] = 0;
                if (!refs[i]) continue;
                fresh[i] = texts[i].n && is_ascii(texts[i]);
                b += str_bytes(texts[i], fresh[i]);
            }
            bytes[p] = b;
        });
    }
    std::optional<WarmArenas> warm;
    warm.emplace(std::accumulate(bytes.begin(), bytes.end(), size_t(0)), nthreads);
    out.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        if (!refs[i]) continue;
        out[i] = fresh[i] ? PyUnicode_New(Py_ssize_t(texts[i].n), 127)
                          : PyUnicode_DecodeUTF8(texts[i].p, Py_ssize_t(texts[i].n), "strict");
        if (!out[i]) {
            PyErr_Clear();
            warm.reset();
            for (PyObject* o : out) Py_XDECREF(o);
            out.clear();
            return false;
        }
    }
    warm.reset();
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

namespace {

// One stable radix pass (a counting scatter by one digit): the rows from[0, n)
// (none: 0 … n-1) placed in to[] by digit(row) < buckets; each part's rows
// after the earlier parts'.
template <class Digit, class Out>
void radix_pass(size_t n, const uint32_t* from, size_t buckets, Digit digit, Out* to, int nthreads) {
    auto part = radix_partition<uint32_t>(
        n, parts_for(n, nthreads, 1), buckets, nthreads, RadixChecks::Cancel,
        [from](size_t j) { return from ? size_t(from[j]) : j; }, [&digit](size_t row) { return size_t(digit(row)); });
    part.scatter([to](size_t, size_t row, size_t at) { to[at] = Out(row); });
}

}  // namespace

void radix_order(const std::vector<uint64_t>& code, size_t buckets, int64_t* order, int nthreads) {
    const size_t n = code.size();
    if (buckets <= 65536 || n >= (size_t(1) << 32)) {
        radix_pass(n, nullptr, buckets, [&](size_t i) { return code[i]; }, order, nthreads);
        return;
    }
    // Many buckets: two radix passes, by the low half of the code's bits, then
    // by the high half, so no part keeps counts as long as the column.
    int bits = 0;
    while ((uint64_t(1) << bits) < buckets) ++bits;
    const int low = (bits + 1) / 2;
    const uint64_t mask = (uint64_t(1) << low) - 1;
    std::vector<uint32_t> by_low(n);
    radix_pass(n, nullptr, size_t(mask + 1), [&](size_t i) { return code[i] & mask; }, by_low.data(), nthreads);
    radix_pass(n, by_low.data(), size_t(((buckets - 1) >> low) + 1), [&](size_t i) { return code[i] >> low; }, order, nthreads);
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

namespace {

// The least and the greatest code of the key's present rows (lo > hi: none).
void code_range(const Key& key, int nthreads, uint64_t& lo, uint64_t& hi) {
    const size_t n = key.code.size();
    const bool has_missing = !key.missing.empty();
    const size_t parts = parts_for(n, nthreads);
    std::vector<uint64_t> los(parts, UINT64_MAX), his(parts, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        uint64_t l = UINT64_MAX, h = 0;
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i)
            if (!has_missing || !key.missing[i]) l = std::min(l, key.code[i]), h = std::max(h, key.code[i]);
        los[p] = l;
        his[p] = h;
    });
    lo = *std::min_element(los.begin(), los.end());
    hi = *std::max_element(his.begin(), his.end());
}

// Whether the key's values repeat so much that ranking its distinct values
// beats sorting all its rows: judged by the distinct codes among rows spread
// over the column.
bool repeats(const Key& key) {
    const size_t n = key.code.size();
    if (n < (size_t(1) << 17)) return false;
    const size_t step = n / 65536;
    std::vector<uint64_t> sample;
    sample.reserve(65536);
    for (size_t i = 0; i < n; i += step)
        if (key.missing.empty() || !key.missing[i]) sample.push_back(key.code[i]);
    std::sort(sample.begin(), sample.end());
    const size_t distinct = size_t(std::unique(sample.begin(), sample.end()) - sample.begin());
    return distinct * 5 < sample.size() * 4;
}

// The present rows' codes replaced by the ranks of their distinct values.
void rank_distinct(Key& key, int nthreads) {
    const size_t n = key.code.size();
    const uint8_t* skip = key.missing.empty() ? nullptr : key.missing.data();
    std::vector<uint32_t> ids;
    const std::vector<uint32_t> firsts = distinct_of(
        n, skip, [&](size_t i) { return mix(key.code[i]); }, [](size_t, size_t) { return true; }, ids, nthreads);  // mix is one to one
    const size_t d = firsts.size();
    std::vector<uint32_t> by_value(d);
    for (size_t u = 0; u < d; ++u) by_value[u] = uint32_t(u);
    {
        std::vector<uint32_t> tmp(d);
        parallel_sort(by_value.data(), tmp.data(), d, nthreads,
                      [&](uint32_t x, uint32_t y) { return key.code[firsts[x]] < key.code[firsts[y]]; });
    }
    std::vector<uint32_t> rank(d);
    for (size_t r = 0; r < d; ++r) rank[by_value[r]] = uint32_t(r);
    const size_t parts = parts_for(n, nthreads);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            if (!skip || !skip[i]) key.code[i] = rank[ids[i]];
        }
    });
    key.bound = d;
}

}  // namespace

void present_pairs(const Key& key, bool flip, std::vector<Pair>& pairs, std::vector<int64_t>* missing_rows, int nthreads) {
    const size_t n = key.code.size();
    const bool has_missing = !key.missing.empty();
    const size_t parts = parts_for(n, nthreads);
    // each part's present rows counted, then written at their place
    std::vector<size_t> at(parts + 1, 0);
    if (has_missing)
        parallel_for(parts, nthreads, [&](size_t p) {
            size_t c = 0;
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) c += !key.missing[i];
            at[p + 1] = c;
        });
    else
        for (size_t p = 0; p < parts; ++p) at[p + 1] = part_begin(n, parts, p + 1) - part_begin(n, parts, p);
    for (size_t p = 0; p < parts; ++p) at[p + 1] += at[p];
    pairs.resize(at[parts]);
    if (missing_rows) missing_rows->resize(n - at[parts]);
    parallel_for(parts, nthreads, [&](size_t p) {
        const size_t b = part_begin(n, parts, p), e = part_begin(n, parts, p + 1);
        size_t j = at[p], m = b - at[p];
        for (size_t i = b; i < e; ++i) {
            if (has_missing && key.missing[i]) {
                if (missing_rows) (*missing_rows)[m++] = int64_t(i);
            } else {
                pairs[j++] = {flip ? ~key.code[i] : key.code[i], int64_t(i)};
            }
        }
    });
}

bool key_codes(const std::vector<std::pair<py::array, std::optional<py::array>>>& keys, size_t n, std::vector<Key>& codes,
               int nthreads) {
    codes.assign(keys.size(), Key());
    for (size_t k = 0; k < keys.size(); ++k) {
        const py::array& a = keys[k].first;
        if (a.ndim() != 1 || size_t(a.shape(0)) != n) throw py::value_error("keys must be columns of one length");
        if (!codes_of(a, codes[k], nthreads)) return false;
        if (!keys[k].second) continue;
        const py::array& m = *keys[k].second;
        if (m.ndim() != 1 || size_t(m.shape(0)) != n || m.dtype().kind() != 'b') throw py::value_error("a mask is a bool column of the key's length");
        auto& miss = codes[k].missing;
        if (miss.empty()) miss.assign(n, 0);
        const char* base = static_cast<const char*>(m.data());
        for (size_t i = 0; i < n; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            miss[i] |= uint8_t(base[ptrdiff_t(i) * m.strides(0)] != 0);
        }
    }
    return true;
}

bool narrow(const Key& key, int nthreads) {
    if (key.dense) return true;
    uint64_t lo, hi;
    code_range(key, nthreads, lo, hi);
    return lo > hi || hi - lo < std::max<uint64_t>(key.code.size(), 1 << 16);
}

void make_small(Key& key, bool ascending, int nthreads) {
    const size_t n = key.code.size();
    const bool has_missing = !key.missing.empty();
    const size_t parts = parts_for(n, nthreads);
    if (!key.dense) {
        uint64_t lo, hi;
        code_range(key, nthreads, lo, hi);
        if (lo > hi) lo = hi = 0;
        if (hi - lo < (uint64_t(1) << 32) && hi - lo < uint64_t(n) * 4 + 1024) {
            parallel_for(parts, nthreads, [&](size_t p) {
                for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) key.code[i] -= lo;
            });
            key.bound = hi - lo + 1;
        } else if (repeats(key)) {
            rank_distinct(key, nthreads);
        } else {
            std::vector<Pair> pairs;
            present_pairs(key, false, pairs, nullptr, nthreads);
            sort_pairs(pairs, nthreads);
            // a rank for each run of equal codes: each part counts where its
            // runs start, then numbers them from the parts before it
            const size_t m = pairs.size();
            const size_t mparts = parts_for(m, nthreads);
            std::vector<uint64_t> starts(mparts + 1, 0);
            parallel_for(mparts, nthreads, [&](size_t p) {
                uint64_t c = 0;
                for (size_t j = std::max<size_t>(1, part_begin(m, mparts, p)), e = part_begin(m, mparts, p + 1); j < e; ++j)
                    c += pairs[j].k != pairs[j - 1].k;
                starts[p + 1] = c;
            });
            for (size_t p = 0; p < mparts; ++p) starts[p + 1] += starts[p];
            parallel_for(mparts, nthreads, [&](size_t p) {
                uint64_t r = starts[p];
                for (size_t j = part_begin(m, mparts, p), e = part_begin(m, mparts, p + 1); j < e; ++j) {
                    if (j && pairs[j].k != pairs[j - 1].k) ++r;
                    key.code[size_t(pairs[j].i)] = r;
                }
            });
            key.bound = m ? starts[mparts] + 1 : 0;
        }
    }
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if (has_missing && key.missing[i]) key.code[i] = key.bound;
            else if (!ascending) key.code[i] = key.bound - 1 - key.code[i];
        }
    });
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
