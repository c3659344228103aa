"""A frame as parquet can carry it, and the description of the rest: dtypes
parquet has no form for, labels that are not text, the index. The ".ws" file
and the node's frame transfer keep the same description beside their
parquet, so a frame comes back as it was.

Values in descriptions and steps are JSON; tagged values are one-key dicts
whose key starts with "$", and plain dicts with such keys are wrapped so they
never read back as a tag."""
import datetime as _dt
import decimal
import json
import math

import numpy as np
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError

# never written to a file, whatever a caller passes: only "credential_ref" is
SECRET_FIELDS = frozenset({"aws_access_key_id", "aws_secret_access_key", "password", "secret", "token"})


# --- values to JSON and back ---------------------------------------------------

def enc(v, frames=None, where="value"):
    if v is None or isinstance(v, str):
        return v
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        f = float(v)
        return f if math.isfinite(f) else {"$float": repr(f)}
    if v is pd.NaT:
        return {"$nat": True}
    if v is pd.NA:
        return {"$na": True}
    if isinstance(v, pd.Timestamp):
        return {"$ts": [int(v.value), str(v.tz) if v.tz is not None else None]}
    if isinstance(v, _dt.datetime):
        return {"$datetime": v.isoformat()}
    if isinstance(v, _dt.date):
        return {"$date": v.isoformat()}
    if isinstance(v, pd.Timedelta):
        return {"$td": int(v.value)}
    if isinstance(v, _dt.timedelta):
        return {"$pytd": [v.days, v.seconds, v.microseconds]}
    if isinstance(v, np.datetime64):
        return enc(pd.Timestamp(v), frames, where)
    if isinstance(v, np.timedelta64):
        return enc(pd.Timedelta(v), frames, where)
    if isinstance(v, decimal.Decimal):
        return {"$decimal": str(v)}
    if isinstance(v, (list, tuple)):
        items = [enc(x, frames, where) for x in v]
        return items if isinstance(v, list) else {"$tuple": items}
    if isinstance(v, dict):
        if "conn_conf_type" in v:
            v = {k: x for k, x in v.items() if k not in SECRET_FIELDS}
        if all(isinstance(k, str) and not k.startswith("$") for k in v):
            return {k: enc(x, frames, where) for k, x in v.items()}
        return {"$map": [[enc(k, frames, where), enc(x, frames, where)] for k, x in v.items()]}
    if isinstance(v, pd.DataFrame) and frames is not None:
        key = f"data/frame_{len(frames)}.parquet"
        frames[key] = v
        return {"$frame": key}
    raise EngineError(f"{where} holds a value of type {type(v).__name__}, which a worksheet file cannot store")


def dec(v, frames=None):
    if isinstance(v, list):
        return [dec(x, frames) for x in v]
    if not isinstance(v, dict):
        return v
    if len(v) == 1:
        (k, x), = v.items()
        if k.startswith("$"):
            return _dec_tag(k, x, frames)
    return {k: dec(x, frames) for k, x in v.items()}


def _dec_tag(k, x, frames):
    if k == "$float":
        return float(x)
    if k == "$nat":
        return pd.NaT
    if k == "$na":
        return pd.NA
    if k == "$ts":
        ts = pd.Timestamp(int(x[0]))
        return ts.tz_localize("UTC").tz_convert(x[1]) if x[1] else ts
    if k == "$datetime":
        return _dt.datetime.fromisoformat(x)
    if k == "$date":
        return _dt.date.fromisoformat(x)
    if k == "$td":
        return pd.Timedelta(int(x))
    if k == "$pytd":
        return _dt.timedelta(days=x[0], seconds=x[1], microseconds=x[2])
    if k == "$decimal":
        return decimal.Decimal(x)
    if k == "$tuple":
        return tuple(dec(i, frames) for i in x)
    if k == "$map":
        return {_hashable(dec(a, frames)): dec(b, frames) for a, b in x}
    if k == "$frame":
        if frames is None or x not in frames:
            raise EngineError(f"the worksheet file lacks its member {x}")
        return frames[x]
    raise EngineError(f"the worksheet file holds an unknown value tag {k}")


def _hashable(v):
    return tuple(v) if isinstance(v, list) else v


# --- frames to parquet members ----------------------------------------------

def _is_text_column(s):
    return s.dtype == object and pdt.infer_dtype(s, skipna=True) in ("string", "empty")


def _encode_column(s, label):
    """(series to write, description) for one column or index level."""
    dt = s.dtype
    desc = {"dtype": str(dt)}
    if isinstance(dt, pd.CategoricalDtype):
        desc["store"] = "category"
        desc["categories"] = enc(list(dt.categories), where=f"column '{label}'")
        desc["ordered"] = bool(dt.ordered)
        return pd.Series(s.cat.codes.to_numpy(dtype="int32")), desc
    if isinstance(dt, (pd.IntervalDtype, pd.PeriodDtype, pd.SparseDtype)) or pdt.is_complex_dtype(dt):
        raise EngineError(f"column '{label}' is of type {dt}, which a worksheet file cannot store")
    if dt == object and not _is_text_column(s):
        desc["store"] = "mixed"
        where = f"column '{label}'"
        vals = [None if v is None else json.dumps(enc(v, where=where), allow_nan=False) for v in s.to_numpy()]
        return pd.Series(vals, dtype=object), desc
    desc["store"] = "plain"
    return s, desc


