"""DATETIME: parts of dates, date arithmetic and the current time."""
import pandas as pd

from .args import dates, int_value, num, text_value
from .registry import DT, I, T, entry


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


ENTRIES = [
    entry("YEAR", "DATETIME", "The year of a date.\nExample: YEAR('2021-03-04') = 2021", I,
       [("!date", DT, "A date, or its text as 2021-03-04")], _dt_part("YEAR", "year")),
    entry("MONTH", "DATETIME", "The month of a date, 1 to 12.\nExample: MONTH('2021-03-04') = 3", I,
       [("!date", DT, "A date")], _dt_part("MONTH", "month")),
    entry("DAY", "DATETIME", "The day of the month.\nExample: DAY('2021-03-04') = 4", I,
       [("!date", DT, "A date")], _dt_part("DAY", "day")),
    entry("HOUR", "DATETIME", "The hour of a time, 0 to 23.\n"
       "Example: HOUR('2021-03-04 10:15:30') = 10", I, [("!date", DT, "A date and time")],
       _dt_part("HOUR", "hour")),
    entry("MINUTE", "DATETIME", "The minute of a time.\n"
       "Example: MINUTE('2021-03-04 10:15:30') = 15", I, [("!date", DT, "A date and time")],
       _dt_part("MINUTE", "minute")),
    entry("SECOND", "DATETIME", "The second of a time.\n"
       "Example: SECOND('2021-03-04 10:15:30') = 30", I, [("!date", DT, "A date and time")],
       _dt_part("SECOND", "second")),
    entry("WEEKDAY", "DATETIME", "The day of the week: with return_type 1 Sunday is 1 (default), "
       "with 2 Monday is 1, with 3 Monday is 0.\nExample: WEEKDAY('2021-03-04') = 5", I,
       [("!date", DT, "A date"), ("return_type", I, "1, 2 or 3")], f_weekday),
    entry("WEEKNUM", "DATETIME", "The week of the year; the week of 1 January is week 1, weeks "
       "start on Sunday (return_type 1) or Monday (2); 21 gives the ISO week.\n"
       "Example: WEEKNUM('2021-03-04') = 10", I,
       [("!date", DT, "A date"), ("return_type", I, "1, 2 or 21")], f_weeknum),
    entry("DATE", "DATETIME", "A date from year, month and day; months and days past the end "
       "carry over.\nExample: DATE(2021, 14, 1) = '2022-02-01'", DT,
       [("!year", I, "The year"), ("!month", I, "The month"), ("!day", I, "The day")], f_date),
    entry("DATEDIF", "DATETIME", "Whole days ('D'), months ('M'), years ('Y') or months beyond "
       "whole years ('YM') from start to end; blank when end is before start.\n"
       "Example: DATEDIF('2020-01-15', '2021-03-04', 'M') = 13", I,
       [("!start", DT, "The first date"), ("!end", DT, "The last date"),
        ("!unit", T, "'D', 'M', 'Y' or 'YM'")], f_datedif),
    entry("EDATE", "DATETIME", "A date some months later (earlier when negative), on the last day "
       "of a shorter month.\nExample: EDATE('2021-01-31', 1) = '2021-02-28'", DT,
       [("!start", DT, "A date"), ("!months", I, "How many months")], f_edate),
    entry("EOMONTH", "DATETIME", "The last day of the month some months after a date.\n"
       "Example: EOMONTH('2021-01-15', 1) = '2021-02-28'", DT,
       [("!start", DT, "A date"), ("!months", I, "How many months")], f_eomonth),
    entry("TODAY", "DATETIME", "Today's date, at midnight.\nExample: TODAY() <= NOW() = True", DT,
       [], f_today),
    entry("NOW", "DATETIME", "The current date and time.\nExample: NOW() >= TODAY() = True", DT,
       [], f_now),
    entry("DATEVALUE", "DATETIME", "A text read as a date (ISO 8601, as 2021-03-04 or "
       "2021-03-04 10:15:00); blank when it is not one.\n"
       "Example: DATEVALUE('2021-03-04') = '2021-03-04'", DT,
       [("!text", T, "The text")], f_datevalue),
]
