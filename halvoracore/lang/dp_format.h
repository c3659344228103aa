#pragma once
// The ".dp" step-command text: one step per line, "KIND NAME=value; ...",
// values written as JSON plus Timestamp(...)/Timedelta(...). The layout is
// described in DP_FORMAT.md beside this file.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvoracore::lang {

struct DpValue {
    enum class Type { Null, Bool, Int, Float, Str, List, Dict, Timestamp, Timedelta };

    Type type = Type::Null;
    bool flag = false;
    // Int: decimal digits with an optional "-" (any size). Str: UTF-8.
    // Timestamp: the zone name, empty for a naive stamp.
    std::string text;
    double real = 0;
    // Timestamp: nanoseconds since the epoch (UTC for an aware stamp, the
    // wall time counted as UTC for a naive one). Timedelta: nanoseconds.
    int64_t ns = 0;
    std::vector<DpValue> items;
    std::vector<std::pair<std::string, DpValue>> entries;  // order kept

    bool operator==(const DpValue& o) const;
    bool operator!=(const DpValue& o) const { return !(*this == o); }
};

struct DpStep {
    std::string step_type;
    std::vector<std::pair<std::string, DpValue>> params;  // order kept
    int line = 0;  // where parse_dp read it; the writer ignores it
};

struct DpError {
    int line;  // from 1
    std::string message;
};

struct DpParseResult {
    std::vector<DpStep> steps;
    std::vector<DpError> errors;
};

// Never throws: a bad line becomes an error with its number and gives no step.
DpParseResult parse_dp(const std::string& text);

// One line per step; a step that runs the user's code is preceded by a
// comment asking for review. Throws std::invalid_argument for what the text
// cannot hold: LOAD/SAVE, an unknown kind or parameter, a secret.
std::string write_dp(const std::vector<DpStep>& steps);

// True for RUN_CODE and for RUN_FORMULA with UDF code: such a step runs the
// user's own Python code, so the studio shows it for review first.
bool dp_step_runs_code(const DpStep& step);

}  // namespace halvoracore::lang
