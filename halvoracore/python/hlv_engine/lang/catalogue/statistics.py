"""STATISTICS: moving windows and whole-column figures."""
import pandas as pd

from .args import cond, int_value, name_of, num
from .registry import B, D, I, N, entry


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
        raise ValueError("PERCENTILE: k is a fixed number from 0 to 1, not %s" % name_of(k))
    return ctx.series(num(ctx, value, "PERCENTILE", "value")).quantile(q)


def _column(fn_name, agg):
    def impl(ctx, value):
        return getattr(ctx.series(num(ctx, value, fn_name, "value")), agg)()
    return impl


ENTRIES = [
    entry("MOVING_AVG", "STATISTICS", "The mean over a window of rows ending at this row (fewer "
       "at the start); blanks are skipped.\n"
       "Example: MOVING_AVG(col[x], 2) = 2.5, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_AVG", "mean"), window_arg=1),
    entry("MOVING_SUM", "STATISTICS", "The sum over a window of rows ending at this row; blanks "
       "are skipped.\nExample: MOVING_SUM(col[x], 2) = 5, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_SUM", "sum"), window_arg=1),
    entry("MOVING_MIN", "STATISTICS", "The smallest value over a window of rows ending at this "
       "row.\nExample: MOVING_MIN(col[x], 2) = 2, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_MIN", "min"), window_arg=1),
    entry("MOVING_MAX", "STATISTICS", "The largest value over a window of rows ending at this "
       "row.\nExample: MOVING_MAX(col[x], 2) = 3, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!window", I, "How many rows")],
       _moving("MOVING_MAX", "max"), window_arg=1),
    entry("ZSCORE", "STATISTICS", "How many standard deviations a value lies from the column's "
       "mean; blanks are skipped.\nExample: ZSCORE(col[x]) = 1, where x is 1, 2, 3", D,
       [("!value", N, "A number column")], f_zscore, whole_column=True),
    entry("RANK", "STATISTICS", "The rank of a value in its column, the largest first (smallest "
       "first when ascending is True); ties share the best rank.\n"
       "Example: RANK(col[x]) = 1, where x is 1, 2, 3", I,
       [("!value", N, "A number column"), ("ascending", B, "True to rank the smallest first")],
       f_rank, whole_column=True),
    entry("PERCENTILE", "STATISTICS", "The k-th percentile of the column (k from 0 to 1), "
       "interpolated.\nExample: PERCENTILE(col[x], 0.5) = 2, where x is 1, 2, 3", D,
       [("!value", N, "A number column"), ("!k", D, "From 0 to 1")], f_percentile,
       whole_column=True),
    entry("COLUMN_MEAN", "STATISTICS", "The mean of the column.\n"
       "Example: COLUMN_MEAN(col[x]) = 2, where x is 1, 2, 3", D,
       [("!value", N, "A number column")], _column("COLUMN_MEAN", "mean"), whole_column=True),
    entry("COLUMN_MEDIAN", "STATISTICS", "The median of the column.\n"
       "Example: COLUMN_MEDIAN(col[x]) = 2, where x is 1, 5, 2", D,
       [("!value", N, "A number column")], _column("COLUMN_MEDIAN", "median"), whole_column=True),
    entry("COLUMN_STD", "STATISTICS", "The sample standard deviation of the column.\n"
       "Example: COLUMN_STD(col[x]) = 1, where x is 1, 2, 3", D,
       [("!value", N, "A number column")], _column("COLUMN_STD", "std"), whole_column=True),
]
