"""The faster comparison of object columns the tests run under gives pandas'
own verdict, pair by pair."""
import datetime
import decimal

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import object_compare_support as fast

NAN = float("nan")

# (left, right): cells that differ in one way each, and pairs that are equal
# only in pandas' eyes (None against None, NaN against another NaN)
CASES = [
    (["a", "b", None], ["a", "b", None]),
    (["a", None], ["a", NAN]),
    ([NAN, 1.0], [float("nan"), 1.0]),
    ([NAN], [np.float64("nan")]),
    ([pd.NaT, "x"], [pd.NaT, "x"]),
    ([pd.NaT], [None]),
    ([pd.NA], [pd.NA]),
    ([pd.NA], [None]),
    ([1, 2], [1.0, 2]),
    ([True], [1]),
    (["a"], ["b"]),
    ([decimal.Decimal("1.10")], [decimal.Decimal("1.1")]),
    ([decimal.Decimal("NaN")], [decimal.Decimal("NaN")]),
    ([[1, NAN]], [[1, NAN]]),
    ([[1, 2]], [[1, 3]]),
    ([(1, None)], [(1, None)]),
    ([np.array([1, 2])], [np.array([1, 2])]),
    ([np.array([1, 2])], [np.array([1, 3])]),
    ([{"a": 1}], [{"a": 1}]),
    ([datetime.date(2020, 1, 1)], [pd.Timestamp("2020-01-01")]),
    ([b"x"], ["x"]),
    ([], []),
]


def _objects(values):
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


def _verdict(left, right):
    try:
        pdt.assert_series_equal(pd.Series(_objects(left)), pd.Series(_objects(right)), check_exact=True)
        return "equal"
    except AssertionError:
        return "unequal"
    except Exception as e:  # pandas itself cannot compare them
        return type(e).__name__


@pytest.mark.parametrize("left, right", CASES, ids=[repr(c) for c in CASES])
def test_verdicts_are_pandas_own(left, right, monkeypatch):
    both = [(left, right), (right, left)]
    with_fast = [_verdict(a, b) for a, b in both]
    monkeypatch.setattr(fast.missing, "_array_equivalent_object", fast._pandas_object_equivalent)
    assert with_fast == [_verdict(a, b) for a, b in both]


def test_the_faster_comparison_is_the_one_installed():
    assert fast.missing._array_equivalent_object is fast.object_equivalent
