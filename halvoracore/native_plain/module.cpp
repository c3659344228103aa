// hlv_plain: the reader of the files the native parquet writer makes, and
// nothing else. A process that only reads those (a Dask worker of the node)
// imports this instead of hlv_native, which loads DuckDB: some 10 MB less in
// each such process. Any other file still goes to hlv_native.
#include "native/native.h"

PYBIND11_MODULE(hlv_plain, m) {
    m.doc() = "The plain parquet reader alone; use hlv_engine.io.parquet instead.";
    hlv_native::register_parquet_plain_read(m);
    hlv_native::register_parquet_sizes(m);
    hlv_native::register_kernels(m);
}
