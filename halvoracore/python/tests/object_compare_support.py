"""pandas' testing compares object columns cell by cell, a numpy call per
cell (some 5 µs: a second for every 200,000 texts). The same comparison with
numpy's elementwise != first; only the cells it finds unequal (NaN, NaT and
the like) go to pandas' own loop, so every verdict stays pandas' own."""
import warnings

import numpy as np
from pandas.core.dtypes import missing

_pandas_object_equivalent = missing._array_equivalent_object


def object_equivalent(left, right, strict_nan):
    if not strict_nan or left.ndim != 1 or left.shape != right.shape:
        return _pandas_object_equivalent(left, right, strict_nan)
    try:
        with warnings.catch_warnings():
            # numpy warns where it cannot compare cell by cell
            warnings.simplefilter("error")
            unequal = left != right
    except Exception:
        return _pandas_object_equivalent(left, right, strict_nan)
    if not isinstance(unequal, np.ndarray) or unequal.dtype != bool or unequal.shape != left.shape:
        return _pandas_object_equivalent(left, right, strict_nan)
    cells = np.flatnonzero(unequal)
    return _pandas_object_equivalent(left[cells], right[cells], strict_nan)


def install():
    # only pandas' testing asks for strict_nan: the engine's own comparisons are untouched
    missing._array_equivalent_object = object_equivalent
