"""The filter's natively taken rows and text matches against pandas' own
boolean take and str methods: frames of a block per column, as a file read
gives them, and texts of every width Python stores."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import hlv_native
from hlv_engine.lang.filter_eval import apply_filter


def pandas_filter(df, mask):
    out = df[mask]
    return out.reset_index(drop=True)


def one_block_per_column(df):
    """The frame as a parquet read makes it: no two columns share a block."""
    out = pd.DataFrame({c: df[c].copy() for c in df.columns})
    out = pd.concat([out[[c]] for c in out.columns], axis=1, copy=True)
    return out


def mixed_frame(n=300):
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "f": rng.standard_normal(n),
        "i": rng.integers(0, 50, n),
        "t": np.array(["s%d" % (i % 37) if i % 11 else None for i in range(n)], dtype=object),
        "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"),
        "z": (pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**6, n), unit="s")).tz_localize("UTC"),
        "c": pd.Categorical(rng.choice(["a", "b", None], n)),
        "q": pd.array(np.where(rng.random(n) < .2, None, rng.integers(0, 9, n)), dtype="Int64"),
        "s": pd.array(rng.choice(["x", "y", None], n), dtype="string"),
        "f2": rng.standard_normal(n),
    })


@pytest.mark.parametrize("shape", ["consolidated", "block per column"])
def test_filter_takes_the_rows_pandas_takes(shape):
    df = mixed_frame()
    if shape == "block per column":
        df = one_block_per_column(df)
        assert len(df._mgr.blocks) == df.shape[1]
    df.attrs["source"] = "kept"
    blocks = len(df._mgr.blocks)
    out = apply_filter(df, "col[f] > 0.2")
    # no block of the source merged on the way: that copy was the time
    assert len(df._mgr.blocks) == blocks
    expected = pandas_filter(df, (df["f"] > 0.2).to_numpy())
    pdt.assert_frame_equal(out, expected, check_exact=True)
    assert out.attrs == {"source": "kept"}


def test_filter_keeping_no_row_and_every_row():
    df = one_block_per_column(mixed_frame(20))
    pdt.assert_frame_equal(apply_filter(df, "col[f] > 100"), df.iloc[:0].reset_index(drop=True), check_exact=True)
    pdt.assert_frame_equal(apply_filter(df, "col[i] >= 0"), df.reset_index(drop=True), check_exact=True)


TEXTS = ["", "a", "ab", "abc", "cab", "zab", "Zoë", "naïve ab", "Ωab", "ab≈", "x🏳ab", "🏳", "aab", "ba", None,
         float("nan"), "ä", "ÄB", "abab"]
NEEDLES = ["", "a", "ab", "ë", "Ω", "≈", "🏳", "ab≈", "aba", "ä", "zz", "naïve ab!"]


@pytest.mark.parametrize("how", ["startswith", "endswith", "contains"])
def test_text_match_equals_pandas_for_every_width(how):
    values = np.array(TEXTS * 3, dtype=object)
    s = pd.Series(values)
    for needle in NEEDLES:
        expected = getattr(s.str, how)(needle, **({"regex": False} if how == "contains" else {}), na=False)
        got = hlv_native.text_match(values, how, needle)
        assert got.tolist() == expected.astype(bool).tolist(), (how, needle)
        kept = apply_filter(pd.DataFrame({"t": values}), "col[t].%s('%s')" % (how, needle))
        assert len(kept) == int(expected.sum()), (how, needle)


def test_text_match_reads_a_column_of_a_shared_block():
    df = pd.DataFrame({"a": ["ab", "b", None, "cab"], "b": ["x", "ab", "abc", None]})
    block = df._mgr.blocks[0].values  # both columns in one 2-D block
    col = block[1]
    assert not col.flags["C_CONTIGUOUS"] or block.shape[0] == 2
    assert hlv_native.text_match(col, "contains", "ab").tolist() == [False, True, True, False]


@pytest.mark.parametrize("values", [
    [1, "ab", None],            # a number among texts
    [b"ab", "ab", None],        # bytes
    [type("S", (str,), {})("ab"), "ab"],  # a str subclass
])
def test_columns_beyond_texts_go_to_pandas_with_its_answer(values):
    arr = np.array(values, dtype=object)
    assert hlv_native.text_match(arr, "contains", "ab") is None
    df = pd.DataFrame({"t": arr})
    s = df["t"]
    expected = s.str.contains("ab", regex=False, na=False).fillna(False).astype(bool).to_numpy()
    assert len(apply_filter(df, "col[t].contains('ab')")) == int(expected.sum())


def test_sorted_texts_filter_as_unsorted_ones_do():
    rng = np.random.default_rng(3)
    values = np.array(["u%d" % v for v in rng.integers(0, 10**5, 200_000)], dtype=object)
    order = np.argsort(values, kind="stable")
    df = pd.DataFrame({"t": values[order], "n": np.arange(len(values))})
    out = apply_filter(df, "col[t].contains('99')")
    expected = pandas_filter(df, df["t"].str.contains("99", regex=False).to_numpy())
    pdt.assert_frame_equal(out, expected, check_exact=True)
