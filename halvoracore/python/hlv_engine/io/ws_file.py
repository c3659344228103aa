"""The ".ws" worksheet file and the data-only ".hlv" file.

A ".ws" is a zip: manifest.json (dtypes, labels, index, steps, view state,
log) and one parquet member per frame. It never holds a pickle, and opening it
never runs code. Writes are atomic (io/atomic.py): a failed or killed save
leaves the earlier file as it was."""
import json
import mmap
import os
import shutil
import struct
import tempfile
import time
import zipfile
import zlib

import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.frame import sampling

from . import archive, atomic, parquet
from .frame_codec import dec, describe_frame, enc, restore_frame, share_columns, share_texts

FORMAT = "halvora-worksheet"
VERSION = 2  # 2: the loaded frame may take columns from df
MANIFEST = "manifest.json"


def _name(path):
    return os.path.basename(str(path)) or str(path)


# --- writing ----------------------------------------------------------------

class _ZipWriter:
    """A zip whose data members are stored as they are, each written in
    place: the native parquet writer fills a member straight into the file
    and sums it as it goes, so the data is neither copied nor read again.
    zipfile reads it (zip64 records throughout)."""

    def __init__(self, f):
        self.f = f
        self.entries = []  # (name, method, crc, size, stored size, offset)
        t = time.localtime()
        self.stamp = ((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2),
                      ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday)

    def _local(self, name, method, crc, size, stored):
        extra = struct.pack("<HHQQ", 1, 16, size, stored)
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0x800, method, *self.stamp, crc,
                           0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra)) + name + extra

    def add_bytes(self, name, data):
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = packer.compress(data) + packer.flush()
        at = self.f.tell()
        self.f.write(self._local(name.encode(), zipfile.ZIP_DEFLATED, zlib.crc32(data), len(data), len(packed)))
        self.f.write(packed)
        self.entries.append((name, zipfile.ZIP_DEFLATED, zlib.crc32(data), len(data), len(packed), at))

    def add_member(self, name, fill):
        """fill(offset) writes the member's bytes from offset on: (size, crc)."""
        raw = name.encode()
        at = self.f.tell()
        self.f.write(self._local(raw, zipfile.ZIP_STORED, 0, 0, 0))
        self.f.flush()
        size, crc = fill(self.f.tell())
        self.f.seek(at)
        self.f.write(self._local(raw, zipfile.ZIP_STORED, crc, size, size))
        self.f.seek(0, os.SEEK_END)
        self.entries.append((name, zipfile.ZIP_STORED, crc, size, size, at))

    def close(self):
        start = self.f.tell()
        for name, method, crc, size, stored, at in self.entries:
            raw = name.encode()
            extra = struct.pack("<HHQQQ", 1, 24, size, stored, at)
            self.f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0x800, method,
                                     *self.stamp, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(raw), len(extra), 0, 0, 0,
                                     0o600 << 16, 0xFFFFFFFF) + raw + extra)
        end = self.f.tell()
        n = len(self.entries)
        self.f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, end - start, start))
        self.f.write(struct.pack("<IIQI", 0x07064B50, 0, end, 1))
        self.f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))


def _write_zip(path, manifest, frames):
    """manifest: dict; frames: {member: (body frame)}; written atomically."""
    def write(tmp):
        work = os.path.dirname(tmp)  # the temporary's own folder
        with open(tmp, "wb") as f:
            zw = _ZipWriter(f)
            zw.add_bytes(MANIFEST, json.dumps(manifest, allow_nan=False, ensure_ascii=False).encode("utf-8"))
            for i, (member, body) in enumerate(frames.items()):
                try:
                    zw.add_member(member, lambda at: _fill(body, tmp, at, os.path.join(work, f"m{i}.parquet")))
                except ValueError as e:
                    raise EngineError(_column_error(e, manifest)) from None
            zw.close()

    atomic.write_atomic(path, write)


