#pragma once
// What a decoder takes on trust in a parquet file of any writer, checked
// before DuckDB decodes it: every page of the column chunks a read takes is
// walked, its checksum (where the writer gave one) compared, its body
// decompressed and its streams followed far enough to know that each
// RLE / bit-packed run declares a width its values can have and ends within
// the page, that levels stay within the column's nesting and are as many as
// the page's values, that dictionary indices name an entry of the chunk's
// dictionary, and that values of every encoding fit the page. Anything else
// answers with the reason (sizes::Damaged). Kept free of Python so the fuzz
// target builds it alone.
#include <brotli/decode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "native/parquet_plain.h"
#include "native/parquet_sizes.h"

namespace hlv_native::check {

using plain::Compact;
using plain::Reader;
using sizes::Damaged;

enum : int32_t { kBoolean = 0, kInt32 = 1, kInt64 = 2, kInt96 = 3, kFloat = 4, kDouble = 5, kByteArray = 6, kFixed = 7 };
enum : int32_t {
    kPlain = 0,
    kPlainDictionary = 2,
    kRle = 3,
    kBitPacked = 4,
    kDeltaBinaryPacked = 5,
    kDeltaLengthByteArray = 6,
    kDeltaByteArray = 7,
    kRleDictionary = 8,
    kByteStreamSplit = 9
};
enum : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };
enum : int32_t { kUncompressed = 0, kSnappy = 1, kGzip = 2, kLzo = 3, kBrotli = 4, kLz4 = 5, kZstd = 6, kLz4Raw = 7 };
using sizes::kOptional;
using sizes::kRepeated;
using sizes::kRequired;
// the leaves in file order, with their levels and field names
using Column = sizes::Leaf;
using Chunk = sizes::ChunkMeta;
using Layout = sizes::Footer;

inline int bit_width(uint64_t max) { return max ? 64 - __builtin_clzll(max) : 0; }

inline Layout read_layout(const uint8_t* d, size_t n) { return sizes::read_footer(d, n); }

