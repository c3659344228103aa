#pragma once
// The parquet files of plain numeric and text columns the module writes
// itself: data pages compressed with zstd (files of earlier versions:
// uncompressed), one page per column chunk, PLAIN-encoded
// or, for 64-bit integers where it is smaller, DELTA_BINARY_PACKED; text
// PLAIN or, where values repeat, a dictionary page and its indices; the
// footer in Thrift's compact protocol. The reading side takes bytes in
// memory and trusts none of them: anything unexpected answers false, never
// reads outside the buffer and never asks for more memory than the bytes
// can describe. Kept free of Python so the fuzz targets build it alone.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>
#include <zstd.h>

namespace hlv_native::plain {

// Parquet physical types and the enum values the footer uses.
enum : int32_t { kBoolean = 0, kInt32 = 1, kInt64 = 2, kFloat = 4, kDouble = 5, kByteArray = 6 };
enum : int32_t { kPlain = 0, kPlainDictionary = 2, kRle = 3, kDeltaBinaryPacked = 5, kRleDictionary = 8 };
enum : int32_t { kDataPage = 0, kDictionaryPage = 2 };
// converted_type and logicalType of a text column
enum : int32_t { kUtf8 = 0, kLogicalString = 1, kLogicalTimestamp = 8 };
enum : int32_t { kOptional = 1 };
// column chunk codecs
enum : int32_t { kUncompressed = 0, kZstd = 6 };
// A compressed page stands for at most this many times its bytes (the
// writer stores a page that would shrink more as it is): what a file can
// make the reader allocate stays bounded by its size.
inline constexpr uint64_t kMaxExpansion = 1024;

struct PlainType {
    const char* name;
    int32_t physical;
    char kind;
    size_t itemsize;  // text: a pointer (the frame's column holds objects)
    int32_t logical;  // 0, kLogicalTimestamp (nanoseconds) or kLogicalString
};

inline constexpr PlainType kPlainTypes[] = {
    {"bool", kBoolean, 'b', 1, 0},       {"int32", kInt32, 'i', 4, 0},
    {"int64", kInt64, 'i', 8, 0},        {"float32", kFloat, 'f', 4, 0},
    {"float64", kDouble, 'f', 8, 0},     {"timestamp_ns", kInt64, 'i', 8, kLogicalTimestamp},
    {"varchar", kByteArray, 'O', sizeof(void*), kLogicalString},
};

// Thrift compact protocol, just what a parquet footer needs.
class Compact {
public:
    enum : uint8_t { kTrue = 1, kFalse = 2, kI32 = 5, kI64 = 6, kBinary = 8, kList = 9, kStruct = 12 };

