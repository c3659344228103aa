"""A preview's sample as the CSV text the studio reads with pandas'
read_csv at its defaults: what to_csv(index=False) writes, except that a
datetime keeps its time of day when every value falls on midnight (to_csv
then writes the date alone), and bytes and decimals are written as the grid
shows them."""
import decimal

import numpy as np
from pandas.api.types import infer_dtype

from hlv_engine.frame.grid import bytes_text

_DAY_NS = 86400 * 10 ** 9


def _midnights_only(s):
    values = s.to_numpy()
    ns = values.view("i8")[~np.isnat(values)]
    return len(ns) > 0 and bool(np.all(ns % _DAY_NS == 0))


def _written(s):
    if s.dtype == np.dtype("datetime64[ns]"):
        return s.dt.strftime("%Y-%m-%d %H:%M:%S") if _midnights_only(s) else None
    if s.dtype == object and infer_dtype(s, skipna=True) in ("bytes", "decimal", "mixed"):
        return s.map(_cell)
    return None


def _cell(v):
    if isinstance(v, bytes):
        return bytes_text(v)
    if isinstance(v, decimal.Decimal):
        return format(v, "f")  # 0.0000000000, not 0E-10
    return v


def preview_csv(df):
    out = df
    for i in range(df.shape[1]):
        col = _written(df.iloc[:, i])
        if col is not None:
            if out is df:
                out = df.copy(deep=False)
            out.isetitem(i, col)
    return out.to_csv(index=False)
