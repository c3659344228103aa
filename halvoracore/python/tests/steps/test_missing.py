"""HANDLE_MISSING: fills by technique in the column's type, deleting rows, interpolation."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from step_support import fails, run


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