// Each page's body once decompressed; null where its codec is not one this
// reads or it would take more than a read may (the memory judge refuses
// such a file): its body is then not looked into.
class Inflater {
public:
    explicit Inflater(uint64_t most) : most_(most) {}
    // [p, p + n) as codec into raw bytes; Damaged where it is not what the header says
    const uint8_t* run(int32_t codec, const uint8_t* p, size_t n, size_t raw, const std::string& where) {
        if (codec == kUncompressed) {
            if (n != raw) throw Damaged{"a page of " + where + " is not the size its header declares"};
            return p;
        }
        if (raw >= most_) return nullptr;
        buf_.resize(raw + 1);
        uint8_t* o = buf_.data();
        bool ok = false;
        switch (codec) {
            case kSnappy: {
                size_t got = 0;
                ok = snappy_uncompressed_length(reinterpret_cast<const char*>(p), n, &got) == SNAPPY_OK &&
                     got == raw &&
                     snappy_uncompress(reinterpret_cast<const char*>(p), n, reinterpret_cast<char*>(o), &got) ==
                         SNAPPY_OK &&
                     got == raw;
                break;
            }
            case kGzip: ok = inflate_all(p, n, o, raw); break;
            case kZstd: {
                if (!zstd_) zstd_.reset(ZSTD_createDCtx());
                const size_t got = ZSTD_decompressDCtx(zstd_.get(), o, raw, p, n);
                ok = !ZSTD_isError(got) && got == raw;
                break;
            }
            case kBrotli: {
                size_t got = raw;
                ok = BrotliDecoderDecompress(n, p, &got, o) == BROTLI_DECODER_RESULT_SUCCESS && got == raw;
                break;
            }
            case kLz4Raw:
                ok = n <= INT32_MAX && raw <= INT32_MAX &&
                     LZ4_decompress_safe(reinterpret_cast<const char*>(p), reinterpret_cast<char*>(o),
                                         static_cast<int>(n), static_cast<int>(raw)) == static_cast<int>(raw);
                break;
            case kLz4:
                // Hadoop's framing of blocks, or (older writers) one raw block
                ok = hadoop_lz4(p, n, o, raw) ||
                     (n <= INT32_MAX && raw <= INT32_MAX &&
                      LZ4_decompress_safe(reinterpret_cast<const char*>(p), reinterpret_cast<char*>(o),
                                          static_cast<int>(n), static_cast<int>(raw)) == static_cast<int>(raw));
                break;
            default: return nullptr;
        }
        if (!ok) throw Damaged{"a page of " + where + " cannot be decompressed"};
        return o;
    }

private:
    static bool inflate_all(const uint8_t* p, size_t n, uint8_t* o, size_t raw) {
        z_stream z{};
        if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
        size_t done = 0;
        bool ok = true;
        // a gzip stream may be several members one after the other
        while (ok && n > 0) {
            z.next_in = const_cast<Bytef*>(p);
            z.avail_in = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
            z.next_out = o + done;
            z.avail_out = static_cast<uInt>(std::min<size_t>(raw + 1 - done, UINT32_MAX));
            const int rc = inflate(&z, Z_FINISH);
            const size_t used = z.avail_in ? static_cast<size_t>(z.next_in - p) : std::min<size_t>(n, UINT32_MAX);
            done = static_cast<size_t>(z.next_out - o);
            p += used;
            n -= used;
            if (rc == Z_STREAM_END) {
                if (n > 0 && inflateReset(&z) != Z_OK) ok = false;
            } else {
                ok = false;
            }
            if (done > raw) ok = false;
        }
        inflateEnd(&z);
        return ok && done == raw;
    }
    static bool hadoop_lz4(const uint8_t* p, size_t n, uint8_t* o, size_t raw) {
        const auto be32 = [](const uint8_t* q) {
            return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | uint32_t(q[3]);
        };
        size_t done = 0;
        while (n > 0) {
            if (n < 8) return false;
            const uint32_t out = be32(p), in = be32(p + 4);
            p += 8;
            n -= 8;
            if (in > n || out > raw - done || in > INT32_MAX || out > INT32_MAX) return false;
            if (LZ4_decompress_safe(reinterpret_cast<const char*>(p), reinterpret_cast<char*>(o + done),
                                    static_cast<int>(in), static_cast<int>(out)) != static_cast<int>(out))
                return false;
            p += in;
            n -= in;
            done += out;
        }
        return done == raw;
    }
    struct FreeZstd {
        void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeZstd> zstd_;
    std::vector<uint8_t> buf_;
    uint64_t most_;
};

struct Short {};  // a stream that ends before its values do

// count values of the RLE / bit-packed hybrid [p, end), w bits each (w at
// most 32), handed to take(value, times); the end of the runs read.
template <class Take>
const uint8_t* hybrid(const uint8_t* p, const uint8_t* end, unsigned w, uint64_t count, Take&& take) {
    const size_t value_bytes = (w + 7) / 8;
    uint64_t i = 0;
    while (i < count) {
        uint64_t h = 0;
        for (int shift = 0;; shift += 7) {
            if (p >= end || shift > 63) throw Short{};
            const uint8_t b = *p++;
            h |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        if (h & 1) {
            const uint64_t groups = h >> 1;
            const uint64_t n = std::min<uint64_t>(groups > UINT64_MAX / 8 ? UINT64_MAX : groups * 8, count - i);
            // the values needed must lie in the page; what the run declares past them need not
            const uint64_t need = (n * w + 7) / 8;
            if (need > static_cast<uint64_t>(end - p)) throw Short{};
            for (uint64_t k = 0; k < n; ++k) {
                const uint64_t bit = k * w;
                uint64_t v = 0;
                const size_t at = static_cast<size_t>(bit / 8);
                const size_t avail = static_cast<size_t>(end - p) - at;
                std::memcpy(&v, p + at, std::min<size_t>(8, avail));
                take(w ? (v >> (bit % 8)) & ((uint64_t(1) << w) - 1) : 0, 1);
            }
            i += n;
            const uint64_t left = static_cast<uint64_t>(end - p);
            const uint64_t whole = w == 0 ? 0 : groups > left / w ? UINT64_MAX : groups * w;
            p += std::min<uint64_t>(whole, left);
        } else {
            const uint64_t run = h >> 1;
            if (static_cast<size_t>(end - p) < value_bytes) throw Short{};
            uint64_t v = 0;
            std::memcpy(&v, p, value_bytes);
            p += value_bytes;
            const uint64_t n = std::min<uint64_t>(run, count - i);
            if (n) take(v, n);
            i += n;
        }
    }
    return p;
}

// The legacy BIT_PACKED levels: count values of w bits, the first in the
// highest bits of the first byte.
template <class Take>
const uint8_t* msb_packed(const uint8_t* p, const uint8_t* end, unsigned w, uint64_t count, Take&& take) {
    const uint64_t bytes = (count * w + 7) / 8;
    if (bytes > static_cast<uint64_t>(end - p)) throw Short{};
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t v = 0;
        for (unsigned b = 0; b < w; ++b) {
            const uint64_t bit = k * w + b;
            v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        }
        take(v, 1);
    }
    return p + bytes;
}

inline bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end) return false;
        const uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// A DELTA_BINARY_PACKED run of at least count values (max_width: the
