/*
 * Puts parse_formula through the shared harness, which checks its tree or error.
 */
#include "fuzz_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::run(data, size, halvoracore::lang::parse_formula);
}