    void begin() { last_.push_back(0); }
    void end() {
        out.push_back(0);
        last_.pop_back();
    }
    void field(int16_t id, uint8_t type) {
        const int16_t delta = id - last_.back();
        if (delta > 0 && delta <= 15) {
            out.push_back(static_cast<char>((delta << 4) | type));
        } else {
            out.push_back(static_cast<char>(type));
            varint(zigzag(id));
        }
        last_.back() = id;
    }
    void i32(int16_t id, int64_t v) {
        field(id, kI32);
        varint(zigzag(v));
    }
    void i64(int16_t id, int64_t v) {
        field(id, kI64);
        varint(zigzag(v));
    }
    void boolean(int16_t id, bool v) { field(id, v ? kTrue : kFalse); }
    void binary(int16_t id, const std::string& s) {
        field(id, kBinary);
        bytes(s);
    }
    void list(int16_t id, uint8_t elem, size_t n) {
        field(id, kList);
        if (n < 15) {
            out.push_back(static_cast<char>((n << 4) | elem));
        } else {
            out.push_back(static_cast<char>(0xF0 | elem));
            varint(n);
        }
    }
    void bytes(const std::string& s) {
        varint(s.size());
        out += s;
    }
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    static uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
    std::string out;

private:
    std::vector<int16_t> last_;
};

// Delta pages in blocks of 128 steps, four miniblocks of 32, as writers
// commonly cut them. The smallest block (128 equal steps) takes 5 bytes, so
// a chunk's byte stands for at most 26 rows.
inline constexpr size_t kDeltaBlock = 128, kDeltaMinis = 4, kDeltaMini = 32;
inline constexpr uint64_t kMaxRowsPerByte = 26;

// 32 values below 2^W as 4 * W bytes, the first value in the lowest bits;
// the end of what was written. One function a width: the shifts are
// constants once the loop is unrolled.
template <int W>
char* pack32(const uint64_t* v, char* o) {
    if constexpr (W == 0) {
        return o;
    } else {
        uint64_t acc = 0;
        int bits = 0;
#pragma GCC unroll 32
        for (int k = 0; k < 32; ++k) {
            acc |= v[k] << bits;
            bits += W;
            if (bits >= 64) {
                std::memcpy(o, &acc, 8);
                o += 8;
                bits -= 64;
                // the bits of v[k] that did not fit (none when it ended the word)
                acc = bits ? v[k] >> (W - bits) : 0;
            }
        }
        if (bits) {  // an odd W leaves half a word
            std::memcpy(o, &acc, 4);
            o += 4;
        }
        return o;
    }
}

template <size_t... W>
constexpr auto pack32_table(std::index_sequence<W...>) {
    return std::array<char* (*)(const uint64_t*, char*), sizeof...(W)>{&pack32<static_cast<int>(W)>...};
}
inline constexpr auto kPack32 = pack32_table(std::make_index_sequence<65>());

// The most delta_encode can take for n values: a header, then per block its
// minimum, widths and 128 values of 64 bits.
inline size_t delta_bound(size_t n) {
    return 4 * 10 + (n - 1 + kDeltaBlock - 1) / kDeltaBlock * (10 + kDeltaMinis + kDeltaBlock * 8);
}

// n (at least 1) int64 values as a DELTA_BINARY_PACKED run into out (room
// for delta_bound(n)); its size. Steps wrap, as the format asks.
inline size_t delta_encode(const char* data, size_t n, char* out) {
    const auto at = [data](size_t i) {
        uint64_t v;
        std::memcpy(&v, data + i * 8, 8);
        return v;
    };
    char* o = out;
    const auto varint = [&o](uint64_t v) {
        while (v >= 0x80) {
            *o++ = static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        *o++ = static_cast<char>(v);
    };
    varint(kDeltaBlock);
    varint(kDeltaMinis);
    varint(n);
    varint(Compact::zigzag(static_cast<int64_t>(at(0))));
    uint64_t step[kDeltaBlock];
    for (size_t i = 1; i < n; i += kDeltaBlock) {
        const size_t m = std::min(kDeltaBlock, n - i);
        int64_t lo = INT64_MAX;
        for (size_t k = 0; k < m; ++k) step[k] = at(i + k) - at(i + k - 1);
        for (size_t k = 0; k < m; ++k) lo = std::min(lo, static_cast<int64_t>(step[k]));
        for (size_t k = m; k < kDeltaBlock; ++k) step[k] = static_cast<uint64_t>(lo);  // packed as 0
        varint(Compact::zigzag(lo));
        uint8_t* width = reinterpret_cast<uint8_t*>(o);
        o += kDeltaMinis;
        for (size_t j = 0; j < kDeltaMinis; ++j) {
            width[j] = 0;
            if (j * kDeltaMini >= m) continue;
            uint64_t any = 0;
            for (size_t k = j * kDeltaMini; k < (j + 1) * kDeltaMini; ++k) {
                step[k] -= static_cast<uint64_t>(lo);
                any |= step[k];
            }
            const int w = any ? 64 - __builtin_clzll(any) : 0;
            width[j] = static_cast<uint8_t>(w);
            o = kPack32[w](step + j * kDeltaMini, o);
        }
    }
    return static_cast<size_t>(o - out);
}

// Marks the files this module reads back itself.
inline constexpr const char* kCreatedBy = "halvora";

// Reading back the files the writer makes, and only those: anything else
// (or anything unexpected in one of ours) answers false, and DuckDB reads it.
class Reader {
public:
    Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    struct Field {
        int16_t id;
        uint8_t type;
    };
    // The next field of the current struct; type 0 at its end.
    Field field(int16_t& last) {
        const uint8_t b = byte();
        if (b == 0) return {0, 0};
        const uint8_t type = b & 0x0F;
        const int16_t delta = b >> 4;
        last = delta ? static_cast<int16_t>(last + delta) : static_cast<int16_t>(zigzag(varint()));
        return {last, type};
    }
    int64_t integer() { return zigzag(varint()); }
    std::string binary() {
        const uint64_t n = varint();
        need(n);
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    // (element type, count)
    std::pair<uint8_t, uint64_t> list() {
        const uint8_t b = byte();
        uint64_t n = b >> 4;
        if (n == 15) n = varint();
        return {static_cast<uint8_t>(b & 0x0F), n};
    }
    // Nesting is bounded: each level costs a byte of input but a frame of
    // the stack.
    void skip(uint8_t type, int depth = 0) {
        if (depth > kMaxDepth) throw Bad();
        switch (type) {
            case Compact::kTrue:
            case Compact::kFalse: return;
            case 3: byte(); return;
            case 4:
            case Compact::kI32:
            case Compact::kI64: varint(); return;
            case 7: need(8); p_ += 8; return;
            case Compact::kBinary: binary(); return;
            case Compact::kList:
            case 10: {
                auto [elem, n] = list();
                for (uint64_t i = 0; i < n; ++i) skip_elem(elem, depth + 1);
                return;
            }
            case Compact::kStruct: {
                int16_t last = 0;
                for (Field f = field(last); f.type; f = field(last)) skip(f.type, depth + 1);
                return;
            }
            default: throw Bad();
        }
    }
    const uint8_t* pos() const { return p_; }
    struct Bad {};

private:
    static constexpr int kMaxDepth = 32;
    void skip_elem(uint8_t elem, int depth) {
        if (elem == Compact::kTrue || elem == Compact::kFalse)
            byte();
        else
            skip(elem, depth);
    }
    void need(uint64_t n) {
        if (static_cast<uint64_t>(end_ - p_) < n) throw Bad();
    }
    uint8_t byte() {
        need(1);
        return *p_++;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        throw Bad();
    }
    static int64_t zigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }
    const uint8_t* p_;
    const uint8_t* end_;
};

struct PlainFile {
    struct Column {
        std::string name;
        const PlainType* type = nullptr;
    };
    struct Chunk {
        // offset: where the chunk starts (its dictionary page, if any); data: its data page
        // raw: its bytes once decompressed
        int64_t offset = -1, size = -1, raw = -1, values = -1, data = -1, dictionary = -1;
        int32_t physical = -1, codec = -1;
    };
    std::vector<Column> columns;
    std::vector<int64_t> group_rows;
    std::vector<std::vector<Chunk>> chunks;
    std::string created_by, meta;
    bool has_meta = false;
};


inline const PlainType* plain_type(int32_t physical, int32_t logical) {
    for (const auto& t : kPlainTypes)
        if (t.physical == physical && t.logical == logical) return &t;
    return nullptr;
}

// The footer of the file d[0, n) into file; false for a file not ours.
inline bool parse_footer(const uint8_t* d, size_t n, PlainFile& file) {
    if (n < 12) return false;
    if (std::memcmp(d, "PAR1", 4) != 0 || std::memcmp(d + n - 4, "PAR1", 4) != 0) return false;
    uint32_t len;
    std::memcpy(&len, d + n - 8, 4);
    if (len > n - 12) return false;
    Reader r(d + n - 8 - len, d + n - 8);
    int16_t last = 0;
    for (auto f = r.field(last); f.type; f = r.field(last)) {
        if (f.id == 2 && f.type == Compact::kList) {
            auto [elem, count] = r.list();
            for (uint64_t i = 0; i < count; ++i) {
                PlainFile::Column col;
                int32_t physical = -1, repetition = -1, logical = 0, converted = -1;
                bool other = false;
                int16_t l2 = 0;
                for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                    if (g.id == 1) physical = static_cast<int32_t>(r.integer());
                    else if (g.id == 3) repetition = static_cast<int32_t>(r.integer());
                    else if (g.id == 4) col.name = r.binary();
                    else if (g.id == 6 && g.type == Compact::kI32) converted = static_cast<int32_t>(r.integer());
                    else if (g.id == 10 && g.type == Compact::kStruct) {
                        // a union: the one field it holds says which type
                        int16_t l3 = 0;
                        const auto u = r.field(l3);
                        logical = u.type ? u.id : -1;
                        if (u.type) r.skip(u.type);
                        if (r.field(l3).type) other = true;
                    } else if (g.id == 5 && i == 0) r.skip(g.type);
                    else other = true, r.skip(g.type);
                }
                if (i == 0) continue;  // the root
                if (other || repetition != kOptional) return false;
                col.type = plain_type(physical, logical);
                if (!col.type || converted != (col.type->logical == kLogicalString ? kUtf8 : -1)) return false;
                file.columns.push_back(col);
            }
        } else if (f.id == 4 && f.type == Compact::kList) {
            auto [elem, count] = r.list();
            for (uint64_t g = 0; g < count; ++g) {
                file.chunks.emplace_back();
                int64_t rows = -1;
                int16_t l2 = 0;
                for (auto h = r.field(l2); h.type; h = r.field(l2)) {
                    if (h.id == 3) {
                        rows = r.integer();
                    } else if (h.id == 1 && h.type == Compact::kList) {
                        auto [e2, nc] = r.list();
                        for (uint64_t c = 0; c < nc; ++c) {
                            PlainFile::Chunk chunk;
                            int16_t l3 = 0;
                            for (auto k = r.field(l3); k.type; k = r.field(l3)) {
                                if (k.id != 3) {
                                    r.skip(k.type);
                                    continue;
                                }
                                int16_t l4 = 0;
                                for (auto q = r.field(l4); q.type; q = r.field(l4)) {
                                    if (q.id == 1) chunk.physical = static_cast<int32_t>(r.integer());
                                    else if (q.id == 4) chunk.codec = static_cast<int32_t>(r.integer());
                                    else if (q.id == 5) chunk.values = r.integer();
                                    else if (q.id == 6) chunk.raw = r.integer();
                                    else if (q.id == 7) chunk.size = r.integer();
                                    else if (q.id == 9) chunk.data = r.integer();
                                    else if (q.id == 11) chunk.dictionary = r.integer();
                                    else r.skip(q.type);
                                }
                            }
                            chunk.offset = chunk.dictionary >= 0 ? chunk.dictionary : chunk.data;
                            file.chunks.back().push_back(chunk);
                        }
                    } else {
                        r.skip(h.type);
                    }
                }
                file.group_rows.push_back(rows);
            }
        } else if (f.id == 5 && f.type == Compact::kList) {
            auto [elem, count] = r.list();
            for (uint64_t i = 0; i < count; ++i) {
                std::string key, value;
                int16_t l2 = 0;
                for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                    if (g.id == 1) key = r.binary();
                    else if (g.id == 2) value = r.binary();
                    else r.skip(g.type);
                }
                if (key == "halvora") file.meta = value, file.has_meta = true;
            }
        } else if (f.id == 6 && f.type == Compact::kBinary) {
            file.created_by = r.binary();
        } else {
            r.skip(f.type);
        }
    }
    if (file.created_by != kCreatedBy || !file.has_meta || file.columns.empty()) return false;
    // Chunks lie end to end from the magic to the footer, as the writer puts
    // them: no two share bytes, so the rows they claim (at most
    // kMaxRowsPerByte a byte) cannot outgrow the file.
    const uint64_t footer = n - 8 - len;
    uint64_t at = 4;
    for (size_t g = 0; g < file.chunks.size(); ++g) {
        const int64_t rows = file.group_rows[g];
        if (file.chunks[g].size() != file.columns.size() || rows < 0) return false;
        for (size_t j = 0; j < file.columns.size(); ++j) {
            const auto& c = file.chunks[g][j];
            // only text has a dictionary page, and its data page follows it
            const bool text = file.columns[j].type->physical == kByteArray;
            if (c.dictionary >= 0 && (!text || c.data <= c.dictionary || c.data - c.dictionary >= c.size)) return false;
            if ((c.codec != kUncompressed && c.codec != kZstd) || c.physical != file.columns[j].type->physical ||
                c.values != rows || c.offset < 0 || static_cast<uint64_t>(c.offset) != at || c.size <= 0 ||
                static_cast<uint64_t>(c.size) > footer - at)
                return false;
            // the rows lie in the decompressed bytes, themselves bounded by the file's
            const uint64_t raw = static_cast<uint64_t>(c.raw);
            if (c.raw <= 0 || (c.codec == kUncompressed ? raw != static_cast<uint64_t>(c.size)
                                                        : raw > kMaxExpansion * static_cast<uint64_t>(c.size)) ||
                static_cast<uint64_t>(rows) > kMaxRowsPerByte * raw)
                return false;
            at += static_cast<uint64_t>(c.size);
        }
    }
    if (at != footer) return false;
    return true;
}

