"""What the grid model takes from a data frame: once per model the column
plan (labels, dtypes, alignment, and how each column's cells are read), and
per cache window only what C++ cannot read from the column arrays itself."""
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


def _per_dtype(fn, dtypes):
    """fn of each dtype, worked out once per distinct dtype: a frame of
    100,000 columns has a handful of them."""
    seen, out = {}, []
    for dt in dtypes:
        try:
            v = seen[dt]
        except KeyError:
            v = seen[dt] = fn(dt)
        except TypeError:  # an unhashable dtype
            v = fn(dt)
        out.append(v)
    return out


def _column_arrays(df, dtypes):
    """Each column's values as a 1-d array, or None for a column read from
    the window instead. A frame of one dtype held in one block gives them all
    as views of that block at once; anything else column by column."""
    ncols = len(dtypes)
    try:
        one_dtype = len(set(dtypes)) == 1
    except TypeError:  # an unhashable dtype
        one_dtype = False
    if ncols > 1 and one_dtype and isinstance(dtypes[0], np.dtype):
        whole = df.to_numpy()
        first = df.iloc[:, 0].to_numpy()
        if whole.dtype == dtypes[0] and whole.ndim == 2 and np.shares_memory(whole, first):
            # each column's address worked out, not asked of 100,000 views
            base, (s0, s1) = int(whole.__array_interface__['data'][0]), whole.strides
            tail = (whole.dtype.kind, int(whole.dtype.itemsize), whole.dtype.isnative)
            return [whole[:, j] for j in range(ncols)], [(base + j * s1, (s0,)) + tail for j in range(ncols)]
    return None, None


def describe(df):
    nrows, ncols = df.shape
    dtypes = list(df.dtypes)
    plain = all(isinstance(dt, np.dtype) for dt in dtypes)
    # dtype of to_numpy() comes from the column dtypes alone
    common = df.iloc[:0].to_numpy().dtype if plain and ncols else None
    kinds_of = _per_dtype(lambda dt: _kind(common, dt) if common is not None else 'W', dtypes)
    views, view_raws = _column_arrays(df, dtypes) if any(k != 'W' for k in kinds_of) else (None, None)
    kinds, arrays, raws = [], [], []
    for j, dt in enumerate(dtypes):
        k = kinds_of[j]
        arr = None
        if k != 'W':
            arr = views[j] if views is not None else df.iloc[:, j].to_numpy()
            if arr.dtype != dt or arr.ndim != 1:
                k, arr = 'W', None
        kinds.append(k)
        arrays.append(arr)
        raws.append(None if arr is None else view_raws[j] if views is not None else _raw(arr))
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
        'labels': [str(c) for c in df.columns],
        'label_is_text': [isinstance(c, str) for c in df.columns],
        'dtype_text': _per_dtype(str, dtypes),
        'right': _per_dtype(_right_aligned, dtypes),
        'kinds': ''.join(kinds),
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
    return ['' if _null(v) else str(v) for v in values]


def _null(v):
    r = isna(v)
    return r is True or (isinstance(r, (bool, np.bool_)) and bool(r))


def index_labels(df, begin, end):
    return [str(x) for x in df.index[begin:end]]
