#include <duckdb.h>

#include "native/native.h"

namespace hlv_native {

void register_parquet(pybind11::module_& m) {
    m.def("duckdb_version", [] { return std::string(duckdb_library_version()); },
          "The DuckDB release the parquet bridge was built with.");
}

}  // namespace hlv_native