// count int64 values of the DELTA_BINARY_PACKED run [p, end) into out, as
// delta_encode cuts them; false for anything else.
inline bool delta_decode(const uint8_t* p, const uint8_t* end, char* out, size_t count) {
    const auto varint = [&](uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64 && p < end; shift += 7) {
            const uint8_t b = *p++;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    const auto unzig = [](uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); };
    uint64_t block, minis, total, first;
    if (!varint(block) || !varint(minis) || !varint(total) || !varint(first)) return false;
    if (block != kDeltaBlock || minis != kDeltaMinis || total != count || count == 0) return false;
    uint64_t prev = unzig(first);
    std::memcpy(out, &prev, 8);
    uint8_t buf[kDeltaMini * 8 + 16] = {};
    size_t i = 1;
    while (i < count) {
        uint64_t lo;
        if (!varint(lo) || end - p < static_cast<ptrdiff_t>(kDeltaMinis)) return false;
        lo = unzig(lo);
        uint8_t width[kDeltaMinis];
        std::memcpy(width, p, kDeltaMinis);
        p += kDeltaMinis;
        for (size_t j = 0; j < kDeltaMinis && i < count; ++j) {
            const unsigned w = width[j];
            if (w > 64) return false;
            const size_t bytes = kDeltaMini * w / 8;
            if (static_cast<size_t>(end - p) < bytes) return false;
            std::memcpy(buf, p, bytes);
            p += bytes;
            const uint64_t keep = w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
            for (size_t k = 0; k < kDeltaMini && i < count; ++k, ++i) {
                const size_t bit = k * w, at = bit / 8, shift = bit % 8;
                uint64_t v;
                std::memcpy(&v, buf + at, 8);
                v >>= shift;
                if (shift && w + shift > 64) v |= static_cast<uint64_t>(buf[at + 8]) << (64 - shift);
                prev += lo + (v & keep);
                std::memcpy(out + i * 8, &prev, 8);
            }
        }
    }
    return true;
}

