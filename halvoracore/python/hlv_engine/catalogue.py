"""The formula functions: one entry per function with its parameters, types
and help (whose last line is an example the tests run), and its vectorised
implementation.

Arguments arrive as Series over the frame's rows or as plain values. Missing
in gives missing out for arithmetic, text and dates; aggregates skip missing
values; ISBLANK, IFBLANK and COALESCE deal with them explicitly.
"""
import re

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from hlv_engine.filter_eval import BLANK, is_missing, parse_timestamp, to_bool_array

CATEGORIES = ("MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC")


class Fn:
    __slots__ = ("name", "category", "description", "return_type", "arr_param", "impl",
                 "window_arg", "whole_column", "help_url")

    def __init__(self, name, category, description, return_type, arr_param, impl,
                 window_arg=None, whole_column=False):
        self.name = name
        self.category = category
        self.description = description
        self.return_type = return_type
        self.arr_param = arr_param
        self.impl = impl
        # instant_eval reads the rows a window needs, or the whole column
        self.window_arg = window_arg
        self.whole_column = whole_column
        self.help_url = ""

    @property
    def example(self):
        return self.description.rsplit("\n", 1)[-1]

    def as_dict(self):
        return {"name": self.name, "category": self.category, "description": self.description,
                "return_type": self.return_type, "help_url": self.help_url,
                "arr_param": [list(p) for p in self.arr_param]}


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


def _name_of(value):
    if isinstance(value, pd.Series) and value.name is not None:
        return "column '%s' (%s)" % (value.name, value.dtype)
    if isinstance(value, pd.Series):
        return "a column of %s" % value.dtype
    return repr(value)


# --- argument helpers -----------------------------------------------------------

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
                        % (fn, param, _name_of(v)))
    if is_missing(v):
        return np.nan
    if isinstance(v, bool):
        return float(v)
    if isinstance(v, (int, float, np.integer, np.floating)):
        return float(v)
    raise TypeError("%s: %s must be a number, not %s" % (fn, param, _name_of(v)))


def int_value(v, fn, param, default=None):
    """A fixed whole number (positions, widths, counts)."""
    if v is None and default is not None:
        return default
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, np.integer, np.floating)) \
            or isinstance(v, pd.Series):
        raise TypeError("%s: %s must be a fixed whole number, not %s" % (fn, param, _name_of(v)))
    if float(v) != int(v):
        raise ValueError("%s: %s must be a whole number, not %r" % (fn, param, v))
    return int(v)


def text_value(v, fn, param):
    if not isinstance(v, str):
        raise TypeError("%s: %s must be a fixed text, not %s" % (fn, param, _name_of(v)))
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
    raise TypeError("%s: %s must be a date and time; %s is not" % (fn, param, _name_of(v)))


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
        raise TypeError("A condition must be True or False; %s is not" % _name_of(v))
    if isinstance(v, (int, float, np.integer, np.floating)):
        return bool(v) and not is_missing(v)
    raise TypeError("A condition must be True or False, not %r" % (v,))


def _na_out(result, *inputs):
    """Missing wherever an input is missing."""
    for v in inputs:
        if isinstance(v, pd.Series):
            result = result.where(v.notna())
    return result


# --- MATH ------------------------------------------------------------------------

def _scale(ctx, digits, fn):
    d = 0 if digits is None else num(ctx, digits, fn, "digits")
    return np.power(10.0, d)


def _round_with(op):
    def impl(ctx, value, digits=None, _fn="ROUND"):
        x = num(ctx, value, _fn, "value")
        m = _scale(ctx, digits, _fn)
        # round to 9 places first so 2.345 * 100 is 234.5, not 234.4999...
        y = np.round(np.abs(x) * m, 9)
        return np.sign(x) * op(y) / m
    return impl


def _round_half_up(y):
    return np.floor(y + 0.5)


def f_round(ctx, value, digits=None):
    return _round_with(_round_half_up)(ctx, value, digits, "ROUND")


def f_roundup(ctx, value, digits=None):
    return _round_with(np.ceil)(ctx, value, digits, "ROUNDUP")


def f_rounddown(ctx, value, digits=None):
    return _round_with(np.floor)(ctx, value, digits, "ROUNDDOWN")


def _unary(fn_name, op, domain=None):
    def impl(ctx, value):
        x = num(ctx, value, fn_name, "value")
        with np.errstate(all="ignore"):
            if domain is not None:
                x = x.where(domain(x)) if isinstance(x, pd.Series) else (x if domain(x) else np.nan)
            return op(x)
    return impl


def f_power(ctx, base, exponent):
    b, e = num(ctx, base, "POWER", "base"), num(ctx, exponent, "POWER", "exponent")
    with np.errstate(all="ignore"):
        return np.power(b, e)


