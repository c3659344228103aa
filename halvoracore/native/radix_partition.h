#pragma once
// The kernels' radix partition (a parallel counting scatter): items [0, n) in
// `ranges` consecutive ranges; each range counts its items per bucket on its
// own thread; the counts become each (range, bucket)'s first place, bucket
// after bucket and within a bucket range after range; then each range places
// its items on its own thread. A bucket thus holds its items in item order,
// which is what makes a radix sort of several passes stable.
#include <cstddef>
#include <utility>
#include <vector>

#include "native/kernels.h"

namespace hlv_native {

// Whether the partition's loops look for a cancellation (every 65,536 items
// or buckets), for callers that may be cancelled midway.
enum class RadixChecks { None, Cancel };

// key_of(i) an item's key, bucket_of(key) < buckets its bucket, skip(i) true
// for an item left out; Count holds a place (uint32_t below 2^32 items).
template <class Count, class KeyOf, class BucketOf, class Skip>
class RadixPartition {
public:
    RadixPartition(size_t n, size_t ranges, size_t buckets, int nthreads, RadixChecks checks, KeyOf key_of,
                   BucketOf bucket_of, Skip skip)
        : n_(n), ranges_(ranges), nthreads_(nthreads), checks_(checks == RadixChecks::Cancel),
          key_of_(std::move(key_of)), bucket_of_(std::move(bucket_of)), skip_(std::move(skip)), places_(ranges) {
        parallel_for(ranges_, nthreads_, [&](size_t r) {
            auto& c = places_[r];
            c.assign(buckets, 0);
            for (size_t i = part_begin(n_, ranges_, r), e = part_begin(n_, ranges_, r + 1); i < e; ++i) {
                if (checks_ && (i & 0xFFFF) == 0) CancelScope::check();
                if (!skip_(i)) ++c[bucket_of_(key_of_(i))];
            }
        });
        starts.assign(buckets + 1, 0);
        size_t at = 0;
        for (size_t b = 0; b < buckets; ++b) {
            if (checks_ && (b & 0xFFFF) == 0) CancelScope::check();
            starts[b] = at;
            for (size_t r = 0; r < ranges_; ++r) {
                const Count c = places_[r][b];
                places_[r][b] = Count(at);
                at += c;
            }
        }
        starts[buckets] = at;
    }

    // place(i, key, at) for every item not skipped, at its place.
    template <class Place>
    void scatter(Place place) {
        parallel_for(ranges_, nthreads_, [&](size_t r) {
            auto& c = places_[r];
            for (size_t i = part_begin(n_, ranges_, r), e = part_begin(n_, ranges_, r + 1); i < e; ++i) {
                if (checks_ && (i & 0xFFFF) == 0) CancelScope::check();
                if (skip_(i)) continue;
                const auto key = key_of_(i);
                place(i, key, size_t(c[bucket_of_(key)]++));
            }
        });
        places_.clear();
    }

    // Bucket b's items are placed in [starts[b], starts[b + 1]); starts[buckets]
    // is the count of the items not skipped.
    std::vector<size_t> starts;

private:
    const size_t n_, ranges_;
    const int nthreads_;
    const bool checks_;
    KeyOf key_of_;
    BucketOf bucket_of_;
    Skip skip_;
    std::vector<std::vector<Count>> places_;
};

inline constexpr auto radix_keep_all = [](size_t) { return false; };
inline constexpr auto radix_key_is_bucket = [](auto key) { return size_t(key); };

// The items counted; scatter() then places them.
template <class Count, class KeyOf, class BucketOf, class Skip = decltype(radix_keep_all)>
RadixPartition<Count, KeyOf, BucketOf, Skip> radix_partition(size_t n, size_t ranges, size_t buckets, int nthreads,
                                                             RadixChecks checks, KeyOf key_of, BucketOf bucket_of,
                                                             Skip skip = radix_keep_all) {
    return RadixPartition<Count, KeyOf, BucketOf, Skip>(n, ranges, buckets, nthreads, checks, std::move(key_of),
                                                        std::move(bucket_of), std::move(skip));
}

}  // namespace hlv_native