// What a page header says, of the fields the writer sets: body its bytes
// in the file, raw once decompressed.
struct PageHead {
    int64_t type = -1, raw = -1, body = -1, values = -1, encoding = -1;
    bool has_crc = false;  // files of earlier versions carry none
    uint32_t crc = 0;
};

inline PageHead page_head(Reader& r) {
    PageHead h;
    int16_t last = 0;
    for (auto f = r.field(last); f.type; f = r.field(last)) {
        if (f.id == 1) h.type = r.integer();
        else if (f.id == 2) h.raw = r.integer();
        else if (f.id == 3) h.body = r.integer();
        else if (f.id == 4 && f.type == Compact::kI32) h.has_crc = true, h.crc = static_cast<uint32_t>(r.integer());
        else if ((f.id == 5 || f.id == 7) && f.type == Compact::kStruct) {  // data or dictionary page
            int16_t l2 = 0;
            for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                if (g.id == 1) h.values = r.integer();
                else if (g.id == 2) h.encoding = r.integer();
                else r.skip(g.type);
            }
        } else r.skip(f.type);
    }
    return h;
}

// The body of the page whose header h was read up to p, which ends at end
// in the file: [p, end) itself, or decompressed into buf (p and end then
// point there). The one place pages are decompressed: the page's declared
// size is all that is asked for, bounded by its bytes in the file, and the
// result must have exactly that size. A page whose bytes do not match its
// checksum is not read.
inline bool page_body(int32_t codec, const PageHead& h, const uint8_t*& p, const uint8_t*& end,
                      std::vector<uint8_t>& buf) {
    const uint64_t body = static_cast<uint64_t>(end - p);
    if (h.body < 0 || static_cast<uint64_t>(h.body) != body || h.raw < 0) return false;
    if (h.has_crc) {
        uLong c = crc32(0L, Z_NULL, 0);
        for (const uint8_t* q = p; q < end;) {
            const uInt step = static_cast<uInt>(std::min<uint64_t>(static_cast<uint64_t>(end - q), uint64_t(1) << 30));
            c = crc32(c, q, step);
            q += step;
        }
        if (static_cast<uint32_t>(c) != h.crc) return false;
    }
    const uint64_t raw = static_cast<uint64_t>(h.raw);
    if (codec == kUncompressed) return raw == body;
    if (codec != kZstd || raw > kMaxExpansion * body) return false;
    buf.resize(static_cast<size_t>(raw));
    thread_local const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) return false;
    const size_t got = ZSTD_decompressDCtx(dctx.get(), buf.data(), buf.size(), p, static_cast<size_t>(body));
    if (ZSTD_isError(got) || got != raw) return false;
    p = buf.data();
    end = p + raw;
    return true;
}

