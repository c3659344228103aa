#!/usr/bin/env python3
"""One table of every benchmark's measures: ours beside the plain library call
for the same work, their ratio, and the goal.

Reads the Google Benchmark JSON files (--benchmark_out_format=json) given as
arguments; each run carries its measures in its label (a JSON list, see
bench/bench_pairs.h) and counters ours_<i>, base_<i>."""
import json
import sys

GOALS = {
    "ratio_at_most": lambda ours, base, limit: base > 0 and ours / base <= limit,
    "ours_at_most": lambda ours, base, limit: ours <= limit,
    "ours_at_least": lambda ours, base, limit: ours >= limit,
    "excess_at_most": lambda ours, base, limit: ours - base <= limit,
    "off_by_pct_at_most": lambda ours, base, limit: base > 0 and abs(ours - base) / base * 100 <= limit,
}


def number(v, unit):
    if unit == "rows":
        return "{:,.0f}".format(v)
    if abs(v) >= 100:
        text = "{:,.0f}".format(v)
    elif abs(v) >= 1:
        text = "%.1f" % v
    else:
        text = "%.3g" % v
    return text + ("%" if unit == "%" else " " + unit)


def goal_text(kind, limit, unit):
    u = "%" if unit == "%" else " " + unit
    return {
        "ratio_at_most": "ratio ≤ %g" % limit,
        "ours_at_most": "≤ %g%s" % (limit, u),
        "ours_at_least": "≥ %g%s" % (limit, u),
        "excess_at_most": "≤ baseline + %g%s" % (limit, u),
        "off_by_pct_at_most": "within %g %%" % limit,
    }.get(kind, "report")


def measures(path):
    """(binary, measure, ours, base, unit, goal kind, limit, note) of one results file."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    binary = data.get("context", {}).get("executable", path).rsplit("/", 1)[-1]
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate" or "error_message" in run:
            continue
        label = run.get("label", "")
        if not label.startswith("["):
            continue
        for i, m in enumerate(json.loads(label)):
            yield (binary, m["measure"], float(run.get("ours_%d" % i, 0)), float(run.get("base_%d" % i, 0)),
                   m.get("unit", "ms"), m.get("goal", "report"), float(m.get("limit", 0)), m.get("note", ""))


def cell(text):
    return str(text).replace("|", "\\|")


def main(paths):
    rows = []
    failed = []
    for p in paths:
        try:
            found = list(measures(p))
        except (OSError, ValueError) as e:
            failed.append("%s: %s" % (p, e))
            continue
        if not found:
            failed.append("%s: no measures" % p)
        rows.extend(found)
    print("| benchmark | measure | ours | baseline | ratio | goal | met |")
    print("|---|---|---|---|---|---|---|")
    missed = 0
    for binary, name, ours, base, unit, kind, limit, note in rows:
        check = GOALS.get(kind)
        met = "–" if check is None else ("met" if check(ours, base, limit) else "missed")
        missed += met == "missed"
        ratio = "%.2f" % (ours / base) if base > 0 else "–"
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            cell(binary), cell(name + (" (%s)" % note if note else "")), number(ours, unit),
            number(base, unit) if base > 0 else "–", ratio, goal_text(kind, limit, unit), met))
    for f in failed:
        print("no figures from %s" % f)
    print("\n%d measures, %d goals missed" % (len(rows), missed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
