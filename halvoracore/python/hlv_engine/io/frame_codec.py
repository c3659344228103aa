"""A frame as parquet can carry it, and the description of the rest: dtypes
parquet has no form for, labels that are not text, the index. The ".ws" file
and the node's frame transfer keep the same description beside their
parquet, so a frame comes back as it was.

Values in descriptions and steps are JSON; tagged values are one-key dicts
whose key starts with "$", and plain dicts with such keys are wrapped so they
never read back as a tag.

Follows pandas 1.5.3 in the block manager (``BlockManager``, ``make_block``): a
pandas change there fails tests/io/test_ws_file.py and
tests/test_pandas_internals.py (the frame keeps the columns it shares uncopied)."""
import base64
import datetime as _dt
import decimal
import json
import math

import numpy as np
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError
from hlv_engine.sources import without_secrets

from . import parquet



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
    if isinstance(v, _dt.time):
        return {"$time": v.isoformat()}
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
    if isinstance(v, bytes):
        return {"$bytes": base64.b64encode(v).decode("ascii")}
    if isinstance(v, (list, tuple)):
        items = [enc(x, frames, where) for x in v]
        return items if isinstance(v, list) else {"$tuple": items}
    if isinstance(v, dict):
        if "conn_conf_type" in v:
            # never written to a file, whatever a caller passes: only "credential_ref" is
            v = without_secrets(v)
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
    if k == "$time":
        return _dt.time.fromisoformat(x)
    if k == "$td":
        return pd.Timedelta(int(x))
    if k == "$pytd":
        return _dt.timedelta(days=x[0], seconds=x[1], microseconds=x[2])
    if k == "$decimal":
        return decimal.Decimal(x)
    if k == "$bytes":
        return base64.b64decode(x, validate=True)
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
    if s.dtype != object:
        return False
    return parquet.text_kinds(s.to_numpy()) is not None or pdt.infer_dtype(s, skipna=True) in ("string", "empty")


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


def _raw(x):
    # the bytes of a contiguous array as uint8, without a copy; for an object
    # array those are its pointers, so equal bytes mean the very same values
    import ctypes
    buf = (ctypes.c_char * x.nbytes).from_address(x.__array_interface__["data"][0])
    return np.frombuffer(buf, dtype=np.uint8)


def _same_values(a, b):
    """Whether two columns hold the same values bit for bit (for text: the
    same objects), as a frame made from the other by a step does."""
    if not (isinstance(a.dtype, np.dtype) and a.dtype == b.dtype and len(a) == len(b) and len(a)):
        return False
    x, y = a.to_numpy(), b.to_numpy()
    if not (x.flags.c_contiguous and y.flags.c_contiguous):
        return False
    return bool(np.array_equal(_raw(x), _raw(y)))


def share_columns(body, desc, other, other_frame):
    """Drops from body the plain columns that other_frame (described as
    other) holds too, marking them in desc so restore_frame takes them from
    there: a worksheet's frames share most columns, and so does the file."""
    if other_frame is None or len(body) != len(other_frame):
        return body
    # the other frame's plain columns by label: a step keeps most of them
    others = {}
    for k, d in enumerate(other.get("columns") or []):
        if d.get("store") == "plain":
            others.setdefault(json.dumps(d.get("label"), sort_keys=True), k)
    drop = []
    for i, d in enumerate(desc.get("columns") or []):
        k = others.get(json.dumps(d.get("label"), sort_keys=True))
        if d.get("store") == "plain" and k is not None and _same_values(body.iloc[:, i], other_frame.iloc[:, k]):
            d["store"] = "shared"
            d["column"] = k
            drop.append(body.columns[i])
    return body.drop(columns=drop) if drop else body


def share_texts(df, other):
    """Gives df's text columns other's str objects where their texts are
    equal, in place. Two frames read from one file each make their own;
    before the save, a frame a step made shared them with the frame it came
    from, and a near-unique text would cost twice what it did."""
    import hlv_native
    if df is None or other is None or df is other:
        return
    theirs = {}
    for k in range(other.shape[1]):
        if other.dtypes.iloc[k] == object:
            theirs.setdefault(_label_key(other.columns[k]), k)
    for i in range(df.shape[1]):
        k = theirs.get(_label_key(df.columns[i]))
        if k is None or df.dtypes.iloc[i] != object:
            continue
        # the blocks' own arrays, no copies: df's are changed in place
        mine, source = df.iloc[:, i].to_numpy(), other.iloc[:, k].to_numpy()
        if mine.ndim == 1 and source.ndim == 1 and mine.flags.writeable and not np.shares_memory(mine, source) \
                and _mostly_own_objects(mine):
            hlv_native.share_texts(mine, source)


def _mostly_own_objects(values):
    """Whether a column's distinct objects are at least a quarter of its
    rows, as a near-unique text's are: only then does sharing them save
    enough to be worth its time (a text of fewer values the reader made
    once per value). The count is judged from the repeats in a sample."""
    n = len(values)
    sample = values[::max(1, n // 65536)]
    k = len(sample)
    if k < 1024:
        return True
    repeats = k - len(set(map(id, sample)))
    # k rows drawn from d equally frequent values repeat about k^2 / 2d times
    return repeats == 0 or k * k / (2 * repeats) * 4 >= n


def _label_key(label):
    try:
        return json.dumps(enc(label), sort_keys=True)
    except EngineError:
        return repr(label)


def _values(s):
    return s.to_numpy() if isinstance(s.dtype, np.dtype) else s.array


def _one_block_each(columns, names, n):
    # a frame over the given arrays as they are: consolidating them would copy
    # the columns another frame shares
    from pandas.core.internals import BlockManager, api
    blocks = [api.make_block(a.reshape(1, -1) if isinstance(a, np.ndarray) else a, placement=[i])
              for i, a in enumerate(columns)]
    return pd.DataFrame(BlockManager(blocks, [pd.Index(names, dtype=object), pd.RangeIndex(n)]))


def restore_frame(read, desc, shared_from=None):
    """read(columns) gives the member's columns; the frame is rebuilt around them without copies.
    shared_from: the frame whose columns this one shares (see share_columns)."""
    n = desc.get("rows")
    col_descs = desc.get("columns") or []
    ix = desc.get("index") or {}
    keys = [f"c{i}" for i, d in enumerate(col_descs) if d.get("store") != "shared"]
    out = read(keys)
    if n is None:
        n = len(out)
    if len(out) != n:
        raise EngineError("a frame of the worksheet file is damaged (row count differs)")
    if list(out.columns) != keys:
        raise EngineError("a frame of the worksheet file is damaged (a column is missing)")
    if len(keys) != len(col_descs):
        if shared_from is None or len(shared_from) != n:
            raise EngineError("a frame of the worksheet file is damaged (a shared column is missing)")
        arrays, names = [], []
        for i, d in enumerate(col_descs):
            k = d.get("column")
            if d.get("store") == "shared":
                if not isinstance(k, int) or not 0 <= k < shared_from.shape[1]:
                    raise EngineError("a frame of the worksheet file is damaged (a shared column is missing)")
                arrays.append(_values(shared_from.iloc[:, k]))
            else:
                arrays.append(_values(out[f"c{i}"]))
            names.append(f"c{i}")
        out = _one_block_each(arrays, names, n)
        col_descs = [dict(d, store="plain") if d.get("store") == "shared" else d for d in col_descs]
    if not keys and not col_descs:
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
