"""A csv file read in parallel by the native reader, equal to
pandas.read_csv(path) with its defaults.

read(path) gives the frame, or None when the native reader leaves the file to
pandas (it then says why in last_reason): quoting it does not cover, numbers
with spaces around them, integers beyond int64, a column mixing numbers and
text, duplicate or empty column names, a file without data rows, text that is
not UTF-8. The caller reads such a file with pandas.read_csv, so the frame is
always the same.

Follows pandas 1.5.3 in ``parsers.STR_NA_VALUES`` and the block manager
(``BlockManager``, ``make_block``): a pandas change there fails
tests/io/test_csv_fast.py and tests/test_pandas_internals.py (the frame keeps
the reader's blocks uncopied)."""
import threading

import pandas as pd
from pandas._libs import parsers

_state = threading.local()


def _native():
    try:
        import hlv_native
    except ImportError:
        return None
    return hlv_native if hasattr(hlv_native, "csv_read") else None


def last_reason():
    """Why the last read() of this thread gave None ("" when it read the file)."""
    return getattr(_state, "reason", "")


def read(path, chunk_bytes=0, workers=0):
    native = _native()
    if native is None:
        _state.reason = "the native reader is not built"
        return None
    got = native.csv_read(str(path), sorted(parsers.STR_NA_VALUES), chunk_bytes, workers)
    if isinstance(got, str):
        _state.reason = got
        return None
    names, blocks, nrows, _chunks = got
    _state.reason = ""
    return _frame(names, blocks, nrows)


def _frame(names, blocks, nrows):
    # the native reader lays the columns out as a frame's blocks, so the frame
    # takes them as they are instead of copying each column into a block
    try:
        from pandas.core.internals import BlockManager, api
        mgr = BlockManager([api.make_block(values, placement=positions) for values, positions in blocks],
                           [pd.Index(names, dtype=object), pd.RangeIndex(nrows)])
        return pd.DataFrame(mgr)
    except (ImportError, AttributeError, TypeError):
        columns = {}
        for values, positions in blocks:
            for row, position in enumerate(positions):
                columns[position] = values[row]
        return pd.DataFrame({names[k]: columns[k] for k in range(len(names))}, columns=names)
