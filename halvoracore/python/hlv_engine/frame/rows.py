"""A frame's rows taken by their positions, as pandas' take gives them, with
numpy blocks gathered natively on several threads.

Follows pandas 1.5.3's block manager (``BlockManager``, ``new_block``,
``make_block_same_class``, ``_from_backing_data``); the sort and filter
equality tables (tests/steps/test_sort_equal.py, tests/lang/test_filter_take.py)
and tests/test_pandas_internals.py fail when a pandas upgrade changes them."""
import numpy as np
import pandas as pd

_BACKED = (pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray, pd.Categorical)


def take_rows(frame, order, method="take"):
    """frame's rows at the positions in order under a fresh RangeIndex. A
    frame read back from a file holds a block per column: each is taken on
    its own, none merged into one first as pandas' take would merge them."""
    import hlv_native
    from pandas.core.internals import BlockManager
    from pandas.core.internals.blocks import new_block

    mgr = frame._mgr
    blocks = []
    for blk in mgr.blocks:
        values = blk.values
        if isinstance(values, np.ndarray) and values.ndim == 2:
            blocks.append(new_block(hlv_native.take_rows(values, order), placement=blk.mgr_locs, ndim=2))
        elif isinstance(values, _BACKED) and isinstance(values._ndarray, np.ndarray):
            # dates, durations and categories: their numbers taken, the dtype kept
            taken = hlv_native.take_rows(values._ndarray, order)
            blocks.append(blk.make_block_same_class(values._from_backing_data(taken)))
        else:
            blocks.append(blk.take_nd(order, axis=1))
    out = pd.DataFrame(BlockManager(blocks, [mgr.axes[0], pd.RangeIndex(len(order))]))
    return out.__finalize__(frame, method=method)


def native_take_available():
    try:
        import hlv_native
    except ImportError:
        return False
    return hasattr(hlv_native, "take_rows")
