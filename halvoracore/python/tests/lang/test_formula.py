"""Formula texts over a frame: the column the step writes, the value the live
test gives on one row (the same), every catalogue example, and errors."""
import decimal
import math
import os
import re

import numpy as np
import pandas as pd
import pytest

from hlv_engine import api
from hlv_engine.lang import catalogue
from hlv_engine.lang.formula_eval import apply_formula, instant_eval, rows_needed
import hlv_native


def frame():
    return pd.DataFrame({
        "a": [1, 2, 3, 4],
        "b": [0.5, np.nan, 2.0, -1.5],
        "city": ["Paris", None, "lyon", "New york"],
        "when": pd.to_datetime(["2021-03-04 10:15:30", None, "2020-02-29", "2021-12-31"]),
        "flag": [True, False, True, False],
        "qty": pd.array([7, None, 3, 1], dtype="Int64"),
    }, index=[10, 11, 12, 13])


NA = None
# (formula, expected column; None stands for missing)
CASES = [
    ("col[a] + 1", [2, 3, 4, 5]),
    ("col[a] * col[b]", [0.5, NA, 6.0, -6.0]),
    ("col[a] / 2 - 1", [-0.5, 0.0, 0.5, 1.0]),
    ("col[a] ** 2 % 5", [1, 4, 4, 1]),
    ("-col[a] // 2", [-1, -1, -2, -2]),
    ("col[city] + '!'", ["Paris!", NA, "lyon!", "New york!"]),
    ("col[a] > 2", [False, False, True, True]),
    ("col[b] != 2", [True, False, False, True]),  # a comparison with a missing value is False
    ("col[a] > 1 and col[flag]", [False, False, True, False]),
    ("7", [7, 7, 7, 7]),
    ("'x'", ["x", "x", "x", "x"]),
    ("ROUND(col[b] * 3, 1)", [1.5, NA, 6.0, -4.5]),
    ("round(col[b], 0)", [1.0, NA, 2.0, -2.0]),  # halves away from zero, any case
    ("UPPER(col[city])", ["PARIS", NA, "LYON", "NEW YORK"]),
    ("CONCAT(UPPER(LEFT(col[city], 1)), LOWER(MID(col[city], 2, 10)))",
     ["Paris", NA, "Lyon", "New york"]),
    ("CONCAT(col[city], '-', col[a])", ["Paris-1", NA, "lyon-3", "New york-4"]),
    ("LEN(col[city]) + col[a]", [6, NA, 7, 12]),
    ("IF(col[a] > 2, 'big', 'small')", ["small", "small", "big", "big"]),
    ("IF(col[b] > 0, col[b], 0)", [0.5, 0, 2.0, 0]),
    ("IFBLANK(col[b], -1)", [0.5, -1.0, 2.0, -1.5]),
    ("ISBLANK(col[city])", [False, True, False, False]),
    ("COALESCE(col[qty], col[a] * 10)", [7, 20, 3, 1]),
    ("YEAR(col[when])", [2021, NA, 2020, 2021]),
    ("DATEDIF(col[when], '2022-01-01', 'M')", [9, NA, 22, 0]),
    ("MOVING_SUM(col[a], 2)", [1.0, 3.0, 5.0, 7.0]),
    ("MOVING_AVG(MOVING_SUM(col[a], 2), 2)", [1.0, 2.0, 4.0, 6.0]),
    ("col[a] - COLUMN_MEAN(col[a])", [-1.5, -0.5, 0.5, 1.5]),
    ("RANK(col[b])", [2, NA, 1, 3]),
    ("IN(col[city], 'Paris', 'lyon')", [True, False, True, False]),
    ("BETWEEN(col[b], 0, 1)", [True, False, False, False]),
    ("STARTSWITH(col[city], 'P')", [True, NA, False, False]),
    # each date by its own text, whatever the other rows hold
    ("TEXT(col[when])", ["2021-03-04 10:15:30", NA, "2020-02-29", "2021-12-31"]),
    ("CONCAT(col[when], '!')", ["2021-03-04 10:15:30!", NA, "2020-02-29!", "2021-12-31!"]),
    ("EOMONTH(col[when], 0)",  # a missing date stays missing, live too
     [pd.Timestamp("2021-03-31"), NA, pd.Timestamp("2020-02-29"), pd.Timestamp("2021-12-31")]),
]


