#pragma once
// What a parquet file of any writer declares a read of some of its columns
// and row groups will take, judged from its footer and its pages' headers
// before any page is decompressed: a few kilobytes of brotli can declare
// gigabytes of text. A reader trusts nothing of it: a footer or page header
// that cannot be read, a chunk or page outside the file, a size below zero
// or a decimal its type cannot hold answers with the reason, the file is
// then not handed to a decoder. Kept free of Python so the fuzz target
// builds it alone.
#include <cstdint>
#include <string>
#include <vector>

#include "native/parquet_plain.h"

namespace hlv_native::sizes {

using plain::Compact;
using plain::Reader;

enum : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

struct Leaf {
    int32_t physical = -1, type_length = -1, converted = -1, scale = -1, precision = -1;
    // a DECIMAL logicalType's own digits and scale, when it has one
    int32_t logical_scale = -1, logical_precision = -1;
    bool logical_decimal = false;
    int32_t repetition = kRequired;
    // the levels along its path, from the root down
    int max_def = 0, max_rep = 0;
    std::string name;  // its top-level field's, for refusals
};

struct ChunkMeta {
    int64_t num_values = -1, uncompressed = -1, compressed = -1, data = -1, dictionary = -1;
    int32_t codec = -1;
    bool elsewhere = false;  // its bytes are in another file
};

struct Footer {
    std::vector<Leaf> leaves;
    // per top-level column, its leaves [first, end)
    std::vector<std::pair<size_t, size_t>> fields;
    std::vector<int64_t> group_rows;
    std::vector<std::vector<ChunkMeta>> chunks;  // [row group][leaf]
    std::vector<std::pair<std::string, std::string>> kv;  // key-value metadata
    size_t data_end = 0;  // where the footer starts
};

struct Damaged {
    std::string why;
};
// A footer whose metadata alone takes more than a read may: bytes, as far
// as it was read.
struct TooLarge {
    uint64_t bytes;
};
// What a reader holds of each column chunk and schema element of a footer
// (DuckDB's objects are of this order; ours smaller).
inline constexpr uint64_t kMetaBytes = 256;

inline constexpr uint64_t kSaturated = UINT64_MAX / 4;

inline uint64_t add(uint64_t a, uint64_t b) { return a + b > kSaturated || a + b < a ? kSaturated : a + b; }
inline uint64_t mul(uint64_t a, uint64_t b) { return b && a > kSaturated / b ? kSaturated : a * b; }

// Bytes a value takes once decoded, by its physical type: text and
// fixed-length bytes as a string reference, at the least.
inline uint64_t width(const Leaf& l) {
    switch (l.physical) {
        case 0: return 1;
        case 1:
        case 4: return 4;
        case 2:
        case 5: return 8;
        case 3: return 12;
        case 7: return l.type_length > 16 ? static_cast<uint64_t>(l.type_length) : 16;
        default: return 16;
    }
}

// What DuckDB's schema takes on trust: counts and lengths not below 0, a
// decimal's digits within its decimal types (at most 38; up to 1000 in
// bytes, which the engine reads as their bytes and makes exact decimals
// of), none of them after the point beyond its digits.
inline void check_element(int32_t children, const Leaf& l, size_t index) {
    const std::string which = "its schema's element " + std::to_string(index + 1);
    if (children < 0 || l.type_length < -1 || (l.physical == 7 && children == 0 && l.type_length < 1))
        throw Damaged{which + " declares a count or length below zero"};
    const auto decimal = [&](int32_t precision, int32_t scale) {
        const int32_t most = l.physical == 6 || l.physical == 7 ? 1000 : 38;
        if (precision < 1 || precision > most || scale < 0 || scale > precision)
            throw Damaged{which + " is a decimal of " + std::to_string(precision) + " digits, " +
                          std::to_string(scale) + " of them after the point"};
    };
    if (l.converted == 5) decimal(l.precision, l.scale);
    if (l.logical_decimal) decimal(l.logical_precision, l.logical_scale);
}

inline constexpr int kMaxDepth = 255;

// The schema's elements in file order into leaves and top-level fields.
inline void shape(const std::vector<std::pair<int32_t, Leaf>>& elements, Footer& f) {
    if (elements.empty()) throw Damaged{"its footer holds no schema"};
    // depth-first: each element with children takes the next ones
    size_t at = 1;
    const std::string* name = nullptr;
    const auto walk = [&](auto&& self, int depth, int def, int rep) -> void {
        // deeper than any writer nests (100 levels are legal and read), so a
        // footer cannot make a reader recurse without end
        if (depth > kMaxDepth) throw Damaged{"its schema nests more than 255 levels deep"};
        if (at >= elements.size()) throw Damaged{"its schema's nesting does not add up"};
        const auto& [children, leaf] = elements[at++];
        if (leaf.repetition == kOptional) ++def;
        else if (leaf.repetition == kRepeated) ++def, ++rep;
        if (children <= 0) {
            f.leaves.push_back(leaf);
            f.leaves.back().max_def = def;
            f.leaves.back().max_rep = rep;
            f.leaves.back().name = *name;
            return;
        }
        for (int32_t c = 0; c < children; ++c) self(self, depth + 1, def, rep);
    };
    const int32_t top = elements[0].first;
    if (top < 0 || static_cast<uint64_t>(top) > elements.size()) throw Damaged{"its schema's nesting does not add up"};
    for (int32_t i = 0; i < top; ++i) {
        const size_t first = f.leaves.size();
        if (at < elements.size()) name = &elements[at].second.name;
        walk(walk, 1, 0, 0);
        f.fields.emplace_back(first, f.leaves.size());
    }
    if (at != elements.size()) throw Damaged{"its schema's nesting does not add up"};
}

inline ChunkMeta chunk_meta(Reader& r) {
    ChunkMeta c;
    int16_t last = 0;
    for (auto k = r.field(last); k.type; k = r.field(last)) {
        if (k.id == 1 && k.type == Compact::kBinary) {
            c.elsewhere = !r.binary().empty();
        } else if (k.id == 3 && k.type == Compact::kStruct) {
            int16_t l2 = 0;
            for (auto q = r.field(l2); q.type; q = r.field(l2)) {
                if (q.id == 4 && q.type == Compact::kI32) c.codec = static_cast<int32_t>(r.integer());
                else if (q.id == 5 && q.type == Compact::kI64) c.num_values = r.integer();
                else if (q.id == 6 && q.type == Compact::kI64) c.uncompressed = r.integer();
                else if (q.id == 7 && q.type == Compact::kI64) c.compressed = r.integer();
                else if (q.id == 9 && q.type == Compact::kI64) c.data = r.integer();
                else if (q.id == 11 && q.type == Compact::kI64) c.dictionary = r.integer();
                else r.skip(q.type);
            }
        } else {
            r.skip(k.type);
        }
    }
    return c;
}

// The footer of the file d[0, n); Damaged for one that cannot be read.
inline Footer read_footer(const uint8_t* d, size_t n, uint64_t most = UINT64_MAX) {
    if (n >= 12 && std::memcmp(d + n - 4, "PARE", 4) == 0)
        throw Damaged{"it is encrypted, and an encrypted parquet file cannot be read"};
    if (n < 12 || std::memcmp(d, "PAR1", 4) != 0 || std::memcmp(d + n - 4, "PAR1", 4) != 0)
        throw Damaged{"it is not a parquet file (or is cut short)"};
    uint32_t len;
    std::memcpy(&len, d + n - 8, 4);
    if (len > n - 12) throw Damaged{"its footer is longer than the file"};
    Footer f;
    f.data_end = n - 8 - len;
    std::vector<std::pair<int32_t, Leaf>> elements;
    uint64_t entries = 0;
    const auto kept = [&] {
        if (mul(++entries, kMetaBytes) > most) throw TooLarge{mul(entries, kMetaBytes)};
    };
    try {
        Reader r(d + n - 8 - len, d + n - 8);
        int16_t last = 0;
        for (auto fld = r.field(last); fld.type; fld = r.field(last)) {
            if (fld.id == 2 && fld.type == Compact::kList) {
                const auto [elem, count] = r.list();
                if (elem != Compact::kStruct) throw Damaged{"its schema cannot be read"};
                for (uint64_t i = 0; i < count; ++i) {
                    int32_t children = 0;
                    Leaf l;
                    int16_t l2 = 0;
                    for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                        if (g.id == 4 && g.type == Compact::kBinary) {
                            l.name = r.binary();
                            continue;
                        }
                        if (g.type != Compact::kI32 && g.id != 10) {
                            r.skip(g.type);
                            continue;
                        }
                        switch (g.id) {
                            case 1: l.physical = static_cast<int32_t>(r.integer()); break;
                            case 2: l.type_length = static_cast<int32_t>(r.integer()); break;
                            case 3: l.repetition = static_cast<int32_t>(r.integer()); break;
                            case 5: children = static_cast<int32_t>(r.integer()); break;
                            case 6: l.converted = static_cast<int32_t>(r.integer()); break;
                            case 7: l.scale = static_cast<int32_t>(r.integer()); break;
                            case 8: l.precision = static_cast<int32_t>(r.integer()); break;
                            case 10: {
                                // logicalType, a union: DECIMAL (5) carries scale and precision
                                if (g.type != Compact::kStruct) {
                                    r.skip(g.type);
                                    break;
                                }
                                int16_t l3 = 0;
                                for (auto u = r.field(l3); u.type; u = r.field(l3)) {
                                    if (u.id != 5 || u.type != Compact::kStruct) {
                                        r.skip(u.type);
                                        continue;
                                    }
                                    l.logical_decimal = true;
                                    int16_t l4 = 0;
                                    for (auto v = r.field(l4); v.type; v = r.field(l4)) {
                                        if (v.id == 1 && v.type == Compact::kI32)
                                            l.logical_scale = static_cast<int32_t>(r.integer());
                                        else if (v.id == 2 && v.type == Compact::kI32)
                                            l.logical_precision = static_cast<int32_t>(r.integer());
                                        else r.skip(v.type);
                                    }
                                }
                                break;
                            }
                            default: r.integer();
                        }
                    }
                    kept();
                    check_element(children, l, elements.size());
                    elements.emplace_back(children, l);
                }
            } else if (fld.id == 4 && fld.type == Compact::kList) {
                const auto [elem, count] = r.list();
                if (elem != Compact::kStruct) throw Damaged{"its row groups cannot be read"};
                for (uint64_t g = 0; g < count; ++g) {
                    kept();
                    f.chunks.emplace_back();
                    int64_t rows = -1;
                    int16_t l2 = 0;
                    for (auto h = r.field(l2); h.type; h = r.field(l2)) {
                        if (h.id == 3 && h.type == Compact::kI64) {
                            rows = r.integer();
                        } else if (h.id == 1 && h.type == Compact::kList) {
                            const auto [e2, nc] = r.list();
                            if (e2 != Compact::kStruct) throw Damaged{"its row groups cannot be read"};
                            for (uint64_t c = 0; c < nc; ++c) {
                                kept();
                                f.chunks.back().push_back(chunk_meta(r));
                            }
                        } else {
                            r.skip(h.type);
                        }
                    }
                    f.group_rows.push_back(rows);
                }
            } else if (fld.id == 5 && fld.type == Compact::kList) {
                const auto [elem, count] = r.list();
                for (uint64_t i = 0; i < count; ++i) {
                    std::string key, value;
                    int16_t l2 = 0;
                    for (auto g = r.field(l2); g.type; g = r.field(l2)) {
                        if (g.id == 1 && g.type == Compact::kBinary) key = r.binary();
                        else if (g.id == 2 && g.type == Compact::kBinary) value = r.binary();
                        else r.skip(g.type);
                    }
                    f.kv.emplace_back(std::move(key), std::move(value));
                }
            } else {
                r.skip(fld.type);
            }
        }
    } catch (const Reader::Bad&) {
        throw Damaged{"its footer cannot be read"};
    }
    shape(elements, f);
    for (size_t g = 0; g < f.chunks.size(); ++g) {
        if (f.group_rows[g] < 0) throw Damaged{"row group " + std::to_string(g + 1) + " declares no row count"};
        if (f.chunks[g].size() != f.leaves.size())
            throw Damaged{"row group " + std::to_string(g + 1) + " does not have a chunk for each column"};
    }
    return f;
}

