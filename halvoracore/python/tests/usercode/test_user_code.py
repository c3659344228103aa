"""UDFs (store, validation, entries, use in formulas, the editor's test) and
custom code (good, raising with its line, wrong return, endless loop), with
the time limit and the warnings rule."""
import base64
import os
import re
import threading
import warnings

import pandas as pd
import pytest

from hlv_engine.lang.formula_eval import apply_formula, instant_eval
from hlv_engine import limits
from hlv_engine.usercode import custom_code, udf
from hlv_engine.usercode.errors import UserCodeError

SINE = ('def udf_my_sine(some_number: float) -> float:\n'
        '    """\n'
        '    (Optional) Describe what the UDF does here\n'
        '    :param some_number: The number to calculate Sine of\n'
        '    :return: Sine of given number\n'
        '    """\n'
        '    import math\n'
        '\n'
        '    return math.sin(some_number)')


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def test_store_saves_gets_and_deletes_in_either_case(home):
    udf.save_udf("udf_my_sine", SINE)
    path = home / ".halvora" / "udf" / "udf_my_sine.py"
    assert path.read_text(encoding="utf-8") == SINE
    assert udf.get_udf_code("UDF_MY_SINE") == SINE == udf.get_udf_code("udf_my_sine")
    udf.save_udf("udf_my_sine", SINE + "\n# é")
    assert udf.get_udf_code("udf_my_sine").endswith("# é")
    assert [e["name"] for e in udf.udf_entries()] == ["UDF_MY_SINE"]
    assert udf.delete_udf("UDF_MY_SINE") is True
    assert udf.get_udf_code("udf_my_sine") == ""
    assert udf.delete_udf("udf_my_sine") is False
    assert udf.udf_entries() == []


@pytest.mark.parametrize("name", ["UDF_X", "udf_", "x", "udf_ß", "udf_../../evil", "udf_a/b", ""])
def test_store_refuses_names_that_are_no_udf_names(home, name):
    with pytest.raises(ValueError, match="udf_ followed by small letters"):
        udf.save_udf(name, SINE)
    assert udf.get_udf_code(name) == ""
    assert udf.delete_udf(name) is False
    assert not (home / ".halvora" / "udf").exists() or \
        os.listdir(home / ".halvora" / "udf") == []


def test_entry_is_built_from_the_code_with_an_empty_help_url():
    code = ('def udf_mix(a: int, b: float, c, d: str = "x", *more: bool) -> str:\n'
            '    """Mixes values.\n    :param a: first\n    :param more: the rest\n    """\n'
            '    return str(a)\n')
    assert udf.udf_entry(code) == {
        "name": "UDF_MIX", "category": "UDF", "description": "Mixes values.",
        "return_type": "Text", "help_url": "",
        "arr_param": [["!a", "Integer", "first"], ["!b", "Decimal", ""], ["!c", "Any", ""],
                      ["d", "Text", ""], ["*more", "Boolean", "the rest"]]}


@pytest.mark.parametrize("code,message", [
    (SINE, ""),
    ("def udf_a(x):\n    return x\n", ""),
    ("def _helper():\n    pass\n\ndef udf_b(x: datetime):\n    return x\n", ""),
    ("def udf_a(x:\n", "SyntaxError"),
    ("x = 1\n", "Please define a function whose name starts with udf_"),
    ("def udf_Ab(x):\n    return x\n", "udf_ followed by small letters"),
    ("def udf_straße(x):\n    return x\n", "udf_ followed by small letters"),
    ("def my_func(x):\n    return x\n", "udf_ followed by small letters"),
    ("def udf_a(x: list):\n    return x\n", "Parameter x of udf_a has the type list"),
    ("def udf_a(x) -> dict:\n    return x\n", "udf_a returns the type dict"),
    ("", "no code"),
])
def test_validate_udf_runs_nothing(code, message, tmp_path):
    marker = tmp_path / "ran"
    code = code.replace("return x", "open(%r, 'w'); return x" % str(marker))
    result = udf.validate_udf(code)
    assert (result == "") if not message else (message in result)
    assert not marker.exists()


def test_udf_formula_regex_finds_calls_on_word_boundaries():
    text = "UDF_A(1) + MY_UDF_B(2) + udf_c(3) + CONCAT(UDF_D_2(4))"
    names = [m.replace("(", "").lower() for m in re.findall(udf.UDF_FORMULA_REGEX, text)]
    assert names == ["udf_a", "udf_c", "udf_d_2"]


