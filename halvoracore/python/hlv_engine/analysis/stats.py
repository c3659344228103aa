"""Column statistics for the mini histogram, and the values the pick dialog offers."""
import datetime as _dt

import numpy as np
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.frame import columns as C
from hlv_engine.frame import convert

BINS = 10


def column_stats(df, col_name):
    if df is None:
        return None
    s = C.column(df, col_name)
    if not convert.is_numeric(s.dtype) or pdt.is_complex_dtype(s.dtype):
        return None
    arr = s.to_numpy(dtype="float64", na_value=np.nan) if pdt.is_extension_array_dtype(s.dtype) \
        else np.asarray(s, dtype="float64")
    arr = arr[~np.isnan(arr)]
    n = int(arr.size)
    if n == 0:
        return None
    # one partition gives min, the quartiles and max; the histogram reuses the range
    with np.errstate(invalid="ignore"):
        lo, q25, q50, q75, hi = (float(v) for v in np.percentile(arr, [0, 25, 50, 75, 100]))
    q = (q25, q50, q75)
    if not (np.isfinite(lo) and np.isfinite(hi)):
        with np.errstate(invalid="ignore"):
            lo, hi = float(arr.min()), float(arr.max())
    finite = arr if np.isfinite(lo) and np.isfinite(hi) else arr[np.isfinite(arr)]
    if finite.size:
        rng = (lo, hi) if finite is arr else (float(finite.min()), float(finite.max()))
        counts, edges = np.histogram(finite, bins=BINS, range=rng)
    else:
        counts, edges = np.array([n]), np.array([lo, hi], dtype="float64")
    mean = float(arr.mean())
    with np.errstate(invalid="ignore"):
        std = float(arr.std(ddof=1)) if n > 1 else float("nan")
    return {
        "col_name": str(col_name),
        "hist_values": [int(c) for c in counts],
        "bin_edges": [float(e) for e in edges],
        "stats": {"count": n, "mean": mean, "std": std, "min": lo, "25%": float(q[0]),
                  "50%": float(q[1]), "75%": float(q[2]), "max": hi},
    }


def _plain_value(v):
    """numpy scalars as Python values, Timestamps kept, anything else as its text."""
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return float(v)
    if isinstance(v, str):
        return v
    if isinstance(v, pd.Timestamp):
        return v
    if isinstance(v, (np.datetime64, _dt.datetime)):
        return pd.Timestamp(v)
    if isinstance(v, _dt.date):
        return pd.Timestamp(v)
    return str(v)


def _rank(v):
    if v is None:
        return 4
    if isinstance(v, bool):
        return 0
    if isinstance(v, (int, float)):
        return 1
    if isinstance(v, pd.Timestamp):
        return 2
    return 3


def _key(v):
    r = _rank(v)
    if r == 2:
        # naive times count as UTC so that every instant compares
        return (r, v.value if v.tzinfo is not None else v.tz_localize("UTC").value)
    if r == 4:
        return (r, 0)
    return (r, v)


def unique_value_less(a, b):
    a, b = (None if a is None else _plain_value(a)), (None if b is None else _plain_value(b))
    return _key(a) < _key(b)


def unique_values(df, col_name, rows_to_return):
    s = C.column(df, col_name)
    n = max(int(rows_to_return or 0), 0)
    if n == 0:
        return []
    counts = s.value_counts(dropna=True, sort=True)
    # the counts already tell whether values are missing: no second pass
    has_missing = int(counts.sum()) < len(s)
    room = n - 1 if has_missing else n
    out = []
    if room > 0:
        top = counts.index[:room]
        if isinstance(top, pd.CategoricalIndex):
            top = pd.Index(np.asarray(top), dtype=top.categories.dtype)
        out = _ordered(top)
    if has_missing:
        out.append(None)
    return out


def _ordered(index):
    dt = index.dtype
    if pdt.is_bool_dtype(dt) or convert.is_numeric(dt) or pdt.is_datetime64_any_dtype(dt):
        if pdt.is_extension_array_dtype(dt):
            index = index.astype(object)
        return [_plain_value(v) for v in index.sort_values()]
    if pdt.infer_dtype(index, skipna=False) == "string":
        return sorted(index.tolist())
    vals = [_plain_value(v) for v in index]
    return sorted(vals, key=_key)


def unique_values_count(df, col_name):
    return int(C.column(df, col_name).nunique(dropna=True))