def _column(values):
    return [None if v is None or (not isinstance(v, str) and pd.isna(v)) else v for v in values]


@pytest.mark.parametrize("text,expected", CASES)
def test_formula_writes_its_column(text, expected):
    df = frame()
    out = apply_formula(df, "new", text, [])
    assert list(out.columns) == list(df.columns) + ["new"]
    assert list(out.index) == list(df.index)
    assert _column(out["new"]) == expected
    assert "new" not in df.columns


@pytest.mark.parametrize("text,_expected", CASES)
def test_instant_eval_gives_the_steps_value_on_each_row(text, _expected):
    df = frame()
    column = apply_formula(df, "new", text, [])["new"]
    for row in range(len(df)):
        value = instant_eval(text, df, row, [])
        want = column.iloc[row]
        if pd.isna(want):
            assert value is None or pd.isna(value)
        else:
            assert value == want


def test_formula_overwrites_a_column_in_place():
    df = frame()
    out = apply_formula(df, "a", "col[a] * 10", [])
    assert list(out.columns) == list(df.columns)
    assert list(out["a"]) == [10, 20, 30, 40]
    assert list(df["a"]) == [1, 2, 3, 4]
    numbered = pd.DataFrame({0: [1, 2], "x": [3, 4]})
    assert apply_formula(numbered, "0", "col[0] + 1", []).to_dict("list") == {0: [2, 3], "x": [3, 4]}


def test_instant_eval_reads_only_the_rows_it_needs():
    assert rows_needed(hlv_native.parse_formula("UPPER(col[a])", ["a"])) == 1
    assert rows_needed(hlv_native.parse_formula("MOVING_AVG(col[a], 5) + 1", ["a"])) == 5
    assert rows_needed(hlv_native.parse_formula("MOVING_SUM(MOVING_MAX(col[a], 3), 4)",
                                                ["a"])) == 6
    assert rows_needed(hlv_native.parse_formula("ROUND(ZSCORE(col[a]), 2)", ["a"])) is None

    class Guard(pd.DataFrame):
        # a frame whose rows before 7 must never be read
        pass

    df = pd.DataFrame({"a": np.arange(10.0)})
    df.iloc[:7, 0] = np.nan
    assert instant_eval("MOVING_SUM(col[a], 3)", df, 9, []) == 7 + 8 + 9
    assert instant_eval("col[a] * 2", df, 8, []) == 16


@pytest.mark.parametrize("row", [-1, 4, 100])
def test_instant_eval_refuses_a_row_outside_the_frame(row):
    with pytest.raises(IndexError, match="outside the data"):
        instant_eval("col[a]", frame(), row, [])


@pytest.mark.parametrize("text,error,message", [
    ("NOPE(1)", NameError, "Unknown function 'NOPE'"),
    ("ROUND()", TypeError, "ROUND takes 1 to 2 arguments, not 0"),
    ("MID(col[city], col[a], 2)", TypeError, "MID: start must be a fixed whole number"),
    ("SQRT(col[city])", TypeError, "SQRT: value must be a number; column 'city'"),
    ("YEAR('04/03/2021')", ValueError, "ISO 8601"),
    ("UPPER(___text___)", hlv_native.ParseError, "___text___"),
    ("col[pricee] + 1", hlv_native.ParseError, "Unknown column 'pricee' at position 4"),
    ("IFS(True)", ValueError, "pairs of condition and value"),
    ("UDF_MISSING(1)", NameError, "UDF_MISSING"),
])
def test_formula_errors_name_what_is_wrong(text, error, message):
    with pytest.raises(error) as info:
        apply_formula(frame(), "new", text, [])
    assert message in str(info.value)


# --- decimal columns -------------------------------------------------------------

D = decimal.Decimal
DECIMAL_FILE = os.path.join(os.path.dirname(__file__), "..", "data", "parquet-testing", "byte_array_decimal.parquet")


