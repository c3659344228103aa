// The step-command text never throws, and whatever it reads writes back to
// a text that reads the same steps.
#include <cstdint>
#include <string>

#include "lang/dp_format.h"

using namespace halvoracore::lang;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const DpParseResult r = parse_dp(text);
    for (const DpError& e : r.errors)
        if (e.line < 1 || e.message.empty()) __builtin_trap();
    if (r.steps.empty()) return 0;
    const DpParseResult again = parse_dp(write_dp(r.steps));
    if (!again.errors.empty() || again.steps.size() != r.steps.size()) __builtin_trap();
    for (size_t i = 0; i < r.steps.size(); ++i)
        if (again.steps[i].step_type != r.steps[i].step_type || again.steps[i].params != r.steps[i].params)
            __builtin_trap();
    return 0;
}
