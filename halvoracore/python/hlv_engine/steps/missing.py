"""HANDLE_MISSING: deleting the rows with missing values, or filling them."""
import numpy as np
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C
from hlv_engine.frame import convert

from .common import fresh_index, names_of, param, replace_column, rows_of


def _fill_value(s, technique, name):
    dt = s.dtype
    if technique == "average":
        if not (pdt.is_numeric_dtype(dt) or pdt.is_datetime64_any_dtype(dt) or pdt.is_timedelta64_dtype(dt)) \
                or pdt.is_bool_dtype(dt):
            raise EngineError(f"column '{name}' ({dt}) has no average")
        return s.mean()
    if pdt.is_object_dtype(dt):
        s = s.dropna()  # texts are not compared with NaN
    try:
        return s.min() if technique == "minimum" else s.max()
    except TypeError:
        raise EngineError(f"column '{name}' holds values of different types; it has no {technique}") from None


def handle_missing(df, params, ctx):
    tech = str(param(params, "HANDLE_MISSING_TECHNIQUE") or "").strip().lower()
    names = C.dedupe(names_of(param(params, "COLUMN_LIST")))
    if tech == "delete":
        subset = None
        if names:
            subset = []
            for n in names:
                pos = C.positions(df, n)
                if not pos:
                    raise EngineError(f"column '{n}' not found")
                subset.extend(pos)
            mask = df.iloc[:, subset].notna().all(axis=1)
        else:
            mask = df.notna().all(axis=1)
        if mask.all():
            return df, "No rows with missing values"
        out = fresh_index(rows_of(df)[mask.to_numpy()])
        return out, f"Deleted {len(df) - len(out):,} rows with missing values"
    if tech not in ("average", "minimum", "maximum", "polynomial", "custom"):
        raise EngineError(f"unknown technique '{tech}'")
    if not names:
        raise EngineError("no column selected; only deleting rows works on every column")
    out = df
    filled = 0
    for n in names:
        s = C.column(out, n)
        missing = int(s.isna().sum())
        if missing == 0:
            continue
        if tech == "polynomial":
            new = _interpolate(s, n)
        elif tech == "custom":
            text = param(params, "HANDLE_MISSING_CUSTOM_VALUE")
            if text is None:
                raise EngineError("no custom value given")
            new = _fill(s, convert.parse_for_column(s, text, n), n)
        else:
            value = _fill_value(s, tech, n)
            if pd.isna(value):
                continue
            new = _fill(s, value, n)
        filled += missing - int(new.isna().sum())
        out = replace_column(out, n, new)
    return out, f"Filled {filled:,} missing values"


def _fill(s, value, name):
    dt = s.dtype
    if isinstance(dt, pd.CategoricalDtype):
        if value not in dt.categories:
            s = s.cat.add_categories([value])
        return s.fillna(value)
    if pdt.is_integer_dtype(dt) and isinstance(value, (float, np.floating)) and not float(value).is_integer():
        return s.astype("float64").fillna(value)
    if pdt.is_integer_dtype(dt) and isinstance(value, (float, np.floating)):
        value = int(value)
    return s.fillna(value)


def _interpolate(s, name):
    if not convert.is_numeric(s.dtype):
        raise EngineError(f"column '{name}' ({s.dtype}) is not numeric; it cannot be interpolated")
    vals = pd.Series(s.astype("float64").to_numpy(), index=pd.RangeIndex(len(s)))
    if int(vals.notna().sum()) < 3:
        raise EngineError(f"column '{name}' needs at least 3 known values to interpolate")
    try:
        res = vals.interpolate(method="polynomial", order=2, limit_area="inside")
    except ImportError:
        raise EngineError("interpolation needs scipy, which is not installed") from None
    return pd.Series(res.to_numpy(), index=s.index)