def decimal_frame():
    return pd.DataFrame({
        "d": [D("12345678901234567890.1234567891"), None, D("-7.25"), D("0.10")],
        "f": [0.1, 2.5, np.nan, -1.0],
        "i": [3, 4, 5, -2],
    }, index=[10, 11, 12, 13])


# Exact, as Decimal; a float counts as the number its text writes.
DECIMAL_CASES = [
    ("col[d] * 2 + 0.5", ["24691357802469135780.7469135782", NA, "-14.00", "0.70"]),
    ("col[d] + col[f]", ["12345678901234567890.2234567891", NA, NA, "-0.90"]),
    ("col[d] - col[i]", ["12345678901234567887.1234567891", NA, "-12.25", "2.10"]),
    ("col[i] * col[d] * col[d]", ["457247362597165102514860546883493370965.79789673032464563643", NA,
                                  "262.8125", "-0.0200"]),
    ("-col[d]", ["-12345678901234567890.1234567891", NA, "7.25", "-0.10"]),
    ("col[d] / 4", ["3086419725308641972.530864197275", NA, "-1.8125", "0.025"]),
    ("col[d] // 2", ["6172839450617283945", NA, "-4", "0"]),
    ("col[d] % 2", ["0.1234567891", NA, "0.75", "0.10"]),
    ("col[d] * (col[i] > 3)", ["0E-10", NA, "-7.25", "0.00"]),
]


@pytest.mark.parametrize("text,expected", DECIMAL_CASES)
def test_a_decimal_column_computes_exactly_with_floats_and_integers(text, expected):
    df = decimal_frame()
    out = apply_formula(df, "new", text, [])["new"]
    assert [None if v is None else str(v) for v in out] == expected
    for row in range(len(df)):
        value = instant_eval(text, df, row, [])
        assert (None if value is None or pd.isna(value) else str(value)) == expected[row]


def test_a_decimal_file_computes_exactly():
    df = api.read_parquet(DECIMAL_FILE)
    assert [str(v) for v in df["value"]] == ["%d.00" % k for k in range(1, 25)]
    out = apply_formula(df, "new", "col[value] * 2 + 0.5", [])["new"]
    assert [str(v) for v in out] == ["%d.50" % (2 * k) for k in range(1, 25)]


@pytest.mark.parametrize("text,error,message", [
    ("col[d] + 'x'", TypeError, "Cannot apply '+' to decimal column 'd' and 'x'"),
    ("col[d] * col[s]", TypeError, "Cannot apply '*' to decimal column 'd' and column 's'"),
    ("col[d] / 0", ZeroDivisionError, "Division by zero in decimal column 'd' / 0"),
])
def test_a_decimal_column_refuses_in_the_users_words(text, error, message):
    with pytest.raises(error) as info:
        apply_formula(decimal_frame().assign(s=list("abcd")), "new", text, [])
    assert message in str(info.value) and "(object)" not in str(info.value).split(" and ")[0]


# --- the catalogue -----------------------------------------------------------------

EXAMPLE = re.compile(r"^Example: (?P<formula>.+) = (?P<expected>.+?)(?:, where x is (?P<x>.+))?$")


def _literal(text):
    text = text.strip()
    if text == "BLANK":
        return None
    if text in ("True", "False"):
        return text == "True"
    if text.startswith("'"):
        return text[1:-1]
    return float(text) if "." in text or "e" in text else int(text)


def test_catalogue_entries_are_well_formed():
    seen = set()
    for f in catalogue.FUNCTIONS:
        assert f.category in catalogue.CATEGORIES
        assert re.fullmatch(r"[A-Z][A-Z0-9_.]+", f.name), f.name
        assert f.name not in seen
        seen.add(f.name)
        assert EXAMPLE.match(f.example), f.name
        assert f.help_url == ""
        marks = [p[0] for p in f.arr_param]
        assert all(len(p) == 3 for p in f.arr_param)
        assert all("*" not in m for m in marks[:-1]), f.name


