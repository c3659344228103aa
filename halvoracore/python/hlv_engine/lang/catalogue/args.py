"""How the functions read their arguments: Series over the frame's rows or
plain values, converted to numbers, texts, dates or conditions; missing in
gives missing out."""
import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from ..filter_eval import BLANK, is_missing, parse_timestamp, to_bool_array


class Ctx:
    """What a function needs to know of the rows it works on."""

    def __init__(self, index):
        self.index = index

    def series(self, value):
        if isinstance(value, pd.Series):
            return value
        if isinstance(value, np.ndarray):
            return pd.Series(value, index=self.index, copy=False)
        if value is BLANK or value is None:
            return pd.Series(np.nan, index=self.index, dtype=float)
        if isinstance(value, pd.Timestamp):
            return pd.Series(pd.DatetimeIndex([value] * len(self.index)), index=self.index)
        if isinstance(value, str):
            return pd.Series([value] * len(self.index), index=self.index, dtype=object)
        return pd.Series(value, index=self.index)


def name_of(value):
    if isinstance(value, pd.Series) and value.name is not None:
        return "column '%s' (%s)" % (value.name, value.dtype)
    if isinstance(value, pd.Series):
        return "a column of %s" % value.dtype
    return repr(value)


def num(ctx, v, fn, param):
    """A number, or a float Series with missing as NaN."""
    if isinstance(v, np.ndarray):
        v = ctx.series(v)
    if isinstance(v, pd.Series):
        if ptypes.is_bool_dtype(v.dtype) and v.dtype == bool:
            return v.astype(float)
        if ptypes.is_numeric_dtype(v.dtype) and not ptypes.is_complex_dtype(v.dtype):
            if v.dtype == float:
                return v
            return pd.Series(v.to_numpy(dtype=float, na_value=np.nan), index=v.index, name=v.name)
        if ptypes.is_object_dtype(v.dtype):
            try:
                out = pd.to_numeric(v, errors="raise")
                return pd.Series(np.asarray(out, dtype=float), index=v.index, name=v.name)
            except (ValueError, TypeError):
                pass
        raise TypeError("%s: %s must be a number; %s does not hold numbers"
                        % (fn, param, name_of(v)))
    if is_missing(v):
        return np.nan
    if isinstance(v, bool):
        return float(v)
    if isinstance(v, (int, float, np.integer, np.floating)):
        return float(v)
    raise TypeError("%s: %s must be a number, not %s" % (fn, param, name_of(v)))


def int_value(v, fn, param, default=None):
    """A fixed whole number (positions, widths, counts)."""
    if v is None and default is not None:
        return default
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)) \
            or isinstance(v, pd.Series):
        raise TypeError("%s: %s must be a fixed whole number, not %s" % (fn, param, name_of(v)))
    if float(v) != int(v):
        raise ValueError("%s: %s must be a whole number, not %r" % (fn, param, v))
    return int(v)


def text_value(v, fn, param):
    if not isinstance(v, str):
        raise TypeError("%s: %s must be a fixed text, not %s" % (fn, param, name_of(v)))
    return v


def each_own_text(s):
    """Date-times and durations each as pandas writes it alone (a date at midnight
    without its time, seconds only as precise as they are). Written as one column,
    pandas takes the finest form any row needs for every row, so a row's text would
    depend on the other rows: rows of one form are written together instead."""
    out = np.full(len(s), None, dtype=object)
    present = s.notna().to_numpy()
    wall = s.dt.tz_localize(None) if getattr(s.dtype, "tz", None) is not None else s
    ns = wall.to_numpy().view("int64")
    form = np.select([ns % 86_400_000_000_000 == 0, ns % 1000 != 0, ns // 1000 % 1000 != 0,
                      ns // 1_000_000 % 1000 != 0], [0, 1, 2, 3], 4)
    for f in np.unique(form[present]):
        rows = present & (form == f)
        out[rows] = s[rows].astype(str).to_numpy()
    return pd.Series(out, index=s.index)


def text(ctx, v):
    """A Series of texts; missing stays missing, other values by their text."""
    s = ctx.series(v)
    if ptypes.is_datetime64_any_dtype(s.dtype) or ptypes.is_timedelta64_dtype(s.dtype):
        return each_own_text(s)
    if isinstance(s.dtype, pd.CategoricalDtype):
        s = s.astype(object)
    if ptypes.is_string_dtype(s.dtype) and not ptypes.is_object_dtype(s.dtype):
        return s.astype(object).where(s.notna(), None)
    if ptypes.is_object_dtype(s.dtype):
        if ptypes.infer_dtype(s, skipna=True) in ("string", "empty"):
            return s
        missing = s.isna()
        return s.where(missing, s.astype(str))
    missing = s.isna()
    return s.astype(str).where(~missing, None).astype(object)


def dates(ctx, v, fn, param):
    """A datetime Series (or one Timestamp); texts are read as ISO 8601."""
    if isinstance(v, pd.Timestamp):
        return v
    if isinstance(v, str):
        return parse_timestamp(v, where="%s %s" % (fn, param))
    if v is BLANK or v is None:
        return pd.NaT
    if isinstance(v, pd.Series):
        if ptypes.is_datetime64_any_dtype(v.dtype):
            return v
        if v.isna().all():
            return pd.Series(pd.NaT, index=v.index, dtype="datetime64[ns]")
        if ptypes.is_object_dtype(v.dtype) or ptypes.is_string_dtype(v.dtype):
            t = v.astype(object)
            ok = t.map(lambda x: isinstance(x, str)) & t.astype(str).str.strip().str.match(
                r"^\d{4}-\d{2}-\d{2}")
            return pd.to_datetime(t.where(ok, None), errors="coerce")
    raise TypeError("%s: %s must be a date and time; %s is not" % (fn, param, name_of(v)))


def cond(ctx, v):
    """A condition as booleans per row; missing counts as False."""
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if v is BLANK or v is None:
        return False
    if isinstance(v, np.ndarray):
        return pd.Series(v.astype(bool), index=ctx.index)
    if isinstance(v, pd.Series):
        if ptypes.is_bool_dtype(v.dtype):
            return pd.Series(to_bool_array(v), index=v.index)
        if ptypes.is_numeric_dtype(v.dtype):
            return pd.Series(v.fillna(0).to_numpy() != 0, index=v.index)
        raise TypeError("A condition must be True or False; %s is not" % name_of(v))
    if isinstance(v, (int, float, np.integer, np.floating)):
        return bool(v) and not is_missing(v)
    raise TypeError("A condition must be True or False, not %r" % (v,))