def test_formula_runs_only_the_udf_code_it_names(tmp_path):
    marker = tmp_path / "other_ran"
    other = "open(%r, 'w')\n\ndef udf_other(x):\n    return x\n" % str(marker)
    df = pd.DataFrame({"n": [0.0, 1.0]})
    out = apply_formula(df, "s", "ROUND(UDF_MY_SINE(col[n]), 3)", [other, SINE])
    assert list(out["s"]) == [0.0, 0.841]
    assert instant_eval("udf_my_sine(col[n]) * 2", df, 1, [SINE]) == pytest.approx(1.682941969)
    assert not marker.exists()


def test_udf_in_formula_is_validated_and_reports_its_line():
    bad = "def udf_div(x):\n    y = 1\n    return y / x\n"
    df = pd.DataFrame({"n": [1, 0]})
    with pytest.raises(ZeroDivisionError) as info:
        apply_formula(df, "s", "UDF_DIV(col[n])", [bad])
    assert str(info.value) == "division by zero (udf_div, line 3)"
    with pytest.raises(ValueError, match="udf_ followed by small letters"):
        apply_formula(df, "s", "UDF_BAD(1)", ["def udf_BAD(x):\n    return x\n"])
    with pytest.raises(NameError, match="UDF_DIV"):
        apply_formula(df, "s", "UDF_DIV(col[n])", [])


def test_a_udf_missing_from_the_step_comes_from_the_store_else_says_where_to_get_it(monkeypatch):
    df = pd.DataFrame({"n": [0.0, 1.0]})
    monkeypatch.delenv("HALVORA_NODE_HOME", raising=False)
    with pytest.raises(NameError, match="UDF_MY_SINE is neither in this formula's step nor among the saved UDFs"):
        apply_formula(df, "s", "UDF_MY_SINE(col[n])", [])
    udf.save_udf("udf_my_sine", SINE)
    assert list(apply_formula(df, "s", "ROUND(UDF_MY_SINE(col[n]), 3)", [])["s"]) == [0.0, 0.841]
    # the step's code wins over the store's
    step = "def udf_my_sine(x):\n    return -1.0\n"
    assert list(apply_formula(df, "s", "UDF_MY_SINE(col[n])", [step])["s"]) == [-1.0, -1.0]
    # a worker of a node whose store lacks it: the user is told to reset the node's service
    udf.delete_udf("udf_my_sine")
    monkeypatch.setenv("HALVORA_NODE_HOME", "/somewhere")
    with pytest.raises(NameError, match="UDF_MY_SINE is neither in this formula's step nor on this node: "
                                        "reset the node's service"):
        instant_eval("UDF_MY_SINE(1)", df, 0, [])


def test_udf_namespace_is_its_own():
    code = "def udf_ns(x):\n    return sorted(k for k in globals() if not k.startswith('__'))\n"
    df = pd.DataFrame({"n": [1]})
    assert instant_eval("UDF_NS(1)", df, 0, [code]) == ["udf_ns"]


def test_udf_editor_test_run():
    assert udf.run_udf_test(SINE, "udf_my_sine(0)") == 0.0
    with pytest.raises(ValueError, match="Such as: udf_abc"):
        udf.run_udf_test(SINE, "  ")
    with pytest.raises(ValueError, match="Please define a function"):
        udf.run_udf_test("x = 1", "x")
    with pytest.raises(TypeError) as info:
        udf.run_udf_test("def udf_t(x):\n    return x + 'a'\n", "udf_t(1)")
    assert re.match(r"unsupported operand.* \(udf_t, line 2\)$", str(info.value))
    with pytest.raises(TimeoutError, match="^Stopped after 1 s$"):
        udf.run_udf_test("def udf_loop():\n    while True:\n        pass\n", "udf_loop()", 1)


def test_a_warning_from_the_evaluation_fails_it_and_filters_are_restored():
    code = ("import warnings\n\ndef udf_warn(x):\n"
            "    warnings.warn('careful', DeprecationWarning)\n    return x\n")
    df = pd.DataFrame({"n": [1]})
    warnings.filterwarnings("ignore", message="unrelated")
    before = list(warnings.filters)
    with pytest.raises(DeprecationWarning, match="careful"):
        instant_eval("UDF_WARN(col[n])", df, 0, [code])
    assert warnings.filters == before
    assert instant_eval("col[n] + 1", df, 0, []) == 2
    assert warnings.filters == before


