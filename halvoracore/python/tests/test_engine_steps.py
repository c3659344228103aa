import re

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.errors import EngineError


def step(kind, **params):
    return {"step_type": kind, "step_params": params}


def run(df, kind, ctx=None, **params):
    before = df.copy(deep=True)
    out = api.run_step(df, step(kind, **params), ctx)
    # the frame handed in is never changed
    pdt.assert_frame_equal(df, before)
    assert out["msg"] and out["meta"]["row_count"] == len(out["df"])
    return out["df"]


def fails(df, kind, match, ctx=None, **params):
    with pytest.raises(EngineError, match=match):
        api.run_step(df, step(kind, **params), ctx)


@pytest.fixture
def df():
    return pd.DataFrame({
        "n": [3.0, 1.0, np.nan, 2.0, 1.0],
        "t": ["b", "a", None, "a", "c"],
        "i": [10, 20, 30, 40, 50],
        "f": [True, False, True, True, False],
    }, index=[4, 3, 2, 1, 0])


# --- SORT ---------------------------------------------------------------------

@pytest.mark.parametrize("cols,asc,expected_i", [
    (["n"], [True], [20, 50, 40, 10, 30]),         # stable ties, missing last
    (["n"], [False], [10, 40, 20, 50, 30]),        # missing last when descending too
    (["n", "i"], [True, False], [50, 20, 40, 10, 30]),
    (["t", "t"], [False, True], [50, 10, 20, 40, 30]),  # repeat keeps the first direction
])
def test_sort(df, cols, asc, expected_i):
    out = run(df, "SORT", COLUMN_LIST=cols, ASCENDING_LIST=asc)
    assert out["i"].tolist() == expected_i
    assert isinstance(out.index, pd.RangeIndex) and out.index.start == 0


def test_sort_edges(df):
    assert run(df, "SORT", COLUMN_LIST=[], ASCENDING_LIST=[]) is df
    fails(df, "SORT", "not found", COLUMN_LIST=["zz"], ASCENDING_LIST=[True])
    fails(df, "SORT", "length", COLUMN_LIST=["n"], ASCENDING_LIST=[])
    mixed = pd.DataFrame({"m": [1, "a", 2.5]})
    fails(mixed, "SORT", "different types", COLUMN_LIST=["m"], ASCENDING_LIST=[True])
    empty = df.iloc[0:0]
    assert len(run(empty, "SORT", COLUMN_LIST=["n"], ASCENDING_LIST=[True])) == 0


# --- columns: delete, rename ---------------------------------------------------

def test_delete_and_rename(df):
    out = run(df, "DELETE_COLUMNS", COLUMN_LIST=["t", "i", "t"])
    assert list(out.columns) == ["n", "f"]
    pdt.assert_index_equal(out.index, df.index)
    fails(df, "DELETE_COLUMNS", "'zz' not found", COLUMN_LIST=["zz"])

    out = run(df, "RENAME_COLUMN", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="text ")
    assert list(out.columns) == ["n", "text ", "i", "f"]
    fails(df, "RENAME_COLUMN", "already exists", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="n")
    fails(df, "RENAME_COLUMN", "empty", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="  ")
    fails(df, "RENAME_COLUMN", "not found", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="y")


