"""A frame let go a piece at a time (frame.release): what it alone holds is
freed in slices, and whatever a frame still in use shares is left intact."""
import sys

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.frame import release

ROWS = 20000


def _frame():
    n = ROWS
    return pd.DataFrame({
        "i": np.arange(n),
        "t": np.array([f"text {k}" for k in range(n)], dtype=object),
        "f": np.linspace(0, 1, n),
        "u": np.array([f"ünï {k}" if k % 3 else None for k in range(n)], dtype=object),
    })


def _free(holder):
    """(pieces, allocated blocks freed) of releasing the frame in the
    one-item list holder, whose reference is the list's alone."""
    before = sys.getallocatedblocks()
    df = holder.pop()
    gen = api.release_pieces(df)
    del df
    count = sum(1 for _ in gen)
    return count, before - sys.getallocatedblocks()


@pytest.fixture(autouse=True)
def small_slices(monkeypatch):
    monkeypatch.setattr(release, "SLICE", 1000)


@pytest.mark.parametrize("layout", ["as built", "consolidated", "string dtype", "cached column"])
def test_a_frame_of_its_own_is_freed_a_slice_at_a_time(layout):
    df = _frame()
    if layout == "consolidated":
        df = df.copy()
        df._consolidate_inplace()
    elif layout == "string dtype":
        df["t"] = df["t"].astype("string")
    elif layout == "cached column":
        df["t"]  # noqa: B018 (cached in the frame)
    holder = [df]
    del df
    pieces, freed = _free(holder)
    # each text column in slices, not in one go
    assert pieces >= 2 * ROWS // release.SLICE
    # every row's text object given back
    assert freed >= ROWS + ROWS * 2 // 3


def _keep_column(df):
    return df["t"]


@pytest.mark.parametrize("keep", [
    pytest.param(lambda df: df.copy(deep=False), id="a shallow copy"),
    pytest.param(lambda df: df["t"].to_numpy(), id="a view of a column"),
    pytest.param(_keep_column, id="a column taken from it"),
    pytest.param(lambda df: df, id="the frame itself"),
    pytest.param(lambda df: df.set_index("t").index, id="an index over its text"),
])
def test_what_something_else_holds_stays_as_it_was(keep):
    holder = [_frame()]
    kept = keep(holder[0])
    want = _frame()
    _free(holder)
    got = kept if not isinstance(kept, np.ndarray) else pd.Series(kept, name="t")
    if isinstance(got, pd.DataFrame):
        pdt.assert_frame_equal(got, want)
    elif isinstance(got, pd.Index):
        pdt.assert_index_equal(got, pd.Index(want["t"]))
    else:
        pdt.assert_series_equal(got, want["t"])


def test_a_sorted_frame_lets_go_of_texts_its_source_still_holds():
    source = _frame()
    holder = [api.run_step(source, {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["t"],
                                                                            "ASCENDING_LIST": [False]}})["df"]]
    pieces, freed = _free(holder)
    assert pieces > 2
    # the texts are the source's: none of them is freed
    assert freed < ROWS // 2
    pdt.assert_frame_equal(source, _frame())
