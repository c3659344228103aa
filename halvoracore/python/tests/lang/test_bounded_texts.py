"""Texts that would never end or would exhaust memory: each is refused with
its message, in a child process capped at 1 GB of address space. A payload
that ran to its end leaves a marker file."""
import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, os, resource, subprocess, sys, time
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import pandas as pd
from hlv_engine.lang import filter_eval, formula_eval
from hlv_engine import limits
kind, text, marker, seconds, crowd = sys.argv[1:6]
seconds = float(seconds)
df = pd.DataFrame({"t": ["ab", "c", "ab"], "n": [1, 2, 3], "r": ["x", "y", "a" * 36 + "b"]})
# a crowded machine: this process shares one CPU with busy ones, so it gets
# far less CPU time than the clock shows
burners = []
if int(crowd):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(int(crowd))]
    time.sleep(0.2)
started = time.monotonic()
try:
    if kind == "filter":
        limits.run_with_time_limit(lambda: filter_eval.apply_filter(df, text), seconds)
    elif kind == "instant":
        formula_eval.instant_eval(text, df, 2, time_limit=seconds)
    else:
        limits.run_with_time_limit(lambda: formula_eval.apply_formula(df, "out", text), seconds)
    open(marker, "w").close()
    res = {"ok": True}
except BaseException as e:
    res = {"ok": False, "kind": type(e).__name__, "msg": str(e)}
took = time.monotonic() - started
for b in burners:
    b.kill()
    b.wait()
