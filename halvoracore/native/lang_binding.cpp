#include "native/native.h"

namespace hlv_native {

void register_lang(pybind11::module_&) {}

}  // namespace hlv_native