def _decode_column(s, desc):
    store = desc.get("store")
    if store == "category":
        cats = dec(desc.get("categories") or [])
        codes = s.to_numpy(dtype="int32")
        dtype = pd.CategoricalDtype(categories=cats, ordered=bool(desc.get("ordered")))
        try:
            return pd.Series(pd.Categorical.from_codes(codes, dtype=dtype))
        except ValueError as e:
            raise EngineError(f"a category column of the worksheet file is damaged ({e})") from None
    if store == "mixed":
        vals = np.empty(len(s), dtype=object)
        for i, v in enumerate(s.to_numpy()):
            vals[i] = None if v is None or (isinstance(v, float) and math.isnan(v)) else dec(json.loads(v))
        return pd.Series(vals, dtype=object)
    if store != "plain":
        raise EngineError("the worksheet file describes a column it cannot read")
    return s


def describe_frame(df, member):
    """(frame to write, description). Plain columns are shared with df, not copied."""
    body = df.copy(deep=False)
    body.columns = [f"c{i}" for i in range(df.shape[1])]
    body.index = pd.RangeIndex(len(df))
    col_desc = []
    for i in range(df.shape[1]):
        label = df.columns[i]
        written, d = _encode_column(df.iloc[:, i], label)
        d["label"] = enc(label, where=f"the name of column {i + 1}")
        if d["store"] != "plain":
            body.isetitem(i, written.to_numpy() if d["store"] == "category" else written.array)
        col_desc.append(d)
    idx = df.index
    if isinstance(idx, pd.RangeIndex):
        index_desc = {"kind": "range", "start": int(idx.start), "stop": int(idx.stop),
                      "step": int(idx.step), "name": enc(idx.name, where="the index name")}
    else:
        levels = []
        for j in range(idx.nlevels):
            level = idx.get_level_values(j)
            written, d = _encode_column(pd.Series(level, dtype=level.dtype).reset_index(drop=True),
                                        f"index level {j + 1}")
            d["name"] = enc(idx.names[j], where="the index name")
            body[f"i{j}"] = written.array
            levels.append(d)
        index_desc = {"kind": "levels", "levels": levels}
    desc = {"member": member, "rows": int(len(df)), "columns": col_desc, "index": index_desc}
    return body, desc


def restore_frame(read, desc):
    """read(columns) gives the member's columns; the frame is rebuilt around them without copies."""
    n = desc.get("rows")
    col_descs = desc.get("columns") or []
    ix = desc.get("index") or {}
    keys = [f"c{i}" for i in range(len(col_descs))]
    out = read(keys)
    if n is None:
        n = len(out)
    if len(out) != n:
        raise EngineError("a frame of the worksheet file is damaged (row count differs)")
    if list(out.columns) != keys:
        raise EngineError("a frame of the worksheet file is damaged (a column is missing)")
    if not keys:
        out = pd.DataFrame(index=pd.RangeIndex(n))
    for i, d in enumerate(col_descs):
        if d.get("store") != "plain":
            out.isetitem(i, _decode_column(out.iloc[:, i], d).array)
    if col_descs:
        out.columns = _label_index([_hashable(dec(d.get("label"))) for d in col_descs])
    if ix.get("kind") == "none":
        out.index = pd.RangeIndex(n)
    elif ix.get("kind") == "range":
        out.index = pd.RangeIndex(ix["start"], ix["stop"], ix["step"], name=dec(ix.get("name")))
        if len(out.index) != n:
            raise EngineError("a frame of the worksheet file is damaged (index length differs)")
    elif ix.get("kind") == "levels":
        levels = ix.get("levels") or []
        lkeys = [f"i{j}" for j in range(len(levels))]
        body = read(lkeys)
        if list(body.columns) != lkeys or len(body) != n:
            raise EngineError("a frame of the worksheet file is damaged (an index level is missing)")
        arrays = [_decode_column(body[k], d) for k, d in zip(lkeys, levels)]
        names = [dec(d.get("name")) for d in levels]
        if len(arrays) == 1:
            index = pd.Index(arrays[0])
            index.name = names[0]
            out.index = index
        else:
            out.index = pd.MultiIndex.from_arrays(arrays, names=names)
    else:
        raise EngineError("a frame of the worksheet file is damaged (unknown index)")
    return out


def _label_index(labels):
    try:
        ix = pd.Index(labels)
    except (TypeError, ValueError):
        return pd.Index(labels, dtype=object)
    # an all-int label set keeps int labels; anything mixed stays object
    return ix if ix.dtype != object else pd.Index(labels, dtype=object)
