"""What every step family shares: reading parameters, and building the new
frame on a shallow copy so the frame handed in is never changed."""
import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C


def param(params, key, default=None):
    return params.get(key, default) if params else default


def names_of(value):
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return list(value)
    return [value]


def shallow(df):
    return df.copy(deep=False)


def replace_column(df, name, series):
    """df with one column swapped, on a shallow copy (assigning a whole column never writes through)."""
    pos = C.positions(df, name)[0]
    values = pd.Series(series.array, index=df.index) if isinstance(series, pd.Series) else series
    out = shallow(df)
    if df.columns.is_unique:
        out[df.columns[pos]] = values
    else:
        out.isetitem(pos, values)
    return out


def fresh_index(out):
    """out is our own new frame: give it 0..n-1 without copying its data."""
    if not (isinstance(out.index, pd.RangeIndex) and out.index.start == 0 and out.index.step == 1):
        out.index = pd.RangeIndex(len(out))
    return out


def rows_of(df):
    """df's rows under a fresh index of their own, for a step that gives a fresh
    index anyway. Taking rows by position through a RangeIndex makes it keep an
    int64 copy of itself, and the loaded frame lives as long as the worksheet."""
    out = shallow(df)
    out.index = pd.RangeIndex(len(df))
    return out


def append_columns(df, new):
    """new: list of (label, Series) appended at the end; a clash fails."""
    for label, _ in new:
        if C.exists(df, label):
            raise EngineError(f"column '{label}' already exists")
    labels = [l for l, _ in new]
    if len(set(labels)) != len(labels):
        raise EngineError("the new columns' names are not all different")
    out = shallow(df)
    for label, s in new:
        out[label] = pd.Series(s.array, index=df.index) if isinstance(s, pd.Series) else s
    return out

