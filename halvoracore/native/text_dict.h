#pragma once
// What the native readers share: memory for their tables taken straight from
// the system, and the table of a column's distinct text values.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace hlv_native {

// Memory taken from and given back to the system directly: worker threads
// would otherwise leave it in their malloc arenas, where the frame read next
// to it keeps it resident.
template <class T>
struct PageAlloc {
    using value_type = T;
    PageAlloc() = default;
    template <class U>
    PageAlloc(const PageAlloc<U>&) {}
    T* allocate(size_t n) {
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { ::munmap(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAlloc<U>&) const { return true; }
    template <class U>
    bool operator!=(const PageAlloc<U>&) const { return false; }
};
template <class T>
using PageVector = std::vector<T, PageAlloc<T>>;

// Distinct text values of one column in one part of a file (a chunk of
// records, a row group). The table keeps a
// part of each hash beside the value's number, so a probe rarely touches the
// values themselves.
class TextDict {
public:
    struct Text {
        const char* s;
        size_t n;
        uint64_t hash;
    };
    // expected: how many distinct values the chunk is likely to hold. A plain
    // one keeps every value it is given: for texts that hardly repeat, looking
    // them up costs more than it saves.
    explicit TextDict(size_t expected, bool plain = false) : plain_(plain) {
        values_.reserve(expected);
        if (plain) return;
        size_t slots = 64;
        while (slots < expected * 2) slots *= 2;
        table_.assign(slots, 0);
    }
    uint32_t code_of(const char* s, size_t n, bool owned) { return code_of(s, n, hash(s, n), owned); }
    uint32_t code_of(const char* s, size_t n, uint64_t h, bool owned) {
        if (plain_) return add(s, n, h, owned);
        if (values_.size() * 2 >= table_.size()) grow();
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        const size_t mask = table_.size() - 1;
        size_t i = h & mask;
        while (const uint64_t slot = table_[i]) {
            if (static_cast<uint32_t>(slot) == tag) {
                const Text& t = values_[(slot >> 32) - 1];
                if (t.n == n && std::memcmp(t.s, s, n) == 0) return static_cast<uint32_t>((slot >> 32) - 1);
            }
            i = (i + 1) & mask;
        }
        const uint32_t code = add(s, n, h, owned);
        table_[i] = (static_cast<uint64_t>(values_.size()) << 32) | tag;
        return code;
    }
    const PageVector<Text>& values() const { return values_; }
    // Brings what a look-up of hash h reads into the cache before it is
    // made: step 0 its slot, 1 the value the slot names, 2 that value's text.
    void prefetch(uint64_t h, int step) const {
        if (plain_) return;
        const uint64_t* slot = &table_[h & (table_.size() - 1)];
        if (step == 0) {
            __builtin_prefetch(slot);
            return;
        }
        const uint64_t held = *slot;
        if (!held || static_cast<uint32_t>(held) != static_cast<uint32_t>(h >> 32)) return;
        const Text& t = values_[(held >> 32) - 1];
        __builtin_prefetch(step == 1 ? static_cast<const void*>(&t) : static_cast<const void*>(t.s));
    }

    static uint64_t hash(const char* s, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        uint64_t w = 0;
        std::memcpy(&w, s + i, n - i);
        h ^= w;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ull;
        return h ^ (h >> 33);
    }

private:
    uint32_t add(const char* s, size_t n, uint64_t h, bool owned) {
        if (owned) {
            owned_.emplace_back(s, n);
            s = owned_.back().data();
        }
        values_.push_back({s, n, h});
        return static_cast<uint32_t>(values_.size() - 1);
    }
    void grow() {
        PageVector<uint64_t> t(table_.size() * 2, 0);
        const size_t mask = t.size() - 1;
        for (uint64_t k = 0; k < values_.size(); ++k) {
            const uint64_t h = values_[k].hash;
            size_t i = h & mask;
            while (t[i]) i = (i + 1) & mask;
            t[i] = ((k + 1) << 32) | static_cast<uint32_t>(h >> 32);
        }
        table_.swap(t);
    }
    bool plain_;
    PageVector<uint64_t> table_;
    PageVector<Text> values_;
    std::deque<std::string> owned_;
};

}  // namespace hlv_native