// count values of the RLE / bit-packed hybrid [p, end), each w bits (at
// most 32), into out; false where the runs end early.
template <class T>
bool read_hybrid(const uint8_t* p, const uint8_t* end, unsigned w, T* out, size_t count) {
    const size_t value_bytes = (w + 7) / 8;
    const uint64_t keep = (uint64_t(1) << w) - 1;
    size_t i = 0;
    while (i < count) {
        uint64_t h = 0;  // run header: a varint
        for (int shift = 0;; shift += 7) {
            if (p >= end || shift > 63) return false;
            const uint8_t b = *p++;
            h |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        if (h & 1) {
            const uint64_t groups = h >> 1;
            if (groups > static_cast<uint64_t>(end - p) / std::max(1u, w)) return false;
            const size_t bytes = static_cast<size_t>(groups) * w;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(groups * 8, count - i));
            for (size_t k = 0; k < n; ++k, ++i) {
                const size_t bit = k * w, at = bit / 8;
                uint64_t v = 0;
                if (bytes - at >= 8) std::memcpy(&v, p + at, 8);
                else std::memcpy(&v, p + at, bytes - at);
                out[i] = static_cast<T>((v >> (bit % 8)) & keep);
            }
            p += bytes;
        } else {
            const uint64_t run = h >> 1;
            if (static_cast<size_t>(end - p) < value_bytes) return false;
            uint64_t v = 0;
            std::memcpy(&v, p, value_bytes);
            p += value_bytes;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(run, count - i));
            std::fill(out + i, out + i + n, static_cast<T>(v & keep));
            i += n;
        }
    }
    return true;
}

