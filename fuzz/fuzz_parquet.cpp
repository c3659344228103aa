// The reader of the studio's own parquet files (a user opens any file, a
// node sends frames) takes any bytes: it answers false or reads the columns,
// never reads outside the bytes and never asks for more memory than they can
// describe. So does the judge of any writer's file before DuckDB reads it:
// it answers a size or the damage. Seeds: small files of numbers, texts,
// masks and row groups as the writer makes them, and other writers' files
// (decimals, nested columns).
#include <cstdint>
#include <memory>
#include <vector>

#include "native/parquet_plain.h"
#include "native/parquet_sizes.h"

using namespace hlv_native::plain;
namespace sizes = hlv_native::sizes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int k = 0; k < 2; ++k) {
        sizes::Read want;
        if (k) {  // one column of the row groups holding rows [1, 5), the footer within 1 MB
            want.all_fields = false;
            want.positions = {0};
            want.rows_from = 1;
            want.rows_to = 5;
            want.most = 1 << 20;
        }
        try {
            sizes::declared(data, size, want);
        } catch (const sizes::Damaged&) {
        } catch (const sizes::TooLarge&) {
        }
    }
    PlainFile file;
    try {
        if (!parse_footer(data, size, file)) return 0;
    } catch (const Reader::Bad&) {
        return 0;
    }
    uint64_t nrows = 0;
    for (int64_t rows : file.group_rows) nrows += static_cast<uint64_t>(rows);
    // Rows cost bytes of each column's chunk, once decompressed: no file
    // claims many times its size.
    if (nrows > kMaxRowsPerByte * kMaxExpansion * static_cast<uint64_t>(size)) __builtin_trap();
    std::vector<uint8_t> present, held, scratch;
    std::vector<Bytes> items;
    for (size_t j = 0; j < file.columns.size(); ++j) {
        const PlainType* type = file.columns[j].type;
        if (type->physical == kByteArray) {
            // texts: each row's item lies in the bytes, within its chunk's items
            std::unique_ptr<uint32_t[]> index(new uint32_t[nrows + 1]);
            uint64_t at = 0;
            for (size_t g = 0; g < file.chunks.size(); ++g) {
                bool any_missing = false;
                try {
                    if (read_text_chunk(data, file.chunks[g][j], file.group_rows[g], items, index.get() + at, present,
                                        any_missing, held, scratch)) {
                        const bool in_held = file.chunks[g][j].codec != kUncompressed;
                        const uint8_t* lo = in_held ? held.data() : data;
                        const uint8_t* hi = in_held ? held.data() + held.size() : data + size;
                        for (int64_t i = 0; i < file.group_rows[g]; ++i) {
                            const uint32_t k = index[at + i];
                            if (k == kNoItem) continue;
                            if (k >= items.size() || items[k].p < lo || items[k].p + items[k].n > hi)
                                __builtin_trap();
                        }
                    }
                } catch (const Reader::Bad&) {
                }
                at += static_cast<uint64_t>(file.group_rows[g]);
            }
            continue;
        }
        std::unique_ptr<char[]> out(new char[nrows * type->itemsize + 1]);
        std::unique_ptr<bool[]> missing(new bool[nrows + 1]);
        uint64_t at = 0;
        for (size_t g = 0; g < file.chunks.size(); ++g) {
            bool any_missing = false;
            try {
                read_chunk(data, file.chunks[g][j], type, file.group_rows[g], out.get() + at * type->itemsize,
                           missing.get() + at, present, any_missing, scratch);
            } catch (const Reader::Bad&) {
            }
            at += static_cast<uint64_t>(file.group_rows[g]);
        }
    }
    return 0;
}
