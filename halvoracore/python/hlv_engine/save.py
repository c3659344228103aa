"""The ".ws" worksheet file, the data-only ".hlv" file, and csv/xlsx exports.

A ".ws" is a zip: manifest.json (dtypes, labels, index, steps, view state,
log) and one parquet member per frame. It never holds a pickle, and opening it
never runs code. Writes go to a temporary file beside the target, then
os.replace, so a failed or killed save leaves the earlier file as it was."""
import datetime as _dt
import decimal
import json
import math
import os
import shutil
import tempfile
import zipfile

import numpy as np
import pandas as pd
from pandas.api import types as pdt

from . import sampling
from .errors import EngineError

MAX_EXCEL_ROWS = 1048575
FORMAT = "halvora-worksheet"
VERSION = 1
MANIFEST = "manifest.json"
# never written to a file, whatever a caller passes: only "credential_ref" is
SECRET_FIELDS = frozenset({"aws_access_key_id", "aws_secret_access_key", "password", "secret", "token"})


def _name(path):
    return os.path.basename(str(path)) or str(path)


# --- values to JSON and back ------------------------------------------------
# Tagged values are one-key dicts whose key starts with "$"; plain dicts with
# such keys are wrapped so they never read back as a tag.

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


def _describe_frame(df, member):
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


def _restore_frame(read, desc):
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


# --- writing ----------------------------------------------------------------

def _parquet():
    try:
        from . import parquet
        return parquet
    except ImportError:
        raise EngineError("Writing worksheet files needs the parquet support, which is not available") from None


def _write_zip(path, manifest, frames):
    """manifest: dict; frames: {member: (body frame)}; written atomically."""
    pq = _parquet()
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise EngineError(f"The folder {folder} does not exist")
    work = tempfile.mkdtemp(prefix=".hlv-save-", dir=folder)
    tmp = None
    try:
        members = {}
        for i, (member, body) in enumerate(frames.items()):
            p = os.path.join(work, f"m{i}.parquet")
            try:
                pq.write_frame(body, p)
            except ValueError as e:
                raise EngineError(_column_error(e, manifest)) from None
            members[member] = p
        fd, tmp = tempfile.mkstemp(prefix="." + _name(path) + ".", suffix=".tmp", dir=folder)
        with os.fdopen(fd, "wb") as f:
            with zipfile.ZipFile(f, "w", compression=zipfile.ZIP_STORED) as zf:
                zf.writestr(MANIFEST, json.dumps(manifest, allow_nan=False, ensure_ascii=False),
                            compress_type=zipfile.ZIP_DEFLATED)
                for member, p in members.items():
                    zf.write(p, member)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        tmp = None
    except OSError as e:
        raise EngineError(f"Could not write {path}: {e.strerror or e}") from None
    finally:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)
        shutil.rmtree(work, ignore_errors=True)


def _column_error(e, manifest):
    # parquet names the member's column ("c3"); say which column that is
    text = str(e)
    for desc in (manifest.get("frames") or {}).values():
        if not isinstance(desc, dict):
            continue
        for i, d in enumerate(desc.get("columns") or []):
            if f"'c{i}'" in text or f'"c{i}"' in text:
                return f"Column '{dec(d.get('label'))}' cannot be saved: {text}"
    return f"The data cannot be saved: {text}"


def _sampled(df, method, size, seed):
    if df is None:
        return None
    return sampling.sample_frame(df, method, size, seed)


def save_ws(path, state, sampling_method="ALL", sample_size=None):
    if not path:
        raise EngineError("No file name given to save the worksheet to")
    state = state or {}
    method = sampling.normalize_method(sampling_method)
    with_data = not (sample_size is not None and int(sample_size) == 0)
    seed = sampling.new_seed()
    frames = {}
    manifest = {"format": FORMAT, "version": VERSION, "kind": "ws",
                "ws_uuid": state.get("ws_uuid"), "tab_name": state.get("tab_name"), "frames": {}}
    df = state.get("df")
    original = state.get("original_df")
    if with_data and df is not None:
        body, desc = _describe_frame(_sampled(df, method, sample_size, seed), "data/df.parquet")
        frames["data/df.parquet"] = body
        manifest["frames"]["df"] = desc
        if original is df:
            manifest["frames"]["original_df"] = {"same_as": "df"}
        elif original is not None:
            body, desc = _describe_frame(_sampled(original, method, sample_size, seed), "data/original_df.parquet")
            frames["data/original_df.parquet"] = body
            manifest["frames"]["original_df"] = desc
    extra = {}
    manifest["steps"] = enc(list(state.get("steps") or []), extra, "a step")
    joins = {}
    for uuid, frame in (state.get("frames") or {}).items():
        if isinstance(frame, pd.DataFrame):
            member = f"data/join_{len(joins)}.parquet"
            body, desc = _describe_frame(frame, member)
            frames[member] = body
            joins[str(uuid)] = desc
    for member, frame in extra.items():
        body, desc = _describe_frame(frame, member)
        frames[member] = body
        manifest["frames"][member] = desc
    manifest["join_frames"] = joins
    manifest["view_state"] = enc(state.get("view_state"), where="the view state")
    manifest["activity_log"] = enc(state.get("activity_log"), where="the activity log")
    _write_zip(path, manifest, frames)


