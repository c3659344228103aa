"""Data preparation steps exported from the studio; run() gives the prepared frame."""

# Data preparation steps of worksheet sales: a library for pandas.
# Exported for ann on 2026-01-01.

import numpy as np
import pandas as pd

# Where the data is read from
SOURCE = 'sales.csv'
# The worksheet used 5 randomly drawn rows; set to None to process all rows
SAMPLE = 5
# The seed the worksheet's random sample was drawn with
RANDOM_SEED = 42


def _to_numbers(s, target):
    """Texts parsed as numbers (trimmed, bools as 1/0); a value that is not a number fails."""
    if isinstance(s.dtype, pd.CategoricalDtype) or (pd.api.types.is_string_dtype(s.dtype) and s.dtype != object):
        s = s.astype(object)
    if pd.api.types.is_bool_dtype(s.dtype):
        return s.astype("int64")
    if pd.api.types.is_numeric_dtype(s.dtype):
        return s
    if pd.api.types.is_datetime64_any_dtype(s.dtype) or pd.api.types.is_timedelta64_dtype(s.dtype):
        raise ValueError("column %r holds %s values, which cannot be converted to %s" % (s.name, s.dtype, target))
    trimmed = s.map(lambda v: int(v) if isinstance(v, bool) else v.strip() if isinstance(v, str) else v,
                    na_action="ignore")
    num = pd.to_numeric(trimmed, errors="coerce")
    bad = num.isna() & s.notna()
    if bad.any():
        pos = int(np.flatnonzero(bad.to_numpy())[0])
        raise ValueError("column %r: value %r (row %d) cannot be converted to %s"
                         % (s.name, s.iloc[pos], pos + 1, target))
    return num


def to_integer(s):
    """Whole numbers as int64, or the nullable Int64 when values are missing."""
    if str(s.dtype) in ("int64", "Int64"):
        return s
    num = _to_numbers(s, "Integer")
    if pd.api.types.is_integer_dtype(num.dtype):
        return num.astype("Int64" if num.isna().any() else "int64")
    vals = num.astype("float64")
    whole = vals.dropna()
    if not (np.isfinite(whole) & (whole % 1 == 0) & (whole >= -2.0 ** 63) & (whole < 2.0 ** 63)).all():
        raise ValueError("column %r holds values that are not whole numbers" % (s.name,))
    return vals.astype("int64") if vals.notna().all() else vals.astype("Int64")


def mean_abs_dev(x):
    """Mean absolute deviation around the group's mean."""
    return (x - x.mean()).abs().mean()


def load(source=SOURCE):
    """Reads the source as the worksheet did."""
    df = pd.read_csv(source)
    if SAMPLE is not None and SAMPLE < len(df):
        # the rows drawn with the worksheet's seed, kept in file order
        df = df.sample(n=SAMPLE, random_state=RANDOM_SEED).sort_index().reset_index(drop=True)
    return df


def prepare(df):
    """The worksheet's steps, in order."""
    # 2) Filter: col[price] > 3 and col[city] != ['Rome', BLANK]
    df = df[(df['price'] > 3) & (~df['city'].isin(['Rome']) & df['city'].notna())].reset_index(drop=True)

    # 3) Formula: city code = UPPER(LEFT(col[city], 3))
    df['city code'] = df['city'].str.slice(0, 3).str.upper()

    # 4) Sort by price (Z to A)
    df = df.sort_values(by=['price'], ascending=[False], kind="stable", na_position="last", ignore_index=True)

    # 5) Missing values (average) in price
    df['price'] = df['price'].fillna(df['price'].mean())

    # 6) Change type of qty to Integer
    df['qty'] = to_integer(df['qty'])

    # 7) Group by city
    df = df.groupby(['city'], sort=True, dropna=False).agg(**{
        'price_sum': ('price', 'sum'),
        'price_mad': ('price', mean_abs_dev),
        'qty_max': ('qty', 'max'),
    }).reset_index()

    return df


def run(source=SOURCE):
    """Reads the source and applies the steps; returns the prepared frame."""
    return prepare(load(source))


if __name__ == "__main__":
    df = run()
    print(df.head())
