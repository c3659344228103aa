"""What the grid model takes from a data frame: once per model the column
plan (labels, dtypes, alignment, and how each column's cells are read), and
per cache window only what C++ cannot read from the column arrays itself."""
import decimal
import re

import numpy as np
import pandas as pd

# dtypes shown right-aligned; compared as the grid always compared them
_RIGHT_ALIGNED = (float, int, np.double, np.longdouble, np.int_, np.int8, np.int16,
                  np.int32, np.int64, np.uint, np.uint8, np.uint16, np.uint32, np.uint64)

isna = pd.isna


def _right_aligned(dt):
    try:
        return any(dt == t for t in _RIGHT_ALIGNED)
    except TypeError:
        return False


def _kind(common, dt):
    """How the cells of a column look after the frame's to_numpy(), given
    that array's dtype `common`:
      F  real (formatted), I  Python int, D  integer digits as text,
      B  bool text, M  Timestamp text, G  objects read one by one,
      W  taken from the window's own to_numpy()."""
    if not isinstance(dt, np.dtype) or not dt.isnative:
        return 'W'
    k = dt.kind
    if common == np.dtype(object):
        if k == 'f' and dt.itemsize in (4, 8):
            return 'F'
        if k in 'iu' and dt.itemsize <= 8:
            return 'I'
        if k == 'b':
            return 'B'
        if dt == np.dtype('datetime64[ns]'):
            return 'M'
        if k == 'O':
            return 'G'
        return 'W'
    if common == np.dtype(np.float64):
        if k in 'iu' or (k == 'f' and dt.itemsize in (4, 8)):
            return 'F'
        return 'W'
    if common.kind in 'iu' and k in 'iu':
        return 'D'
    if common.kind == 'b' and k == 'b':
        return 'B'
    return 'W'


def _one_block(df):
    """The frame's values as one 2-D array its columns are views of, or None.
    Only a frame held in one block gives such a view, so all its columns have
    the block's dtype; C++ works out each column's address from its strides."""
    if df.shape[1] < 2 or df.shape[0] < 1:
        return None
    first = df.iloc[:, 0]
    if not isinstance(first.dtype, np.dtype) or first.dtype != df.iloc[:, -1].dtype:
        return None
    # one row first: a frame of several blocks copies its values out
    if not np.shares_memory(df.iloc[:1].to_numpy(), first.to_numpy()):
        return None
    whole = df.to_numpy()
    if whole.ndim == 2 and whole.dtype == first.dtype and np.shares_memory(whole, first.to_numpy()):
        return whole
    return None


def _distinct_dtypes(df):
    """The frame's distinct dtypes and each column's position among them: a
    frame of 100,000 columns has a handful of them, worked out once each."""
    dtypes = df.dtypes
    try:
        codes, uniques = pd.factorize(dtypes.to_numpy(dtype=object))
        return codes.astype(np.int32), list(uniques)
    except TypeError:  # an unhashable dtype
        return np.arange(len(dtypes), dtype=np.int32), list(dtypes)


def _labels(columns):
    """The column labels as iterating them gives them; an Index of objects
    hands over the array it holds."""
    if type(columns) is pd.Index and columns.dtype == np.dtype(object):
        values = columns.to_numpy()
        if values.ndim == 1:
            return values, _raw(values)
    return list(columns), None


def describe(df):
    nrows, ncols = df.shape
    block = _one_block(df)
    if block is not None:
        codes, uniques = np.zeros(ncols, dtype=np.int32), [block.dtype]
    else:
        codes, uniques = _distinct_dtypes(df)
    plain = all(isinstance(dt, np.dtype) for dt in uniques)
    # dtype of to_numpy() comes from the column dtypes alone
    common = df.iloc[:0].to_numpy().dtype if plain and ncols else None
    kinds_of = [_kind(common, dt) if common is not None else 'W' for dt in uniques]
    kinds, arrays, raws = None, [], None
    if block is not None and kinds_of[0] != 'W':
        arrays = [block]
        block = _raw(block)
    elif any(k != 'W' for k in kinds_of):
        block, kinds, raws = None, [], []
        for j in range(ncols):
            k = kinds_of[codes[j]]
            arr = None
            if k != 'W':
                arr = df.iloc[:, j].to_numpy()
                if arr.dtype != uniques[codes[j]] or arr.ndim != 1:
                    k, arr = 'W', None
            kinds.append(k)
            arrays.append(arr)
            raws.append(None if arr is None else _raw(arr))
        kinds = ''.join(kinds)
    else:
        block = None
    labels, labels_raw = _labels(df.columns)
    idx = df.index
    if isinstance(idx, pd.RangeIndex):
        index = ('range', int(idx.start), int(idx.step), None)
    elif isinstance(idx.dtype, np.dtype) and idx.dtype.kind in 'iu' and idx.dtype.isnative \
            and idx.dtype.itemsize <= 8:
        values = idx.to_numpy()
        index = ('int', values, _raw(values))
    else:
        index = ('other', None, None)
    return {
        'nrows': int(nrows),
        'ncols': int(ncols),
        'columns': labels,  # str() and whether text, taken in C++
        'columns_raw': labels_raw,  # set when labels is an object array
        'codes': codes.tobytes(),  # each column's distinct dtype
        'dtype_text': [str(dt) for dt in uniques],
        'right': [_right_aligned(dt) for dt in uniques],
        'dtype_kinds': ''.join(kinds_of),
        'kinds': kinds,  # per column when read column by column
        'block': block,  # one 2-D block all columns are views of
        'arrays': arrays,  # kept alive while C++ reads them
        'raw': raws,
        'index': index,
    }


def _raw(arr):
    """Address, strides, kind and item size, for C++ to read in place."""
    return (int(arr.__array_interface__['data'][0]), tuple(int(s) for s in arr.strides),
            arr.dtype.kind, int(arr.dtype.itemsize), arr.dtype.isnative)


def window(df, begin, end):
    """The rows' own to_numpy(), for the columns that need it."""
    arr = df.iloc[begin:end].to_numpy()
    return arr, _raw(arr)


def texts(values):
    """Cells that are neither reals, ints, bools nor text: their str(), or
    '' for a null."""
    return ['' if is_null(v) else bytes_text(v) if isinstance(v, bytes) else
            format(v, "f") if isinstance(v, decimal.Decimal) else str(v) for v in values]


_NOT_SHOWN = re.compile(r"[^\x20-\x5b\x5d-\x7e]")


def bytes_text(b):
    """How the grid shows bytes: printable ASCII as it is, every other byte
    (the backslash too, so the text reads back) as \\xNN."""
    return _NOT_SHOWN.sub(lambda m: "\\x%02X" % ord(m.group()), bytes(b).decode("latin-1"))


def is_null(v):
    r = isna(v)
    return r is True or (isinstance(r, (bool, np.bool_)) and bool(r))


def index_labels(df, begin, end):
    return [str(x) for x in df.index[begin:end]]