def _fill(body, tmp, at, scratch):
    """The member's parquet into tmp from at on: (size, crc)."""
    got = parquet.write_into(body, tmp, at, writeback=True)
    if got is not None:
        return got
    # what only DuckDB writes is copied in from a file of its own
    parquet.write_frame(body, scratch, atomic=False)
    size, crc = 0, 0
    with open(scratch, "rb") as src, open(tmp, "r+b") as dst:
        dst.seek(at)
        while chunk := src.read(1 << 20):
            crc = zlib.crc32(chunk, crc)
            size += len(chunk)
            dst.write(chunk)
    os.unlink(scratch)
    return size, crc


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
    with parquet.kinds_kept():
        _save_ws(path, state, method, with_data, sample_size, seed)


def _save_ws(path, state, method, with_data, sample_size, seed):
    frames = {}
    manifest = {"format": FORMAT, "version": VERSION, "kind": "ws",
                "ws_uuid": state.get("ws_uuid"), "tab_name": state.get("tab_name"), "frames": {}}
    df = state.get("df")
    original = state.get("original_df")
    if with_data and df is not None:
        df_body, df_desc = describe_frame(_sampled(df, method, sample_size, seed), "data/df.parquet")
        frames["data/df.parquet"] = df_body
        manifest["frames"]["df"] = df_desc
        # a sample says, once reopened, how much it stands for: the frame
        # shown and the frame undo and redo start from, each on its own
        manifest["rows_saved_from"] = int(len(df))
        if original is not None:
            manifest["original_rows_saved_from"] = int(len(original))
        if original is df:
            manifest["frames"]["original_df"] = {"same_as": "df"}
        elif original is not None:
            body, desc = describe_frame(_sampled(original, method, sample_size, seed), "data/original_df.parquet")
            frames["data/original_df.parquet"] = share_columns(body, desc, df_desc, df_body)
            manifest["frames"]["original_df"] = desc
    extra = {}
    manifest["steps"] = enc(list(state.get("steps") or []), extra, "a step")
    joins = {}
    for uuid, frame in (state.get("frames") or {}).items():
        if isinstance(frame, pd.DataFrame):
            member = f"data/join_{len(joins)}.parquet"
            body, desc = describe_frame(frame, member)
            frames[member] = body
            joins[str(uuid)] = desc
    for member, frame in extra.items():
        body, desc = describe_frame(frame, member)
        frames[member] = body
        manifest["frames"][member] = desc
    manifest["join_frames"] = joins
    manifest["view_state"] = enc(state.get("view_state"), where="the view state")
    manifest["activity_log"] = enc(state.get("activity_log"), where="the activity log")
    _write_zip(path, manifest, frames)


def save_hlv(path, df):
    if df is None:
        raise EngineError("There is no data to save")
    body, desc = describe_frame(df, "data/df.parquet")
    manifest = {"format": FORMAT, "version": VERSION, "kind": "hlv", "frames": {"df": desc}}
    _write_zip(path, manifest, {"data/df.parquet": body})


# --- reading ----------------------------------------------------------------

def _safe_member(name):
    if not name or name.startswith(("/", "\\")) or "\\" in name or ":" in name:
        return False
    return all(part not in ("..", "") for part in name.rstrip("/").split("/"))


