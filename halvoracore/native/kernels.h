#pragma once
// What the frame kernels share: work split over the cores with the GIL
// released, a cancellation raised into the calling thread seen between
// chunks, sorting, and a column's values as order-keeping codes.
#include <pybind11/numpy.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hlv_native {

namespace py = pybind11;

// The cores this process may run on.
int cpus();

// A kernel's cancellation: the exception another thread raised into the
// calling Python thread (the studio's cancel, a time limit) lies pending in
// its thread state until bytecode runs again. Kernels look at it between
// chunks and stop; the binding then raises it at once.
struct Stopped {};

// Made with the GIL where a kernel starts; work split by parallel_for in
// this thread then stops between its tasks once a cancellation is pending.
class CancelScope {
public:
    CancelScope();
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    // The calling thread's state while a scope is open, else null.
    static PyThreadState* current();
    static bool pending(PyThreadState* ts) {
        return ts && __atomic_load_n(&ts->async_exc, __ATOMIC_RELAXED) != nullptr;
    }
    // For a kernel's long loops, on its own thread or parallel_for's.
    static void check() {
        if (pending(current())) throw Stopped();
    }
    // A parallel_for thread looks at the scope of the thread that split the work.
    static void adopt(PyThreadState* ts);

private:
    PyThreadState* previous_;
};

// Work that must run to its end once begun (the rows it fills then own
// references): a cancellation waits for the next step.
struct NoCancel {
    PyThreadState* const ts = CancelScope::current();
    NoCancel() { CancelScope::adopt(nullptr); }
    ~NoCancel() { CancelScope::adopt(ts); }
};