// type's bits), each handed to take(value as int64); the end of the run.
template <class Take>
const uint8_t* delta(const uint8_t* p, const uint8_t* end, uint64_t count, unsigned max_width, Take&& take) {
    uint64_t block, minis, total, first;
    if (!varint(p, end, block) || !varint(p, end, minis) || !varint(p, end, total) || !varint(p, end, first))
        throw Short{};
    if (block == 0 || block % 128 || minis == 0 || block % minis || (block / minis) % 32 || total < count)
        throw Short{};
    const uint64_t per_mini = block / minis;
    uint64_t prev = (first >> 1) ^ (0 - (first & 1));
    if (count == 0) return p;
    take(static_cast<int64_t>(prev));
    uint64_t i = 1;
    // values past count are the run's own; the page's are all that is read
    while (i < count) {
        uint64_t lo;
        if (!varint(p, end, lo)) throw Short{};
        lo = (lo >> 1) ^ (0 - (lo & 1));
        if (static_cast<uint64_t>(end - p) < minis) throw Short{};
        const uint8_t* widths = p;
        p += minis;
        for (uint64_t j = 0; j < minis && i < count; ++j) {
            const unsigned w = widths[j];
            if (w > max_width) throw Short{};
            const uint64_t bytes = per_mini * w / 8;
            if (bytes > static_cast<uint64_t>(end - p)) throw Short{};
            for (uint64_t k = 0; k < per_mini && i < count; ++k, ++i) {
                uint64_t v = 0;
                for (unsigned b = 0; b < w;) {
                    const uint64_t bit = k * w + b;
                    const unsigned take_bits = std::min<unsigned>(w - b, 8 - bit % 8);
                    v |= static_cast<uint64_t>((p[bit / 8] >> (bit % 8)) & ((1u << take_bits) - 1)) << b;
                    b += take_bits;
                }
                prev += lo + v;
                if (max_width == 32) prev = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(prev)));
                take(static_cast<int64_t>(prev));
            }
            p += bytes;
        }
    }
    return p;
}

inline size_t fixed_width(const Column& c) {
    switch (c.physical) {
        case kInt32:
        case kFloat: return 4;
        case kInt64:
        case kDouble: return 8;
        case kInt96: return 12;
        case kFixed: return c.type_length > 0 ? static_cast<size_t>(c.type_length) : 0;
        default: return 0;
    }
}

// count PLAIN values of the column in [p, end); false where they do not fit.
inline bool plain_fits(const Column& c, const uint8_t* p, const uint8_t* end, uint64_t count) {
    const uint64_t left = static_cast<uint64_t>(end - p);
    if (c.physical == kBoolean) return (count + 7) / 8 <= left;
    if (c.physical == kByteArray) {
        for (uint64_t k = 0; k < count; ++k) {
            if (end - p < 4) return false;
            uint32_t n;
            std::memcpy(&n, p, 4);
            p += 4;
            if (n > static_cast<uint64_t>(end - p)) return false;
            p += n;
        }
        return true;
    }
    const size_t w = fixed_width(c);
    return w && count <= left / w;
}

struct PageHead {
    int64_t type = -1, raw = -1, body = -1, values = -1, encoding = -1, def_encoding = kRle, rep_encoding = kRle;
    int64_t nulls = -1, def_bytes = -1, rep_bytes = -1;
    bool has_crc = false, compressed = true;
    uint32_t crc = 0;
};

