"""Type conversions of a column, and of one typed value into a column's type."""
import numpy as np
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError

_TRUE = {"true", "t", "yes", "y", "1"}
_FALSE = {"false", "f", "no", "n", "0"}
INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1


def _fail(name, s, bad_mask, target):
    pos = int(np.flatnonzero(np.asarray(bad_mask))[0])
    value = s.iloc[pos]
    raise EngineError(f"column '{name}': value {value!r} (row {pos + 1}) cannot be converted to {target}")


def _plain(s):
    """Category and string columns as object, so that per-value parsing sees plain values."""
    if isinstance(s.dtype, pd.CategoricalDtype) or pdt.is_string_dtype(s.dtype) and s.dtype != object:
        return s.astype(object)
    return s


def _stripped(s):
    return s.map(lambda v: v.strip() if isinstance(v, str) else v, na_action="ignore")


def is_numeric(dtype):
    return pdt.is_numeric_dtype(dtype) and not pdt.is_bool_dtype(dtype)


def to_text(s, name):
    return s.astype(str).where(s.notna(), None).astype(object)


def _numbers(s, name, target):
    """Texts and mixed objects parsed as numbers; a value that is not one fails."""
    s = _plain(s)
    if pdt.is_bool_dtype(s.dtype):
        return s.astype("int64")
    if pdt.is_numeric_dtype(s.dtype):
        return s
    if pdt.is_datetime64_any_dtype(s.dtype) or pdt.is_timedelta64_dtype(s.dtype):
        raise EngineError(f"column '{name}' holds {s.dtype} values, which cannot be converted to {target}")
    x = _stripped(s).map(lambda v: int(v) if isinstance(v, bool) else v, na_action="ignore")
    num = pd.to_numeric(x, errors="coerce")
    bad = num.isna() & s.notna()
    if bad.any():
        _fail(name, s, bad, target)
    return num


def to_integer(s, name):
    if pdt.is_integer_dtype(s.dtype) and str(s.dtype) in ("int64", "Int64"):
        return s
    num = _numbers(s, name, "Integer")
    if pdt.is_integer_dtype(num.dtype):
        if num.dtype == np.uint64 and len(num) and num.max() > INT64_MAX:
            _fail(name, s, num > INT64_MAX, "Integer")
        return num.astype("Int64" if num.isna().any() else "int64")
    vals = num.astype("float64")
    known = vals.notna()
    arr = vals.to_numpy()
    bad = known.to_numpy() & ~(np.isfinite(arr) & (np.mod(arr, 1, where=np.isfinite(arr), out=np.zeros_like(arr)) == 0)
                               & (arr >= -2.0 ** 63) & (arr < 2.0 ** 63))
    if bad.any():
        _fail(name, s, bad, "Integer")
    if known.all():
        return vals.astype("int64")
    return vals.astype("Int64")


def to_decimal(s, name):
    if s.dtype == np.float64:
        return s
    num = _numbers(s, name, "Decimal")
    return num.astype("float64")


def to_datetime(s, name):
    if pdt.is_datetime64_any_dtype(s.dtype):
        return s
    p = _plain(s)
    if pdt.is_numeric_dtype(p.dtype) or pdt.is_bool_dtype(p.dtype) or pdt.is_timedelta64_dtype(p.dtype):
        raise EngineError(f"column '{name}' holds {s.dtype} values, which cannot be converted to Date Time")
    # Each value parsed on its own, as pandas does when no format is inferred
    # from the first one: the exported code makes this very call.
    try:
        out = pd.to_datetime(p)
    except (ValueError, TypeError, OverflowError) as e:
        bad = _unparsed(p)
        if bad.any():
            _fail(name, s, bad, "Date Time")
        raise EngineError(f"column '{name}' cannot be converted to Date Time: {e}") from None
    if not pdt.is_datetime64_any_dtype(out.dtype):
        raise EngineError(f"column '{name}' mixes time zones; it cannot become one Date Time column")
    return out


def _refused(v):
    try:
        pd.to_datetime(pd.Series([v], dtype=object))
        return False
    except (ValueError, TypeError, OverflowError):
        return True


def _unparsed(p):
    """The values pandas cannot parse; a blank text or "NaT" is a missing date-time, not one of them."""
    missing = pd.to_datetime(p, errors="coerce").isna() & p.notna()
    bad = np.zeros(len(p), dtype=bool)
    seen = {}
    for pos in np.flatnonzero(missing.to_numpy()):
        v = p.iloc[pos]
        key = (type(v), v)  # True and 1 are not the same value here
        try:
            bad[pos] = seen[key] if key in seen else seen.setdefault(key, _refused(v))
        except TypeError:  # unhashable
            bad[pos] = _refused(v)
    return bad


def _bool_of(v):
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, str):
        t = v.strip().lower()
        if t in _TRUE:
            return True
        if t in _FALSE:
            return False
        return None
    if isinstance(v, (int, float, np.integer, np.floating)) and v in (0, 1):
        return bool(v)
    return None


def to_boolean(s, name):
    if pdt.is_bool_dtype(s.dtype):
        return s
    p = _plain(s)
    known = p.notna()
    mapped = p.map(_bool_of, na_action="ignore")
    bad = known & mapped.isna()
    if bad.any():
        _fail(name, s, bad, "Boolean")
    if known.all():
        return mapped.astype(bool)
    return mapped.astype("boolean")


CONVERTERS = {
    "Text": to_text,
    "Integer": to_integer,
    "Decimal": to_decimal,
    "Date Time": to_datetime,
    "Boolean": to_boolean,
}


def parse_for_column(s, text, name):
    """A typed text as a value of the column's type (for filling missing values)."""
    dt = s.dtype
    t = text.strip() if isinstance(text, str) else text
    try:
        if pdt.is_bool_dtype(dt):
            b = _bool_of(t)
            if b is None:
                raise ValueError
            return b
        if pdt.is_integer_dtype(dt):
            f = float(t)
            if not f.is_integer():
                raise ValueError
            v = int(t) if str(t).lstrip("+-").isdigit() else int(f)
            check_range(dt, v, name)
            return v
        if pdt.is_float_dtype(dt):
            return float(t)
        if pdt.is_datetime64_any_dtype(dt):
            ts = pd.Timestamp(t)
            tz = getattr(dt, "tz", None)
            if tz is not None:
                ts = ts.tz_localize(tz) if ts.tzinfo is None else ts.tz_convert(tz)
            elif ts.tzinfo is not None:
                raise ValueError
            return ts
        if pdt.is_timedelta64_dtype(dt):
            return pd.Timedelta(t)
    except EngineError:
        raise
    except (ValueError, TypeError, OverflowError):
        raise EngineError(f"column '{name}': '{text}' cannot be used as a {dt} value") from None
    return text


def check_range(dtype, v, name):
    try:
        info = np.iinfo(np.dtype(str(dtype).lower()))
    except TypeError:
        info = np.iinfo(np.int64)
    if v < info.min or v > info.max:
        raise EngineError(f"column '{name}': {v} is outside the range of {dtype}")
