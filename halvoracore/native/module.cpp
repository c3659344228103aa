#include "native/native.h"

PYBIND11_MODULE(hlv_native, m) {
    m.doc() = "Native parts of the halvora engine: parsers and parquet.";
    hlv_native::register_lang(m);
    hlv_native::register_parquet(m);
}
