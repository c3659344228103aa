"""A frame let go a piece at a time. A text column holds one Python object
per row, and freeing tens of millions of them in one go holds the
interpreter lock for seconds: the window's thread, waiting for it, freezes.
So the frame's own object arrays are emptied a slice at a time, the pages
of its big arrays given back a slice at a time (freeing hundreds
of megabytes at once takes the system a good part of a second), its blocks
let go one by one, and the caller lets the lock go between pieces.

Only what the frame alone holds is emptied: an array, a block, an index or
the frame itself that anything else still refers to (a frame still in use
shares it) is left as it is and merely let go.

Follows pandas 1.5.3 in the block manager (``_mgr.blocks``, ``Block.values``,
``_item_cache``, ``Index._data``, ``Index._cache``): a pandas change there
fails tests/test_pandas_internals.py and tests/frame/test_release.py."""
import ctypes
import mmap
import sys

import numpy as np
import pandas as pd

try:
    import hlv_native
except ImportError:  # without it, texts are let go as None and their pages kept
    hlv_native = None

# Objects let go per piece: a few milliseconds' work.
SLICE = 1 << 16
# Bytes of an array given back to the system per piece, and the least an
# array must hold to be given back so: what the C library maps on its own
# (32 MB and up), whose free would unmap it all at once. A smaller array
# goes back to the heap, where giving its pages back early only has the
# heap touch them again.
PAGES_AT_ONCE = 32 << 20
BIG_ARRAY = 32 << 20

try:
    _madvise = ctypes.CDLL(None, use_errno=True).madvise
    _madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    _madvise.restype = ctypes.c_int
except (OSError, AttributeError):
    _madvise = None


def pieces(df):
    """A generator that frees df, one piece per next(). The caller hands
    over its reference: unless the generator holds df's only reference, df
    is merely let go."""
    # the frame's references: this generator's and getrefcount's argument
    if sys.getrefcount(df) > 2:
        return
    mgr = df._mgr
    flats, numbers = _own_arrays(df, mgr)
    yield
    clear = getattr(hlv_native, "clear_objects", None)
    while flats:
        flat = flats.pop()
        for start in range(0, flat.size, SLICE):
            if clear is not None:
                clear(flat, start, start + SLICE)
            else:
                flat[start:start + SLICE] = None
            yield
        if clear is not None and flat.nbytes >= BIG_ARRAY:
            # left empty, its pages are given back too
            yield from _give_back_pages(flat)
        del flat
    while numbers:
        # its pages given back now, with the lock let go (ctypes does), so
        # that freeing the array later has nothing left to give
        yield from _give_back_pages(numbers.pop())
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


def _give_back_pages(arr):
    """One piece per PAGES_AT_ONCE of arr's whole pages, given back to the
    system: arr is about to be freed and read no more."""
    if _madvise is None:
        return
    page = mmap.PAGESIZE
    at = arr.__array_interface__["data"][0]
    begin, end = (at + page - 1) // page * page, (at + arr.nbytes) // page * page
    for start in range(begin, end, PAGES_AT_ONCE):
        _madvise(start, min(PAGES_AT_ONCE, end - start), mmap.MADV_DONTNEED)
        yield


def _own_arrays(df, mgr):
    """(flat views over the whole buffers of the object arrays that df alone
    holds (its blocks' and its index's), its blocks' big arrays of numbers
    that it alone holds)."""
    out, numbers = [], []
    if _refs(mgr) > 3:  # df._mgr, the caller's local, this argument
        return out, numbers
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
            # an extension array over an ndarray (text of the "string" type, dates with a zone)
            inner = getattr(values, "_ndarray", None)
            flat = _own_buffer(inner, 2) if isinstance(inner, np.ndarray) and _refs(values) <= 2 else None
            del inner
        del values
        if flat is None:
            continue
        if flat.dtype == object:
            out.append(flat)
        elif flat.nbytes >= BIG_ARRAY:
            numbers.append(flat)
    index = mgr.axes[-1]
    # (a range's values are made only when asked for)
    if not isinstance(index, (pd.MultiIndex, pd.RangeIndex)) and isinstance(index.dtype, np.dtype) \
            and _refs(index) <= 2:
        # its cache (the hash table) refers to the values
        cache = getattr(index, "_cache", None)
        if isinstance(cache, dict):
            cache.clear()
        data = getattr(index, "_data", None)
        flat = _own_buffer(data, 2) if isinstance(data, np.ndarray) else None
        del data
        if flat is not None and flat.dtype == object:
            out.append(flat)
        elif flat is not None and flat.nbytes >= BIG_ARRAY:
            numbers.append(flat)
    return out, numbers


def _own_buffer(arr, held):
    """A flat view over arr's whole buffer when arr has no references but
    the caller's `held` ones, nothing else shares its buffer and the buffer
    is numpy's own; else None."""
    if _refs(arr) > held + 1:  # and this argument
        return None
    owner = arr
    while owner.base is not None:
        base = owner.base
        # held by its one view and this local alone
        if not isinstance(base, np.ndarray) or _refs(base) > 2:
            return None
        owner = base
        del base
    if not owner.flags.owndata or not (owner.flags.c_contiguous or owner.flags.f_contiguous):
        return None
    return owner.reshape(-1, order="A")
