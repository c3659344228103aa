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



# Lists (a parquet list column): compared element by element as Python
# compares them; a missing element, like a missing cell, goes after every
# value in both directions.
LISTS = [[1, None], [1, 2], None, [0], [1], [1, 2, None], [None], [1, 2]]


@pytest.mark.parametrize("cols,asc,expected_row", [
    (["l"], [True], [3, 4, 1, 7, 5, 0, 6, 2]),
    (["l"], [False], [5, 1, 7, 0, 4, 3, 6, 2]),
    (["k", "l"], [True, True], [3, 1, 5, 6, 4, 7, 0, 2]),
    (["l", "k"], [False, False], [5, 7, 1, 0, 4, 3, 6, 2]),
])
def test_sort_lists_holding_missing_values(cols, asc, expected_row):
    df = pd.DataFrame({"l": LISTS, "k": [1, 0, 1, 0, 1, 0, 0, 1], "row": range(8)})
    out = run(df, "SORT", COLUMN_LIST=cols, ASCENDING_LIST=asc)
    assert out["row"].tolist() == expected_row
    pd.testing.assert_frame_equal(out, df.iloc[expected_row].reset_index(drop=True), check_exact=True)


def test_sort_lists_with_values_that_cannot_be_ordered():
    for values in ([[1], ["a"]], [[1], (1, 2)], [[1], 2]):
        fails(pd.DataFrame({"l": values}), "SORT", "column 'l' holds values of different types",
              COLUMN_LIST=["l"], ASCENDING_LIST=[True])