def f_mod(ctx, number, divisor):
    n, d = num(ctx, number, "MOD", "number"), num(ctx, divisor, "MOD", "divisor")
    with np.errstate(all="ignore"):
        if isinstance(d, pd.Series):
            d = d.where(d != 0)
        elif d == 0:
            d = np.nan
        return np.mod(n, d)


def _step_round(fn_name, op):
    def impl(ctx, value, significance=None):
        x = num(ctx, value, fn_name, "value")
        s = 1.0 if significance is None else num(ctx, significance, fn_name, "significance")
        with np.errstate(all="ignore"):
            if isinstance(s, pd.Series):
                s = s.where(s != 0)
            elif s == 0:
                return x * 0.0
            return op(np.round(x / s, 9)) * s
    return impl


# --- TEXT ------------------------------------------------------------------------

def f_concat(ctx, *parts):
    if not parts:
        return ""
    if all(not isinstance(p, (pd.Series, np.ndarray)) for p in parts):
        if any(is_missing(p) for p in parts):
            return BLANK
        return "".join(_plain_text(p) for p in parts)
    if any(not isinstance(p, (pd.Series, np.ndarray)) and is_missing(p) for p in parts):
        return BLANK
    # fixed parts stay plain texts: Series + "x" costs no column of copies
    cols = [text(ctx, p) if isinstance(p, (pd.Series, np.ndarray)) else _plain_text(p)
            for p in parts]
    out = cols[0] if isinstance(cols[0], pd.Series) else ctx.series(cols[0])
    for c in cols[1:]:
        out = out + c
    return out


def _plain_text(v):
    return v if isinstance(v, str) else str(v)


def f_left(ctx, value, num_chars=None):
    n = int_value(num_chars, "LEFT", "num_chars", 1)
    return text(ctx, value).str.slice(0, max(n, 0))


def f_right(ctx, value, num_chars=None):
    n = int_value(num_chars, "RIGHT", "num_chars", 1)
    s = text(ctx, value)
    return s.str.slice(-n) if n > 0 else s.str.slice(0, 0)


def f_mid(ctx, value, start, num_chars):
    st = int_value(start, "MID", "start", 1)
    n = int_value(num_chars, "MID", "num_chars", 1)
    if st < 1:
        raise ValueError("MID: start counts from 1, not %d" % st)
    return text(ctx, value).str.slice(st - 1, st - 1 + max(n, 0))


def f_len(ctx, value):
    return text(ctx, value).str.len().astype("Int64")


def _str_method(name):
    def impl(ctx, value):
        return getattr(text(ctx, value).str, name)()
    return impl


def f_trim(ctx, value):
    return text(ctx, value).str.strip(" ").str.replace(r" {2,}", " ", regex=True)


def f_substitute(ctx, value, old_text, new_text):
    old = text_value(old_text, "SUBSTITUTE", "old_text")
    new = text_value(new_text, "SUBSTITUTE", "new_text")
    if old == "":
        return text(ctx, value)
    return text(ctx, value).str.replace(old, new, regex=False)


def f_replace(ctx, value, start, num_chars, new_text):
    st = int_value(start, "REPLACE", "start")
    n = int_value(num_chars, "REPLACE", "num_chars")
    if st < 1:
        raise ValueError("REPLACE: start counts from 1, not %d" % st)
    return text(ctx, value).str.slice_replace(st - 1, st - 1 + max(n, 0),
                                              text_value(new_text, "REPLACE", "new_text"))


def _finder(fn_name, fold):
    def impl(ctx, find_text, within_text, start=None):
        needle = text_value(find_text, fn_name, "find_text")
        st = int_value(start, fn_name, "start", 1)
        hay = text(ctx, within_text)
        if fold:
            needle, hay = needle.lower(), hay.str.lower()
        pos = hay.str.find(needle, max(st - 1, 0))
        return (pos + 1).where(pos >= 0).astype("Int64")
    return impl


def _bool_text(method):
    def impl(ctx, value, part):
        p = text_value(part, method.upper(), "text")
        s = text(ctx, value)
        acc = s.str
        if method == "contains":
            out = acc.contains(p, regex=False)
        else:
            out = getattr(acc, method)(p)
        return out.astype("boolean")
    return impl


def f_regexextract(ctx, value, pattern):
    p = text_value(pattern, "REGEXEXTRACT", "pattern")
    try:
        groups = re.compile(p).groups
    except re.error as exc:
        raise ValueError("REGEXEXTRACT: the pattern %r is not valid: %s" % (p, exc)) from None
    if groups == 0:
        p = "(" + p + ")"
    out = text(ctx, value).str.extract(p, expand=True).iloc[:, 0]
    return out.astype(object).where(out.notna(), None)


_DATE_TOKENS = [("yyyy", "%Y"), ("yy", "%y"), ("dd", "%d"), ("hh", "%H"), ("ss", "%S")]


