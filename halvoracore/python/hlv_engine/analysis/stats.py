"""Column statistics for the mini histogram, the quick statistics, and the
values the pick dialog offers. The native kernels count distinct values and
work out a float column's figures on every core, to the bit what pandas and
numpy give; columns they do not cover go to pandas and numpy themselves.

Follows pandas 1.5.3 in ``pandas.core.describe``, ``DataFrame._ixs``,
``Series._values`` and ``Index._with_infer`` (and numpy's quantile steps in
``function_base``): a pandas change there fails
tests/analysis/test_values_equal.py and tests/test_pandas_internals.py
(quick_stats never falls back to describe() for float columns)."""
import datetime as _dt
import math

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
    found = _native_column_stats(arr)
    if found is not None:
        n, counts, edges, figures = found
        if n == 0:
            return None
    else:
        n, counts, edges, figures = _column_stats(arr)
        if n == 0:
            return None
    return {
        "col_name": str(col_name),
        "hist_values": [int(c) for c in counts],
        "bin_edges": [float(e) for e in edges],
        "stats": dict(count=n, **figures),
    }


def _column_stats(arr):
    arr = arr[~np.isnan(arr)]
    n = int(arr.size)
    if n == 0:
        return 0, None, None, None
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
    return n, counts, edges, {"mean": mean, "std": std, "min": lo, "25%": float(q[0]), "50%": float(q[1]),
                              "75%": float(q[2]), "max": hi}


def _native():
    try:
        import hlv_native
    except ImportError:
        return None
    if not hasattr(hlv_native, "count_order"):
        return None
    # numpy adds a reduction's values in runs of its buffer size: the kernel
    # adds them in runs of the default one
    if np.getbufsize() != 8192:
        return None
    return hlv_native


_QUARTILES = (0, 25, 50, 75, 100)


def _linear_quantiles(summary, percents):
    """np.percentile(values, percents) from the sorted values the kernel read,
    by numpy's own index and interpolation steps; None where it needs others."""
    try:
        from numpy.lib import function_base as fb
        method = fb._QuantileMethods["linear"]
        n = summary["count"]
        quantiles = np.asanyarray(np.true_divide(np.asarray(percents), 100))
        virtual = np.asanyarray(method["get_virtual_index"](n, quantiles))
        previous, following = fb._get_indexes(np.empty(0, dtype="float64"), virtual, n)
        ranked = summary["ranked"]
        a = np.array([ranked[int(i) % n] for i in previous], dtype="float64")
        b = np.array([ranked[int(i) % n] for i in following], dtype="float64")
        gamma = fb._get_gamma(virtual, previous, method).reshape(virtual.shape)
        return fb._lerp(a, b, gamma)
    except (AttributeError, KeyError, TypeError):
        return None


def _native_column_stats(arr):
    hlv = _native()
    if hlv is None:
        return None
    r = hlv.float_summary(arr, [q / 100 for q in _QUARTILES], True)
    if r is None:
        return None
    n = r["count"]
    if n == 0:
        return 0, None, None, None
    if r["mixed_zeros"]:
        return None  # which zero a partition puts first is numpy's secret
    with np.errstate(invalid="ignore"):
        found = _linear_quantiles(r, _QUARTILES)
    if found is None:
        return None
    lo, q25, q50, q75, hi = (float(v) for v in found)
    if not (math.isfinite(lo) and math.isfinite(hi)):
        lo, hi = r["min"], r["max"]
    whole = math.isfinite(lo) and math.isfinite(hi)
    if whole or r["finite"]:
        rng = (lo, hi) if whole else (r["finite_min"], r["finite_max"])
        edges = np.histogram(np.empty(0, dtype="float64"), bins=BINS, range=rng)[1]
        counts = hlv.histogram_counts(arr, edges.tolist())
        if counts is None:
            return None
    else:
        counts, edges = [n], [lo, hi]
    mean = float(np.float64(r["sum"]) / n)
    with np.errstate(invalid="ignore", divide="ignore"):
        std = float(np.sqrt(np.float64(r["squares"]) / (n - 1))) if n > 1 else float("nan")
    return n, counts, edges, {"mean": mean, "std": std, "min": lo, "25%": q25, "50%": q50, "75%": q75, "max": hi}


