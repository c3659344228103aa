"""What the engine takes from pandas' private internals, where a change would
not fail loudly but quietly send the work back to slower or copying code.
Each module that reaches into pandas names the pandas version it follows;
an upgrade fails here first, naming the modules to read again."""
import importlib

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.io import csv_fast, frame_codec

PRIVATE_USERS = ["hlv_engine.frame.rows", "hlv_engine.steps.sort", "hlv_engine.steps.group_by",
                 "hlv_engine.steps.join", "hlv_engine.io.csv_fast", "hlv_engine.io.csv_write",
                 "hlv_engine.io.parquet", "hlv_engine.io.frame_codec", "hlv_engine.analysis.stats",
                 "hlv_engine.analysis.pivot", "hlv_engine.frame.release"]


def test_each_module_on_pandas_internals_follows_the_installed_pandas():
    stale = [m for m in PRIVATE_USERS if f"pandas {pd.__version__}" not in importlib.import_module(m).__doc__]
    assert not stale, f"read these again against pandas {pd.__version__}, then say so in their docstrings: {stale}"


@pytest.mark.parametrize("build", [
    lambda arrays, n: csv_fast._frame(["i", "f", "j"], [(arrays[0], [0, 2]), (arrays[1], [1])], n),
    lambda arrays, n: frame_codec._one_block_each([arrays[0][0], arrays[1][0], arrays[0][1]], ["i", "f", "j"], n),
], ids=["csv reader's blocks", "ws frame's columns"])
def test_a_frame_over_given_blocks_keeps_them_uncopied(build):
    # csv_fast falls back to a copying frame when the block manager calls
    # fail; the ".ws" frames would copy the columns they share
    ints = np.arange(12, dtype="int64").reshape(2, 6)
    floats = np.linspace(0, 1, 6).reshape(1, 6)
    df = build([ints, floats], 6)
    want = pd.DataFrame({"i": ints[0], "f": floats[0], "j": ints[1]}, columns=pd.Index(["i", "f", "j"], dtype=object))
    pdt.assert_frame_equal(df, want)
    assert np.shares_memory(df["i"].to_numpy(), ints) and np.shares_memory(df["j"].to_numpy(), ints)
    assert np.shares_memory(df["f"].to_numpy(), floats)


def test_quick_stats_figures_float_columns_without_describe(monkeypatch):
    # quick_stats gives the work back to describe() when pandas' describe
    # helpers or _ixs are not as it expects
    df = pd.DataFrame({"f": np.linspace(-3, 7, 101), "i": np.arange(101), "t": ["x"] * 101})
    want = df.describe()

    def refused(*a, **k):
        raise AssertionError("quick_stats fell back to describe()")

    monkeypatch.setattr(pd.DataFrame, "describe", refused)
    pdt.assert_frame_equal(api.quick_stats(df), want, check_exact=True)
