"""UPDATE_COLUMN: one value of a column changed wherever it stands."""
import re

import numpy as np
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C
from hlv_engine.frame import convert

from .common import param, replace_column


def _match_mask(s, old):
    if old is None or (isinstance(old, float) and np.isnan(old)):
        return s.isna().to_numpy()
    dt = s.dtype
    if pdt.is_datetime64_any_dtype(dt):
        try:
            ts = pd.Timestamp(old)
        except (ValueError, TypeError):
            return np.zeros(len(s), dtype=bool)
        if (ts.tzinfo is None) != (getattr(dt, "tz", None) is None):
            return np.zeros(len(s), dtype=bool)
        return (s == ts).fillna(False).to_numpy(dtype=bool)
    if convert.is_numeric(dt) or pdt.is_bool_dtype(dt):
        if isinstance(old, str):
            return np.zeros(len(s), dtype=bool)
        if pdt.is_bool_dtype(dt) != isinstance(old, (bool, np.bool_)):
            return np.zeros(len(s), dtype=bool)
        return (s == old).fillna(False).to_numpy(dtype=bool)
    try:
        mask = (s == old).fillna(False).to_numpy(dtype=bool)
    except TypeError:
        mask = np.array([v == old for v in s], dtype=bool)
    if dt == object and mask.any():
        kind = _kind(old)
        idx = np.flatnonzero(mask)
        vals = s.to_numpy()[idx]
        mask[idx] = [_kind(v) == kind for v in vals]
    return mask


def _kind(v):
    if isinstance(v, (bool, np.bool_)):
        return "bool"
    if isinstance(v, (int, float, np.integer, np.floating)):
        return "number"
    if isinstance(v, str):
        return "text"
    return type(v).__name__


def _refuse_text(value, dt, name):
    # the studio hands a whole number beyond int64 over as its text
    if re.fullmatch(r"[+-]?\d+", value.strip()):
        if pdt.is_bool_dtype(dt):
            raise EngineError(f"column '{name}' is Boolean; '{value}' is not True or False")
        if pdt.is_integer_dtype(dt):
            raise EngineError(f"'{value}' is too large for the whole-number column '{name}'")
        raise EngineError(f"'{value}' is too large a whole number for column '{name}'; "
                          "write it as a decimal, e.g. 1.5e20")
    raise EngineError(f"column '{name}' is numeric; '{value}' is not a number (convert the column to Text first)")


def _new_column(s, mask, value, name):
    dt = s.dtype
    if value is None:
        if pdt.is_integer_dtype(dt) and not pdt.is_extension_array_dtype(dt):
            s = s.astype("Int64")
        elif pdt.is_bool_dtype(dt) and not pdt.is_extension_array_dtype(dt):
            s = s.astype("boolean")
        out = s.copy()
        out[mask] = None
        return out
    if convert.is_numeric(dt) or pdt.is_bool_dtype(dt):
        if isinstance(value, str):
            _refuse_text(value, dt, name)
        if pdt.is_bool_dtype(dt):
            if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
                raise EngineError(f"column '{name}' is Boolean; {value!r} is not True or False")
            value = bool(value)
        elif pdt.is_integer_dtype(dt):
            if isinstance(value, (float, np.floating)) and not float(value).is_integer():
                s = s.astype("Float64" if pdt.is_extension_array_dtype(dt) else "float64")
            else:
                value = int(value)
                convert.check_range(dt, value, name)
    elif isinstance(dt, pd.CategoricalDtype):
        if value not in dt.categories:
            s = s.cat.add_categories([value])
    elif pdt.is_datetime64_any_dtype(dt):
        value = convert.parse_for_column(s, value, name) if isinstance(value, str) else pd.Timestamp(value)
    out = s.copy()
    if out.dtype == object:
        arr = out.to_numpy(copy=True)
        arr[mask] = value
        return pd.Series(arr, index=s.index, dtype=object)
    out[mask] = value
    return out


def update_column(df, params, ctx):
    name = param(params, "COLUMN_NAME")
    old = param(params, "OLD_VALUE")
    new = param(params, "NEW_VALUE")
    s = C.column(df, name)
    mask = _match_mask(s, old)
    count = int(mask.sum())
    shown = "missing" if old is None else repr(old)
    if count == 0:
        return df, f"No rows held {shown} in column {name}"
    col = _new_column(s, mask, new, name)
    return replace_column(df, name, col), f"Changed {count:,} values {shown} in column {name}"