inline PageHead read_page_head(Reader& r) {
    PageHead h;
    int16_t last = 0;
    for (auto f = r.field(last); f.type; f = r.field(last)) {
        if (f.id == 1 && f.type == Compact::kI32) h.type = r.integer();
        else if (f.id == 2 && f.type == Compact::kI32) h.raw = r.integer();
        else if (f.id == 3 && f.type == Compact::kI32) h.body = r.integer();
        else if (f.id == 4 && f.type == Compact::kI32) h.has_crc = true, h.crc = static_cast<uint32_t>(r.integer());
        else if ((f.id == 5 || f.id == 7) && f.type == Compact::kStruct) {
            int16_t l2 = 0;
            for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                if (g.id == 1 && g.type == Compact::kI32) h.values = r.integer();
                else if (g.id == 2 && g.type == Compact::kI32) h.encoding = r.integer();
                else if (f.id == 5 && g.id == 3 && g.type == Compact::kI32) h.def_encoding = r.integer();
                else if (f.id == 5 && g.id == 4 && g.type == Compact::kI32) h.rep_encoding = r.integer();
                else r.skip(g.type);
            }
        } else if (f.id == 8 && f.type == Compact::kStruct) {
            int16_t l2 = 0;
            for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                if (g.id == 1 && g.type == Compact::kI32) h.values = r.integer();
                else if (g.id == 2 && g.type == Compact::kI32) h.nulls = r.integer();
                else if (g.id == 4 && g.type == Compact::kI32) h.encoding = r.integer();
                else if (g.id == 5 && g.type == Compact::kI32) h.def_bytes = r.integer();
                else if (g.id == 6 && g.type == Compact::kI32) h.rep_bytes = r.integer();
                else if (g.id == 7 && (g.type == Compact::kTrue || g.type == Compact::kFalse))
                    h.compressed = g.type == Compact::kTrue;
                else r.skip(g.type);
            }
        } else {
            r.skip(f.type);
        }
    }
    return h;
}

inline uint32_t crc_of(const uint8_t* p, size_t n) {
    uLong c = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        const uInt step = static_cast<uInt>(std::min<size_t>(n, size_t(1) << 30));
        c = crc32(c, p, step);
        p += step;
        n -= step;
    }
    return static_cast<uint32_t>(c);
}

class ChunkCheck {
public:
    ChunkCheck(const Layout& f, size_t g, size_t j, Inflater& inflater)
        : c_(f.leaves[j]), chunk_(f.chunks[g][j]), rows_(f.group_rows[g]), data_end_(f.data_end),
          inflater_(inflater) {
        where_ = "column '" + c_.name + "' in row group " + std::to_string(g + 1);
    }

    void run(const uint8_t* d) {
        if (chunk_.elsewhere) throw Damaged{"its data is in another file"};
        int64_t start = chunk_.data;
        if (chunk_.dictionary >= 4 && chunk_.dictionary < chunk_.data) start = chunk_.dictionary;
        if (start < 4 || static_cast<uint64_t>(start) >= data_end_) throw Damaged{where_ + " lies outside the file"};
        // a column without repetition has a value for each row, as the row group counts them
        if (c_.max_rep == 0 && chunk_.num_values != rows_)
            throw Damaged{where_ + " holds " + std::to_string(chunk_.num_values) + " values for " +
                          std::to_string(rows_) + " rows"};
        size_t at = static_cast<size_t>(start);
        while (values_ < chunk_.num_values) {
            if (at >= data_end_) throw Damaged{where_ + " holds fewer values than it declares"};
            Reader r(d + at, d + data_end_);
            PageHead h;
            try {
                h = read_page_head(r);
            } catch (const Reader::Bad&) {
                throw Damaged{"a page header of " + where_ + " cannot be read"};
            }
            if (h.type < 0 || h.raw < 0 || h.body < 0) throw Damaged{"a page header of " + where_ + " declares no size"};
            at = static_cast<size_t>(r.pos() - d);
            if (static_cast<uint64_t>(h.body) > data_end_ - at) throw Damaged{"a page of " + where_ + " runs past the data"};
            const uint8_t* body = d + at;
            at += static_cast<size_t>(h.body);
            if (h.has_crc && crc_of(body, static_cast<size_t>(h.body)) != h.crc)
                throw Damaged{"a page of " + where_ + " does not match its checksum"};
            page(h, body);
        }
    }

private:
    [[noreturn]] void bad(const std::string& what) const { throw Damaged{"a page of " + where_ + " " + what}; }