// One chunk (a single page) into rows [at, at + rows) of the output; body:
// room for its decompressed bytes.
inline bool read_chunk(const uint8_t* d, const PlainFile::Chunk& c, const PlainType* type, int64_t rows, char* out,
                       bool* missing_out, std::vector<uint8_t>& present, bool& any_missing, std::vector<uint8_t>& body) {
    const uint8_t* end = d + c.offset + c.size;
    Reader r(d + c.offset, end);
    const PageHead head = page_head(r);
    const uint8_t* p = r.pos();
    const bool delta = head.encoding == kDeltaBinaryPacked && type->physical == kInt64;
    if (head.type != kDataPage || (head.encoding != kPlain && !delta) || head.values != rows ||
        !page_body(c.codec, head, p, end, body) || end - p < 4)
        return false;
    uint32_t lv;
    std::memcpy(&lv, p, 4);
    p += 4;
    if (lv > static_cast<uint64_t>(end - p)) return false;
    const size_t item = type->itemsize;
    if (lv >= 2) {  // nothing missing: one run of ones, the values as they stand
        uint64_t h = 0;
        int shift = 0;
        const uint8_t* q = p;
        while (q < p + lv && shift < 64) {
            const uint8_t b = *q++;
            h |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
            shift += 7;
        }
        if (!(h & 1) && (h >> 1) >= static_cast<uint64_t>(rows) && q < p + lv && (*q & 1)) {
            const uint8_t* v = p + lv;
            if (delta) {
                std::memset(missing_out, 0, static_cast<size_t>(rows));
                return delta_decode(v, end, out, static_cast<size_t>(rows));
            }
            const size_t need = type->physical == kBoolean ? static_cast<size_t>((rows + 7) / 8) : rows * item;
            if (need > static_cast<size_t>(end - v)) return false;
            std::memset(missing_out, 0, static_cast<size_t>(rows));
            if (type->physical == kBoolean)
                for (int64_t i = 0; i < rows; ++i) out[i] = (v[i / 8] >> (i % 8)) & 1;
            else
                std::memcpy(out, v, need);
            return true;
        }
    }
    // Definition levels, bit width 1: RLE runs and bit-packed groups.
    present.resize(static_cast<size_t>(rows));
    if (!read_hybrid(p, p + lv, 1, present.data(), static_cast<size_t>(rows))) return false;
    p += lv;
    int64_t count = 0;
    for (int64_t i = 0; i < rows; ++i) count += present[i];
    if (count != rows) any_missing = true;
    for (int64_t i = 0; i < rows; ++i) missing_out[i] = !present[i];
    if (delta) {
        // The present values end to end at the front, then spread out from the back.
        if (count == 0 || !delta_decode(p, end, out, static_cast<size_t>(count))) return false;
        int64_t k = count;
        for (int64_t i = rows - 1; i >= 0; --i) {
            if (present[i])
                std::memmove(out + i * item, out + --k * item, item);
            else
                std::memset(out + i * item, 0, item);
        }
        return true;
    }
    const size_t need = type->physical == kBoolean ? static_cast<size_t>((count + 7) / 8) : count * item;
    if (need > static_cast<size_t>(end - p)) return false;
    if (type->physical == kBoolean) {
        int64_t k = 0;
        for (int64_t i = 0; i < rows; ++i) {
            if (!present[i]) {
                out[i] = 0;
                continue;
            }
            out[i] = (p[k / 8] >> (k % 8)) & 1;
            ++k;
        }
    } else if (count == rows) {
        std::memcpy(out, p, need);
    } else {
        for (int64_t i = 0; i < rows; ++i) {
            if (present[i]) {
                std::memcpy(out + i * item, p, item);
                p += item;
            } else {
                std::memset(out + i * item, 0, item);
            }
        }
    }
    return true;
}