def _date_format(fmt):
    out, i = [], 0
    low = fmt.lower()
    last = ""
    while i < len(fmt):
        for tok, rep in _DATE_TOKENS:
            if low.startswith(tok, i):
                out.append(rep)
                i += len(tok)
                last = tok
                break
        else:
            if low.startswith("mm", i):
                # minutes right after hours, months otherwise
                out.append("%M" if last == "hh" else "%m")
                last = "mm"
                i += 2
            else:
                out.append(fmt[i].replace("%", "%%"))
                i += 1
    return "".join(out)


def _number_format(fmt):
    m = re.fullmatch(r"(#,##)?0(\.(0+))?(%)?", fmt)
    if not m:
        return None
    decimals = len(m.group(3) or "")
    return ("," if m.group(1) else "") + ".%d" % decimals + ("%" if m.group(4) else "f")


def f_text(ctx, value, format_text=None):
    if format_text is None:
        return text(ctx, value)
    fmt = text_value(format_text, "TEXT", "format_text")
    v = value
    if isinstance(v, pd.Timestamp) or (isinstance(v, pd.Series) and
                                       ptypes.is_datetime64_any_dtype(v.dtype)):
        return ctx.series(v).dt.strftime(_date_format(fmt)).astype(object)
    spec = _number_format(fmt)
    if spec is None:
        raise ValueError("TEXT: the format %r is not known; use e.g. '0.00', '#,##0', '0%%' "
                         "or 'yyyy-mm-dd'" % fmt)
    x = ctx.series(num(ctx, v, "TEXT", "value"))
    missing = x.isna()
    return x.map(lambda n: format(n, spec)).where(~missing, None).astype(object)


def f_value(ctx, value):
    s = text(ctx, value)
    return pd.to_numeric(s.str.strip(), errors="coerce")


# --- DATETIME --------------------------------------------------------------------

def _dt_part(fn_name, part):
    def impl(ctx, date):
        d = ctx.series(dates(ctx, date, fn_name, "date"))
        return getattr(d.dt, part).astype("Int64")
    return impl


def f_weekday(ctx, date, return_type=None):
    rt = int_value(return_type, "WEEKDAY", "return_type", 1)
    d = ctx.series(dates(ctx, date, "WEEKDAY", "date"))
    dow = d.dt.dayofweek  # Monday 0
    if rt == 1:
        out = (dow + 1) % 7 + 1
    elif rt == 2:
        out = dow + 1
    elif rt == 3:
        out = dow
    else:
        raise ValueError("WEEKDAY: return_type is 1, 2 or 3, not %d" % rt)
    return out.astype("Int64")