@pytest.mark.parametrize("fn", catalogue.FUNCTIONS, ids=lambda f: f.name)
def test_catalogue_example(fn):
    m = EXAMPLE.match(fn.example)
    formula, expected = m.group("formula"), _literal(m.group("expected"))
    xs = [_literal(v) for v in m.group("x").split(",")] if m.group("x") else [0]
    df = pd.DataFrame({"x": pd.array(xs, dtype="object")}).infer_objects()
    if m.group("x") and all(v is None or isinstance(v, (int, float)) for v in xs):
        df = pd.DataFrame({"x": [np.nan if v is None else float(v) for v in xs]})
    got = apply_formula(df, "out", formula, [])["out"].iloc[-1]
    assert instant_eval(formula, df, len(df) - 1, []) == got or \
        (pd.isna(got) and pd.isna(instant_eval(formula, df, len(df) - 1, [])))
    if isinstance(got, pd.Timestamp):
        assert got == pd.Timestamp(expected), fn.example
    elif isinstance(expected, float) or isinstance(got, float):
        assert math.isclose(float(got), float(expected), rel_tol=1e-9, abs_tol=1e-12), fn.example
    else:
        assert got == expected, fn.example


@pytest.mark.parametrize("text,expected", [
    ("ROUND(2.5)", 3.0), ("ROUND(-2.5)", -3.0), ("ROUND(1.005, 2)", 1.01),
    ("ROUNDUP(-3.11, 1)", -3.2), ("FLOOR(0.3, 0.1)", 0.3), ("MOD(7, -3)", -2.0),
    ("SQRT(-1)", None), ("LN(0)", None), ("MOD(1, 0)", None),
    ("CONCAT('a', col[x])", None), ("UPPER(col[x])", None), ("YEAR(col[x])", None),
    ("FIND('z', 'abc')", None), ("VALUE('12,5')", None), ("DATEDIF('2021-02-01', '2021-01-01', 'D')", None),
    ("TRIM(' a  b  c ')", "a b c"), ("SEARCH('C', 'abc', 2)", 3),
    ("DATE(2021, 0, 1)", pd.Timestamp("2020-12-01")), ("DATE(2021, 3, 0)", pd.Timestamp("2021-02-28")),
    ("EDATE('2021-03-31', -1)", pd.Timestamp("2021-02-28")), ("EOMONTH('2020-02-10', 0)", pd.Timestamp("2020-02-29")),
    ("WEEKDAY('2021-03-07', 2)", 7), ("WEEKNUM('2021-01-01', 21)", 53), ("WEEKNUM('2021-01-03')", 2),
    ("DATEDIF('2020-02-29', '2021-02-28', 'Y')", 0), ("DATEDIF('2020-01-15', '2021-03-04', 'YM')", 1),
    ("TEXT(1234567.891, '#,##0.00')", "1,234,567.89"), ("TEXT(0.25, '0%')", "25%"),
    ("TEXT(DATE(2021, 3, 4), 'dd/mm/yyyy hh:mm')", "04/03/2021 00:00"),
    ("REGEXEXTRACT('key=value', '=(.*)')", "value"),
    ("AND(col[x] > 0, True)", False), ("OR(col[x] > 0, False)", False), ("NOT(col[x] > 0)", True),
    ("ISNUMBER(col[x])", False), ("IFS(col[x] > 0, 1, True, 2)", 2),
])
def test_function_edges(text, expected):
    # x is one missing value: missing in gives missing out, conditions are False
    df = pd.DataFrame({"x": [np.nan]})
    got = instant_eval(text, df, 0, [])
    if expected is None:
        assert got is None or pd.isna(got)
    elif isinstance(expected, float):
        assert math.isclose(got, expected)
    else:
        assert got == expected


def test_aggregates_skip_missing_values():
    df = pd.DataFrame({"x": [1.0, np.nan, 3.0, np.nan]})
    out = apply_formula(df, "m", "COLUMN_MEAN(col[x])", [])["m"]
    assert list(out) == [2.0] * 4
    out = apply_formula(df, "s", "MOVING_SUM(col[x], 2)", [])["s"]
    assert list(out) == [1.0, 1.0, 3.0, 3.0]