    void page(const PageHead& h, const uint8_t* body) {
        if (h.type == kDictionaryPage) {
            if (h.values < 0) bad("declares a dictionary of fewer than no values");
            if (dictionary_ >= 0) bad("is a second dictionary");
            if (data_pages_) bad("is a dictionary after the data");
            dictionary_ = h.values;
            const uint8_t* p = inflater_.run(chunk_.codec, body, static_cast<size_t>(h.body),
                                             static_cast<size_t>(h.raw), where_);
            if (p && (h.encoding == kPlain || h.encoding == kPlainDictionary) &&
                !plain_fits(c_, p, p + h.raw, static_cast<uint64_t>(h.values)))
                bad("holds fewer dictionary values than it declares");
            return;
        }
        if (h.type != kDataPage && h.type != kDataPageV2) return;  // an index page, or one no reader reads
        if (h.values < 0) bad("declares no value count");
        values_ += h.values;
        if (values_ < 0) bad("declares too many values");
        ++data_pages_;
        const uint64_t count = static_cast<uint64_t>(h.values);
        const uint8_t* p;
        const uint8_t* end;
        const uint8_t* rep = nullptr;
        const uint8_t* rep_end = nullptr;
        const uint8_t* def = nullptr;
        const uint8_t* def_end = nullptr;
        if (h.type == kDataPageV2) {
            if (h.rep_bytes < 0 || h.def_bytes < 0 || h.rep_bytes > h.body || h.def_bytes > h.body - h.rep_bytes ||
                h.rep_bytes + h.def_bytes > h.raw)
                bad("declares levels larger than the page");
            rep = body;
            rep_end = def = rep + h.rep_bytes;
            def_end = def + h.def_bytes;
            const size_t stored = static_cast<size_t>(h.body - h.rep_bytes - h.def_bytes);
            const size_t raw = static_cast<size_t>(h.raw - h.rep_bytes - h.def_bytes);
            if (h.compressed && raw > 0) {
                p = inflater_.run(chunk_.codec, def_end, stored, raw, where_);
                if (!p) return;
            } else {
                if (stored != raw) bad("is not the size its header declares");
                p = def_end;
            }
            end = p + raw;
        } else {
            p = inflater_.run(chunk_.codec, body, static_cast<size_t>(h.body), static_cast<size_t>(h.raw), where_);
            if (!p) return;
            end = p + h.raw;
        }
        // the levels: how many of the values are there, whether the page starts a record
        uint64_t present = count;
        try {
            if (c_.max_rep > 0) {
                bool first = true;
                uint64_t first_level = 0;
                const auto take = [&](uint64_t v, uint64_t) {
                    if (v > static_cast<uint64_t>(c_.max_rep)) bad("holds a repetition level above its column's");
                    if (first) first_level = v, first = false;
                };
                if (h.type == kDataPageV2) levels(rep, rep_end, c_.max_rep, count, kRle, false, take);
                else p = levels(p, end, c_.max_rep, count, h.rep_encoding, true, take);
                // a chunk's first value starts a record, as does each v2 page's
                if (count && first_level != 0 && (data_pages_ == 1 || h.type == kDataPageV2))
                    bad("starts within a record (its first repetition level is " + std::to_string(first_level) + ")");
            }
            if (c_.max_def > 0) {
                present = 0;
                const auto take = [&](uint64_t v, uint64_t times) {
                    if (v > static_cast<uint64_t>(c_.max_def)) bad("holds a definition level above its column's");
                    if (v == static_cast<uint64_t>(c_.max_def)) present += times;
                };
                if (h.type == kDataPageV2) levels(def, def_end, c_.max_def, count, kRle, false, take);
                else p = levels(p, end, c_.max_def, count, h.def_encoding, true, take);
            }
        } catch (const Short&) {
            bad("holds fewer levels than values");
        }
        if (h.type == kDataPageV2 && h.nulls >= 0 && c_.max_rep == 0 && static_cast<uint64_t>(h.nulls) != count - present)
            bad("declares " + std::to_string(h.nulls) + " missing values where its levels hold " +
                std::to_string(count - present));
        values(h, p, end, present);
    }

    // A level stream of count levels at most max; v1 RLE levels start with
    // their length.
    template <class Take>
    const uint8_t* levels(const uint8_t* p, const uint8_t* end, int max, uint64_t count, int64_t encoding,
                          bool sized, Take&& take) {
        const unsigned w = static_cast<unsigned>(bit_width(static_cast<uint64_t>(max)));
        if (encoding == kBitPacked) return msb_packed(p, end, w, count, take);
        if (encoding != kRle) bad("has levels in an encoding no reader reads");
        if (!sized) {
            hybrid(p, end, w, count, take);
            return end;
        }
        if (end - p < 4) throw Short{};
        uint32_t len;
        std::memcpy(&len, p, 4);
        p += 4;
        if (len > static_cast<uint64_t>(end - p)) bad("declares levels longer than the page");
        hybrid(p, p + len, w, count, take);
        return p + len;
    }

