// A measure of `make bench`: our figure beside the plain library call doing
// the same work in the same run, and the goal it is held to. Benchmarks hand
// their measures to report(); it puts them into the run's label (as JSON) and
// counters, so scripts/bench_table.py can read every benchmark's
// --benchmark_format=json output and print one table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench_pairs {

// What a goal limits.
enum class Goal {
    ratio_at_most,       // ours ÷ baseline ≤ limit
    ours_at_most,        // ours ≤ limit, in the measure's unit
    ours_at_least,       // ours ≥ limit
    excess_at_most,      // ours − baseline ≤ limit
    off_by_pct_at_most,  // |ours − baseline| ÷ baseline ≤ limit %
    report,              // no goal: shown for information
};

struct Measure {
    std::string name;  // what is measured, ÷ what it is compared with
    double ours = 0;
    double base = 0;  // 0 when nothing compares
    Goal goal = Goal::report;
    double limit = 0;
    std::string unit = "ms";
    std::string note = {};
};

inline const char* goal_name(Goal g) {
    switch (g) {
    case Goal::ratio_at_most: return "ratio_at_most";
    case Goal::ours_at_most: return "ours_at_most";
    case Goal::ours_at_least: return "ours_at_least";
    case Goal::excess_at_most: return "excess_at_most";
    case Goal::off_by_pct_at_most: return "off_by_pct_at_most";
    case Goal::report: break;
    }
    return "report";
}

inline std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

inline void report(benchmark::State& state, const std::vector<Measure>& measures) {
    std::string label = "[";
    for (size_t i = 0; i < measures.size(); ++i) {
        const Measure& m = measures[i];
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.17g", m.limit);
        label += (i ? ", " : "") + std::string("{\"measure\": ") + json_text(m.name) + ", \"unit\": " + json_text(m.unit) +
                 ", \"goal\": \"" + goal_name(m.goal) + "\", \"limit\": " + limit + ", \"note\": " + json_text(m.note) +
                 "}";
        const std::string n = std::to_string(i);
        state.counters["ours_" + n] = m.ours;
        state.counters["base_" + n] = m.base;
        state.counters["ratio_" + n] = m.base > 0 ? m.ours / m.base : 0;
    }
    state.SetLabel(label + "]");
}

inline double ms_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Ours and the baseline in turn, so a machine busy with other work weighs on
// both alike; the best time of each.
inline std::pair<double, double> best_in_turn(int reps, const std::function<void()>& ours,
                                              const std::function<void()>& base,
                                              const std::function<void()>& between = {}) {
    double o = 1e300, b = 1e300;
    for (int i = 0; i < reps; ++i) {
        if (between) between();
        o = std::min(o, ms_of(ours));
        if (between) between();
        b = std::min(b, ms_of(base));
    }
    return {o, b};
}

}  // namespace bench_pairs