def test_other_threads_warnings_pass_by():
    started, release = threading.Event(), threading.Event()
    seen = []

    def other():
        started.wait(5)
        with warnings.catch_warnings(record=True) as log:
            # this thread's own code: its warnings must not fail the evaluation
            warnings.warn("from elsewhere", UserWarning)
            seen.extend(log)
        release.set()

    code = "def udf_wait(x):\n    go.set()\n    done.wait(5)\n    return x\n"
    t = threading.Thread(target=other)
    t.start()

    def run():
        ns_code = code.replace("go.set()", "__import__('builtins')._hlv_go.set()") \
                      .replace("done.wait(5)", "__import__('builtins')._hlv_done.wait(5)")
        import builtins
        builtins._hlv_go, builtins._hlv_done = started, release
        try:
            return instant_eval("UDF_WAIT(1)", pd.DataFrame({"n": [1]}), 0, [ns_code])
        finally:
            del builtins._hlv_go, builtins._hlv_done

    assert run() == 1
    t.join(5)


# --- custom code -------------------------------------------------------------------

GOOD = ("def _helper(s):\n    return s * 2\n\n"
        "def some_operation(df):\n    \n    df['new_column'] = _helper(df['some_column'])\n\n"
        "    return df\n")


def step(code, encoded=True):
    return {"CODE_BLOCK": base64.b64encode(code.encode("utf-8")).decode("ascii") if encoded else code,
            "CODE_BLOCK_IS_ENCODED": encoded}


@pytest.mark.parametrize("encoded", [True, False])
def test_custom_code_runs_on_a_copy(encoded):
    df = pd.DataFrame({"some_column": [1, 2]})
    out = custom_code.run_code_step(df, step(GOOD, encoded))
    assert list(out["new_column"]) == [2, 4]
    assert list(df.columns) == ["some_column"]


def test_encoded_code_is_utf8_base64():
    code = "def f(df):\n    df['é'] = 'ü'\n    return df\n"
    out = custom_code.run_code_step(pd.DataFrame({"a": [1]}), step(code))
    assert out["é"].tolist() == ["ü"]
    with pytest.raises(ValueError, match="not Base64"):
        custom_code.run_code_step(pd.DataFrame(), {"CODE_BLOCK": "def f(df): return df",
                                                  "CODE_BLOCK_IS_ENCODED": True})


@pytest.mark.parametrize("code,error,message", [
    ("def f(df):\n    x = 1\n    return df['missing']\n", KeyError, "'missing' (f, line 3)"),
    ("def f(df):\n    return helper(df)\n\ndef helper(df):\n    return 1 / 0\n",
     ZeroDivisionError, "division by zero (helper, line 5)"),
    ("def f(df):\n  return df\n   x\n", IndentationError, "(code, line 3)"),
    ("raise ValueError('at load')\ndef f(df):\n    return df\n", ValueError, "at load (f, line 1)"),
    ("def f(df):\n    return 5\n", TypeError, "f must return a DataFrame, but it returned int"),
    ("def f(df):\n    pass\n", TypeError, "returned nothing (None)"),
    ("def _only(df):\n    return df\n", ValueError, "Please have at least one data processing"),
    ("", ValueError, "Please have at least one data processing"),
])
def test_custom_code_errors_name_the_users_line(code, error, message):
    with pytest.raises(error) as info:
        custom_code.run_code_step(pd.DataFrame({"a": [1]}), step(code))
    text = str(info.value)
    assert message in text
    assert isinstance(info.value, UserCodeError) or error in (TypeError, ValueError)


def test_custom_code_error_reads_kind_text_function_line():
    code = "def f(df):\n    return df['nope']\n"
    with pytest.raises(UserCodeError) as info:
        custom_code.run_code_step(pd.DataFrame({"a": [1]}), step(code))
    assert "%s: %s" % (type(info.value).__name__, info.value) == "KeyError: 'nope' (f, line 2)"


def test_endless_loop_is_stopped():
    code = "def f(df):\n    while True:\n        pass\n"
    with pytest.raises(TimeoutError, match="^Stopped after 1 s$"):
        custom_code.run_code_step(pd.DataFrame(), step(code), time_limit=1)
    # the thread is usable afterwards and no cancel is left pending
    assert custom_code.run_code_step(pd.DataFrame({"some_column": [1]}), step(GOOD),
                                     time_limit=1)["new_column"].tolist() == [2]


def test_a_cancel_from_outside_is_not_a_time_out():
    def work():
        raise limits.JobCancelled()
    with pytest.raises(limits.JobCancelled):
        limits.run_with_time_limit(work, 5)


@pytest.mark.parametrize("code,name", [
    (GOOD, "some_operation"), ("def _a(): pass\n", ""), ("x = (", ""), ("", ""),
    ("class A:\n    def m(self): pass\ndef g(df): return df\n", "g"),
])
def test_method_name_found_without_running(code, name):
    assert udf.get_method_name_in_code(code) == name
    assert udf.is_valid_method_name(name) == bool(name)