def test_duplicate_and_integer_labels():
    dup = pd.DataFrame([[1, 2, 3]], columns=["a", "a", 5])
    out = run(dup, "RENAME_COLUMN", FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b")
    assert list(out.columns) == ["b", "a", 5]
    assert list(run(dup, "DELETE_COLUMNS", COLUMN_LIST=["a"]).columns) == [5]
    fails(dup, "SORT", "more than once", COLUMN_LIST=["a"], ASCENDING_LIST=[True])
    # an integer label is named by its text
    out = run(dup, "CHANGE_COLUMN_TYPE", COLUMN_NAME="5", COLUMN_TYPE="Text")
    assert out.iloc[0, 2] == "3" and list(out.columns) == ["a", "a", 5]


# --- CHANGE_COLUMN_TYPE ----------------------------------------------------------

@pytest.mark.parametrize("values,kind,expected,dtype", [
    ([1.5, None, 3.0], "Text", ["1.5", None, "3.0"], "object"),
    (["1", " 2 ", "3.0"], "Integer", [1, 2, 3], "int64"),
    ([1.0, None, 3.0], "Integer", [1, pd.NA, 3], "Int64"),
    ([True, False], "Integer", [1, 0], "int64"),
    (["1.5", "2", None], "Decimal", [1.5, 2.0, np.nan], "float64"),
    (["2021-03-04 10:15:00", None], "Date Time", [pd.Timestamp("2021-03-04 10:15"), pd.NaT], "datetime64[ns]"),
    (["Yes", "false", "1", "T"], "Boolean", [True, False, True, True], "bool"),
    (["true", None], "Boolean", [True, pd.NA], "boolean"),
])
def test_change_type(values, kind, expected, dtype):
    src = pd.DataFrame({"c": values})
    out = run(src, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=kind)
    assert str(out["c"].dtype) == dtype
    pdt.assert_series_equal(out["c"], pd.Series(expected, name="c", dtype=dtype))


@pytest.mark.parametrize("values,kind,bad", [
    (["1", "x"], "Integer", "'x' \\(row 2\\)"),
    ([1.0, 2.5], "Integer", "2.5"),
    (["a"], "Decimal", "'a'"),
    (["2021-01-01", "not a date"], "Date Time", "not a date"),
    ([1, 2], "Date Time", "int64"),
    (["maybe"], "Boolean", "maybe"),
    ([2, 0], "Boolean", "2"),
])
def test_change_type_values_that_do_not_convert_fail(values, kind, bad):
    fails(pd.DataFrame({"c": values}), "CHANGE_COLUMN_TYPE", bad, COLUMN_NAME="c", COLUMN_TYPE=kind)


def test_change_type_keeps_time_zone_and_unknown_type_fails():
    src = pd.DataFrame({"c": ["2021-03-04 10:15:00+01:00", "2021-03-05 00:00:00+01:00"]})
    out = run(src, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE="Date Time")
    assert out["c"].dt.tz is not None
    fails(src, "CHANGE_COLUMN_TYPE", "unknown type", COLUMN_NAME="c", COLUMN_TYPE="Money")


# --- ONE_HOT, CATEGORICAL_MAP, SPLIT ------------------------------------------

def test_one_hot(df):
    out = run(df, "ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="t")
    assert list(out.columns) == ["n", "t", "i", "f", "t_a", "t_b", "t_c"]
    assert out["t_a"].tolist() == [0, 1, 0, 1, 0] and out["t_a"].dtype == np.uint8
    assert list(run(df, "ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="").columns)[4:] == ["_a", "_b", "_c"]
    fails(out, "ONE_HOT", "already exists", COLUMN_NAME="t", COLUMN_PREFIX="t")


def test_categorical_map(df):
    out = run(df, "CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="category")
    assert out["t_category"].tolist() == [1, 0, -1, 0, 2]
    assert out["t_category"].dtype == np.int64
    assert "t_" in run(df, "CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="").columns


def test_split():
    src = pd.DataFrame({"s": ["a,b,c", "d", None, "e,,f"], "n": [1.5, 2.0, 3.0, 4.0]})
    out = run(src, "SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=",", NUMBER_OF_SPLITS=-1)
    assert list(out.columns) == ["s", "n", "s_1", "s_2", "s_3"]
    assert out["s_1"].tolist()[:2] == ["a", "d"] and out["s_2"].tolist()[3] == ""
    assert out["s_2"][1] is None and pd.isna(out["s_1"][2])
    out = run(src, "SPLIT_COLUMN", COLUMN_NAME="n", SPLIT_USING=".", NUMBER_OF_SPLITS=-1)
    assert out["n_1"].tolist() == ["1", "2", "3", "4"]
    out = run(src, "SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=",", NUMBER_OF_SPLITS=1)
    assert out["s_2"][0] == "b,c"
    fails(src, "SPLIT_COLUMN", "delimiter is empty", COLUMN_NAME="s", SPLIT_USING="", NUMBER_OF_SPLITS=-1)


# --- GROUP_BY -----------------------------------------------------------------

def test_group_by_against_pandas():
    rng = np.random.default_rng(3)
    src = pd.DataFrame({"k1": rng.choice(["x", "y", None], 200), "k2": rng.integers(0, 3, 200),
                        "v": rng.normal(size=200), "s": rng.choice(["p", "q"], 200)})
    out = run(src, "GROUP_BY", COLUMN_LIST=["k1", "k2", "k1"],
              GROUP_BY_AGG_DICT={"v": ["sum", "mean", "mad", "sum", "std", "skew"], "s": ["count", "max"]})
    assert list(out.columns) == ["k1", "k2", "v_sum", "v_mean", "v_mad", "v_std", "v_skew", "s_count", "s_max"]
    g = src.groupby(["k1", "k2"], dropna=False)
    exp = g["v"].agg(["sum", "mean", "std", "skew"]).reset_index()
    for code in ("sum", "mean", "std", "skew"):
        np.testing.assert_allclose(out[f"v_{code}"], exp[code])
    mad = g["v"].apply(lambda x: (x - x.mean()).abs().mean()).reset_index(drop=True)
    np.testing.assert_allclose(out["v_mad"], mad)
    assert out["k1"].isna().any()  # missing keys keep their group
    assert isinstance(out.index, pd.RangeIndex)


@pytest.mark.parametrize("keys,order", [
    (["o"], [0, 2, 1]), (["n"], [0, 2, 1]), (["i"], [0, 2, 1]), (["c"], [2, 0, 1]),
    (["o", "c"], [0, 2, 1]), (["c", "n"], [2, 0, 1]),
])
def test_group_by_keeps_missing_keys(keys, order):
    """Missing keys form their own group, last, for text, number and category keys alike."""
    src = pd.DataFrame({"o": ["x", None, "y", "x", None, "y"],
                        "n": [1.0, np.nan, 2.0, 1.0, np.nan, 2.0],
                        "i": pd.array([1, None, 2, 1, None, 2], dtype="Int64"),
                        "c": pd.Categorical(["x", None, "y", "x", None, "y"], categories=["y", "x", "z"]),
                        "v": [1, 2, 4, 8, 16, 32], "t": ["a", None, "b", "c", "d", None]})
    out = run(src, "GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT={"v": ["sum", "mad", "count"], "t": ["max"]})
    per_group = {0: (9, 3.5, 2, "c"), 2: (36, 14.0, 2, "b"), 1: (18, 7.0, 2, "d")}
    expected = src.loc[order, keys].reset_index(drop=True)
    for i, label in enumerate(["v_sum", "v_mad", "v_count", "t_max"]):
        expected[label] = [per_group[r][i] for r in order]
    pdt.assert_frame_equal(out, expected)


def test_text_extremes_skip_missing_values():
    """min and max of texts with missing values, per group (two keys, one a category) and as a fill."""
    src = pd.DataFrame({"k": pd.Categorical(["x", "x", "y", "y", "z", "w"]), "j": [1, 1, 1, 1, 2, 2],
                        "t": ["b", None, np.nan, "a", None, "c"], "n": [1.0, 2, 3, 4, 5, 6]})
    out = run(src, "GROUP_BY", COLUMN_LIST=["k", "j"], GROUP_BY_AGG_DICT={"t": ["max", "min", "count"], "n": ["min"]})
    assert list(out.columns) == ["k", "j", "t_max", "t_min", "t_count", "n_min"]
    got = {k: (mx, mn, c, n) for k, mx, mn, c, n in zip(out["k"], out["t_max"], out["t_min"], out["t_count"],
                                                         out["n_min"])}
    assert {k: v for k, v in got.items() if k != "z"} == {"x": ("b", "b", 1, 1.0), "y": ("a", "a", 1, 3.0),
                                                         "w": ("c", "c", 1, 6.0)}
    assert pd.isna(got["z"][0]) and pd.isna(got["z"][1]) and got["z"][2:] == (0, 5.0)  # z holds no text
    filled = run(src, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["t"])
    assert filled["t"].tolist() == ["b", "a", "a", "a", "a", "c"]
    filled = run(src, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum", COLUMN_LIST=["t"])
    assert filled["t"].tolist() == ["b", "c", "c", "a", "c", "c"]


def test_group_by_refusals(df):
    fails(df, "GROUP_BY", "'mean' cannot summarize column 't'", COLUMN_LIST=["i"], GROUP_BY_AGG_DICT={"t": ["mean"]})
    fails(df, "GROUP_BY", "no column to group by", COLUMN_LIST=[], GROUP_BY_AGG_DICT={"n": ["sum"]})
    fails(df, "GROUP_BY", "no column to summarize", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={})
    fails(df, "GROUP_BY", "unknown aggregation", COLUMN_LIST=["t"], GROUP_BY_AGG_DICT={"n": ["avg"]})


# --- JOIN ----------------------------------------------------------------------

@pytest.fixture
def right():
    return pd.DataFrame({"t": ["a", "b", "z"], "i": [1, 2, 3], "r": ["ra", "rb", "rz"]})


@pytest.mark.parametrize("how,rows", [("inner", 3), ("left", 5), ("right", 4), ("outer", 6), ("cross", 15)])
def test_join_techniques(df, right, how, rows):
    keys = {} if how == "cross" else {"LEFT_KEY_COLUMN_NAME": "t", "RIGHT_KEY_COLUMN_NAME": "t"}
    if how == "cross":
        keys = {"LEFT_KEY_COLUMN_NAME": "", "RIGHT_KEY_COLUMN_NAME": ""}
    out = run(df, "JOIN", {"frames": {"u1": right}}, CONN_CONF={"in_memory_ws_uuid": "u1"}, RIGHT_WS_UUID="u1",
              JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="", JOIN_SUMMARY_COLUMN=True, **keys)
    assert len(out) == rows
    assert "i_right" in out.columns and out.columns[-1] == "_merge"
    assert isinstance(out.index, pd.RangeIndex) and out.index.start == 0


def test_join_right_side_and_errors(df, right):
    conf = {"conn_conf_type": "InMemoryConnConf", "ws_uuid": "u9", "df": right}
    out = run(df, "JOIN", CONN_CONF=conf, RIGHT_WS_UUID="u9", LEFT_KEY_COLUMN_NAME="t",
              RIGHT_KEY_COLUMN_NAME="t", JOIN_TECHNIQUE="inner", JOIN_SUFFIX_FOR_OVERLAP="_r",
              JOIN_SUMMARY_COLUMN=False)
    assert list(out.columns) == ["n", "t", "i", "f", "i_r", "r"]
    base = dict(CONN_CONF={"in_memory_ws_uuid": "gone"}, RIGHT_WS_UUID="gone", LEFT_KEY_COLUMN_NAME="t",
                RIGHT_KEY_COLUMN_NAME="t", JOIN_TECHNIQUE="inner", JOIN_SUFFIX_FOR_OVERLAP="",
                JOIN_SUMMARY_COLUMN=False)
    fails(df, "JOIN", r"Sales \(2\).*not open", {"frames": {}, "ws_names": {"gone": "Sales (2)"}}, **base)
    fails(df, "JOIN", "unknown join technique", {"frames": {"gone": right}}, **dict(base, JOIN_TECHNIQUE="semi"))
    fails(df, "JOIN", "right column 'q' not found", {"frames": {"gone": right}}, **dict(base, RIGHT_KEY_COLUMN_NAME="q"))
    clash = df.assign(i_right=1)
    fails(clash, "JOIN", "twice", {"frames": {"gone": right}}, **base)


# --- HANDLE_MISSING -------------------------------------------------------------

@pytest.mark.parametrize("tech,cols,custom,expected_n", [
    ("average", ["n"], None, [3.0, 1.0, 1.75, 2.0, 1.0]),
    ("minimum", ["n"], None, [3.0, 1.0, 1.0, 2.0, 1.0]),
    ("maximum", ["n"], None, [3.0, 1.0, 3.0, 2.0, 1.0]),
    ("custom", ["n"], "0", [3.0, 1.0, 0.0, 2.0, 1.0]),
])
def test_fill_missing(df, tech, cols, custom, expected_n):
    out = run(df, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=tech, COLUMN_LIST=cols,
              HANDLE_MISSING_CUSTOM_VALUE=custom)
    assert out["n"].tolist() == expected_n and out["n"].dtype == np.float64
    pdt.assert_index_equal(out.index, df.index)


def test_delete_missing(df):
    out = run(df, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=[],
              HANDLE_MISSING_CUSTOM_VALUE=None)
    assert out["i"].tolist() == [10, 20, 40, 50] and out.index.tolist() == [0, 1, 2, 3]
    out = run(df, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["i"],
              HANDLE_MISSING_CUSTOM_VALUE=None)
    assert out is df


def test_custom_value_takes_the_column_type():
    src = pd.DataFrame({"ni": pd.array([1, None], dtype="Int64"), "t": ["x", None],
                        "d": pd.to_datetime(["2021-01-01", None]).tz_localize("UTC"),
                        "c": pd.Categorical(["p", None])})
    out = run(src, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["ni", "t"],
              HANDLE_MISSING_CUSTOM_VALUE="7")
    assert out["ni"].dtype == "Int64" and out["ni"].tolist() == [1, 7] and out["t"].tolist() == ["x", "7"]
    out = run(src, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["d", "c"],
              HANDLE_MISSING_CUSTOM_VALUE="2022-05-06")
    assert out["d"][1] == pd.Timestamp("2022-05-06", tz="UTC") and out["c"][1] == "2022-05-06"
    fails(src, "HANDLE_MISSING", "'ni'.*'x'", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["ni"],
          HANDLE_MISSING_CUSTOM_VALUE="x")
    fails(src, "HANDLE_MISSING", "no average", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["t"],
          HANDLE_MISSING_CUSTOM_VALUE=None)
    fails(src, "HANDLE_MISSING", "no column selected", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=[],
          HANDLE_MISSING_CUSTOM_VALUE=None)


def test_polynomial_interpolation():
    x = np.arange(8, dtype=float)
    y = x ** 2
    y[[0, 3, 5]] = np.nan
    out = run(pd.DataFrame({"y": y}), "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial",
              COLUMN_LIST=["y"], HANDLE_MISSING_CUSTOM_VALUE=None)
    assert np.isnan(out["y"][0])  # before the first known value
    np.testing.assert_allclose(out["y"][[3, 5]], [9.0, 25.0])
    fails(pd.DataFrame({"y": [1.0, np.nan]}), "HANDLE_MISSING", "at least 3", HANDLE_MISSING_TECHNIQUE="polynomial",
          COLUMN_LIST=["y"], HANDLE_MISSING_CUSTOM_VALUE=None)


def test_all_missing_column_is_left_as_is():
    src = pd.DataFrame({"a": [np.nan, np.nan]})
    out = run(src, "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["a"],
              HANDLE_MISSING_CUSTOM_VALUE=None)
    assert out["a"].isna().all()


# --- UPDATE_COLUMN --------------------------------------------------------------

@pytest.mark.parametrize("values,old,new,expected,dtype", [
    (["02134", "x", None], "x", "02134", ["02134", "02134", None], "object"),     # text stays text
    ([1, 2, 1], 1, 7, [7, 2, 7], "int64"),
    ([1.0, 2.0, np.nan], None, 5, [1.0, 2.0, 5.0], "float64"),                 # None matches missing
    ([1, 2], 2, None, [1, pd.NA], "Int64"),
    ([1, 2], 2, 2.5, [1.0, 2.5], "float64"),
    ([True, 1, "1"], 1, "one", [True, "one", "1"], "object"),                 # a number matches only numbers
    ([True, False], False, True, [True, True], "bool"),
])
def test_update_column(values, old, new, expected, dtype):
    out = run(pd.DataFrame({"c": values}), "UPDATE_COLUMN", COLUMN_NAME="c", OLD_VALUE=old, NEW_VALUE=new)
    assert str(out["c"].dtype) == dtype
    assert out["c"].tolist() == pd.Series(expected, dtype=dtype).tolist()


def test_update_column_refusals_and_types():
    ints = pd.DataFrame({"c": np.array([1, 2], dtype="int8")})
    fails(ints, "UPDATE_COLUMN", "300 is outside", COLUMN_NAME="c", OLD_VALUE=1, NEW_VALUE=300)
    fails(ints, "UPDATE_COLUMN", "'abc' is not a number", COLUMN_NAME="c", OLD_VALUE=1, NEW_VALUE="abc")
    big = str(10 ** 20)
    for values, told in [([1], f"'{big}' is too large for the whole-number column 'c'"),
                         ([1.5], f"'{big}' is too large a whole number for column 'c'; write it as a decimal"),
                         ([True], f"'{big}' is not True or False")]:
        fails(pd.DataFrame({"c": values}), "UPDATE_COLUMN", re.escape(told), COLUMN_NAME="c", OLD_VALUE=values[0],
              NEW_VALUE=big)
    ts = pd.Timestamp("2021-03-04 10:15:00.000000001", tz="Europe/Paris")
    src = pd.DataFrame({"d": [ts, ts + pd.Timedelta(1)], "k": pd.Categorical(["a", "b"])})
    out = run(src, "UPDATE_COLUMN", COLUMN_NAME="d", OLD_VALUE=ts, NEW_VALUE="2020-01-01 00:00")
    assert out["d"][0] == pd.Timestamp("2020-01-01", tz="Europe/Paris") and out["d"][1] == src["d"][1]
    out = run(src, "UPDATE_COLUMN", COLUMN_NAME="k", OLD_VALUE="a", NEW_VALUE="new")
    assert out["k"].tolist() == ["new", "b"] and out["k"].dtype == "category"
    assert run(src, "UPDATE_COLUMN", COLUMN_NAME="k", OLD_VALUE="zz", NEW_VALUE="q") is src


# --- steps that hand over to other modules, and the runner ------------------------

def test_filter_formula_code_need_their_evaluators(df):
    fails(df, "RUN_FILTER", "empty", FILTER_EXPRESSION="   ")
    fails(df, "RUN_FORMULA", "no name", NEW_COLUMN_NAME="", FORMULA_EXPRESSION="ADD(col[n], 1)")
    fails(df, "NODE_PREDICT", "cloud node", NEW_COLUMN_NAME="p", COLUMN_LIST=[])
    with pytest.raises(EngineError, match="Unknown step kind"):
        api.run_step(df, step("MAGIC"))
    assert api.is_node_only(step("NODE_PREDICT")) and not api.is_node_only(step("SORT"))
    assert api.step_carries_code(step("RUN_CODE", CODE_BLOCK=""))
    assert api.step_carries_code(step("RUN_FORMULA", UDF_DEF_CODE_LIST=["def f(x): return x"]))
    assert not api.step_carries_code(step("RUN_FORMULA", FORMULA_EXPRESSION="ADD(1, 2)"))


def test_run_steps_goes_on_after_a_failure_and_stops_at_code(df):
    steps = [step("DELETE_COLUMNS", COLUMN_LIST=["zz"]), step("DELETE_COLUMNS", COLUMN_LIST=["t"]),
             step("RUN_CODE", CODE_BLOCK="", CODE_BLOCK_IS_ENCODED=False), step("DELETE_COLUMNS", COLUMN_LIST=["i"])]
    r = api.run_steps(df, steps, stop_at_code=True)
    assert [x["success"] for x in r["results"]] == [False, True]
    assert r["results"][0]["msg"] == "Delete columns failed: column 'zz' not found"
    assert r["applied"] == [steps[1]] and r["pending"] == steps[2:]
    assert list(r["df"].columns) == ["n", "i", "f"]


def test_empty_frame_and_all_missing_column():
    empty = pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)})
    for kind, params in [("ONE_HOT", dict(COLUMN_NAME="b", COLUMN_PREFIX="b")),
                         ("CATEGORICAL_MAP", dict(COLUMN_NAME="b", COLUMN_SUFFIX="c")),
                         ("SPLIT_COLUMN", dict(COLUMN_NAME="b", SPLIT_USING=",", NUMBER_OF_SPLITS=-1)),
                         ("GROUP_BY", dict(COLUMN_LIST=["b"], GROUP_BY_AGG_DICT={"a": ["sum", "mad"]})),
                         ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="b", COLUMN_TYPE="Integer"))]:
        assert len(run(empty, kind, **params)) == 0
    nulls = pd.DataFrame({"a": [None, None]}, dtype=object)
    assert run(nulls, "CHANGE_COLUMN_TYPE", COLUMN_NAME="a", COLUMN_TYPE="Decimal")["a"].isna().all()
    assert run(nulls, "ONE_HOT", COLUMN_NAME="a", COLUMN_PREFIX="a").shape == (2, 1)
