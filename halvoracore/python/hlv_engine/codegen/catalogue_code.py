"""Formula functions as pandas operations, following the engine's catalogue.

Each function's arguments are converted the way the catalogue converts them
(numbers to float, values to text, conditions to booleans), chosen from the
column's dtype on the worksheet, so the exported code gives the same column.
A call of fixed values only is worked out once and written as its value.
"""

import inspect

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from hlv_engine.lang import formula_eval
from hlv_engine.lang.catalogue.args import each_own_text
from hlv_engine.lang.catalogue.text import date_format, number_format
from hlv_engine.lang.filter_eval import BLANK, parse_timestamp

from .blocks import Val
from .common import CodegenError, lit, paren

ROUND_TO = '''\
def round_to(x, digits, op):
    """Rounds to digits places with op, after rounding to 9 places (2.345 * 100 is 234.5)."""
    m = np.power(10.0, digits)
    return np.sign(x) * op(np.round(np.abs(x) * m, 9)) / m


def half_up(y):
    return np.floor(y + 0.5)
'''

TO_DATES = '''\
def to_dates(s):
    """Texts written as ISO 8601 (yyyy-mm-dd ...) as date-times; any other value is missing."""
    if s.isna().all():
        return pd.Series(pd.NaT, index=s.index, dtype="datetime64[ns]")
    t = s.astype(object)
    iso = t.map(lambda x: isinstance(x, str)) & t.astype(str).str.strip().str.match(r"^\\d{4}-\\d{2}-\\d{2}")
    return pd.to_datetime(t.where(iso, None), errors="coerce")
'''

# The engine's own helper, written into the exported file as it stands.
EACH_OWN_TEXT = inspect.getsource(each_own_text)

WEEK_NUMBER = '''\
def week_number(d, starts_monday):
    """Week of the year; week 1 holds January 1st, weeks start on Sunday or Monday."""
    doy = d.dt.dayofyear
    jan1 = (d.dt.dayofweek - (doy - 1)) % 7  # Monday 0
    offset = jan1 if starts_monday else (jan1 + 1) % 7
    return ((doy - 1 + offset) // 7 + 1).astype("Int64")
'''

MAKE_DATE = '''\
def make_date(year, month, day):
    """Dates from parts; months and days beyond their range roll over (month 13 is January)."""
    ok = year.notna() & month.notna() & day.notna()
    months = (year.where(ok, 1970) * 12 + month.where(ok, 1) - 1).astype("int64")
    first = pd.to_datetime(pd.DataFrame({"year": months // 12, "month": months % 12 + 1, "day": 1}),
                           errors="coerce")
    out = first + pd.to_timedelta(day.where(ok, 1) - 1, unit="D")
    out.index = year.index
    return out.where(ok)
'''

DATE_DIFF = '''\
def date_diff(start, end, unit):
    """Whole days ("D"), months ("M"), years ("Y") or months past the years ("YM") from start to end;
    missing when end is before start."""
    tz = getattr(start.dtype, "tz", None) or getattr(end.dtype, "tz", None)
    if tz is not None:
        start, end = [x.dt.tz_localize(tz) if getattr(x.dtype, "tz", None) is None else x.dt.tz_convert(tz)
                      for x in (start, end)]
    s, e = start.dt, end.dt
    if unit == "D":
        out = (e.normalize() - s.normalize()).dt.days
    elif unit == "M":
        out = (e.year - s.year) * 12 + e.month - s.month - (e.day < s.day)
    elif unit == "Y":
        before = (e.month < s.month) | ((e.month == s.month) & (e.day < s.day))
        out = e.year - s.year - before
    else:
        out = (e.month - s.month - (e.day < s.day)) % 12
    return out.where(end >= start).astype("Int64")
'''

MONTH_END = '''\
def month_end(d, months):
    """The last day of the month, months after the date's month."""
    d = d.dt.normalize()
    first = d - pd.to_timedelta(d.dt.day - 1, unit="D")
    return first + pd.DateOffset(months=months + 1) - pd.Timedelta(days=1)
'''