def f_weeknum(ctx, date, return_type=None):
    rt = int_value(return_type, "WEEKNUM", "return_type", 1)
    d = ctx.series(dates(ctx, date, "WEEKNUM", "date"))
    if rt == 21:
        return d.dt.isocalendar().week.astype("Int64")
    if rt not in (1, 2):
        raise ValueError("WEEKNUM: return_type is 1, 2 or 21, not %d" % rt)
    doy = d.dt.dayofyear
    jan1_dow = (d.dt.dayofweek - (doy - 1)) % 7  # Monday 0
    offset = (jan1_dow + 1) % 7 if rt == 1 else jan1_dow
    return ((doy - 1 + offset) // 7 + 1).astype("Int64")


def f_date(ctx, year, month, day):
    y = ctx.series(num(ctx, year, "DATE", "year"))
    m = ctx.series(num(ctx, month, "DATE", "month"))
    dd = ctx.series(num(ctx, day, "DATE", "day"))
    ok = y.notna() & m.notna() & dd.notna()
    months = (y.where(ok, 1970) * 12 + m.where(ok, 1) - 1).astype("int64")
    first = pd.to_datetime(pd.DataFrame({"year": months // 12, "month": months % 12 + 1,
                                         "day": 1}), errors="coerce")
    out = first + pd.to_timedelta(dd.where(ok, 1) - 1, unit="D")
    out.index = ctx.index
    return out.where(ok)


def f_datedif(ctx, start, end, unit):
    u = text_value(unit, "DATEDIF", "unit").upper()
    s = ctx.series(dates(ctx, start, "DATEDIF", "start"))
    e = ctx.series(dates(ctx, end, "DATEDIF", "end"))
    if getattr(s.dtype, "tz", None) is not None or getattr(e.dtype, "tz", None) is not None:
        s, e = _same_zone(s, e)
    before = (e.dt.month < s.dt.month) | ((e.dt.month == s.dt.month) & (e.dt.day < s.dt.day))
    if u == "D":
        out = (e.dt.normalize() - s.dt.normalize()).dt.days
    elif u == "M":
        out = (e.dt.year - s.dt.year) * 12 + e.dt.month - s.dt.month - (e.dt.day < s.dt.day)
    elif u == "Y":
        out = e.dt.year - s.dt.year - before
    elif u == "YM":
        out = (e.dt.month - s.dt.month - (e.dt.day < s.dt.day)) % 12
    else:
        raise ValueError("DATEDIF: unit is 'Y', 'M', 'D' or 'YM', not %r" % unit)
    return out.where(e >= s).astype("Int64")


def _same_zone(s, e):
    tz = getattr(s.dtype, "tz", None) or getattr(e.dtype, "tz", None)
    def to(x):
        return x.dt.tz_localize(tz) if getattr(x.dtype, "tz", None) is None else x.dt.tz_convert(tz)
    return to(s), to(e)


def f_edate(ctx, start, months):
    n = int_value(months, "EDATE", "months")
    return ctx.series(dates(ctx, start, "EDATE", "start")) + pd.DateOffset(months=n)


def f_eomonth(ctx, start, months):
    n = int_value(months, "EOMONTH", "months")
    d = ctx.series(dates(ctx, start, "EOMONTH", "start")).dt.normalize()
    # a missing date's day stays out of the cast, which warns (and fails the live test)
    first = d - pd.to_timedelta(d.dt.day.fillna(1) - 1, unit="D")
    return first + pd.DateOffset(months=n + 1) - pd.Timedelta(days=1)


def f_today(ctx):
    return pd.Timestamp.now().normalize()


def f_now(ctx):
    return pd.Timestamp.now()


def f_datevalue(ctx, value):
    return dates(ctx, value, "DATEVALUE", "text")


# --- LOGIC -----------------------------------------------------------------------

def _pick(ctx, c, a, b):
    if isinstance(c, bool):
        return a if c else b
    return ctx.series(a).where(c, ctx.series(b))


def f_if(ctx, condition, value_if_true, value_if_false=False):
    return _pick(ctx, cond(ctx, condition), value_if_true, value_if_false)


def f_ifs(ctx, *pairs):
    if len(pairs) % 2:
        raise ValueError("IFS takes pairs of condition and value; the last value is missing")
    result = BLANK
    for i in range(len(pairs) - 2, -1, -2):
        result = _pick(ctx, cond(ctx, pairs[i]), pairs[i + 1], result)
    return result


def _fold(name, op, start):
    def impl(ctx, *values):
        out = start
        for v in values:
            c = cond(ctx, v)
            out = op(out, c) if not (isinstance(out, bool) and isinstance(c, bool)) \
                else bool(op(out, c))
        return out
    return impl


def f_not(ctx, value):
    c = cond(ctx, value)
    return (not c) if isinstance(c, bool) else ~c


def f_isblank(ctx, value):
    if isinstance(value, pd.Series):
        return value.isna()
    return is_missing(value)


def f_ifblank(ctx, value, value_if_blank):
    if not isinstance(value, pd.Series):
        return value_if_blank if is_missing(value) else value
    return value.where(value.notna(), ctx.series(value_if_blank))


def f_coalesce(ctx, *values):
    out = values[0] if values else BLANK
    for v in values[1:]:
        if isinstance(out, pd.Series):
            out = out.where(out.notna(), ctx.series(v))
        elif is_missing(out):
            out = v
    return out


def _is_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and \
        not isinstance(v, (bool, np.bool_)) and not is_missing(v)


def f_isnumber(ctx, value):
    if isinstance(value, pd.Series):
        if ptypes.is_bool_dtype(value.dtype):
            return pd.Series(False, index=value.index)
        if ptypes.is_numeric_dtype(value.dtype):
            return value.notna()
        if ptypes.is_object_dtype(value.dtype):
            return value.map(_is_number).astype(bool)
        return pd.Series(False, index=value.index)
    return _is_number(value)


def f_istext(ctx, value):
    if isinstance(value, pd.Series):
        if isinstance(value.dtype, pd.CategoricalDtype) or ptypes.is_object_dtype(value.dtype):
            return value.map(lambda v: isinstance(v, str)).astype(bool)
        if ptypes.is_string_dtype(value.dtype):
            return value.notna()
        return pd.Series(False, index=value.index)
    return isinstance(value, str)


def f_between(ctx, value, low, high):
    from hlv_engine.filter_eval import compare
    a, b = compare(">=", value, low), compare("<=", value, high)
    return a & b


def f_in(ctx, value, *options):
    from hlv_engine.filter_eval import compare
    fixed = [o for o in options if not isinstance(o, (pd.Series, np.ndarray))]
    out = compare("==", value, fixed) if fixed else False
    for o in options:
        if isinstance(o, (pd.Series, np.ndarray)):
            out = out | compare("==", value, ctx.series(o))
    return out


# --- STATISTICS ------------------------------------------------------------------

def _moving(fn_name, agg):
    def impl(ctx, value, window):
        n = int_value(window, fn_name, "window")
        if n < 1:
            raise ValueError("%s: window must be 1 or more, not %d" % (fn_name, n))
        x = ctx.series(num(ctx, value, fn_name, "value"))
        return getattr(x.rolling(n, min_periods=1), agg)()
    return impl


def f_zscore(ctx, value):
    x = ctx.series(num(ctx, value, "ZSCORE", "value"))
    return (x - x.mean()) / x.std()


def f_rank(ctx, value, ascending=None):
    asc = False if ascending is None else bool(cond(ctx, ascending))
    x = ctx.series(num(ctx, value, "RANK", "value"))
    return x.rank(method="min", ascending=asc).astype("Int64")


def f_percentile(ctx, value, k):
    q = num(ctx, k, "PERCENTILE", "k")
    if isinstance(q, pd.Series) or not 0 <= q <= 1:
        raise ValueError("PERCENTILE: k is a fixed number from 0 to 1, not %s" % _name_of(k))
    return ctx.series(num(ctx, value, "PERCENTILE", "value")).quantile(q)


def _column(fn_name, agg):
    def impl(ctx, value):
        return getattr(ctx.series(num(ctx, value, fn_name, "value")), agg)()
    return impl


# --- the entries -----------------------------------------------------------------

D, I, T, B, DT, A = "Decimal", "Integer", "Text", "Boolean", "DateTime", "Any"
N = "Integer, Decimal"


def _f(name, cat, desc, ret, params, impl, **kw):
    return Fn(name, cat, desc, ret, [tuple(p) for p in params], impl, **kw)


FUNCTIONS = [
    # MATH
    _f("ROUND", "MATH", "Rounds a number to a number of decimal places; halves round away "
       "from zero.\nExample: ROUND(2.345, 2) = 2.35", D,
       [("!value", N, "The number to round"), ("digits", I, "Decimal places, 0 when left out")],
       f_round),
    _f("ROUNDUP", "MATH", "Rounds a number away from zero.\nExample: ROUNDUP(3.141, 1) = 3.2", D,
       [("!value", N, "The number to round"), ("digits", I, "Decimal places, 0 when left out")],
       f_roundup),
    _f("ROUNDDOWN", "MATH", "Rounds a number towards zero.\nExample: ROUNDDOWN(-3.19, 1) = -3.1",
       D, [("!value", N, "The number to round"), ("digits", I, "Decimal places, 0 when left out")],
       f_rounddown),
    _f("ABS", "MATH", "The absolute value of a number.\nExample: ABS(-4) = 4", D,
       [("!value", N, "A number")], _unary("ABS", np.abs)),
    _f("SQRT", "MATH", "The square root; blank for a negative number.\nExample: SQRT(16) = 4", D,
       [("!value", N, "A number")], _unary("SQRT", np.sqrt, lambda x: x >= 0)),
    _f("POWER", "MATH", "A number raised to a power.\nExample: POWER(2, 10) = 1024", D,
       [("!base", N, "The base"), ("!exponent", N, "The power")], f_power),
    _f("EXP", "MATH", "e raised to a power.\nExample: EXP(0) = 1", D,
       [("!value", N, "The power")], _unary("EXP", np.exp)),
    _f("LN", "MATH", "The natural logarithm; blank for zero or less.\nExample: LN(1) = 0", D,
       [("!value", N, "A positive number")], _unary("LN", np.log, lambda x: x > 0)),
    _f("LOG10", "MATH", "The base-10 logarithm; blank for zero or less.\n"
       "Example: LOG10(1000) = 3", D,
       [("!value", N, "A positive number")], _unary("LOG10", np.log10, lambda x: x > 0)),
    _f("MOD", "MATH", "The remainder of a division, with the sign of the divisor; blank when "
       "dividing by zero.\nExample: MOD(-7, 3) = 2", D,
       [("!number", N, "The number to divide"), ("!divisor", N, "The number to divide by")],
       f_mod),
    _f("SIGN", "MATH", "1 for a positive number, -1 for a negative one, 0 for zero.\n"
       "Example: SIGN(-2.5) = -1", D, [("!value", N, "A number")], _unary("SIGN", np.sign)),
    _f("CEILING", "MATH", "Rounds a number up to a multiple of significance.\n"
       "Example: CEILING(4.2, 0.5) = 4.5", D,
       [("!value", N, "The number to round"), ("significance", N, "The multiple, 1 when left out")],
       _step_round("CEILING", np.ceil)),
    _f("FLOOR", "MATH", "Rounds a number down to a multiple of significance.\n"
       "Example: FLOOR(4.7, 2) = 4", D,
       [("!value", N, "The number to round"), ("significance", N, "The multiple, 1 when left out")],
       _step_round("FLOOR", np.floor)),
    # TEXT
    _f("CONCAT", "TEXT", "Joins texts; numbers join as their text. Blank when a part is blank.\n"
       "Example: CONCAT('ab', 'cd', 1) = 'abcd1'", T, [("*!text", A, "A text to join")], f_concat),
    _f("LEFT", "TEXT", "The first characters of a text.\nExample: LEFT('Halvora', 3) = 'Hal'", T,
       [("!text", T, "The text"), ("num_chars", I, "How many characters, 1 when left out")],
       f_left),
    _f("RIGHT", "TEXT", "The last characters of a text.\nExample: RIGHT('Halvora', 3) = 'ora'", T,
       [("!text", T, "The text"), ("num_chars", I, "How many characters, 1 when left out")],
       f_right),
    _f("MID", "TEXT", "Characters from the middle of a text; the first character is 1.\n"
       "Example: MID('Halvora', 2, 3) = 'alv'", T,
       [("!text", T, "The text"), ("!start", I, "Position of the first character"),
        ("!num_chars", I, "How many characters")], f_mid),
    _f("LEN", "TEXT", "The number of characters in a text.\nExample: LEN('Paris') = 5", I,
       [("!text", T, "The text")], f_len),
    _f("UPPER", "TEXT", "A text in capitals.\nExample: UPPER('Paris') = 'PARIS'", T,
       [("!text", T, "The text")], _str_method("upper")),
    _f("LOWER", "TEXT", "A text in small letters.\nExample: LOWER('Paris') = 'paris'", T,
       [("!text", T, "The text")], _str_method("lower")),
    _f("PROPER", "TEXT", "A text with each word capitalised.\n"
       "Example: PROPER('new york') = 'New York'", T, [("!text", T, "The text")],
       _str_method("title")),
    _f("TRIM", "TEXT", "A text without leading and trailing blanks, inner runs of blanks made "
       "one.\nExample: TRIM('  a   b ') = 'a b'", T, [("!text", T, "The text")], f_trim),
    _f("SUBSTITUTE", "TEXT", "Replaces every occurrence of a text by another.\n"
       "Example: SUBSTITUTE('a-b-c', '-', '+') = 'a+b+c'", T,
       [("!text", T, "The text"), ("!old_text", T, "The text to replace"),
        ("!new_text", T, "Its replacement")], f_substitute),
    _f("REPLACE", "TEXT", "Replaces characters at a position; the first character is 1.\n"
       "Example: REPLACE('abcdef', 2, 3, 'X') = 'aXef'", T,
       [("!text", T, "The text"), ("!start", I, "Position of the first character to replace"),
        ("!num_chars", I, "How many characters to replace"), ("!new_text", T, "The new text")],
       f_replace),
    _f("FIND", "TEXT", "Position of a text inside another, case-sensitive; blank when absent.\n"
       "Example: FIND('b', 'abcb') = 2", I,
       [("!find_text", T, "The text to find"), ("!within_text", T, "The text to search"),
        ("start", I, "Position to start at, 1 when left out")], _finder("FIND", False)),
    _f("SEARCH", "TEXT", "Position of a text inside another, ignoring case; blank when absent.\n"
       "Example: SEARCH('B', 'abcb') = 2", I,
       [("!find_text", T, "The text to find"), ("!within_text", T, "The text to search"),
        ("start", I, "Position to start at, 1 when left out")], _finder("SEARCH", True)),
    _f("STARTSWITH", "TEXT", "True when a text starts with another (case-sensitive).\n"
       "Example: STARTSWITH('Paris', 'Pa') = True", B,
       [("!text", T, "The text"), ("!prefix", T, "The start to look for")],
       _bool_text("startswith")),
    _f("ENDSWITH", "TEXT", "True when a text ends with another (case-sensitive).\n"
       "Example: ENDSWITH('Paris', 'is') = True", B,
       [("!text", T, "The text"), ("!suffix", T, "The end to look for")],
       _bool_text("endswith")),
    _f("CONTAINS", "TEXT", "True when a text holds another (case-sensitive, literal).\n"
       "Example: CONTAINS('Paris', 'ar') = True", B,
       [("!text", T, "The text"), ("!part", T, "The text to look for")],
       _bool_text("contains")),
    _f("REGEXEXTRACT", "TEXT", "The first match of a regular expression (its first group when "
       "it has one); blank when none.\nExample: REGEXEXTRACT('order 1234', '[0-9]+') = '1234'", T,
       [("!text", T, "The text"), ("!pattern", T, "A regular expression")], f_regexextract),
    _f("TEXT", "TEXT", "A number or date as text in a format such as '0.00', '#,##0', '0%' or "
       "'yyyy-mm-dd hh:mm'.\nExample: TEXT(3.14159, '0.00') = '3.14'", T,
       [("!value", "Decimal, DateTime", "The value"), ("format_text", T, "The format")], f_text),
    _f("VALUE", "TEXT", "A text read as a number; blank when it is not one.\n"
       "Example: VALUE('12.5') = 12.5", D, [("!text", T, "The text")], f_value),
    # DATETIME
    _f("YEAR", "DATETIME", "The year of a date.\nExample: YEAR('2021-03-04') = 2021", I,
       [("!date", DT, "A date, or its text as 2021-03-04")], _dt_part("YEAR", "year")),
    _f("MONTH", "DATETIME", "The month of a date, 1 to 12.\nExample: MONTH('2021-03-04') = 3", I,
       [("!date", DT, "A date")], _dt_part("MONTH", "month")),
    _f("DAY", "DATETIME", "The day of the month.\nExample: DAY('2021-03-04') = 4", I,
       [("!date", DT, "A date")], _dt_part("DAY", "day")),
    _f("HOUR", "DATETIME", "The hour of a time, 0 to 23.\n"
       "Example: HOUR('2021-03-04 10:15:30') = 10", I, [("!date", DT, "A date and time")],
       _dt_part("HOUR", "hour")),
    _f("MINUTE", "DATETIME", "The minute of a time.\n"
       "Example: MINUTE('2021-03-04 10:15:30') = 15", I, [("!date", DT, "A date and time")],
       _dt_part("MINUTE", "minute")),
    _f("SECOND", "DATETIME", "The second of a time.\n"
       "Example: SECOND('2021-03-04 10:15:30') = 30", I, [("!date", DT, "A date and time")],
       _dt_part("SECOND", "second")),
    _f("WEEKDAY", "DATETIME", "The day of the week: with return_type 1 Sunday is 1 (default), "
       "with 2 Monday is 1, with 3 Monday is 0.\nExample: WEEKDAY('2021-03-04') = 5", I,
       [("!date", DT, "A date"), ("return_type", I, "1, 2 or 3")], f_weekday),
    _f("WEEKNUM", "DATETIME", "The week of the year; the week of 1 January is week 1, weeks "
       "start on Sunday (return_type 1) or Monday (2); 21 gives the ISO week.\n"
       "Example: WEEKNUM('2021-03-04') = 10", I,
       [("!date", DT, "A date"), ("return_type", I, "1, 2 or 21")], f_weeknum),
    _f("DATE", "DATETIME", "A date from year, month and day; months and days past the end "
       "carry over.\nExample: DATE(2021, 14, 1) = '2022-02-01'", DT,
       [("!year", I, "The year"), ("!month", I, "The month"), ("!day", I, "The day")], f_date),
    _f("DATEDIF", "DATETIME", "Whole days ('D'), months ('M'), years ('Y') or months beyond "
       "whole years ('YM') from start to end; blank when end is before start.\n"
       "Example: DATEDIF('2020-01-15', '2021-03-04', 'M') = 13", I,
       [("!start", DT, "The first date"), ("!end", DT, "The last date"),
        ("!unit", T, "'D', 'M', 'Y' or 'YM'")], f_datedif),
    _f("EDATE", "DATETIME", "A date some months later (earlier when negative), on the last day "
       "of a shorter month.\nExample: EDATE('2021-01-31', 1) = '2021-02-28'", DT,
       [("!start", DT, "A date"), ("!months", I, "How many months")], f_edate),
    _f("EOMONTH", "DATETIME", "The last day of the month some months after a date.\n"
       "Example: EOMONTH('2021-01-15', 1) = '2021-02-28'", DT,
       [("!start", DT, "A date"), ("!months", I, "How many months")], f_eomonth),
    _f("TODAY", "DATETIME", "Today's date, at midnight.\nExample: TODAY() <= NOW() = True", DT,
       [], f_today),
    _f("NOW", "DATETIME", "The current date and time.\nExample: NOW() >= TODAY() = True", DT,
       [], f_now),
    _f("DATEVALUE", "DATETIME", "A text read as a date (ISO 8601, as 2021-03-04 or "
       "2021-03-04 10:15:00); blank when it is not one.\n"
       "Example: DATEVALUE('2021-03-04') = '2021-03-04'", DT,
       [("!text", T, "The text")], f_datevalue),
    # LOGIC
    _f("IF", "LOGIC", "One value when a condition holds, another when not.\n"
       "Example: IF(3 > 2, 'yes', 'no') = 'yes'", A,
       [("!condition", B, "The condition"), ("!value_if_true", A, "Result when it holds"),
        ("value_if_false", A, "Result when not, False when left out")], f_if),
    _f("IFS", "LOGIC", "The value of the first condition that holds, given as pairs of "
       "condition and value; blank when none holds.\n"
       "Example: IFS(1 > 2, 'a', 2 > 1, 'b') = 'b'", A,
       [("*!condition_and_value", A, "A condition, then its value")], f_ifs),
    _f("AND", "LOGIC", "True when every condition holds; blank counts as False.\n"
       "Example: AND(True, 1 < 2) = True", B, [("*!logical", B, "A condition")],
       _fold("AND", lambda a, b: a & b, True)),
    _f("OR", "LOGIC", "True when any condition holds; blank counts as False.\n"
       "Example: OR(False, 1 < 2) = True", B, [("*!logical", B, "A condition")],
       _fold("OR", lambda a, b: a | b, False)),
    _f("NOT", "LOGIC", "True when the condition does not hold.\nExample: NOT(1 > 2) = True", B,
       [("!logical", B, "A condition")], f_not),
    _f("XOR", "LOGIC", "True when an odd number of the conditions hold.\n"
       "Example: XOR(True, True) = False", B, [("*!logical", B, "A condition")],
       _fold("XOR", lambda a, b: a ^ b, False)),
    _f("ISBLANK", "LOGIC", "True when the value is blank (missing).\n"
       "Example: ISBLANK(col[x]) = True, where x is 1, BLANK", B,
       [("!value", A, "A value")], f_isblank),
    _f("IFBLANK", "LOGIC", "The value, or a fallback where it is blank.\n"
       "Example: IFBLANK(col[x], 0) = 0, where x is 1, BLANK", A,
       [("!value", A, "A value"), ("!value_if_blank", A, "Result where it is blank")], f_ifblank),
    _f("COALESCE", "LOGIC", "The first value that is not blank.\n"
       "Example: COALESCE(col[x], 7) = 7, where x is BLANK", A,
       [("*!value", A, "A value")], f_coalesce),
    _f("ISNUMBER", "LOGIC", "True when the value is a number (not a text, not blank).\n"
       "Example: ISNUMBER(12) = True", B, [("!value", A, "A value")], f_isnumber),
    _f("ISTEXT", "LOGIC", "True when the value is a text.\nExample: ISTEXT('a') = True", B,
       [("!value", A, "A value")], f_istext),
    _f("BETWEEN", "LOGIC", "True when low <= value <= high; False for a blank.\n"
       "Example: BETWEEN(5, 1, 10) = True", B,
       [("!value", A, "A value"), ("!low", A, "Lowest allowed"), ("!high", A, "Highest allowed")],
       f_between),
    _f("IN", "LOGIC", "True when the value equals one of the options; False for a blank.\n"
       "Example: IN('b', 'a', 'b') = True", B,
       [("!value", A, "A value"), ("*!option", A, "An allowed value")], f_in),
    # STATISTICS
    _f("MOVING_AVG", "STATISTICS", "The mean over a window of rows ending at this row (fewer "
       "at the start); blanks are skipped.\n"
       "Example: MOVING_AVG(col[x], 2) = 2.5, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_AVG", "mean"), window_arg=1),
    _f("MOVING_SUM", "STATISTICS", "The sum over a window of rows ending at this row; blanks "
       "are skipped.\nExample: MOVING_SUM(col[x], 2) = 5, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_SUM", "sum"), window_arg=1),
    _f("MOVING_MIN", "STATISTICS", "The smallest value over a window of rows ending at this "
       "row.\nExample: MOVING_MIN(col[x], 2) = 2, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_MIN", "min"), window_arg=1),
    _f("MOVING_MAX", "STATISTICS", "The largest value over a window of rows ending at this "
       "row.\nExample: MOVING_MAX(col[x], 2) = 3, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_MAX", "max"), window_arg=1),
    _f("ZSCORE", "STATISTICS", "How many standard deviations a value lies from the column's "
       "mean; blanks are skipped.\nExample: ZSCORE(col[x]) = 1, where x is 1, 2, 3", D,
       [("!value", N, "A number column")], f_zscore, whole_column=True),
    _f("RANK", "STATISTICS", "The rank of a value in its column, the largest first (smallest "
       "first when ascending is True); ties share the best rank.\n"
       "Example: RANK(col[x]) = 1, where x is 1, 2, 3", I,
       [("!value", N, "A number column"), ("ascending", B, "True to rank the smallest first")],
       f_rank, whole_column=True),
    _f("PERCENTILE", "STATISTICS", "The k-th percentile of the column (k from 0 to 1), "
       "interpolated.\nExample: PERCENTILE(col[x], 0.5) = 2, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!k", D, "From 0 to 1")], f_percentile,
       whole_column=True),
    _f("COLUMN_MEAN", "STATISTICS", "The mean of the column.\n"
       "Example: COLUMN_MEAN(col[x]) = 2, where x is 1, 2, 3", D,
       [("!value", N, "A number column")], _column("COLUMN_MEAN", "mean"), whole_column=True),
    _f("COLUMN_MEDIAN", "STATISTICS", "The median of the column.\n"
       "Example: COLUMN_MEDIAN(col[x]) = 2, where x is 1, 5, 2", D,
       [("!value", N, "A number column")], _column("COLUMN_MEDIAN", "median"), whole_column=True),
    _f("COLUMN_STD", "STATISTICS", "The sample standard deviation of the column.\n"
       "Example: COLUMN_STD(col[x]) = 1, where x is 1, 2, 3", D,
       [("!value", N, "A number column")], _column("COLUMN_STD", "std"), whole_column=True),
]

BY_NAME = {f.name: f for f in FUNCTIONS}


def lookup(name):
    return BY_NAME.get(name.upper())


def catalogue_dicts():
    """The entries as plain dicts, in catalogue order (for DataPrepC.arr_f)."""
    return [f.as_dict() for f in FUNCTIONS]
