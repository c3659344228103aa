"""A database's rows as a frame holding the server's values: the frame
pandas.read_sql builds, except where a double would change a value.

- integers: a column with NULLs is float64 as in pandas wherever every value
  is exact as a double; one holding an integer a double would change is an
  object column of Python ints (None for NULL);
- DECIMAL/NUMERIC: float64 when every value round-trips through a double at
  its own scale, else an object column of decimal.Decimal (None for NULL);
- bytea (a memoryview from the driver) becomes bytes;
- MariaDB's TIME (a time span from the driver): datetime.time values when
  every value lies within a day, as PostgreSQL's time, else the server's
  text ("-01:00:00", "838:59:59")."""
import datetime as _dt

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

_EXACT_INT = 2 ** 53
_DAY_NS = 86400 * 10 ** 9


def frame_of(rows, cols, time_spans=False):
    """rows (tuples or result rows) under the names cols; time_spans: the
    server's time spans are MariaDB TIME values."""
    df = pd.DataFrame.from_records(rows, columns=cols, coerce_float=False)
    for i in range(df.shape[1]):
        s = df.iloc[:, i]
        kind = s.dtype.kind
        if kind == "f":
            col = _ints_past_double(s, rows, i)
        elif kind == "O":
            col = _objects(s.to_numpy())
        elif kind == "m" and time_spans:
            col = _times(s.to_numpy())
        else:
            col = None
        if col is not None:
            df.isetitem(i, col)
    return df


def _ints_past_double(s, rows, i):
    a = s.to_numpy()
    with np.errstate(invalid="ignore"):
        if not np.any(np.abs(a) >= _EXACT_INT):
            return None
    raw = [r[i] for r in rows]
    if not all(v is None or type(v) is int for v in raw):
        return None
    if all(v is None or int(float(v)) == v for v in raw):
        return None
    out = np.empty(len(raw), dtype=object)
    out[:] = raw
    return out


def _objects(vals):
    inferred = infer_dtype(vals, skipna=True)
    if inferred == "decimal":
        return _decimals(vals)
    if inferred == "mixed" and any(isinstance(v, memoryview) for v in vals):
        out = vals.copy()
        for k, v in enumerate(out):
            if isinstance(v, memoryview):
                out[k] = v.tobytes()
        return out
    return None


def keeps_decimal(v, f):
    """Whether the double f gives back the decimal v at v's own scale."""
    exp = v.as_tuple().exponent
    return "%.*f" % (max(0, -exp), f) == format(v, "f")


def _decimals(vals):
    out = np.empty(len(vals), dtype=np.float64)
    for k, v in enumerate(vals):
        if v is None:
            out[k] = np.nan
            continue
        if not v.is_finite():
            return None
        f = float(v)
        if not keeps_decimal(v, f):
            return None
        out[k] = f
    return out


def span_text(ns):
    """A time span in nanoseconds as MariaDB writes a TIME value."""
    sign = "-" if ns < 0 else ""
    us, _ = divmod(abs(int(ns)), 1000)
    secs, frac = divmod(us, 10 ** 6)
    mins, sec = divmod(secs, 60)
    hours, mins = divmod(mins, 60)
    text = "%s%02d:%02d:%02d" % (sign, hours, mins, sec)
    return text + (".%06d" % frac if frac else "")


def _times(td):
    nat = np.isnat(td)
    ns = td.view("i8")
    out = np.empty(len(td), dtype=object)
    within_day = bool(np.all(nat | ((ns >= 0) & (ns < _DAY_NS))))
    for k in range(len(td)):
        if nat[k]:
            out[k] = None
        elif within_day:
            us = int(ns[k]) // 1000
            secs, frac = divmod(us, 10 ** 6)
            out[k] = _dt.time(secs // 3600, secs // 60 % 60, secs % 60, frac)
        else:
            out[k] = span_text(ns[k])
    return out


def by_column_types(df, table):
    """The conversions pandas.read_sql_table makes by the table's column
    types: dates parsed (zoned ones in UTC), reals as float64, integers and
    booleans without NULLs cast; the exact columns above stay as they are."""
    from pandas.io.sql import _handle_date_column
    from sqlalchemy import types as t
    for c in table.columns:
        if c.name not in df.columns:
            continue
        s, ty = df[c.name], c.type
        if isinstance(ty, t.Float):
            df[c.name] = s.astype(float, copy=False)
        elif isinstance(ty, t.Integer):
            if s.dtype != object and s.notna().all():
                df[c.name] = s.astype(np.int64, copy=False)
        elif isinstance(ty, (t.DateTime, t.Date)):
            utc = isinstance(ty, t.TIMESTAMP) and bool(ty.timezone)
            df[c.name] = _handle_date_column(s, utc=utc)
        elif isinstance(ty, t.Boolean) and s.notna().all():
            df[c.name] = s.astype(bool, copy=False)
    return df

