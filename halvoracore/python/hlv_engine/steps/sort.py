"""SORT.

Follows pandas 1.5.3 in the masked arrays' ``_data`` and ``_mask``: a pandas change
there fails tests/steps/test_sort_equal.py (each case says whether the kernel
sorted it) and tests/test_pandas_internals.py."""
import numpy as np
import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C
from hlv_engine.frame.rows import native_take_available, take_rows

from .common import names_of, param, rows_of
from .sequence_keys import sequence_ranks


def sort(df, params, ctx):
    cols = names_of(param(params, "COLUMN_LIST"))
    asc = names_of(param(params, "ASCENDING_LIST"))
    if len(cols) != len(asc):
        raise EngineError("the column list and the direction list differ in length")
    if not cols:
        return df, "Nothing to sort"
    by, direction, seen = [], [], set()
    for c, a in zip(cols, asc):
        if str(c) in seen:
            continue
        seen.add(str(c))
        by.append(C.resolve(df, c))
        direction.append(bool(a))
    frame = rows_of(df)
    order = _native_order(frame, by, direction)
    if order is not None:
        out = take_rows(frame, order, method="sort_values")
    else:
        try:
            out = frame.sort_values(by=by, ascending=direction, kind="stable", na_position="last",
                                    ignore_index=True)
        except TypeError:
            # pandas cannot order lists holding a missing value, nor lists
            # under several keys (it hashes them)
            order = _sequence_order(frame, by, direction)
            if order is None:
                bad = next((str(b) for b in by if df[b].dtype == object), by[0])
                raise EngineError(f"column '{bad}' holds values of different types that cannot be ordered") from None
            out = (take_rows(frame, order, method="sort_values") if native_take_available()
                   else frame.take(order).reset_index(drop=True))
    desc = ", ".join(f"{b} ({'A to Z' if a else 'Z to A'})" for b, a in zip(by, direction))
    return out, f"Sorted by {desc}"


def key_of(s):
    """(values, missing mask or None) as the native sort takes a key, or None
    for a dtype it leaves to pandas."""
    dtype = s.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        codes = s.array.codes
        return codes, codes < 0
    if isinstance(dtype, pd.DatetimeTZDtype):
        return s.array.asi8, s.isna().to_numpy()
    if isinstance(s.array, (pd.arrays.IntegerArray, pd.arrays.BooleanArray)):
        return s.array._data, s.array._mask
    if not isinstance(dtype, np.dtype):
        return None
    if dtype.kind in "Mm":
        return s.to_numpy().view("i8"), s.isna().to_numpy()
    if dtype.kind in "biufO":
        return s.to_numpy(), None
    return None


def _native_order(frame, by, direction):
    """The sorted rows' positions from the native kernel, the very order
    pandas' stable sort gives; None where it does not cover a key (pandas then
    sorts, or says why it cannot)."""
    try:
        import hlv_native
    except ImportError:
        return None
    if not hasattr(hlv_native, "sort_order"):
        return None
    keys = []
    for b in by:
        s = frame[b]
        if not isinstance(s, pd.Series):
            return None
        key = key_of(s)
        if key is None:
            return None
        keys.append(key)
    return hlv_native.sort_order(keys, direction)


def _ranks(s, ascending):
    """sequence_ranks, or None when two values cannot be ordered."""
    try:
        return sequence_ranks(s, ascending)
    except (TypeError, ValueError):
        return None


def _sequence_order(frame, by, direction):
    """The rows' stable order where a key's column holds lists or tuples:
    such a key ranked by sequence_ranks, the other keys as they are; None when a
    key's values cannot be ordered."""
    keys, up = {}, []
    for i, (b, a) in enumerate(zip(by, direction)):
        s = frame[b]
        if s.dtype == object and s.map(lambda v: isinstance(v, (list, tuple))).any():
            s = _ranks(s, a)
            if s is None:
                return None
            a = True
        keys[i] = s.reset_index(drop=True)
        up.append(a)
    keys = pd.DataFrame(keys)
    order = _native_order(keys, list(keys.columns), up)
    if order is not None:
        return order
    try:
        return keys.sort_values(by=list(keys.columns), ascending=up, kind="stable",
                                na_position="last").index.to_numpy()
    except TypeError:
        return None