// The pages' declared bytes once decompressed of one chunk, read from their
// headers in [start of the chunk, footer).
// The pages of a chunk as their headers declare them: their bytes once
// decompressed, and for a dictionary page the longest value it can hold
// (every other value takes at least its 4-byte length).
struct Pages {
    uint64_t bytes = 0, longest = 0;
};

// What DuckDB's read holds per page beyond its bytes (measured on files of
// tens of thousands of small pages: some 4 KB each).
inline constexpr uint64_t kPageBytes = 4096;

inline Pages pages_size(const uint8_t* d, size_t data_end, const ChunkMeta& c, size_t g) {
    const std::string where = "a column of row group " + std::to_string(g + 1);
    Pages total;
    int64_t start = c.data;
    if (c.dictionary >= 4 && c.dictionary < c.data) start = c.dictionary;
    if (start < 4 || static_cast<uint64_t>(start) >= data_end) throw Damaged{where + " lies outside the file"};
    int64_t values = 0;
    size_t at = static_cast<size_t>(start);
    while (values < c.num_values) {
        if (at >= data_end) throw Damaged{where + " holds fewer values than it declares"};
        Reader r(d + at, d + data_end);
        int64_t type = -1, uncompressed = -1, compressed = -1, page_values = -1, entries = -1;
        try {
            int16_t last = 0;
            for (auto f = r.field(last); f.type; f = r.field(last)) {
                if (f.id == 1 && f.type == Compact::kI32) type = r.integer();
                else if (f.id == 2 && f.type == Compact::kI32) uncompressed = r.integer();
                else if (f.id == 3 && f.type == Compact::kI32) compressed = r.integer();
                else if ((f.id == 5 || f.id == 8) && f.type == Compact::kStruct) {  // data page, v1 or v2
                    int16_t l2 = 0;
                    for (auto h = r.field(l2); h.type; h = r.field(l2)) {
                        if (h.id == 1 && h.type == Compact::kI32) page_values = r.integer();
                        else r.skip(h.type);
                    }
                } else if (f.id == 7 && f.type == Compact::kStruct) {  // dictionary page
                    int16_t l2 = 0;
                    for (auto h = r.field(l2); h.type; h = r.field(l2)) {
                        if (h.id == 1 && h.type == Compact::kI32) entries = r.integer();
                        else r.skip(h.type);
                    }
                } else r.skip(f.type);
            }
        } catch (const Reader::Bad&) {
            throw Damaged{"a page header of " + where + " cannot be read"};
        }
        if (type < 0 || uncompressed < 0 || compressed < 0)
            throw Damaged{"a page header of " + where + " declares no size"};
        at = static_cast<size_t>(r.pos() - d);
        if (static_cast<uint64_t>(compressed) > data_end - at) throw Damaged{"a page of " + where + " runs past the data"};
        at += static_cast<size_t>(compressed);
        total.bytes = add(total.bytes, add(static_cast<uint64_t>(uncompressed), kPageBytes));
        if (type == 2) {  // DICTIONARY_PAGE
            const uint64_t others = entries > 1 ? 4 * static_cast<uint64_t>(entries - 1) : 0;
            const uint64_t u = static_cast<uint64_t>(uncompressed);
            total.longest = std::max(total.longest, u > others ? u - others : 0);
        }
        if (type == 0 || type == 3) {  // DATA_PAGE, DATA_PAGE_V2
            if (page_values < 0) throw Damaged{"a page header of " + where + " declares no value count"};
            values += page_values;
            if (values < 0) throw Damaged{"a page header of " + where + " declares too many values"};
        }
    }
    return total;
}