    void values(const PageHead& h, const uint8_t* p, const uint8_t* end, uint64_t present) {
        const int64_t enc = h.encoding;
        try {
            if (enc == kPlain) {
                if (!plain_fits(c_, p, end, present)) bad("holds fewer values than it declares");
            } else if (enc == kPlainDictionary || enc == kRleDictionary) {
                if (dictionary_ < 0) bad("refers to a dictionary its column does not have");
                if (present == 0) return;
                if (p >= end) throw Short{};
                const unsigned w = *p++;
                if (w > 32) bad("declares dictionary indices " + std::to_string(w) + " bits wide");
                const uint64_t entries = static_cast<uint64_t>(dictionary_);
                hybrid(p, end, w, present, [&](uint64_t v, uint64_t) {
                    if (v >= entries) bad("refers to dictionary entry " + std::to_string(v + 1) + " of " +
                                          std::to_string(entries));
                });
            } else if (enc == kRle) {
                if (c_.physical != kBoolean) return;  // no reader reads it: DuckDB refuses it itself
                const uint8_t* q = p;
                if (end - q < 4) throw Short{};
                uint32_t len;
                std::memcpy(&len, q, 4);
                q += 4;
                if (len > static_cast<uint64_t>(end - q)) throw Short{};
                hybrid(q, q + len, 1, present, [](uint64_t, uint64_t) {});
            } else if (enc == kDeltaBinaryPacked) {
                if (c_.physical != kInt32 && c_.physical != kInt64) return;
                delta(p, end, present, c_.physical == kInt32 ? 32 : 64, [](int64_t) {});
            } else if (enc == kDeltaLengthByteArray) {
                if (c_.physical != kByteArray) return;
                uint64_t total = 0;
                const uint8_t* q = delta(p, end, present, 64, [&](int64_t n) {
                    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(end - p)) throw Short{};
                    total += static_cast<uint64_t>(n);
                });
                if (total > static_cast<uint64_t>(end - q)) throw Short{};
            } else if (enc == kDeltaByteArray) {
                if (c_.physical != kByteArray && c_.physical != kFixed) return;
                std::vector<uint64_t> prefix;
                prefix.reserve(std::min<uint64_t>(present, static_cast<uint64_t>(end - p)));
                const uint64_t left = static_cast<uint64_t>(end - p);
                const uint8_t* q = delta(p, end, present, 64, [&](int64_t n) {
                    if (n < 0 || static_cast<uint64_t>(n) > left) throw Short{};
                    prefix.push_back(static_cast<uint64_t>(n));
                });
                uint64_t total = 0, prev = 0, k = 0;
                q = delta(q, end, present, 64, [&](int64_t n) {
                    if (n < 0 || static_cast<uint64_t>(n) > left) throw Short{};
                    // a value shares at most the previous one's bytes
                    if (prefix[k] > prev) throw Short{};
                    prev = prefix[k] + static_cast<uint64_t>(n);
                    total += static_cast<uint64_t>(n);
                    ++k;
                });
                if (total > static_cast<uint64_t>(end - q)) throw Short{};
            } else if (enc == kByteStreamSplit) {
                const size_t w = fixed_width(c_);
                if (w && present > static_cast<uint64_t>(end - p) / w) throw Short{};
            }
            // any other encoding: DuckDB refuses what it does not read
        } catch (const Short&) {
            bad("holds fewer values than it declares");
        }
    }

    const Column& c_;
    const Chunk& chunk_;
    int64_t rows_;
    size_t data_end_;
    Inflater& inflater_;
    std::string where_;
    int64_t values_ = 0, dictionary_ = -1, data_pages_ = 0;
};

// The key under which the engine's files written by DuckDB (which gives
// pages no checksum) carry the CRC-32 of their bytes before the footer, in
// decimal.
inline constexpr const char* kSealKey = "halvora_crc32";