REGEX_EXTRACT = '''\
def regex_extract(texts, pattern):
    """The first group of the pattern's first match; missing where it does not match."""
    out = texts.str.extract(pattern, expand=True).iloc[:, 0]
    return out.astype(object).where(out.notna(), None)
'''

_RUNTIME = {"NOW": "pd.Timestamp.now()", "TODAY": "pd.Timestamp.today().normalize()"}


def _p(code):
    return paren(code)


class Calls:
    def __init__(self, ex):
        self.ex = ex
        self.frame = ex.frame

    # -- argument conversions ---------------------------------------------------------
    def helper(self, name, code):
        self.ex.helpers[name] = code
        return name

    def dates(self, v):
        """Date-times as the catalogue reads them: texts in ISO 8601, missing otherwise."""
        if v.kind == "blank":
            return Val("scalar", value=pd.NaT)
        if v.kind == "scalar":
            if isinstance(v.value, pd.Timestamp):
                return v
            if isinstance(v.value, str):
                try:
                    return Val("scalar", value=parse_timestamp(v.value))
                except ValueError as e:
                    raise CodegenError(str(e)) from None
            raise CodegenError("A date and time is needed, not %r" % (v.value,))
        dt = v.dtype
        if v.kind != "series" or dt is None:
            raise CodegenError("A date and time is needed")
        if ptypes.is_datetime64_any_dtype(dt):
            return v
        # an all-missing column of another type counts as dates (a node's Dask frame has no rows to tell)
        if ptypes.is_object_dtype(dt) or ptypes.is_string_dtype(dt) or (len(v.sample) and v.sample.isna().all()):
            return Val("series", "%s(%s)" % (self.helper("to_dates", TO_DATES), v.code))
        raise CodegenError("A date and time is needed, not a column of %s" % dt)

    def date_series(self, v):
        """Dates as one Series over the rows (a fixed date repeated)."""
        d = self.dates(v)
        if d.kind == "scalar" and d.value is pd.NaT:
            return "pd.Series(pd.NaT, index=%s.index, dtype=\"datetime64[ns]\")" % self.frame
        return _p(self.series(d))

    def num(self, v):
        if v.kind == "blank":
            return Val("scalar", value=float("nan"))
        if v.kind == "scalar":
            if isinstance(v.value, (bool, int, float, np.integer, np.floating)):
                return Val("scalar", value=float(v.value))
            raise CodegenError("A number is needed, not %r" % (v.value,))
        if v.kind == "mask":
            return Val("series", "pd.Series(%s, index=%s.index).astype(float)" % (v.code, self.frame))
        dt = v.dtype
        if dt is None:
            raise CodegenError("The type of an argument is not known")
        if dt == np.float64:
            return v
        if ptypes.is_numeric_dtype(dt):
            return Val("series", "%s.astype(\"float64\")" % _p(v.code), sample=None)
        if ptypes.is_object_dtype(dt):
            return Val("series", "pd.to_numeric(%s).astype(\"float64\")" % v.code)
        raise CodegenError("A number is needed, not a column of %s" % dt)

    def text(self, v):
        if v.kind == "scalar":
            if isinstance(v.value, str):
                return Val("series", "pd.Series(%s, index=%s.index, dtype=object)" % (lit(v.value), self.frame))
            raise CodegenError("Fixed values other than texts cannot be exported here")
        if v.kind != "series" or v.dtype is None:
            raise CodegenError("A text is needed")
        dt, c = v.dtype, _p(v.code)
        if isinstance(dt, pd.CategoricalDtype) or (ptypes.is_string_dtype(dt) and not ptypes.is_object_dtype(dt)):
            return Val("series", "%s.astype(object).where(%s.notna(), None)" % (c, c))
        if ptypes.is_object_dtype(dt):
            s = v.sample
            if s is not None and s.map(type).eq(str).where(~s.isna(), True).all():
                return v
            return Val("series", "%s.where(%s.isna(), %s.astype(str))" % (c, c, c))
        if ptypes.is_datetime64_any_dtype(dt) or ptypes.is_timedelta64_dtype(dt):
            return Val("series", "%s(%s)" % (self.helper("each_own_text", EACH_OWN_TEXT), v.code))
        return Val("series", "%s.astype(str).where(%s.notna(), None).astype(object)" % (c, c))

    def fixed_int(self, v, default=None):
        if v is None:
            return default
        if v.kind != "scalar" or isinstance(v.value, bool) or not isinstance(v.value, (int, float)):
            raise CodegenError("A fixed whole number is needed")
        if float(v.value) != int(v.value):
            raise CodegenError("A whole number is needed, not %r" % (v.value,))
        return int(v.value)

    def fixed_text(self, v):
        if v.kind != "scalar" or not isinstance(v.value, str):
            raise CodegenError("A fixed text is needed")
        return v.value

    def cond(self, v):
        if v.kind == "scalar":
            if isinstance(v.value, (bool, np.bool_)):
                return v
            if isinstance(v.value, (int, float)):
                return Val("scalar", value=bool(v.value) and not pd.isna(v.value))
            raise CodegenError("A condition must be True or False")
        if v.kind == "blank":
            return Val("scalar", value=False)
        if v.kind == "mask":
            return v
        dt = v.dtype
        if dt is not None and ptypes.is_bool_dtype(dt):
            if dt == bool:
                return Val("mask", v.code)
            return Val("mask", "%s.fillna(False).astype(bool)" % _p(v.code))
        if dt is not None and ptypes.is_numeric_dtype(dt):
            return Val("mask", "(%s.fillna(0) != 0)" % _p(v.code))
        raise CodegenError("A condition must be True or False")

    def series(self, v):
        """A value as one Series over the rows, as the catalogue's Ctx.series makes it."""
        if v.kind == "series":
            return v.code
        if v.kind == "mask":
            return "pd.Series(%s, index=%s.index)" % (v.code, self.frame)
        if v.kind == "blank":
            return "pd.Series(np.nan, index=%s.index, dtype=float)" % self.frame
        value = v.value
        if isinstance(value, str):
            return "pd.Series(%s, index=%s.index, dtype=object)" % (lit(value), self.frame)
        if isinstance(value, pd.Timestamp):
            return "pd.Series(pd.DatetimeIndex([%s] * len(%s)), index=%s.index)" % (lit(value), self.frame,
                                                                                  self.frame)
        return "pd.Series(%s, index=%s.index)" % (lit(value), self.frame)

    # -- the call ------------------------------------------------------------------------
    def call(self, name, vals, node):
        if name in _RUNTIME and not vals:
            return Val("series", "pd.Series(%s, index=%s.index)" % (_RUNTIME[name], self.frame))
        if all(v.kind in ("scalar", "blank") for v in vals):
            return self.fold(name, node)
        if name in ("BETWEEN", "IN"):
            out = self.ex.eval(self._as_condition(name, node[2], vals))
            out.sample = None
            return out
        fn = getattr(self, "f_" + name.lower(), None)
        if fn is None:
            raise CodegenError("Function %s cannot be exported as code yet" % name)
        out = fn(*vals)
        if isinstance(out, str):
            out = Val("series", out)
        out.sample = self.ex.sample_of(node)
        return out

    def fold(self, name, node):
        """A call of fixed values: its value, worked out here by the engine's catalogue."""
        try:
            value = formula_eval.FormulaEvaluator(pd.DataFrame(index=pd.RangeIndex(1))).eval(node)
        except Exception as e:
            raise CodegenError("%s: %s" % (name, e)) from None
        if isinstance(value, (pd.Series, np.ndarray)):
            value = value[0] if isinstance(value, np.ndarray) else value.iloc[0]
        if value is BLANK or value is None or (not isinstance(value, str) and pd.isna(value)):
            return Val("blank")
        if isinstance(value, np.generic):
            value = value.item()
        return Val("scalar", value=value)

    # MATH
    def _unary(self, op, v, domain=None):
        x = self.num(v)
        c = _p(x.code)
        if domain:
            c = "%s.where(%s %s)" % (c, c, domain)
        return "%s(%s)" % (op, c)

    def f_abs(self, v):
        return self._unary("np.abs", v)

    def f_sqrt(self, v):
        return self._unary("np.sqrt", v, ">= 0")

    def f_exp(self, v):
        return self._unary("np.exp", v)

    def f_ln(self, v):
        return self._unary("np.log", v, "> 0")

    def f_log10(self, v):
        return self._unary("np.log10", v, "> 0")

    def f_sign(self, v):
        return self._unary("np.sign", v)

    def _arg(self, v):
        return lit(v.value) if v.kind == "scalar" else _p(v.code)

    def f_power(self, b, e):
        return "np.power(%s, %s)" % (self._arg(self.num(b)), self._arg(self.num(e)))

    def f_mod(self, n, d):
        n, d = self.num(n), self.num(d)
        if d.kind == "scalar":
            dc = "np.nan" if d.value == 0 else lit(d.value)
        else:
            dc = "%s.where(%s != 0)" % (_p(d.code), _p(d.code))
        return "np.mod(%s, %s)" % (self._arg(n), dc)

    def _round(self, op, v, digits=None):
        d = 0 if digits is None else self.fixed_int(digits)
        self.ex.helpers["round_to"] = ROUND_TO
        return "round_to(%s, %s, %s)" % (self.num(v).code, lit(float(d)), op)

    def f_round(self, v, digits=None):
        return self._round("half_up", v, digits)

    def f_roundup(self, v, digits=None):
        return self._round("np.ceil", v, digits)

    def f_rounddown(self, v, digits=None):
        return self._round("np.floor", v, digits)

    # TEXT
    def f_upper(self, v):
        return "%s.str.upper()" % _p(self.text(v).code)

    def f_lower(self, v):
        return "%s.str.lower()" % _p(self.text(v).code)

    def f_proper(self, v):
        return "%s.str.title()" % _p(self.text(v).code)

    def f_len(self, v):
        return "%s.str.len().astype(\"Int64\")" % _p(self.text(v).code)

    def f_trim(self, v):
        return "%s.str.strip(\" \").str.replace(r\" {2,}\", \" \", regex=True)" % _p(self.text(v).code)

    def f_left(self, v, n=None):
        return "%s.str.slice(0, %d)" % (_p(self.text(v).code), max(self.fixed_int(n, 1), 0))

    def f_right(self, v, n=None):
        n = self.fixed_int(n, 1)
        t = _p(self.text(v).code)
        return "%s.str.slice(%d)" % (t, -n) if n > 0 else "%s.str.slice(0, 0)" % t

    def f_mid(self, v, start, n):
        st, k = self.fixed_int(start, 1), self.fixed_int(n, 1)
        if st < 1:
            raise CodegenError("MID: start counts from 1, not %d" % st)
        return "%s.str.slice(%d, %d)" % (_p(self.text(v).code), st - 1, st - 1 + max(k, 0))

    def f_substitute(self, v, old, new):
        old, new = self.fixed_text(old), self.fixed_text(new)
        t = _p(self.text(v).code)
        return t if old == "" else "%s.str.replace(%s, %s, regex=False)" % (t, lit(old), lit(new))

    def f_concat(self, *parts):
        return " + ".join(_p(self.text(p).code) for p in parts)

    def _bool_text(self, method, v, part):
        p = self.fixed_text(part)
        t = _p(self.text(v).code)
        extra = ", regex=False" if method == "contains" else ""
        return "%s.str.%s(%s%s).astype(\"boolean\")" % (t, method, lit(p), extra)

    def f_startswith(self, v, part):
        return self._bool_text("startswith", v, part)

    def f_endswith(self, v, part):
        return self._bool_text("endswith", v, part)

    def f_contains(self, v, part):
        return self._bool_text("contains", v, part)

    # DATETIME
    def _part(self, part, v):
        return "%s.dt.%s.astype(\"Int64\")" % (self.date_series(v), part)

    def f_year(self, v):
        return self._part("year", v)

    def f_month(self, v):
        return self._part("month", v)

    def f_day(self, v):
        return self._part("day", v)

    def f_hour(self, v):
        return self._part("hour", v)

    def f_minute(self, v):
        return self._part("minute", v)

    def f_second(self, v):
        return self._part("second", v)

    def f_weekday(self, date, return_type=None):
        rt = self.fixed_int(return_type, 1)
        dow = "%s.dt.dayofweek" % self.date_series(date)  # Monday 0
        if rt == 1:
            return "((%s + 1) %% 7 + 1).astype(\"Int64\")" % dow
        if rt == 2:
            return "(%s + 1).astype(\"Int64\")" % dow
        if rt == 3:
            return "%s.astype(\"Int64\")" % dow
        raise CodegenError("WEEKDAY: return_type is 1, 2 or 3, not %d" % rt)

    def f_weeknum(self, date, return_type=None):
        rt = self.fixed_int(return_type, 1)
        d = self.date_series(date)
        if rt == 21:
            return "%s.dt.isocalendar().week.astype(\"Int64\")" % d
        if rt not in (1, 2):
            raise CodegenError("WEEKNUM: return_type is 1, 2 or 21, not %d" % rt)
        return "%s(%s, starts_monday=%s)" % (self.helper("week_number", WEEK_NUMBER), d, lit(rt == 2))

    def f_date(self, year, month, day):
        parts = [self.series(self.num(v)) for v in (year, month, day)]
        return "%s(%s)" % (self.helper("make_date", MAKE_DATE), ", ".join(parts))

    def f_datedif(self, start, end, unit):
        u = self.fixed_text(unit).upper()
        if u not in ("Y", "M", "D", "YM"):
            raise CodegenError("DATEDIF: unit is 'Y', 'M', 'D' or 'YM', not %r" % unit.value)
        return "%s(%s, %s, %s)" % (self.helper("date_diff", DATE_DIFF), self.date_series(start),
                                   self.date_series(end), lit(u))

    def f_edate(self, start, months):
        return "%s + pd.DateOffset(months=%d)" % (self.date_series(start), self.fixed_int(months))

    def f_eomonth(self, start, months):
        return "%s(%s, %d)" % (self.helper("month_end", MONTH_END), self.date_series(start),
                               self.fixed_int(months))

    def f_datevalue(self, value):
        return self.date_series(value)

    def f_regexextract(self, value, pattern):
        import re
        p = self.fixed_text(pattern)
        try:
            groups = re.compile(p).groups
        except re.error as exc:
            raise CodegenError("REGEXEXTRACT: the pattern %r is not valid: %s" % (p, exc)) from None
        if groups == 0:
            p = "(" + p + ")"
        return "%s(%s, %s)" % (self.helper("regex_extract", REGEX_EXTRACT), self.text(value).code, lit(p))

    def f_text(self, value, format_text=None):
        if format_text is None:
            return self.text(value).code
        fmt = self.fixed_text(format_text)
        is_date = (value.kind == "scalar" and isinstance(value.value, pd.Timestamp)) or \
            (value.kind == "series" and value.dtype is not None and ptypes.is_datetime64_any_dtype(value.dtype))
        if is_date:
            return "%s.dt.strftime(%s).astype(object)" % (_p(self.series(value)), lit(date_format(fmt)))
        spec = number_format(fmt)
        if spec is None:
            raise CodegenError("TEXT: the format %r is not known; use e.g. '0.00', '#,##0', '0%%' "
                               "or 'yyyy-mm-dd'" % fmt)
        x = _p(self.series(self.num(value)))
        return "%s.map(lambda n: format(n, %s)).where(%s.notna(), None).astype(object)" % (x, lit(spec), x)

    # LOGIC
    def _pick(self, c, a, b):
        if c.kind == "scalar":
            return a if c.value else b
        return Val("series", "%s.where(%s, %s)" % (_p(self.series(a)), c.code, self.series(b)))

    def f_if(self, c, a, b=None):
        if b is None:
            b = Val("scalar", value=False)
        return self._pick(self.cond(c), a, b)

    def _fold(self, op, start, vals):
        conds = [self.cond(v) for v in vals]
        fixed = [c.value for c in conds if c.kind == "scalar"]
        cols = [c.code for c in conds if c.kind != "scalar"]
        acc = start
        for f in fixed:
            acc = {"&": acc and f, "|": acc or f, "^": acc != f}[op]
        parts = ["(%s)" % c for c in cols]
        if op == "&" and not acc:
            return Val("mask", "np.full(len(%s), False)" % self.frame)
        if op == "|" and acc:
            return Val("mask", "np.full(len(%s), True)" % self.frame)
        code = (" %s " % op).join(parts)
        if op == "^" and acc:
            code = "~(%s)" % code
        return Val("mask", code)

    def f_and(self, *vals):
        return self._fold("&", True, vals)

    def f_or(self, *vals):
        return self._fold("|", False, vals)

    def f_xor(self, *vals):
        return self._fold("^", False, vals)

    def f_not(self, v):
        c = self.cond(v)
        return Val("mask", "~%s" % _p(c.code))

    def f_isblank(self, v):
        return "%s.isna()" % _p(self.series(v))

    def f_ifblank(self, v, fallback):
        c = _p(self.series(v))
        return "%s.where(%s.notna(), %s)" % (c, c, self.series(fallback))

    def f_coalesce(self, *vals):
        out = _p(self.series(vals[0]))
        for v in vals[1:]:
            out = "%s.where(%s.notna(), %s)" % (out, out, self.series(v))
        return out

    # more MATH and TEXT
    def _step_round(self, op, v, significance=None):
        x = self.num(v)
        s = None if significance is None else self.num(significance)
        if s is None:
            s_code = "1.0"
        elif s.kind == "scalar":
            if s.value == 0:
                return "%s * 0.0" % _p(x.code)
            s_code = lit(s.value)
        else:
            s_code = "%s.where(%s != 0)" % (_p(s.code), _p(s.code))
        return "%s(np.round(%s / %s, 9)) * %s" % (op, _p(x.code), _p(s_code), _p(s_code))

    def f_ceiling(self, v, significance=None):
        return self._step_round("np.ceil", v, significance)

    def f_floor(self, v, significance=None):
        return self._step_round("np.floor", v, significance)

    def _find(self, find_text, within, start, fold):
        needle = self.fixed_text(find_text)
        st = self.fixed_int(start, 1)
        hay = _p(self.text(within).code)
        if fold:
            needle, hay = needle.lower(), "%s.str.lower()" % hay
        pos = "%s.str.find(%s, %d)" % (hay, lit(needle), max(st - 1, 0))
        return "(%s + 1).where(%s >= 0).astype(\"Int64\")" % (pos, pos)

    def f_find(self, find_text, within, start=None):
        return self._find(find_text, within, start, False)

    def f_search(self, find_text, within, start=None):
        return self._find(find_text, within, start, True)

    def f_value(self, v):
        return "pd.to_numeric(%s.str.strip(), errors=\"coerce\")" % _p(self.text(v).code)

    def f_isnumber(self, v):
        if v.kind != "series" or v.dtype is None:
            raise CodegenError("ISNUMBER of a computed value cannot be exported yet")
        dt, c = v.dtype, _p(v.code)
        if ptypes.is_bool_dtype(dt):
            return "pd.Series(False, index=%s.index)" % self.frame
        if ptypes.is_numeric_dtype(dt):
            return "%s.notna()" % c
        if ptypes.is_object_dtype(dt):
            return ("%s.map(lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and not pd.isna(v))"
                    ".astype(bool)" % c)
        return "pd.Series(False, index=%s.index)" % self.frame

    def f_istext(self, v):
        if v.kind != "series" or v.dtype is None:
            raise CodegenError("ISTEXT of a computed value cannot be exported yet")
        dt, c = v.dtype, _p(v.code)
        if isinstance(dt, pd.CategoricalDtype) or ptypes.is_object_dtype(dt):
            return "%s.map(lambda v: isinstance(v, str)).astype(bool)" % c
        if ptypes.is_string_dtype(dt):
            return "%s.notna()" % c
        return "pd.Series(False, index=%s.index)" % self.frame

    # STATISTICS: over the column, in row order
    def _moving(self, agg, v, window):
        n = self.fixed_int(window)
        if n < 1:
            raise CodegenError("The window must be 1 or more, not %d" % n)
        return "%s.rolling(%d, min_periods=1).%s()" % (_p(self.series(self.num(v))), n, agg)

    def f_moving_avg(self, v, window):
        return self._moving("mean", v, window)

    def f_moving_sum(self, v, window):
        return self._moving("sum", v, window)

    def f_moving_min(self, v, window):
        return self._moving("min", v, window)

    def f_moving_max(self, v, window):
        return self._moving("max", v, window)

    def f_zscore(self, v):
        x = _p(self.series(self.num(v)))
        return "(%s - %s.mean()) / %s.std()" % (x, x, x)

    def f_rank(self, v, ascending=None):
        asc = False if ascending is None else self.cond(ascending)
        if ascending is not None and asc.kind != "scalar":
            raise CodegenError("RANK: the direction must be a fixed True or False")
        asc = asc if isinstance(asc, bool) else bool(asc.value)
        return "%s.rank(method=\"min\", ascending=%s).astype(\"Int64\")" % (_p(self.series(self.num(v))), lit(asc))

    def _column(self, agg, v):
        return Val("series", "%s.%s()" % (_p(self.series(self.num(v))), agg))

    def f_column_mean(self, v):
        return self._column("mean", v)

    def f_column_median(self, v):
        return self._column("median", v)

    def f_column_std(self, v):
        return self._column("std", v)

    def _as_condition(self, name, args, vals):
        """BETWEEN and IN are comparisons, written as the filter language's own."""
        if name == "BETWEEN":
            if len(args) != 3:
                raise CodegenError("BETWEEN takes 3 arguments")
            return ("and", [("cmp", ">=", args[0], args[1]), ("cmp", "<=", args[0], args[2])])
        if len(args) < 2:
            raise CodegenError("IN takes a value and at least one option")
        fixed = [a for a, v in zip(args[1:], vals[1:]) if v.kind in ("scalar", "blank")]
        cols = [a for a, v in zip(args[1:], vals[1:]) if v.kind not in ("scalar", "blank")]
        parts = ([("cmp", "==", args[0], ("list", fixed))] if fixed else []) + \
            [("cmp", "==", args[0], a) for a in cols]
        return parts[0] if len(parts) == 1 else ("or", parts)

    def f_ifs(self, *pairs):
        if len(pairs) % 2:
            raise CodegenError("IFS takes pairs of condition and value; the last value is missing")
        result = Val("blank")
        for i in range(len(pairs) - 2, -1, -2):
            result = self._pick(self.cond(pairs[i]), pairs[i + 1], result)
        return result

    def f_replace(self, v, start, n, new):
        st, k = self.fixed_int(start), self.fixed_int(n)
        if st < 1:
            raise CodegenError("REPLACE: start counts from 1, not %d" % st)
        return "%s.str.slice_replace(%d, %d, %s)" % (_p(self.text(v).code), st - 1, st - 1 + max(k, 0),
                                                    lit(self.fixed_text(new)))

    def f_percentile(self, v, k):
        if k.kind != "scalar" or not 0 <= float(k.value) <= 1:
            raise CodegenError("PERCENTILE: k is a fixed number from 0 to 1")
        return Val("series", "%s.quantile(%s)" % (_p(self.series(self.num(v))), lit(float(k.value))))
