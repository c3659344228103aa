"""SORT: stable, missing values last, repeated columns keep their first direction."""
import pandas as pd
import pytest

from step_support import fails, run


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
    # an index named like the column (a code step's set_index(drop=False)) is not what is sorted
    named = df.set_index(pd.Index([0, 1, 2, 3, 4], name="i"))
    assert run(named, "SORT", COLUMN_LIST=["i"], ASCENDING_LIST=[False])["i"].tolist() == [50, 40, 30, 20, 10]
    empty = df.iloc[0:0]
    assert len(run(empty, "SORT", COLUMN_LIST=["n"], ASCENDING_LIST=[True])) == 0