def quick_stats(df):
    """df.describe(): float64 columns' figures from the kernel, every other
    column (and a frame without numbers) described by pandas itself."""
    hlv = _native()
    if hlv is None or not isinstance(df, pd.DataFrame) or df.columns.size == 0:
        return df.describe()
    try:
        from pandas.core import describe as pd_describe
        percentiles = pd_describe.refine_percentiles(None)
        chosen = df.iloc[:0].select_dtypes(include=[np.number])
        positions = [i for i, dt in enumerate(df.dtypes) if _numeric(dt)]
        if len(positions) != chosen.shape[1]:
            return df.describe()
        if not positions:
            return df.describe()
        ldesc = []
        for i in positions:
            series = df._ixs(i, axis=1)
            found = _native_describe(hlv, series, percentiles, pd_describe)
            if found is None:
                found = pd_describe.select_describe_func(series, False)(series, percentiles)
            ldesc.append(found)
        names = pd_describe.reorder_columns(ldesc)
    except AttributeError:
        return df.describe()
    out = pd.concat([x.reindex(names, copy=False) for x in ldesc], axis=1, sort=False)
    out.columns = chosen.columns.copy()
    return out


def _numeric(dtype):
    # pandas' own test of np.number for select_dtypes
    return issubclass(dtype.type, np.number) or (getattr(dtype, "_is_numeric", False) and not pdt.is_bool_dtype(dtype))


def _native_describe(hlv, series, percentiles, pd_describe):
    if not (isinstance(series.dtype, np.dtype) and series.dtype == np.float64):
        return None
    r = hlv.float_summary(series._values, [float(p) for p in percentiles], False)
    if r is None or r["count"] == 0 or r["mixed_zeros"]:
        return None
    n = r["count"]
    with np.errstate(invalid="ignore"):
        qs = _linear_quantiles(r, np.asarray(percentiles) * 100.0)
        if qs is None:
            return None
        count = np.float64(n)
        mean = np.float64(r["sum"]) / count
        std = np.sqrt(np.float64(r["squares"]) / (count - np.float64(1))) if n > 1 else np.nan
    index = ["count", "mean", "std", "min"] + pd_describe.format_percentiles(percentiles) + ["max"]
    d = [n, mean, std, r["min"]] + qs.tolist() + [r["max"]]
    return pd.Series(d, index=index, name=series.name, dtype=np.dtype("float"))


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
    found = _native_distinct(s)
    counts = value_counts(s) if found is None else found[2]
    # the counts already tell whether values are missing: no second pass
    has_missing = int(counts.sum()) < len(s)
    room = n - 1 if has_missing else n
    out = []
    if room > 0:
        # only the most frequent keys are taken from the kernel's counts
        top = counts.index[:room] if found is None else _by_count(s, found, room).index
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


def value_counts(s):
    """s.value_counts(), counted natively where the kernel covers the column."""
    found = counted_natively(s)
    return s.value_counts(dropna=True, sort=True) if found is None else found


def counted_natively(s):
    """s.value_counts() from the kernel's distinct values, ordered by pandas as
    its own counts would be; None for a column the kernel does not cover."""
    found = _native_distinct(s)
    if found is None:
        return None
    return _by_count(s, found)


def _by_count(s, found, head=None):
    """The kernel's counts as value_counts gives them (its first head rows):
    ordered as pandas orders them (numpy's quicksort decides ties), the keys
    then taken once in that order."""
    values, first, counts = found
    order = _native().count_order(counts, -1 if head is None else head)
    keys = values.take(first.take(order))
    idx = pd.Index._with_infer(keys)
    if idx.dtype == bool and keys.dtype == object:
        idx = idx.astype(object)
    return pd.Series(counts.take(order), index=idx, name=s.name)


def _native_distinct(s):
    hlv = _native()
    if hlv is None or not isinstance(s.dtype, np.dtype) or not hasattr(pd.Index, "_with_infer"):
        return None
    values = s.to_numpy()
    found = hlv.distinct_values(values)
    if found is None:
        return None
    return (values,) + tuple(found)


def unique_values_count(df, col_name):
    s = C.column(df, col_name)
    found = _native_distinct(s)
    if found is None:
        return int(s.nunique(dropna=True))
    return len(found[1])