def save_hlv(path, df):
    if df is None:
        raise EngineError("There is no data to save")
    body, desc = _describe_frame(df, "data/df.parquet")
    manifest = {"format": FORMAT, "version": VERSION, "kind": "hlv", "frames": {"df": desc}}
    _write_zip(path, manifest, {"data/df.parquet": body})


# --- reading ----------------------------------------------------------------

def _safe_member(name):
    if not name or name.startswith(("/", "\\")) or "\\" in name or ":" in name:
        return False
    return all(part not in ("..", "") for part in name.rstrip("/").split("/"))


class _Archive:
    def __init__(self, path):
        self.path = path
        if not os.path.exists(path):
            raise EngineError(f"File not found: {path}")
        try:
            self.zf = zipfile.ZipFile(path)
        except zipfile.BadZipFile:
            raise EngineError(f"'{_name(path)}' is not a Halvora worksheet file (it is not a zip archive,"
                              " or it is cut short)") from None
        except OSError as e:
            raise EngineError(f"Could not open {path}: {e.strerror or e}") from None
        names = self.zf.namelist()
        bad = [n for n in names if not _safe_member(n)]
        if bad:
            self.zf.close()
            raise EngineError(f"'{_name(path)}' is refused: its member '{bad[0]}' points outside the archive")
        self.names = set(names)
        if MANIFEST not in self.names:
            self.zf.close()
            raise EngineError(f"'{_name(path)}' is not a Halvora worksheet file (no {MANIFEST})")
        try:
            self.manifest = json.loads(self.zf.read(MANIFEST).decode("utf-8"))
        except (ValueError, UnicodeDecodeError, zipfile.BadZipFile, OSError, EOFError) as e:
            self.zf.close()
            raise EngineError(f"'{_name(path)}' is damaged: its manifest cannot be read ({e})") from None
        m = self.manifest
        if not isinstance(m, dict) or m.get("format") != FORMAT:
            self.zf.close()
            raise EngineError(f"'{_name(path)}' is not a Halvora worksheet file")
        if not isinstance(m.get("version"), int) or m["version"] > VERSION:
            self.zf.close()
            raise EngineError(f"'{_name(path)}' was written by a newer version (format {m.get('version')})")
        self.work = None

    def frame(self, desc, preview_rows=None):
        if not isinstance(desc, dict) or not isinstance(desc.get("member"), str):
            raise EngineError(f"'{_name(self.path)}' is damaged: a frame is not described")
        member = desc["member"]
        if member not in self.names:
            raise EngineError(f"'{_name(self.path)}' is damaged: the member {member} is missing")
        if self.work is None:
            self.work = tempfile.mkdtemp(prefix="hlv-open-")
        # our own file name: the member's name never becomes a path
        target = os.path.join(self.work, f"m{len(os.listdir(self.work))}.parquet")
        try:
            with self.zf.open(member) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
        except (zipfile.BadZipFile, OSError, EOFError, RuntimeError) as e:
            raise EngineError(f"'{_name(self.path)}' is damaged: {member} cannot be read ({e})") from None
        pq = _parquet()

        if preview_rows is not None:
            desc = dict(desc, rows=None, index={"kind": "none"})

        def read(cols):
            try:
                if preview_rows is not None and cols and hasattr(pq, "read_row_group") \
                        and pq.row_group_count(target) > 0:
                    # the first row group serves a preview; the rest is never read
                    return pq.read_row_group(target, 0, columns=cols).iloc[:preview_rows]
                out = pq.read_frame(target, columns=cols) if cols else pq.read_frame(target).iloc[:, 0:0]
                return out if preview_rows is None else out.iloc[:preview_rows]
            except EngineError:
                raise
            except (ValueError, OSError, KeyError) as e:
                raise EngineError(f"'{_name(self.path)}' is damaged: {member} is not valid data ({e})") from None

        try:
            return _restore_frame(read, desc)
        except EngineError:
            raise
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise EngineError(f"'{_name(self.path)}' is damaged: {member} cannot be restored ({e})") from None
        finally:
            os.unlink(target)

    def close(self):
        self.zf.close()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_ws(path):
    with _Archive(path) as ar:
        m = ar.manifest
        frames_desc = m.get("frames") or {}
        if not isinstance(frames_desc, dict):
            raise EngineError(f"'{_name(path)}' is damaged: its frames are not described")
        df = ar.frame(frames_desc["df"]) if frames_desc.get("df") else None
        od = frames_desc.get("original_df")
        if isinstance(od, dict) and od.get("same_as") == "df":
            original = df
        else:
            original = ar.frame(od) if od else None
        extra = {k: ar.frame(v) for k, v in frames_desc.items() if k not in ("df", "original_df")}
        joins = {u: ar.frame(d) for u, d in (m.get("join_frames") or {}).items()}
        try:
            steps = dec(m.get("steps") or [], extra)
            view_state = dec(m.get("view_state"))
            log = dec(m.get("activity_log"))
        except (TypeError, ValueError, KeyError, IndexError, AttributeError) as e:
            raise EngineError(f"'{_name(path)}' is damaged: its steps cannot be read ({e})") from None
        if not isinstance(steps, list) or not all(isinstance(s, dict) and "step_type" in s for s in steps):
            raise EngineError(f"'{_name(path)}' is damaged: its steps cannot be read")
        return {"df": df, "original_df": original, "steps": steps, "view_state": view_state,
                "activity_log": log, "ws_uuid": m.get("ws_uuid"), "tab_name": m.get("tab_name"),
                "frames": joins, "has_data": df is not None}


