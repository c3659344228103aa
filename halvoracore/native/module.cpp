/*
 * Builds the hlv_native extension on import, passing one module object through the register
 * functions in turn. An exception from one of them makes the import fail, so Python never gets a
 * half-filled module.
 */
#include "native/native.h"

PYBIND11_MODULE(hlv_native, m) {
    m.doc() = "Native parts of the halvora engine: parsers, parquet and csv.";
    hlv_native::register_lang(m);
    hlv_native::register_parquet(m);
    hlv_native::register_parquet_sizes(m);
    hlv_native::register_parquet_check(m);
    hlv_native::register_csv(m);
    hlv_native::register_csv_write(m);
    hlv_native::register_xlsx_scan(m);
    hlv_native::register_checksum(m);
    hlv_native::register_kernels(m);
    hlv_native::register_sort(m);
    hlv_native::register_group(m);
    hlv_native::register_values(m);
    hlv_native::register_join(m);
    hlv_native::register_match(m);
    hlv_native::register_text_share(m);
}