// job(i) for every i < ntasks on up to nthreads threads. A job's exception
// and a pending cancellation end the others' work and are thrown here.
template <class Job>
void parallel_for(size_t ntasks, int nthreads, Job job) {
    PyThreadState* const ts = CancelScope::current();
    const size_t workers = std::min<size_t>(size_t(std::max(1, nthreads)), ntasks);
    if (workers <= 1) {
        for (size_t i = 0; i < ntasks; ++i) {
            if (CancelScope::pending(ts)) throw Stopped();
            job(i);
        }
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto work = [&] {
        CancelScope::adopt(ts);
        try {
            for (size_t i; !stop.load(std::memory_order_relaxed) && (i = next++) < ntasks;) {
                if (CancelScope::pending(ts)) throw Stopped();
                job(i);
            }
        } catch (...) {
            stop = true;
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// How many parts n rows are cut into for nthreads: a few per thread, none
// smaller than 64 K rows.
inline size_t parts_for(size_t n, int nthreads, size_t per_thread = 4) {
    return std::max<size_t>(1, std::min<size_t>(size_t(nthreads) * per_thread, n / 65536 + 1));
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
    // a few runs a thread, so a cancellation waits for no long std::sort
    while (runs < size_t(nthreads) * 4 && n / (runs * 2) >= (size_t(1) << 15)) runs *= 2;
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

void sort_pairs(std::vector<Pair>& pairs, int nthreads);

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
    const size_t parts = parts_for(n, nthreads);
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
// thread takes the items whose hash falls in its share. same is asked only
// of items of equal hashes: where hash is one to one, it may answer true.
template <class Hash, class Same>
std::vector<uint32_t> distinct_of(size_t n, const uint8_t* skip, Hash hash, Same same, std::vector<uint32_t>& ids,
                                  int nthreads) {
    std::vector<uint64_t> hashes(n);
    const size_t parts = parts_for(n, nthreads);
    const size_t shares = size_t(nthreads);
    const auto share_of = [&](size_t i) { return size_t(((hashes[i] >> 32) * shares) >> 32); };
    // each row's share (none: skipped) in a byte, so that every thread's
    // pass over all the rows reads n bytes rather than n hashes
    std::vector<uint8_t> owner(shares > 1 && shares < 255 ? n : 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            const bool skipped = skip && skip[i];
            if (!skipped) hashes[i] = hash(i);
            if (!owner.empty()) owner[i] = skipped ? 255 : uint8_t(share_of(i));
        }
    });
    // Each share's table built by its thread, then read by all: rows are
    // numbered in runs of their own, so no two threads write one cache line.
    std::vector<std::vector<uint32_t>> firsts(shares);
    std::vector<std::vector<uint32_t>> tables(shares);
    // beside each slot its item's hash, so that probing reads no other row
    std::vector<std::vector<uint64_t>> helds(shares);
    parallel_for(shares, nthreads, [&](size_t s) {
        std::vector<uint32_t>& table = tables[s];
        std::vector<uint64_t>& held = helds[s];
        table.assign(1024, UINT32_MAX);
        held.assign(1024, 0);
        size_t mask = table.size() - 1;
        auto& first = firsts[s];
        for (size_t i = 0; i < n; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            if (owner.empty() ? (skip && skip[i]) || share_of(i) != s : owner[i] != s) continue;
            const uint64_t h = hashes[i];
            for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
                const uint32_t u = table[slot];
                if (u == UINT32_MAX) {
                    table[slot] = uint32_t(first.size());
                    held[slot] = h;
                    first.push_back(uint32_t(i));
                    break;
                }
                if (held[slot] == h && same(size_t(first[u]), i)) break;
            }
            if (first.size() * 2 > table.size()) {
                std::vector<uint32_t> bigger(table.size() * 2, UINT32_MAX);
                std::vector<uint64_t> bigger_held(bigger.size(), 0);
                const size_t bmask = bigger.size() - 1;
                for (size_t old = 0; old < table.size(); ++old) {
                    if (table[old] == UINT32_MAX) continue;
                    size_t slot = held[old] & bmask;
                    while (bigger[slot] != UINT32_MAX) slot = (slot + 1) & bmask;
                    bigger[slot] = table[old];
                    bigger_held[slot] = held[old];
                }
                table.swap(bigger);
                held.swap(bigger_held);
                mask = bmask;
            }
        }
    });
    std::vector<uint8_t>().swap(owner);
    std::vector<size_t> offset(shares + 1, 0);
    for (size_t s = 0; s < shares; ++s) offset[s + 1] = offset[s] + firsts[s].size();
    std::vector<uint32_t> out(offset[shares]);
    for (size_t s = 0; s < shares; ++s) std::copy(firsts[s].begin(), firsts[s].end(), out.begin() + ptrdiff_t(offset[s]));
    ids.assign(n, 0);
    parallel_for(parts, nthreads, [&](size_t p) {
        for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e; ++i) {
            if ((i & 0xFFFF) == 0) CancelScope::check();
            if (skip && skip[i]) continue;
            const size_t s = share_of(i);
            const auto& table = tables[s];
            const auto& held = helds[s];
            const auto& first = firsts[s];
            const size_t mask = table.size() - 1;
            const uint64_t h = hashes[i];
            for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
                const uint32_t u = table[slot];
                if (u == UINT32_MAX || held[slot] != h) continue;
                const size_t r = first[u];
                if (r == i || same(r, i)) {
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

// UTF-8 text a reader found, to be made into a str.
struct TextRef {
    const char* p;
    size_t n;
};

// out[i]: the str of texts[i] (i < n) carrying refs[i] references (null
// where refs[i] is 0), for the caller to place in exactly that many rows.
// Only their allocation holds the GIL (the caller's); ASCII text is copied in
// on every core. False, and nothing made, for text that is not UTF-8.
bool make_strs(const TextRef* texts, size_t n, const uint32_t* refs, std::vector<PyObject*>& out, int nthreads);

// The column's values as their sorted ranks (key.dense); false when it holds
// something other than str and missing values. Called with the GIL.
bool text_codes(const py::array& a, Key& key, int nthreads);

// Stable order of rows by small codes (each < buckets), on every core: a
// radix sort of one pass, or of two when the codes are many.
void radix_order(const std::vector<uint64_t>& code, size_t buckets, int64_t* order, int nthreads);

// A column's codes; false: the key is not one the kernels order. Called with the GIL.
bool codes_of(const py::array& a, Key& key, int nthreads);

// Each key's codes, its missing values those of its mask too (keys are
// [(values, mask or None)], all n long); false: a key the kernels do not
// order. Called with the GIL.
bool key_codes(const std::vector<std::pair<py::array, std::optional<py::array>>>& keys, size_t n, std::vector<Key>& codes,
               int nthreads);

// Whether the key's codes span few enough values to be radix sorted.
bool narrow(const Key& key, int nthreads = 1);

// The key's present rows as (code, row) pairs in row order, each code
// complemented when flip; the missing rows' numbers into missing_rows.
void present_pairs(const Key& key, bool flip, std::vector<Pair>& pairs, std::vector<int64_t>* missing_rows, int nthreads);

// Whether codes below buckets are few enough for radix_order.
inline bool radix_sortable(uint64_t buckets, size_t n) { return buckets <= std::max<uint64_t>(n, 1 << 16) + 1; }

// The key's codes made small (< bound, order kept), missing ones at bound,
// reversed for a descending key; bound + 1 codes in all.
void make_small(Key& key, bool ascending, int nthreads);

}  // namespace hlv_native
