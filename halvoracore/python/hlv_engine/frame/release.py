"""A frame let go a piece at a time. A text column holds one Python object
per row, and freeing tens of millions of them in one go holds the
interpreter lock for seconds: the window's thread, waiting for it, freezes.
So the frame's own object arrays are emptied a slice at a time, its blocks
let go one by one, and the caller lets the lock go between pieces.

Only what the frame alone holds is emptied: an array, a block, an index or
the frame itself that anything else still refers to (a frame still in use
shares it) is left as it is and merely let go.

Follows pandas 1.5.3 in the block manager (``_mgr.blocks``, ``Block.values``,
``_item_cache``, ``Index._data``, ``Index._cache``): a pandas change there
fails tests/test_pandas_internals.py and tests/frame/test_release.py."""
import sys

import numpy as np

# Objects let go per piece: a few milliseconds' work.
SLICE = 1 << 16


def pieces(df):
    """A generator that frees df, one piece per next(). The caller hands
    over its reference: unless the generator holds df's only reference, df
    is merely let go."""
    # the frame's references: this generator's and getrefcount's argument
    if sys.getrefcount(df) > 2:
        return
    mgr = df._mgr
    flats = _own_object_arrays(df, mgr)
    yield
    while flats:
        flat = flats.pop()
        for start in range(0, flat.size, SLICE):
            flat[start:start + SLICE] = None
            yield
        del flat
    if _refs(mgr) <= 2:  # df._mgr and this local
        # each block's arrays of numbers are one allocation each: a block a piece
        blocks = list(mgr.blocks)
        mgr.blocks = ()
        while blocks:
            blocks.pop()
            yield
    del mgr, df
    yield


def _refs(obj):
    """obj's references but this call's own two."""
    return sys.getrefcount(obj) - 2


def _own_object_arrays(df, mgr):
    """Flat views over the whole buffers of the object arrays that df alone
    holds (its blocks' and its index's)."""
    out = []
    if _refs(mgr) > 3:  # df._mgr, the caller's local, this argument
        return out
    cache = getattr(df, "_item_cache", None)
    if isinstance(cache, dict):
        # cached columns hold views of the blocks, and the frame is ours alone
        cache.clear()
    for block in mgr.blocks:
        if _refs(block) > 2:  # the manager's tuple, this local
            continue
        values = block.values
        if isinstance(values, np.ndarray):
            flat = _own_buffer(values, 2)  # the block's, this local
        else:
            # an extension array over an object array (text of the "string" type)
            inner = getattr(values, "_ndarray", None)
            flat = _own_buffer(inner, 2) if isinstance(inner, np.ndarray) and _refs(values) <= 2 else None
            del inner
        del values
        if flat is not None:
            out.append(flat)
    index = mgr.axes[-1]
    if type(index).__name__ == "Index" and index.dtype == object and _refs(index) <= 2:
        # its cache (the hash table) refers to the values
        cache = getattr(index, "_cache", None)
        if isinstance(cache, dict):
            cache.clear()
        data = getattr(index, "_data", None)
        flat = _own_buffer(data, 2) if isinstance(data, np.ndarray) else None
        del data
        if flat is not None:
            out.append(flat)
    return out


def _own_buffer(arr, held):
    """A flat view over arr's whole buffer when arr is an object array with
    no references but the caller's `held` ones, and nothing else shares its
    buffer; else None."""
    if arr.dtype != object or _refs(arr) > held + 1:  # and this argument
        return None
    owner = arr
    while owner.base is not None:
        base = owner.base
        # held by its one view and this local alone
        if not isinstance(base, np.ndarray) or _refs(base) > 2:
            return None
        owner = base
        del base
    if not (owner.flags.c_contiguous or owner.flags.f_contiguous):
        return None
    return owner.reshape(-1, order="A")
