"""JOIN with another open worksheet or a source.

Follows pandas 1.5.3 in ``_MergeOperation`` (the join indexers, the join info,
the reindex and concat it replaces), ``extract_array``, the block manager and
``new_block``: a pandas change there fails tests/steps/test_join_equal.py (each
case says whether the kernel paired the rows) and tests/test_pandas_internals.py."""
import numpy as np
import pandas as pd
from pandas.core.construction import extract_array
from pandas.core.reshape import merge as pd_merge

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C
from hlv_engine.io import load
from hlv_engine.sources import conf_types

from .common import fresh_index, param


JOIN_TECHNIQUES = ("inner", "left", "right", "outer", "cross")


def _right_frame(params, ctx):
    conf = param(params, "CONN_CONF")
    uuid = None
    if isinstance(conf, dict) and "in_memory_ws_uuid" in conf:
        uuid = conf["in_memory_ws_uuid"]
    elif isinstance(conf, dict) and conf.get("conn_conf_type") == conf_types.IN_MEMORY:
        if isinstance(conf.get("df"), pd.DataFrame):
            return conf["df"]
        uuid = conf.get("ws_uuid") or param(params, "RIGHT_WS_UUID")
    elif isinstance(conf, dict) and conf.get("conn_conf_type"):
        frame, _ = load.read_source(conf, ctx.get("on_node", False),
                                    pickle_consent=ctx.get("pickle_consent") or (),
                                    source_check=ctx.get("source_check"))
        return frame
    else:
        uuid = param(params, "RIGHT_WS_UUID")
    frames = ctx.get("frames") or {}
    frame = frames.get(uuid)
    if not isinstance(frame, pd.DataFrame):
        label = (ctx.get("ws_names") or {}).get(uuid) or uuid or "unknown"
        raise EngineError(f"the worksheet to join with ({label}) is not open")
    return frame


# Kinds pandas joins on without a fault: numbers with numbers, the rest alike.
_JOINS_WITH = {"a whole number": "number", "a decimal number": "number"}


def _check_key_types(df, right, kw, lk, rk):
    lkind, rkind = C.type_words(df[kw["left_on"]]), C.type_words(right[kw["right_on"]])
    if _JOINS_WITH.get(lkind, lkind) != _JOINS_WITH.get(rkind, rkind):
        raise EngineError(f"the key columns have different types ({lk} is {lkind}, {rk} is "
                          f"{rkind}); convert one of them first")


def join(df, params, ctx):
    how = str(param(params, "JOIN_TECHNIQUE") or "").strip().lower()
    if how not in JOIN_TECHNIQUES:
        raise EngineError(f"unknown join technique '{how}'; use {', '.join(JOIN_TECHNIQUES)}")
    suffix = param(params, "JOIN_SUFFIX_FOR_OVERLAP") or "_right"
    summary = bool(param(params, "JOIN_SUMMARY_COLUMN"))
    right = _right_frame(params, ctx)
    kw = {}
    if how != "cross":
        lk, rk = param(params, "LEFT_KEY_COLUMN_NAME"), param(params, "RIGHT_KEY_COLUMN_NAME")
        if not lk:
            raise EngineError("no left column to join on")
        if not rk:
            raise EngineError("no right column to join on")
        try:
            kw = {"left_on": C.resolve(df, lk)}
        except EngineError as e:
            raise EngineError(f"left {e}") from None
        try:
            kw["right_on"] = C.resolve(right, rk)
        except EngineError as e:
            raise EngineError(f"right {e}") from None
        _check_key_types(df, right, kw, lk, rk)
    try:
        out, _ = merge(df, right, how=how, suffixes=("", suffix), indicator=summary, **kw)
    except (ValueError, TypeError, pd.errors.MergeError) as e:
        raise EngineError(f"{str(e).splitlines()[0] if str(e) else type(e).__name__}") from None
    labels = [str(c) for c in out.columns]
    if len(set(labels)) != len(labels):
        dup = next(l for l in labels if labels.count(l) > 1)
        raise EngineError(f"the result would hold column '{dup}' twice; choose another suffix")
    return fresh_index(out), f"Joined ({how}): {len(out):,} rows"


def merge(df, right, **kw):
    """df.merge(right, **kw) and whether the native kernel paired the rows:
    pandas checks the keys, names the columns and adds the summary as its
    merge does; the kernel finds the row pairs where it covers the keys and
    takes the columns on several threads."""
    op = _Merge(df, right, **{"sort": False, **kw})  # pandas' merge's own default, not the operation's
    return op.get_result(copy=True), op.native