print(json.dumps(dict(res, took=took) if int(crowd) else res))
"""


def run_child(tmp_path, kind, text, seconds=20, crowd=0, env_extra=None):
    marker = tmp_path / "ran"
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", CHILD, kind, text, str(marker), str(seconds), str(crowd)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), marker.exists()


@pytest.mark.parametrize("kind", ["formula", "instant", "filter"])
@pytest.mark.parametrize("text, message", [
    ("9 ** 9 ** 9 ** 9", "9 ** 387420489 is too large (about 369,693,100 digits; at most 4,300)"),
    ("2 ** 10 ** 6", "2 ** 1000000 is too large (about 301,030 digits; at most 4,300)"),
    ("'x' * 10000000000", "Repeating a text of 1 characters 10,000,000,000 times gives 10,000,000,000 characters;"
                          " at most 1,000,000"),
    ("col[t] * 10 ** 9", "Repeating a text of 2 characters 1,000,000,000 times"),
    ("7 ** 4000 * 7 ** 4000", "is too large (about"),
])
def test_huge_results_are_refused_before_they_are_computed(tmp_path, kind, text, message):
    if kind == "filter":
        text = "(%s) == 1" % text
    res, ran = run_child(tmp_path, kind, text)
    assert not ran and res["ok"] is False
    assert message in res["msg"], res


@pytest.mark.parametrize("kind", ["formula", "instant"])  # filters call no functions
def test_a_pattern_that_backtracks_stops_at_the_time_limit(tmp_path, kind):
    # (a+)+$ is matched without backtracking by the regex module; (a|aa)+$ is not
    text = "REGEXEXTRACT(col[r], '(a|aa)+$')"
    res, ran = run_child(tmp_path, kind, text, seconds=2)
    assert not ran and res == {"ok": False, "kind": "ValueError",
                               "msg": "REGEXEXTRACT stopped after 2 s: '(a|aa)+$' backtracks too much"}, res
    res, ran = run_child(tmp_path, kind, text.replace("(a|aa)+$", "(a+)+$"), seconds=2)
    assert res == {"ok": True} and ran
    # The limit is one by the clock, however little CPU time the search gets.
    (tmp_path / "ran").unlink()
    res, ran = run_child(tmp_path, kind, text, seconds=1, crowd=4)
    assert not ran and res["msg"] == "REGEXEXTRACT stopped after 1 s: '(a|aa)+$' backtracks too much", res
    assert res["took"] < 2, res


@pytest.mark.parametrize("kind", ["formula", "instant"])
def test_a_pattern_search_stops_at_its_own_limit_before_the_steps(tmp_path, kind):
    text = "REGEXEXTRACT(col[r], '(a|aa)+$')"
    own = "REGEXEXTRACT stopped after %s s, the limit of one pattern search (regex_time_limit_sec): " \
          "'(a|aa)+$' backtracks too much"
    # the step may run 20 s; the search stops at its default of a few seconds
    res, ran = run_child(tmp_path, kind, text, seconds=20)
    assert not ran and res == {"ok": False, "kind": "ValueError", "msg": own % 3}, res
    # the node's --limit reaches its workers as HALVORA_LIMIT_<NAME>
    res, ran = run_child(tmp_path, kind, text, seconds=20, env_extra={"HALVORA_LIMIT_REGEX_TIME_LIMIT_SEC": "1"})
    assert not ran and res["msg"] == own % 1, res


@pytest.mark.parametrize("text", [
    "'x' * 1000000",            # at the text limit
    "10 ** 4299",               # 4,300 digits
    "col[n] * 10 ** 9",         # numbers, not text
])
def test_at_the_limits_it_runs(tmp_path, text):
    res, ran = run_child(tmp_path, "formula", text)
    assert res == {"ok": True} and ran


def test_long_expressions_and_lone_surrogates_are_refused_before_parsing(tmp_path, monkeypatch):
    import pandas as pd
    from hlv_engine.lang import filter_eval, formula_eval
    from hlv_engine import limits
    df = pd.DataFrame({"n": [1, 2]})
    long = " or ".join(["col[n] == 1"] * 100000)
    with pytest.raises(ValueError, match="The filter is 1,499,996 characters long; at most 1,000,000"):
        filter_eval.apply_filter(df, long)
    monkeypatch.setattr(limits, "_overrides", {"max_expression_chars": 11})
    assert len(formula_eval.apply_formula(df, "o", "col[n] + 10")) == 2  # 11 characters: at the limit
    with pytest.raises(ValueError, match="12 characters long; at most 11"):
        formula_eval.apply_formula(df, "o", "col[n] + 100")
    monkeypatch.setattr(limits, "_overrides", {})
    for fn in (filter_eval.apply_filter, lambda d, t: formula_eval.apply_formula(d, "o", t)):
        with pytest.raises(ValueError, match=r"not text: U\+D800 at position 12"):
            fn(df, "col[n] == '\ud800'")


def _dask_run(df, step, tmp_path):
    import dask.dataframe as dd
    from hlv_engine.node import dask_steps
    return dask_steps.run_steps(dd.from_pandas(df, npartitions=1), [step])


def _code_export(df, step, tmp_path):
    from codegen_support import load_step
    from hlv_engine import codegen
    path = str(tmp_path / "s.csv")
    df.to_csv(path, index=False)
    return codegen.generate([load_step(path), step], "PANDAS", ["PYTHON_LIB"], "s", str(tmp_path))


@pytest.mark.parametrize("run", [_dask_run, _code_export], ids=["dask", "code export"])
@pytest.mark.parametrize("kind, param, what, text", [
    ("RUN_FILTER", "FILTER_EXPRESSION", "The filter", "col[n] == '\udc80'"),
    ("RUN_FORMULA", "FORMULA_EXPRESSION", "The formula", "col[n] + '\udc80'"),
])
def test_a_lone_surrogate_is_told_in_a_sentence_on_every_parsing_road(tmp_path, run, kind, param, what, text):
    import pandas as pd
    step = {"step_type": kind, "step_params": {param: text, "NEW_COLUMN_NAME": "o"}}
    # the binding would refuse the text with its own list of argument types
    with pytest.raises(ValueError, match=r"%s is not text: U\+DC80 at position %d is half of a character pair"
                       % (what, text.index("\udc80") + 1)):
        run(pd.DataFrame({"n": [1, 2]}), step, tmp_path)


def test_limits_come_from_overrides_then_the_environment(monkeypatch):
    from hlv_engine import limits
    monkeypatch.setattr(limits, "_overrides", {})
    monkeypatch.setenv("HALVORA_LIMIT_MAX_TEXT_CHARS", "50")
    assert limits.limit("max_text_chars") == 50
    limits.set_limits({"max_text_chars": "70"})
    assert limits.limit("max_text_chars") == 70
    limits.set_limits({"max_text_chars": None})
    assert limits.limit("max_text_chars") == 50
    for bad in ({"max_attachment_mb": 4096}, {"max_columns": 0}, {"max_columns": "many"}, {"nope": 1}):
        with pytest.raises((ValueError, KeyError)):
            limits.set_limits(bad)
