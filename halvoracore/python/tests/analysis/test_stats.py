import random

import numpy as np
import pandas as pd
import pytest

from hlv_engine import api


@pytest.mark.parametrize("values", [
    np.random.default_rng(1).normal(size=1000),
    [1, 2, 2, 3, np.nan, 10],
    pd.array([5, None, 7, 7], dtype="Int64"),
    [4.0, 4.0, 4.0],
])
def test_column_stats_match_numpy(values):
    df = pd.DataFrame({"c": values})
    st = api.column_stats(df, "c")
    clean = pd.Series(values).dropna().astype(float).to_numpy()
    counts, edges = np.histogram(clean, bins=10)
    assert st["hist_values"] == counts.tolist()
    np.testing.assert_allclose(st["bin_edges"], edges)
    desc = pd.Series(clean).describe()
    assert st["stats"]["count"] == int(desc["count"]) == sum(st["hist_values"])
    for key in ("mean", "min", "25%", "50%", "75%", "max"):
        assert st["stats"][key] == pytest.approx(desc[key])
    if len(clean) > 1:
        assert st["stats"]["std"] == pytest.approx(desc["std"])


@pytest.mark.parametrize("series", [
    pd.Series(["a", "b"]),
    pd.Series([True, False]),
    pd.Series([np.nan, np.nan]),
    pd.Series(pd.to_datetime(["2021-01-01"])),
    pd.Series(pd.arrays.IntervalArray.from_breaks([0, 1, 2])),
])
def test_no_stats_for_non_numeric_or_empty_columns(series):
    assert api.column_stats(pd.DataFrame({"c": series}), "c") is None


def test_infinite_values_stay_out_of_the_histogram():
    st = api.column_stats(pd.DataFrame({"c": [1.0, 2.0, np.inf]}), "c")
    assert sum(st["hist_values"]) == 2 and st["stats"]["max"] == np.inf


def test_unique_values_most_frequent_in_total_order():
    ts = pd.Timestamp("2021-01-01", tz="UTC")
    col = pd.Series(["b", "b", "a", 3, 3, 2.5, True, ts, None, "zz"], dtype=object)
    df = pd.DataFrame({"c": col})
    vals = api.unique_values(df, "c", 50)
    assert vals == [True, 2.5, 3, ts, "a", "b", "zz", None]
    assert type(vals[2]) is int
    top = api.unique_values(df, "c", 3)
    assert top == [3, "b", None]  # the two most frequent, then the missing marker
    assert api.unique_values_count(df, "c") == 7


def test_unique_values_of_typed_columns():
    df = pd.DataFrame({"i": [3, 1, 3], "cat": pd.Categorical(["y", "x", None]),
                       "n": pd.array([2, None, 1], dtype="Int64")})
    assert api.unique_values(df, "i", 10) == [1, 3]
    assert api.unique_values(df, "cat", 10) == ["x", "y", None]
    assert api.unique_values(df, "n", 10) == [1, 2, None]
    assert all(type(v) is int for v in api.unique_values(df, "n", 10)[:2])


def test_unique_value_less_is_a_total_order():
    values = [None, "b", "a", 2, 1.5, False, True, pd.Timestamp("2020-01-01"),
              pd.Timestamp("2019-06-01", tz="Europe/Paris"), np.int64(7)]
    random.Random(4).shuffle(values)
    import functools
    ordered = sorted(values, key=functools.cmp_to_key(
        lambda a, b: -1 if api.unique_value_less(a, b) else (1 if api.unique_value_less(b, a) else 0)))
    assert ordered == [False, True, 1.5, 2, 7, pd.Timestamp("2019-06-01", tz="Europe/Paris"),
                       pd.Timestamp("2020-01-01"), "a", "b", None]
