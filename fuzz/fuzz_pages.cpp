// The check of any writer's pages before DuckDB decodes them takes any
// bytes: it answers or names the damage, never reads outside the bytes or
// its decompressed pages and never overflows. Seeds: parquet-testing's
// small files (every codec, encoding and page version among them) and its
// damaged ones.
#include <cstdint>

#include "native/parquet_check.h"

namespace check = hlv_native::check;
namespace sizes = hlv_native::sizes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int k = 0; k < 2; ++k) {
        sizes::Read want;
        want.most = 64 << 20;  // as a read's memory bound keeps pages decompressed
        if (k) {  // one column of the row groups holding rows [1, 5)
            want.all_fields = false;
            want.positions = {0};
            want.rows_from = 1;
            want.rows_to = 5;
        }
        try {
            check::validate(data, size, want);
        } catch (const sizes::Damaged&) {
        } catch (const sizes::TooLarge&) {
        }
    }
    return 0;
}