class _Merge(pd_merge._MergeOperation):
    native = False

    def _get_join_indexers(self):
        pairs = None
        if not self.sort:
            pairs = _native_pairs(self.left_join_keys, self.right_join_keys, self.how)
        if pairs is None:
            return super()._get_join_indexers()
        self.native = True
        return pairs

    def _get_join_info(self):
        if self.left_index or self.right_index:
            return super()._get_join_info()
        left_indexer, right_indexer = self._get_join_indexers()
        if not self.native:
            join_index = pd.Index(np.arange(len(left_indexer)))
        else:
            # the rows numbered 0..n-1 as pandas numbers them, without writing every number
            join_index = pd.RangeIndex(len(left_indexer))
        if len(join_index) == 0:
            join_index = join_index.astype(object)
        return join_index, left_indexer, right_indexer

    def _reindex_and_concat(self, join_index, left_indexer, right_indexer, copy):
        if not self.native:
            return super()._reindex_and_concat(join_index, left_indexer, right_indexer, copy)
        from pandas.core.internals import BlockManager

        llabels, rlabels = pd_merge._items_overlap_with_suffix(self.left._info_axis, self.right._info_axis,
                                                                self.suffixes)
        # the right side's columns after the left's, in fresh blocks of their
        # own: nothing to copy again, as the concatenation would
        blocks = _taken(self.left, left_indexer, 0) + _taken(self.right, right_indexer, len(llabels))
        return pd.DataFrame(BlockManager(blocks, [llabels.append(rlabels), join_index]))


def _key_pair(lk, rk):
    """The left key and the right one as columns the kernel compares as
    pandas' merge does; None where it leaves the keys to pandas."""
    lk = extract_array(lk, extract_numpy=True, extract_range=True)
    rk = extract_array(rk, extract_numpy=True, extract_range=True)
    if isinstance(lk.dtype, pd.DatetimeTZDtype) and isinstance(rk.dtype, pd.DatetimeTZDtype):
        lk, rk = lk._ndarray.view("i8"), rk._ndarray.view("i8")  # both in UTC, as pandas compares them
    lk, rk = (k._ndarray if isinstance(k, (pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray))
              and isinstance(k.dtype, np.dtype) else k for k in (lk, rk))
    if not (isinstance(lk, np.ndarray) and isinstance(rk, np.ndarray)):
        return None
    a, b = lk.dtype, rk.dtype
    if a.kind in "Mm" and a == b:
        lk, rk = lk.view("i8"), rk.view("i8")
    elif a.kind != b.kind or a.kind not in "iufbO":
        return None
    return lk, rk


def _native_pairs(left_keys, right_keys, how):
    try:
        import hlv_native
    except ImportError:
        return None
    if not hasattr(hlv_native, "join_rows") or how not in ("inner", "left", "right", "outer"):
        return None
    keys = []
    for lk, rk in zip(left_keys, right_keys):
        key = _key_pair(lk, rk)
        if key is None:
            return None
        keys.append(key)
    return hlv_native.join_rows(keys, how)


def _fills(dtype):
    """Whether the native take gives a missing row as pandas' take does."""
    return dtype.kind in "iuMmO" or (dtype.kind == "f" and dtype.itemsize in (4, 8))


def _taken(frame, indexer, shift):
    """frame's blocks of rows by indexer (-1: a missing row), placed shift
    columns on, as pandas' reindex takes them: numpy values gathered
    natively, the others by pandas."""
    import hlv_native
    from pandas.core.internals.blocks import new_block

    missing = bool(len(indexer)) and bool((indexer < 0).any())
    # an inner join's rows grouped by key: placed in turn rather than taken
    places = None if missing or len(indexer) < 1 << 20 else hlv_native.row_places(indexer, len(frame))
    out = []
    for blk in frame._mgr.blocks:
        values = blk.values
        if isinstance(values, (pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray)) and isinstance(values.dtype, np.dtype):
            values = values._ndarray
        place = blk.mgr_locs.add(shift) if shift else blk.mgr_locs
        if isinstance(values, np.ndarray) and values.ndim == 2 and (_fills(values.dtype) if missing else values.dtype.kind in "biufMmO"):
            taken = (hlv_native.take_rows(values, indexer, fill=blk.fill_value if missing else None) if places is None
                     else hlv_native.place_rows(values, places, len(indexer)))
            out.append(new_block(taken, placement=place, ndim=2))
        else:
            out.append(blk.take_nd(indexer, axis=1, new_mgr_locs=place, fill_value=blk.fill_value))
    return out
