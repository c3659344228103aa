"""A frame written as csv by the native writer on every core, the very bytes
df.to_csv(path, index=False, encoding="utf-8") writes.

write(df, path) hands each column to the native writer as pandas would
format it: numbers, bools, texts, categoricals of texts or numbers, dates
with and without a time zone, nullable integers and bools. A frame with any
other column (timedeltas, periods, intervals, objects that are not all str
or missing, ...) is written by to_csv itself, and so is one whose values the
writer meets and cannot promise (a lone surrogate): the result, and any
error, is to_csv's.

Follows pandas 1.5.3 in the masked arrays' ``_data`` and ``_mask``, the string
array's ``_ndarray`` and ``Index._values``: a pandas change there fails
tests/io/test_csv_write.py (each case says which writer wrote it) and
tests/test_pandas_internals.py."""
import numpy as np
import pandas as pd

# to_csv formats this many cells at a time; its naive dates are written per
# block of rows, dates without times where a block has no time of day.
_CHUNK_CELLS = 100000


def _native():
    try:
        import hlv_native
    except ImportError:
        return None
    return hlv_native if hasattr(hlv_native, "csv_write") else None


def _categories(dtype):
    """The categories' texts as to_csv writes them, or None."""
    cats = dtype.categories
    kind = cats.dtype
    if kind == object:
        values = cats._values
        return list(values) if all(type(v) is str for v in values) else None
    if kind.kind in "iu":
        return [str(int(v)) for v in cats]
    if kind == np.float64:
        return [repr(float(v)) for v in cats]
    return None


def _column(s):
    """(kind, values, missing mask or None, extra) for the native writer, or
    None for a column it leaves to pandas."""
    dtype = s.dtype
    arr = s.array
    if isinstance(dtype, pd.CategoricalDtype):
        texts = _categories(dtype)
        return None if texts is None else ("dict", arr.codes, None, texts)
    if isinstance(dtype, pd.DatetimeTZDtype):
        if dtype.unit != "ns":
            return None
        wall = arr.tz_localize(None).asi8
        return ("zoned", wall, None, arr.asi8)
    if isinstance(arr, pd.arrays.IntegerArray):
        return ("int", arr._data, arr._mask, None)
    if isinstance(arr, pd.arrays.BooleanArray):
        return ("bool", arr._data, arr._mask, None)
    if isinstance(arr, pd.arrays.StringArray):
        return ("text", arr._ndarray, arr.isna(), None)
    if not isinstance(dtype, np.dtype):
        return None
    values = s.to_numpy()
    if dtype.kind == "M":
        return ("date", values.view("i8"), None, None) if dtype == np.dtype("M8[ns]") else None
    if dtype.kind in "iu":
        return ("int", values, None, None)
    if dtype.kind == "b":
        return ("bool", values, None, None)
    if dtype.kind == "f" and dtype.itemsize in (4, 8):
        return ("float", values, None, None)
    if dtype.kind == "O":
        return ("text", values, None, None)
    return None


def _plan(df):
    if len(df) == 0 or df.shape[1] == 0:
        return None
    cols = []
    for i in range(df.shape[1]):
        c = _column(df.iloc[:, i])
        if c is None:
            return None
        cols.append(c)
    try:
        header = df.iloc[:0].to_csv(index=False).encode("utf-8")
    except UnicodeEncodeError:
        return None
    return header, cols


def write(df, path, threads=0):
    """Writes df to path as to_csv(index=False, encoding="utf-8") does; says
    which writer wrote it, "native" or "pandas"."""
    native = _native()
    plan = _plan(df) if native is not None else None
    if plan is not None:
        header, cols = plan
        with open(path, "wb") as f:
            done = native.csv_write(f.fileno(), header, cols, "", (_CHUNK_CELLS // len(cols)) or 1, threads)
        if done:
            return "native"
    df.to_csv(path, index=False, encoding="utf-8")
    return "pandas"
