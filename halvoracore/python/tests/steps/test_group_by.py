"""GROUP_BY against pandas, with missing keys and text extremes."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from step_support import fails, run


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

