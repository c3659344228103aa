"""Sort keys that hold lists or tuples: ranked element by element, as Python
orders them, a missing value after every present one in both directions."""
import functools

import numpy as np
import pandas as pd


def _missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, (float, np.floating)) and v != v) \
        or (isinstance(v, (np.datetime64, np.timedelta64)) and np.isnat(v))


def _compare(a, b, sign):
    """-1, 0 or 1 as a goes before, with or after b (sign 1 up, -1 down);
    lists and tuples element by element, a prefix first."""
    ma, mb = _missing(a), _missing(b)
    if ma or mb:
        return int(ma) - int(mb)
    if isinstance(a, (list, tuple)) and type(a) is type(b):
        for x, y in zip(a, b):
            c = _compare(x, y, sign)
            if c:
                return c
        return sign * ((len(a) > len(b)) - (len(a) < len(b)))
    if a is b or bool(a == b):
        return 0
    if a < b:
        return -sign
    if b < a:
        return sign
    raise TypeError("values of different types cannot be ordered")


def sequence_ranks(s, ascending):
    """A key of whole numbers (missing cells masked) in the order of s's
    values in that direction; TypeError where two values cannot be ordered."""
    values = s.to_numpy()
    missing = s.isna().to_numpy()
    sign = 1 if ascending else -1
    ordered = sorted(np.flatnonzero(~missing).tolist(),
                     key=functools.cmp_to_key(lambda i, j: _compare(values[i], values[j], sign)))
    ranks = np.zeros(len(values), dtype=np.int64)
    rank = 0
    for k in range(1, len(ordered)):
        rank += _compare(values[ordered[k - 1]], values[ordered[k]], sign) != 0
        ranks[ordered[k]] = rank
    return pd.Series(pd.arrays.IntegerArray(ranks, missing))