// rows_from/rows_to: the row groups read are those holding rows of
// [rows_from, rows_to) (to < 0: to the end); leaves: those of the fields
// at positions (all when empty and all_fields). The bytes such a read takes
// by what the file declares: per chunk, the larger of its data once
// decompressed (footer and page headers) and its values at their width.
// A text (BYTE_ARRAY) chunk with a dictionary: DuckDB makes each row's value a copy of
// its entry, a chunk of its rows at a time, so a few long entries declared
// in a small page become as many copies as rows. Per field read, the rows
// of one of DuckDB's chunks at the longest entry its dictionaries can hold.
inline constexpr uint64_t kDuckChunkRows = 2048;

struct Read {
    int64_t rows_from = 0, rows_to = -1;
    std::vector<int64_t> positions;
    bool all_fields = true;
    uint64_t most = UINT64_MAX;  // past it, the footer is read no further
    size_t threads = 1;  // the cores a page check may use
};

// The top-level fields a read takes, in the order asked; Damaged for a
// position the file does not have.
inline std::vector<size_t> fields_read(const Footer& f, const Read& want) {
    std::vector<size_t> fields;
    if (want.all_fields) {
        for (size_t p = 0; p < f.fields.size(); ++p) fields.push_back(p);
    } else {
        for (int64_t p : want.positions) {
            if (p < 0 || static_cast<uint64_t>(p) >= f.fields.size()) throw Damaged{"it has no such column"};
            fields.push_back(static_cast<size_t>(p));
        }
    }
    return fields;
}