def read_hlv(path):
    with _Archive(path) as ar:
        desc = (ar.manifest.get("frames") or {}).get("df")
        if not desc:
            raise EngineError(f"'{_name(path)}' holds no data")
        return ar.frame(desc)


def read_preview(path, rows):
    """(first rows, row count) of the data member, for a preview."""
    with _Archive(path) as ar:
        desc = (ar.manifest.get("frames") or {}).get("df")
        if not desc:
            return pd.DataFrame(), 0
        return ar.frame(desc, preview_rows=rows), int(desc.get("rows") or 0)


# --- exports ----------------------------------------------------------------

def _atomic_write(path, write):
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise EngineError(f"The folder {folder} does not exist")
    fd, tmp = tempfile.mkstemp(prefix="." + _name(path) + ".", suffix=".tmp", dir=folder)
    os.close(fd)
    try:
        write(tmp)
        os.replace(tmp, path)
        tmp = None
    except OSError as e:
        raise EngineError(f"Could not write {path}: {e.strerror or e}") from None
    finally:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)


def export_to_csv(df, path):
    if df is None:
        raise EngineError("There is no data to export")
    if not path:
        raise EngineError("No file name given to export to")
    _atomic_write(path, lambda p: df.to_csv(p, index=False, encoding="utf-8"))


def export_to_xl(df, path, sampling_method="all", sample_size=50000, step_dicts=None):
    """step_dicts: the worksheet's steps; with them the workbook carries the
    hidden sheets that an import compares the edited sheet with."""
    if df is None:
        raise EngineError("There is no data to export")
    if not path:
        raise EngineError("No file name given to export to")
    method = sampling.normalize_method(sampling_method)
    if method != "all":
        if sample_size is None or int(sample_size) <= 0:
            raise EngineError(f"The number of rows to export must be above 0 (it is {sample_size})")
        out = sampling.sample_frame(df, method, int(sample_size), sampling.new_seed())
    else:
        out = df
    if len(out) > MAX_EXCEL_ROWS:
        raise EngineError(f"Excel files hold at most {MAX_EXCEL_ROWS:,} rows; this export has {len(out):,}."
                          " Export fewer rows or use csv")
    tz_cols = [i for i in range(out.shape[1]) if isinstance(out.dtypes.iloc[i], pd.DatetimeTZDtype)]
    if tz_cols:
        # Excel has no time zones: write the wall time
        out = out.copy(deep=False)
        for i in tz_cols:
            out.isetitem(i, out.iloc[:, i].dt.tz_localize(None))

    def write(p):
        try:
            # a file object: the writer would judge the temporary file's extension
            with open(p, "wb") as f, pd.ExcelWriter(f, engine="openpyxl") as xw:
                out.to_excel(xw, index=False)
                if step_dicts is not None:
                    from . import xl_roundtrip
                    xl_roundtrip.add_hidden_sheets(xw, out, step_dicts)
        except OSError:
            raise
        except Exception as e:
            raise EngineError(f"Could not export to {path}: {e}") from None

    _atomic_write(path, write)
    return int(len(out))