// The footer of the file d[0, n) with (key, value) added to its key-value
// metadata; empty where it has no such list to add to.
inline std::string footer_with(const uint8_t* d, size_t n, const std::string& key, const std::string& value) {
    const Layout f = read_layout(d, n);
    const uint8_t* foot = d + f.data_end;
    const uint8_t* foot_end = d + n - 8;
    Reader r(foot, foot_end);
    int16_t last = 0;
    try {
        for (auto fld = r.field(last); fld.type; fld = r.field(last)) {
            if (fld.id != 5 || fld.type != Compact::kList) {
                r.skip(fld.type);
                continue;
            }
            const uint8_t* head = r.pos();
            const auto [elem, count] = r.list();
            const uint8_t* items = r.pos();
            for (uint64_t i = 0; i < count; ++i) r.skip(Compact::kStruct);
            const uint8_t* items_end = r.pos();
            Compact c;
            const uint64_t more = count + 1;
            if (more < 15) {
                c.out.push_back(static_cast<char>((more << 4) | Compact::kStruct));
            } else {
                c.out.push_back(static_cast<char>(0xF0 | Compact::kStruct));
                c.varint(more);
            }
            c.out.append(reinterpret_cast<const char*>(items), static_cast<size_t>(items_end - items));
            c.begin();
            c.binary(1, key);
            c.binary(2, value);
            c.end();
            std::string out(reinterpret_cast<const char*>(foot), static_cast<size_t>(head - foot));
            out += c.out;
            out.append(reinterpret_cast<const char*>(items_end), static_cast<size_t>(foot_end - items_end));
            return out;
        }
    } catch (const Reader::Bad&) {
        throw Damaged{"its footer cannot be read"};
    }
    return {};
}

// What a read takes of the file d[0, n): the row groups holding rows
// [rows_from, rows_to) (to < 0: to the end) of the fields at positions
// (all when all_fields); no page is decompressed into more than want.most
// bytes. Damaged with the reason where it is damaged.
inline void validate(const uint8_t* d, size_t n, const sizes::Read& want) {
    // A read declaring more than it may take is the memory judge's to
    // refuse: its pages are not decompressed here (the cores' buffers
    // together stay within what the pages declare).
    if (want.most != UINT64_MAX) {
        try {
            if (sizes::declared(d, n, want).bytes > want.most) return;
        } catch (const sizes::TooLarge&) {
            return;
        }
    }
    const Layout f = read_layout(d, n);
    for (const auto& [key, value] : f.kv) {
        if (key != kSealKey) continue;
        if (value != std::to_string(crc_of(d, f.data_end)))
            throw Damaged{"its data does not match the checksum its writer gave it"};
    }
    const std::vector<size_t> fields = sizes::fields_read(f, want);
    const std::vector<bool> wanted = sizes::groups_read(f, want);
    std::vector<std::pair<size_t, size_t>> chunks;  // (row group, leaf)
    for (size_t g = 0; g < f.chunks.size(); ++g) {
        if (!wanted[g]) continue;
        for (size_t k : fields)
            for (size_t j = f.fields[k].first; j < f.fields[k].second; ++j) chunks.emplace_back(g, j);
    }
    // Chunks on several cores, as DuckDB reads them; the first damaged one
    // in file order is the one named, whichever core met it. The cores'
    // page buffers together hold at most what the pages declare.
    const size_t cores = std::min<size_t>({chunks.size(), want.threads, 8});
    std::atomic<size_t> next{0};
    std::vector<std::pair<size_t, std::string>> failed(std::max<size_t>(cores, 1), {SIZE_MAX, {}});
    const auto work = [&](size_t t) {
        Inflater inflater(want.most);
        for (size_t i = next++; i < chunks.size(); i = next++) {
            if (i > failed[t].first) break;
            try {
                ChunkCheck(f, chunks[i].first, chunks[i].second, inflater).run(d);
            } catch (const Damaged& e) {
                failed[t] = {i, e.why};
                break;
            } catch (const std::bad_alloc&) {
                failed[t] = {i, "its pages declare more than can be held"};
                break;
            }
        }
    };
    if (cores <= 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (size_t t = 1; t < cores; ++t) pool.emplace_back(work, t);
        work(0);
        for (auto& th : pool) th.join();
    }
    const auto worst = std::min_element(failed.begin(), failed.end());
    if (worst->first != SIZE_MAX) throw Damaged{worst->second};
}

}  // namespace hlv_native::check
