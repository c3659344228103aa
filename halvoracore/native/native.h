#pragma once
// The hlv_native extension module: each part registers its own functions.
#include <pybind11/pybind11.h>

namespace hlv_native {

// Filter and formula parsers, step-command text.
void register_lang(pybind11::module_& m);
// Parquet files and bytes through DuckDB.
void register_parquet(pybind11::module_& m);
// Called by register_parquet: the writer of plain numeric files.
void register_parquet_plain(pybind11::module_& m);
// Called by register_parquet_plain, and by the hlv_plain module alone: their reader.
void register_parquet_plain_read(pybind11::module_& m);
// What a parquet read declares it takes, from the footer and page headers; in both modules.
void register_parquet_sizes(pybind11::module_& m);
// The pages of any writer's file checked before DuckDB decodes them.
void register_parquet_check(pybind11::module_& m);
// csv files read in parallel, as pandas.read_csv reads them.
void register_csv(pybind11::module_& m);
// A frame's rows written as csv, the bytes to_csv writes, on every core.
void register_csv_write(pybind11::module_& m);
// CRC-32 of large buffers, summed in parallel.
void register_checksum(pybind11::module_& m);
// A worksheet's extent counted as its XML streams past.
void register_xlsx_scan(pybind11::module_& m);
// What the frame kernels share: a cancellation turned back into its exception.
void register_kernels(pybind11::module_& m);
// The stable order of a frame's rows by its keys, sorted on every core.
void register_sort(pybind11::module_& m);
// Groups of a frame's rows and their aggregations, with pandas' arithmetic.
void register_group(pybind11::module_& m);
// A column's distinct values and counts, a float column's figures.
void register_values(pybind11::module_& m);
// The row pairs of a join on one or several keys, found on every core.
void register_join(pybind11::module_& m);
// A text column's startswith, endswith and contains, on every core.
void register_match(pybind11::module_& m);
// Equal texts of two columns made one str object.
void register_text_share(pybind11::module_& m);

}  // namespace hlv_native
