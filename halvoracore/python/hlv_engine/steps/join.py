"""JOIN with another open worksheet or a source."""
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C
from hlv_engine.io import load

from .common import fresh_index, param


JOIN_TECHNIQUES = ("inner", "left", "right", "outer", "cross")


def _right_frame(params, ctx):
    conf = param(params, "CONN_CONF")
    uuid = None
    if isinstance(conf, dict) and "in_memory_ws_uuid" in conf:
        uuid = conf["in_memory_ws_uuid"]
    elif isinstance(conf, dict) and conf.get("conn_conf_type") == "InMemoryConnConf":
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


def _kind(s):
    """A column's type as the user reads it."""
    t = pdt
    if t.is_bool_dtype(s):
        return "true/false"
    if t.is_integer_dtype(s):
        return "a whole number"
    if t.is_numeric_dtype(s):
        return "a decimal number"
    if t.is_datetime64_any_dtype(s):
        return "a date"
    if t.is_timedelta64_dtype(s):
        return "a duration"
    if isinstance(s.dtype, pd.CategoricalDtype):
        return "a category"
    return "text"


# Kinds pandas joins on without a fault: numbers with numbers, the rest alike.
_JOINS_WITH = {"a whole number": "number", "a decimal number": "number"}


def _check_key_types(df, right, kw, lk, rk):
    lkind, rkind = _kind(df[kw["left_on"]]), _kind(right[kw["right_on"]])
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
        out = df.merge(right, how=how, suffixes=("", suffix), indicator=summary, **kw)
    except (ValueError, TypeError, pd.errors.MergeError) as e:
        raise EngineError(f"{str(e).splitlines()[0] if str(e) else type(e).__name__}") from None
    labels = [str(c) for c in out.columns]
    if len(set(labels)) != len(labels):
        dup = next(l for l in labels if labels.count(l) > 1)
        raise EngineError(f"the result would hold column '{dup}' twice; choose another suffix")
    return fresh_index(out), f"Joined ({how}): {len(out):,} rows"