class _NotInPlace(Exception):
    pass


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
        try:
            archive.judge_members(self.zf, path, manifest=MANIFEST)
        except EngineError:
            self.zf.close()
            raise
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

    def frame(self, desc, preview_rows=None, shared_from=None):
        if not isinstance(desc, dict) or not isinstance(desc.get("member"), str):
            raise EngineError(f"'{_name(self.path)}' is damaged: a frame is not described")
        member = desc["member"]
        if member not in self.names:
            raise EngineError(f"'{_name(self.path)}' is damaged: the member {member} is missing")
        span = self._span(member)
        groups = parquet.span_row_groups(self.path, *span) if span else None
        if groups is not None:
            try:
                return self._frame_in_place(desc, member, span, groups, preview_rows, shared_from)
            except _NotInPlace:
                pass  # (a frame without columns) read from a copy, as DuckDB's are
        if self.work is None:
            self.work = tempfile.mkdtemp(prefix="hlv-open-")
        # our own file name: the member's name never becomes a path
        target = os.path.join(self.work, f"m{len(os.listdir(self.work))}.parquet")
        try:
            with self.zf.open(member) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
        except (zipfile.BadZipFile, OSError, EOFError, RuntimeError) as e:
            raise EngineError(f"'{_name(self.path)}' is damaged: {member} cannot be read ({e})") from None
    
        if preview_rows is not None:
            desc = dict(desc, rows=None, index={"kind": "none"})

        def read(cols):
            try:
                if preview_rows is not None and cols and parquet.row_group_count(target) > 0:
                    # the first row group serves a preview; the rest is never read
                    return parquet.read_row_group(target, 0, columns=cols).iloc[:preview_rows]
                out = parquet.read_frame(target, columns=cols) if cols else parquet.read_frame(target).iloc[:, 0:0]
                return out if preview_rows is None else out.iloc[:preview_rows]
            except EngineError:
                raise
            except (ValueError, OSError, KeyError) as e:
                # the member's copy is ours: its name means nothing to the user
                text = str(e).replace(target, member)
                raise EngineError(f"'{_name(self.path)}' is damaged: {member} is not valid data ({text})") from None

        try:
            return restore_frame(read, desc, shared_from)
        except EngineError:
            raise
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise EngineError(f"'{_name(self.path)}' is damaged: {member} cannot be restored ({e})") from None
        finally:
            os.unlink(target)

    def _span(self, member):
        """(offset, size) of a stored member's bytes in the file, or None."""
        info = self.zf.getinfo(member)
        if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x1:
            return None
        try:
            with open(self.path, "rb") as f:
                f.seek(info.header_offset)
                head = f.read(30)
        except OSError:
            return None
        if len(head) < 30 or head[:4] != b"PK\x03\x04":
            return None
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        return info.header_offset + 30 + name_len + extra_len, info.file_size

    def _check_sum(self, member, span):
        import hlv_native
        offset, size = span
        with open(self.path, "rb") as f:
            mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else None
        try:
            view = memoryview(mm)[offset:offset + size] if mm is not None else b""
            try:
                good = len(view) == size and hlv_native.crc32(view) == self.zf.getinfo(member).CRC
            finally:
                if mm is not None:
                    view.release()
        finally:
            if mm is not None:
                mm.close()
        if not good:
            raise EngineError(f"'{_name(self.path)}' is damaged: {member} cannot be read (Bad CRC-32 for file "
                              f"'{member}')")

    def _frame_in_place(self, desc, member, span, groups, preview_rows, shared_from):
        """A member the native writer made, read where it lies in the archive;
        its checksum is checked first, but for a preview, which reads only its
        first row group."""
        if preview_rows is None:
            self._check_sum(member, span)
        else:
            desc = dict(desc, rows=None, index={"kind": "none"})

        def read(cols):
            try:
                if preview_rows is not None and cols and sum(groups) > 0:
                    return parquet.read_span(self.path, *span, columns=cols, row_group=0).iloc[:preview_rows]
                out = parquet.read_span(self.path, *span, columns=cols)
                if out is None:
                    raise _NotInPlace()
                return out if preview_rows is None else out.iloc[:preview_rows]
            except (ValueError, OSError, KeyError) as e:
                raise EngineError(f"'{_name(self.path)}' is damaged: {member} is not valid data ({e})") from None

        try:
            return restore_frame(read, desc, shared_from)
        except EngineError:
            raise
        except (ValueError, TypeError, KeyError, IndexError, AttributeError) as e:
            raise EngineError(f"'{_name(self.path)}' is damaged: {member} cannot be restored ({e})") from None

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
            original = ar.frame(od, shared_from=df) if od else None
            share_texts(df, original)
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
                "frames": joins, "has_data": df is not None, "rows_saved_from": _count(m, "rows_saved_from"),
                "original_rows_saved_from": _count(m, "original_rows_saved_from")}


def _count(manifest, key):
    n = manifest.get(key)
    return n if isinstance(n, int) and not isinstance(n, bool) and n >= 0 else None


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