// A text value in the file's bytes.
struct Bytes {
    const uint8_t* p;
    uint32_t n;
};
inline constexpr uint32_t kNoItem = UINT32_MAX;

// PLAIN byte arrays: count of them from [p, end) appended to items; false
// where they do not fit.
inline bool read_byte_arrays(const uint8_t* p, const uint8_t* end, size_t count, std::vector<Bytes>& items) {
    if (count > static_cast<size_t>(end - p) / 4) return false;
    items.reserve(items.size() + count);
    for (size_t k = 0; k < count; ++k) {
        if (end - p < 4) return false;
        uint32_t n;
        std::memcpy(&n, p, 4);
        p += 4;
        if (n > static_cast<uint64_t>(end - p)) return false;
        items.push_back({p, n});
        p += n;
    }
    return p == end;
}

// A text chunk: items its dictionary or, without one, its present values in
// row order; index[i] the item of row i (kNoItem where it is missing). The
// items point into d or, for a compressed chunk, into held, which the caller
// keeps as long as them; scratch: room for a page read and let go.
inline bool read_text_chunk(const uint8_t* d, const PlainFile::Chunk& c, int64_t rows, std::vector<Bytes>& items,
                            uint32_t* index, std::vector<uint8_t>& present, bool& any_missing,
                            std::vector<uint8_t>& held, std::vector<uint8_t>& scratch) {
    const uint8_t* end = d + c.offset + c.size;
    items.clear();
    bool dictionary = false;
    if (c.dictionary >= 0) {
        Reader r(d + c.dictionary, d + c.data);
        const PageHead head = page_head(r);
        const uint8_t* p = r.pos();
        const uint8_t* e = d + c.data;
        if (head.type != kDictionaryPage || (head.encoding != kPlain && head.encoding != kPlainDictionary) ||
            head.values < 0 || !page_body(c.codec, head, p, e, held) ||
            !read_byte_arrays(p, e, static_cast<size_t>(head.values), items))
            return false;
        dictionary = true;
    }
    Reader r(d + c.data, end);
    const PageHead head = page_head(r);
    const uint8_t* p = r.pos();
    const int64_t encoding = dictionary ? kRleDictionary : kPlain;
    if (head.type != kDataPage || (head.encoding != encoding && !(dictionary && head.encoding == kPlainDictionary)) ||
        head.values != rows || !page_body(c.codec, head, p, end, dictionary ? scratch : held) || end - p < 4)
        return false;
    uint32_t lv;
    std::memcpy(&lv, p, 4);
    p += 4;
    if (lv > static_cast<uint64_t>(end - p)) return false;
    present.resize(static_cast<size_t>(rows));
    if (!read_hybrid(p, p + lv, 1, present.data(), static_cast<size_t>(rows))) return false;
    p += lv;
    size_t count = 0;
    for (int64_t i = 0; i < rows; ++i) count += present[i];
    if (count != static_cast<size_t>(rows)) any_missing = true;
    if (dictionary) {
        // the indices of the present rows: a bit width, then the hybrid runs
        if (count == 0) {
            std::fill(index, index + rows, kNoItem);
            return true;
        }
        if (p >= end || *p > 32) return false;
        const unsigned w = *p++;
        if (!read_hybrid(p, end, w, index, count)) return false;
        for (size_t k = 0; k < count; ++k)
            if (index[k] >= items.size()) return false;
    } else {
        if (!read_byte_arrays(p, end, count, items)) return false;
        for (size_t k = 0; k < count; ++k) index[k] = static_cast<uint32_t>(k);
    }
    // the present rows' items at the front, spread out from the back
    size_t k = count;
    for (int64_t i = rows - 1; i >= 0; --i) index[i] = present[i] ? index[--k] : kNoItem;
    return true;
}

}  // namespace hlv_native::plain