// Per row group, whether it holds rows of [rows_from, rows_to).
inline std::vector<bool> groups_read(const Footer& f, const Read& want) {
    std::vector<bool> out(f.chunks.size(), false);
    int64_t first = 0;
    for (size_t g = 0; g < f.chunks.size(); ++g) {
        const int64_t rows = f.group_rows[g];
        const int64_t end = first + rows < first ? INT64_MAX : first + rows;
        out[g] = end > want.rows_from && (want.rows_to < 0 || first < want.rows_to);
        first = end;
    }
    return out;
}

struct Declared {
    uint64_t bytes = 0;
    // per field read (in the order asked): kDuckChunkRows × its longest dictionary entry
    std::vector<uint64_t> dictionary_chunk;
};

inline Declared declared(const uint8_t* d, size_t n, const Read& want) {
    const Footer f = read_footer(d, n, want.most);
    const size_t data_end = f.data_end;
    const std::vector<size_t> fields = fields_read(f, want);
    const std::vector<bool> wanted = groups_read(f, want);
    Declared out;
    out.bytes = mul(f.leaves.size() + f.chunks.size() * (1 + f.leaves.size()), kMetaBytes);
    out.dictionary_chunk.assign(fields.size(), 0);
    for (size_t g = 0; g < f.chunks.size(); ++g) {
        if (!wanted[g]) continue;
        const int64_t rows = f.group_rows[g];
        for (size_t k = 0; k < fields.size(); ++k) {
            for (size_t j = f.fields[fields[k]].first; j < f.fields[fields[k]].second; ++j) {
                const ChunkMeta& c = f.chunks[g][j];
                if (c.elsewhere) throw Damaged{"its data is in another file"};
                if (c.num_values < 0 || c.uncompressed < 0 || c.compressed < 0 || c.data < 0)
                    throw Damaged{"a column of row group " + std::to_string(g + 1) + " declares no size"};
                const Pages pages = pages_size(d, data_end, c, g);
                uint64_t bytes = std::max(static_cast<uint64_t>(c.uncompressed), pages.bytes);
                // every row has a value in each column, if only a missing one
                const uint64_t values = static_cast<uint64_t>(std::max(c.num_values, rows));
                bytes = std::max(bytes, mul(values, width(f.leaves[j])));
                out.bytes = add(out.bytes, bytes);
                // only BYTE_ARRAY entries vary in length: those of other
                // types are their width, counted above
                if (f.leaves[j].physical == 6)
                    out.dictionary_chunk[k] =
                        std::max(out.dictionary_chunk[k], mul(std::min(values, kDuckChunkRows), pages.longest));
            }
        }
    }
    return out;
}

}  // namespace hlv_native::sizes
