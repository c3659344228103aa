"""Which rows a load, a save or an export takes."""
import secrets

import numpy as np
import pandas as pd

from hlv_engine.errors import EngineError

_METHODS = {"top": "top", "bottom": "bottom", "random": "random", "all": "all", "load all": "all"}


def normalize_method(method):
    if method is None:
        return "all"
    text = str(method).strip().lower()
    if not text:
        return "all"
    try:
        return _METHODS[text]
    except KeyError:
        raise EngineError(
            f"Unknown sampling technique '{method}'; use Top, Bottom, Random or All") from None


def effective_size(size):
    """None for all rows. Zero and negative sizes also mean all rows."""
    if size is None:
        return None
    try:
        n = int(size)
    except (TypeError, ValueError):
        raise EngineError(f"Sample size '{size}' is not a whole number") from None
    return n if n > 0 else None


def new_seed():
    return secrets.randbits(32)


def sample_frame(df, method, size, seed=None):
    """The asked rows with a fresh index; the frame itself when all rows are asked for."""
    method = normalize_method(method)
    n = effective_size(size)
    if method == "all" or n is None or n >= len(df):
        return df
    if method == "top":
        out = df.iloc[:n]
    elif method == "bottom":
        out = df.iloc[len(df) - n:]
    else:
        if seed is None:
            # callers that must replay the draw pass the seed they recorded
            seed = new_seed()
        # the draw df.sample(n, random_state=seed) makes, kept in file order
        positions = np.random.RandomState(int(seed)).choice(len(df), size=n, replace=False)
        out = df.iloc[np.sort(positions)]
    # a view with 0..n-1 as its index: no copy of the rows
    return out.set_axis(pd.RangeIndex(len(out)), axis=0, copy=False)
