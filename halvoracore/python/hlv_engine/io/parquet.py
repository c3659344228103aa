"""Frames to and from parquet, through DuckDB (the hlv_native extension module).

pandas here has no parquet engine, so every parquet file or parquet bytes of
the engine go through this module:

    write_frame(df, path, row_group_size=None)  writes atomically (io/atomic.py)
    read_frame(path, columns=None, row_group=None) -> DataFrame
    frame_to_bytes(df, row_group_size=None) -> bytes
    frame_from_bytes(b, columns=None) -> DataFrame
    row_group_count(path) -> int                (0 for a file without rows)
    row_count(path) -> int                      (read from the row groups' counts)
    empty_frame(path) -> DataFrame or None      (the columns and dtypes, no rows)
    read_rows(path, start, stop, columns=None) -> DataFrame (rows [start, stop))
    read_row_group(path, i, columns=None) -> DataFrame   (for Dask:
        n = row_group_count(path)
        dd.from_map(read_row_group, [path] * n, range(n)) )

Columns carried exactly, dtype and missing values included:
  - int8..int64, uint8..uint64, float32, float64 (NaN and inf stay values),
    bool;
  - pandas' nullable Int8..Int64, UInt8..UInt64, Float32, Float64 and
    boolean, with their missing values;
  - datetime64[ns] with NaT; datetime64[ns, tz]: the UTC instant is stored as
    a parquet nanosecond timestamp, the time zone in the file's metadata;
  - timedelta64[ns] with NaT, stored as int64 nanoseconds;
  - text: object columns whose values are all str or missing (None, NaN,
    pd.NA, pd.NaT: which missing value stood where is kept), and pandas'
    "string" dtype.
Anything else raises ParquetError naming the column, and nothing is turned
into text silently: an object column holding anything but str (numbers,
bytes, dates, mixed values), category, complex, float16, period, interval,
sparse. Callers that need those store them another way.

Labels and index: the file's column names are str(label) of each column, in
frame order, and must be unique in that text form (ParquetError otherwise).
read_frame gives those text names back (in the file, DuckDB may rename names
it takes as equal, such as "A" and "a", or an empty name; the exact names are
in the metadata and read_frame restores them). The index is not written:
read_frame gives a RangeIndex. A frame without columns keeps its row count.
Callers keep labels that are not text, duplicate labels and the index
themselves.

Files written elsewhere read too: integers, floats, bool, text and
timestamps (any unit, or with time zone as UTC); integer and bool columns
with missing values come back as the nullable dtypes. The kinds a frame has
no dtype for become object columns of Python values, as DuckDB's Python
client gives them (None where missing): BYTE_ARRAY without an annotation
-> bytes, DECIMAL -> decimal.Decimal (its scale kept: 1.50 stays
Decimal("1.50")), LIST -> list, STRUCT -> dict (fields in file order), MAP
-> dict (key to value; a later equal key wins). Their elements: bool, int,
float, str, bytes, Decimal, datetime.date, datetime.datetime (time-zone
timestamps in UTC), pandas.Timestamp for nanoseconds. A timestamp outside
datetime64[ns]'s range (an INT96 date of the year 9999, say) refuses the
file naming the column and row; so does a column of any other kind (TIME,
INTERVAL, UUID). Such columns are not written back: the ".ws" file and the
node's transfer keep them as JSON values (frame_codec).

Errors: FileNotFoundError for a missing file, ParquetError (a ValueError) for
everything else, a file that is not parquet or is cut short included; its
reason says why without the file's name.

Bounds: before any page is decoded, a file is refused (ParquetTooLarge) when
what it declares a read takes (its footer's and pages' sizes once
decompressed, its values at their width) passes max_parquet_read_mb; as a
file can understate it, DuckDB's reads run under that memory limit and the
frame they make is held to it too.

Follows pandas 1.5.3 in ``tslibs.timezones``, ``BaseMaskedArray`` and the masked
arrays' ``_data`` and ``_mask``: a pandas change there fails
tests/io/test_parquet.py and tests/test_pandas_internals.py."""

import datetime
import decimal
import json
import os
import re
import shutil
import tempfile
import threading
from contextlib import contextmanager

import numpy as np
import pandas as pd

from hlv_engine import limits as _limits

from . import atomic as _atomic
from . import parquet_pages as _pages

_META_KEY = b"halvora"
_FORMAT = 1
# Carries the row count of a frame without columns: parquet needs one.
_ROWS_COLUMN = "halvora_rows"
_NUMPY_KINDS = {
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
    "uint64", "float32", "float64",
}
_INT64_NAT = np.iinfo(np.int64).min
# Column types the native writer puts straight from numpy buffers (text
# from the object arrays' str).
_PLAIN_TYPES = {"bool", "int32", "int64", "float32", "float64", "timestamp_ns", "varchar"}


class ParquetError(ValueError):
    """A frame cannot be written to, or read from, a parquet file; reason:
    why, in the user's words, without the file's name (None where the
    message is all there is)."""

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason


# What DuckDB says of a file that is not whole parquet: its reader's words
# ("TProtocolException: Invalid data") tell the user nothing.
_DAMAGED = ("No magic bytes", "Footer length", "too small to be a Parquet file", "TProtocolException",
            "Invalid Error:", "orrupt")
_ERROR_KIND = re.compile(r"^[A-Z][A-Za-z ]*Error: ")
# the path DuckDB names, in either quotes, may be a link of ours (see _readable)
_QUOTED_PATH = re.compile(r"'/[^']*'|\"/[^\"]*\"")
# DuckDB's words for what it cannot read, and ours; \1 is what it quotes
_REWORDED = [
    (re.compile(r'Invalid string encoding found in Parquet file: value "(.{0,40}).*" is not valid UTF8!'),
     r'it holds text that is not valid UTF-8 ("\1")'),
    (re.compile(r"Invalid unicode \(byte sequence mismatch\).*"), "it holds a name or text that is not valid UTF-8"),
    (re.compile(r'Unsupported compression codec "([^"]*)"\. Supported options are (.*)'),
     r'it is compressed with \1, which cannot be read (only \2)'),
]


def _unreadable(shown, error):
    """The ParquetError of a file the reader refused, error its exception."""
    text = _first_line(error)
    if isinstance(error, UnicodeDecodeError):
        reason = "it holds text that is not valid UTF-8"
    elif "encrypted" in text:
        reason = "it is encrypted, and an encrypted parquet file cannot be read"
    elif any(m in text for m in _DAMAGED):
        reason = "it is damaged or is not a parquet file"
    else:
        reason = _QUOTED_PATH.sub("the file", _ERROR_KIND.sub("", text))
        if reason.startswith("Failed to read file the file: "):
            reason = reason[len("Failed to read file the file: "):]
        for pattern, words in _REWORDED:
            reason = pattern.sub(words, reason)
    return ParquetError("Cannot read parquet file '%s': %s" % (shown, reason), reason)


class ParquetTooLarge(ParquetError):
    """A read would take more memory than max_parquet_read_mb; reason says
    how much, without the file's name (str(e) names it)."""

    def __init__(self, shown, reason):
        super().__init__(("'%s' is refused: %s" % (shown, reason)) if shown is not None
                         else "The parquet bytes are refused: " + reason)
        self.reason = reason


_MIB = 1 << 20


def _size_text(n):
    if n >= 1 << 30:
        return "%.1f GB" % (n / (1 << 30))
    return "%d MB" % max(1, round(n / _MIB))


def _most():
    return _limits.limit("max_parquet_read_mb") * _MIB


def _too_large(shown, declared=None):
    most = _size_text(_most())
    if declared is None:
        return ParquetTooLarge(shown, "reading it takes more memory than the %s a parquet read may take" % most)
    return ParquetTooLarge(shown, "it declares %s of data once read, more than the %s a parquet read may take"
                           % (_size_text(declared), most))


# DuckDB hands out rows in chunks of this many.
_DUCK_CHUNK_ROWS = 2048
# What a read through DuckDB takes beyond the frame and the file's pages,
# measured on files of a few KB (its buffers, the result's chunks).
_DUCK_READ_BYTES = 16 << 20


def _judge(reader, readable, shown, positions=None, rows=(0, -1), span=(0, -1), types=None):
    """Refuses, before any page of it is decoded, a file that cannot be read
    or declares more than a read may take: the columns at positions (None:
    all) of the row groups holding rows [start, stop) (stop < 0: to the end).
    types: DuckDB's type of each column, for a read through DuckDB."""
    most = _most()
    got, why, chunks = reader.parquet_declared(readable, positions, rows[0], rows[1], span[0], span[1], most)
    if why is not None:
        raise ParquetError("Cannot read parquet file '%s': %s" % (shown, why), why)
    if got > most:
        raise _too_large(shown, got)
    if types is None:
        return
    # what DuckDB's read takes beyond the data, whatever the file
    if got + _DUCK_READ_BYTES > most:
        raise _too_large(shown)
    got += _DUCK_READ_BYTES
    # DuckDB copies a dictionary's entry into each row of its chunks, a
    # chunk on each thread and one waiting: a few long entries in a small
    # page become gigabytes. A thread reads one row group at a time, so a
    # file of one row group has one chunk made and one waiting, on any
    # machine. Where the longest an entry could be is too long, the longest
    # there is counts.
    if not any(chunks) or got + 2 * sum(chunks) <= most:
        return
    at_once = min(os.cpu_count() or 1, _groups_read(reader, readable, shown, rows)) + 1
    if got + at_once * sum(chunks) <= most:
        return
    for pos, bound in zip(range(len(chunks)) if positions is None else positions, chunks):
        if bound and types[pos] in ("VARCHAR", "BLOB"):
            longest = reader.parquet_longest(readable, pos, types[pos] == "VARCHAR", *rows)
            bound = min(bound, _DUCK_CHUNK_ROWS * longest)
        got += at_once * bound
    if got > most:
        raise _too_large(shown, got)


def _groups_read(reader, readable, shown, rows):
    """Row groups holding rows [start, stop) (stop < 0: to the end)."""
    start, stop, first, n = rows[0], rows[1], 0, 0
    for size in _row_groups(reader, readable, shown):
        if first + size > start and (stop < 0 or first < stop):
            n += 1
        first += size
    return max(n, 1)


def _duck(readable, shown):
    """hlv_native, for a file DuckDB may read: the footer judged first (a
    damaged one never reaches DuckDB), DuckDB's reads bound to the limit."""
    native = _native()
    _judge(native, readable, shown, [], (0, 0))
    native.parquet_read_memory(_most() / _MIB)
    return native


def _duck_failed(native, e, shown):
    if isinstance(e, native.ParquetTooLarge) or "Out of Memory" in str(e):
        return _too_large(shown)
    return _unreadable(shown, e)


def _native():
    try:
        import hlv_native
    except ImportError as e:
        raise ParquetError("The native parquet module is not available: %s" % e) from e
    return hlv_native


def plain_reader():
    """The reader of the native writer's files: hlv_plain, which leaves
    DuckDB unloaded, where it is built; hlv_native otherwise."""
    try:
        import hlv_plain
    except ImportError:
        return _native()
    return hlv_plain


def _tz_meta(name, tz):
    from pandas._libs.tslibs import timezones

    key = getattr(tz, "key", None)
    if isinstance(key, str):
        return {"zoneinfo": key}
    if isinstance(tz, datetime.timezone):
        return {"offset": tz.utcoffset(None).total_seconds()}
    if timezones.is_utc(tz):
        return {"name": "UTC"}
    found = timezones.get_timezone(tz)
    if isinstance(found, str):
        return {"name": found}
    offset = tz.utcoffset(None) if hasattr(tz, "utcoffset") else None
    if offset is not None and type(tz).__name__ == "FixedOffset":
        return {"pytz_offset_minutes": offset.total_seconds() / 60}
    raise ParquetError("Column '%s' has a time zone that cannot be stored: %r" % (name, tz))


def _tz_from_meta(meta):
    if "zoneinfo" in meta:
        import zoneinfo

        return zoneinfo.ZoneInfo(meta["zoneinfo"])
    if "offset" in meta:
        return datetime.timezone(datetime.timedelta(seconds=meta["offset"]))
    if "pytz_offset_minutes" in meta:
        import pytz

        return pytz.FixedOffset(int(meta["pytz_offset_minutes"]))
    return meta["name"]


def _null_kind(value):
    if value is None:
        return "none"
    if value is pd.NA:
        return "na"
    if value is pd.NaT:
        return "nat"
    return "nan"


_NULL_VALUES = {"none": None, "na": pd.NA, "nat": pd.NaT, "nan": np.nan}


def _text_nulls(values, mask):
    """Which missing value stands where in an object text column."""
    rows = np.flatnonzero(mask)
    if not len(rows):
        return {}
    kinds = [_null_kind(v) for v in values[rows]]
    counts = {}
    for k in kinds:
        counts[k] = counts.get(k, 0) + 1
    default = max(counts, key=counts.get)
    meta = {"null": default}
    if len(counts) > 1:
        meta["null_rows"] = {
            k: [int(r) for r, kk in zip(rows, kinds) if kk == k] for k in counts if k != default
        }
    return meta


_KIND_NULLS = {1: "none", 2: "nan", 3: "na"}


_kept = threading.local()


@contextmanager
def kinds_kept():
    """Within it, text_kinds of the same array is worked out once: a save
    asks it of each text column twice, as it encodes and as it writes. For
    a caller that leaves the frame as it is meanwhile."""
    outer = getattr(_kept, "kinds", None)
    _kept.kinds = {} if outer is None else outer
    try:
        yield
    finally:
        _kept.kinds = outer


def text_kinds(values):
    """Per row of an object array, 0 for a str and 1, 2, 3 for None, a float
    NaN, pd.NA; None where it holds anything else (or the native module is
    not there). Every core looks, none of them at a Python level."""
    try:
        import hlv_native
    except ImportError:
        return None
    if not isinstance(values, np.ndarray) or values.dtype != object or values.ndim != 1:
        return None
    values = np.ascontiguousarray(values)
    kept = getattr(_kept, "kinds", None)
    if kept is None:
        return hlv_native.parquet_text_kinds(values, pd.NA)
    # the array is held with its answer, so its buffer is not another's meanwhile
    key = (values.__array_interface__["data"][0], len(values))
    if key not in kept:
        kept[key] = (values, hlv_native.parquet_text_kinds(values, pd.NA))
    return kept[key][1]


def _kinds_nulls(kinds):
    """_text_nulls of a column whose text_kinds are known."""
    if not kinds.any():
        return {}
    counts = np.bincount(kinds, minlength=4)
    present = [k for k in _KIND_NULLS if counts[k]]
    if not present:
        return {}
    present.sort(key=lambda k: int(np.argmax(kinds == k)))  # in the order they are met
    default = max(present, key=lambda k: counts[k])
    meta = {"null": _KIND_NULLS[default]}
    if len(present) > 1:
        meta["null_rows"] = {_KIND_NULLS[k]: np.flatnonzero(kinds == k).tolist() for k in present if k != default}
    return meta


def _encode_column(name, series):
    """(native column, metadata) for one column, or ParquetError."""
    from pandas.core.arrays.masked import BaseMaskedArray

    dtype = series.dtype
    arr = series.array
    meta = {"name": name, "dtype": str(dtype)}
    if isinstance(dtype, pd.DatetimeTZDtype):
        meta["kind"] = "datetimetz"
        meta["tz"] = _tz_meta(name, dtype.tz)
        data = np.ascontiguousarray(arr.asi8)
        return (name, "timestamp_ns", data, np.asarray(arr.isna())), meta
    if isinstance(dtype, pd.StringDtype):
        meta["kind"] = "string"
        meta["storage"] = getattr(dtype, "storage", "python")
        values = np.asarray(arr, dtype=object)
        return (name, "varchar", values, np.asarray(pd.isna(values))), meta
    if isinstance(arr, BaseMaskedArray):
        data = np.ascontiguousarray(arr._data)
        if data.dtype.name not in _NUMPY_KINDS:
            raise ParquetError("Column '%s' has dtype %s, which cannot be written to parquet" % (name, dtype))
        meta["kind"] = "masked"
        return (name, data.dtype.name, data, np.ascontiguousarray(arr._mask)), meta
    if isinstance(dtype, np.dtype):
        values = series.to_numpy()
        if dtype.name in _NUMPY_KINDS:
            meta["kind"] = "numpy"
            return (name, dtype.name, np.ascontiguousarray(values), None), meta
        if dtype.kind in "Mm":
            if np.datetime_data(dtype)[0] != "ns":
                values = values.astype(dtype.kind + "8[ns]")
            meta["kind"] = "datetime" if dtype.kind == "M" else "timedelta"
            ints = np.ascontiguousarray(values.view("i8"))
            mask = ints == _INT64_NAT
            return (name, "timestamp_ns" if dtype.kind == "M" else "int64", ints, mask), meta
        if dtype.kind == "O":
            values = np.ascontiguousarray(values)
            kinds = text_kinds(values)
            if kinds is not None:
                meta["kind"] = "text"
                meta.update(_kinds_nulls(kinds))
                return (name, "varchar", values, kinds != 0 if kinds.any() else None), meta
            inferred = pd.api.types.infer_dtype(values, skipna=True)
            if inferred not in ("string", "empty"):
                raise ParquetError(
                    "Column '%s' is an object column holding %s values; only object columns of text "
                    "(str) can be written to parquet" % (name, inferred))
            values = np.ascontiguousarray(values)
            mask = np.asarray(pd.isna(values))
            meta["kind"] = "text"
            meta.update(_text_nulls(values, mask))
            return (name, "varchar", values, mask), meta
    raise ParquetError("Column '%s' has dtype %s, which cannot be written to parquet" % (name, dtype))


def _first_line(error):
    # DuckDB appends the statement and a caret; the first part says it all.
    return str(error).split("\n\n")[0].strip()


def _check_path(path):
    path = os.fspath(path)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    if "\0" in path:
        raise ParquetError("A parquet path cannot contain a NUL character")
    # Absolute: DuckDB expands a leading "~" and reads "proto://" as remote.
    return os.path.abspath(path)


def _plain(columns, nrows):
    """Whether the native writer can take these columns: numbers and text."""
    return bool(nrows) and all(kind in _PLAIN_TYPES for _, kind, _, _ in columns)


def _prepare(df, row_group_size):
    """(native columns, rows, metadata json) of df, or ParquetError."""
    if not isinstance(df, pd.DataFrame):
        raise ParquetError("write_frame needs a DataFrame, not %s" % type(df).__name__)
    if row_group_size is not None and int(row_group_size) < 1:
        raise ParquetError("row_group_size must be at least 1")
    names = [str(label) for label in df.columns]
    seen = set()
    for n in names:
        if n in seen:
            raise ParquetError("Column names must be unique in text form: '%s' appears more than once" % n)
        if "\0" in n:
            raise ParquetError("Column name %r contains a NUL character" % n)
        seen.add(n)
    nrows = len(df)
    columns, metas = [], []
    for i, name in enumerate(names):
        col, meta = _encode_column(name, df.iloc[:, i])
        columns.append(col)
        metas.append(meta)
    if not columns:
        columns.append((_ROWS_COLUMN, "bool", np.zeros(nrows, dtype=bool), np.ones(nrows, dtype=bool)))
    return columns, nrows, json.dumps({"format": _FORMAT, "nrows": nrows, "columns": metas})


def write_frame(df, path, row_group_size=None, atomic=True):
    """Writes df to a parquet file at path (see the module's notes);
    atomic=False writes straight into path (a folder of the caller's own)."""
    columns, nrows, meta_json = _prepare(df, row_group_size)
    path = _check_path(path)
    native = _native()
    plain = _plain(columns, nrows)

    def write(target):
        try:
            # An atomic write syncs the file next: its writeback starts as it is written.
            # A text too large for the native writer's pages goes to DuckDB.
            if not (plain and native.parquet_write_plain(target, columns, nrows, meta_json,
                                                         int(row_group_size or 0), writeback=atomic)):
                native.parquet_write(target, columns, nrows, meta_json, int(row_group_size or 0))
                native.parquet_seal(target)
        except native.DuckDBError as e:
            raise ParquetError("Cannot write parquet file '%s': %s" % (path, _first_line(e))) from None

    if atomic:
        _atomic.write_atomic(path, write)
    else:
        write(path)


def write_into(df, path, at, writeback=False):
    """Writes df as parquet into the file at path from offset at on (a
    member of an archive laid out by the caller): (size, CRC-32), or None
    when only DuckDB can write this frame (write_frame then does)."""
    columns, nrows, meta_json = _prepare(df, None)
    if not _plain(columns, nrows):
        return None
    return _native().parquet_write_plain(os.fspath(path), columns, nrows, meta_json, 0, writeback=writeback, at=at)


@contextmanager
def _readable(path):
    """A path DuckDB reads as this one file: it would expand glob characters."""
    path = _check_path(path)
    if not os.path.exists(path):
        raise FileNotFoundError("No such parquet file: '%s'" % path)
    if os.path.isdir(path):
        raise ParquetError("'%s' is a folder, not a parquet file" % path)
    if not any(c in path for c in "*?[]{}"):
        yield path
        return
    folder = tempfile.mkdtemp(prefix="hlv-parquet-")
    try:
        link = os.path.join(folder, "frame.parquet")
        os.symlink(path, link)
        yield link
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class _File:
    """What a file holds: column names and types, our metadata if any."""

    def __init__(self, native, path, shown, plain=None):
        if plain is not None:
            # (metadata, column count) of a file the native writer made
            self.schema = [("", "")] * plain[1]
            kv = {_META_KEY: plain[0]}
        else:
            try:
                self.schema = native.parquet_schema(path)
                kv = native.parquet_kv_metadata(path)
            except native.DuckDBError as e:
                raise _duck_failed(native, e, shown) from None
        self.meta = None
        raw = kv.get(_META_KEY)
        if raw:
            try:
                meta = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError, RecursionError):
                meta = None
            cols = meta.get("columns", []) if isinstance(meta, dict) and meta.get("format") == _FORMAT else None
            # Damaged metadata is ignored rather than trusted.
            if isinstance(cols, list) and all(isinstance(c, dict) and isinstance(c.get("name"), str) for c in cols):
                ncols = len(cols)
                if ncols == len(self.schema) or (ncols == 0 and len(self.schema) == 1):
                    self.meta = meta
        if self.meta is not None:
            self.columns = self.meta["columns"]
        else:
            self.columns = [{"name": n} for n, _ in self.schema]
        self.names = [c["name"] for c in self.columns]

    def positions(self, columns, shown):
        if columns is None:
            return list(range(len(self.columns)))
        if isinstance(columns, str):
            raise ParquetError("columns must be a list of names, not one text")
        index = {n: i for i, n in enumerate(self.names)}
        out = []
        for c in columns:
            if str(c) not in index:
                raise ParquetError("Column '%s' is not in parquet file '%s'" % (c, shown))
            out.append(index[str(c)])
        return out


def _decode_column(kind_name, data, mask, meta, start):
    kind = meta.get("kind")
    if kind == "numpy":
        if mask is not None and kind_name.startswith("float"):
            data[mask] = np.nan
        return data
    if kind == "masked":
        if mask is None:
            mask = np.zeros(len(data), dtype=bool)
        return pd.api.types.pandas_dtype(meta["dtype"]).construct_array_type()(data, mask)
    if kind in ("datetime", "datetimetz", "timedelta"):
        if mask is not None:
            data[mask] = _INT64_NAT
        if kind == "timedelta":
            return data.view("m8[ns]")
        values = data.view("M8[ns]")
        if kind == "datetime":
            return values
        return pd.arrays.DatetimeArray(values, dtype=pd.DatetimeTZDtype(tz=_tz_from_meta(meta["tz"])))
    if kind == "string":
        try:
            dtype = pd.StringDtype(meta.get("storage", "python"))
        except (ImportError, ValueError, TypeError):
            dtype = pd.StringDtype()
        return pd.array(data, dtype=dtype)
    if kind == "text":
        if mask is not None:
            data[mask] = _NULL_VALUES.get(meta.get("null", "none"))
            stop = start + len(data)
            for k, rows in meta.get("null_rows", {}).items():
                rows = np.asarray(rows, dtype=np.int64)
                rows = rows[(rows >= start) & (rows < stop)] - start
                data[rows] = _NULL_VALUES.get(k)
        return data
    return _decode_foreign(kind_name, data, mask)


def _decode(kind_name, data, mask, meta, start):
    """A column by its metadata; by its file type alone, as any other
    writer's, where that metadata is damaged (it is not trusted)."""
    try:
        return _decode_column(kind_name, data, mask, meta, start)
    except (KeyError, TypeError, ValueError, AttributeError, ImportError):
        return _decode_foreign(kind_name, data, mask)


def _decode_foreign(kind_name, data, mask):
    if kind_name == "object":
        return data  # Python values, None where missing
    if kind_name == "timestamp_ns" or kind_name == "timestamp_tz":
        if mask is not None:
            data[mask] = _INT64_NAT
        values = data.view("M8[ns]")
        if kind_name == "timestamp_tz":
            return pd.arrays.DatetimeArray(values, dtype=pd.DatetimeTZDtype(tz="UTC"))
        return values
    if mask is None or kind_name == "varchar":
        return data
    if kind_name.startswith("float"):
        data[mask] = np.nan
        return data
    if kind_name == "bool":
        return pd.arrays.BooleanArray(data, mask)
    return pd.arrays.IntegerArray(data, mask)


def _read_plain(native, readable, shown, columns, row_group, span=(0, -1)):
    """The frame of a file the native writer made, read without DuckDB;
    None for any other file."""
    head = native.parquet_read_plain(readable, [], -1, *span)
    if head is None:
        return None
    info = _File(native, readable, shown, plain=head)
    groups = head[2]
    if info.meta is None or not info.columns or (row_group is not None and not 0 <= row_group < len(groups)):
        return None
    positions = info.positions(columns, shown)
    first = sum(groups[:row_group]) if row_group is not None else 0
    _judge(native, readable, shown, positions,
           (first, first + groups[row_group]) if row_group is not None else (0, -1), span)
    got = native.parquet_read_plain(readable, positions, -1 if row_group is None else row_group, *span)
    if got is None:
        return None
    nrows, cols = got[3], got[4]
    start = sum(groups[:row_group]) if row_group is not None else 0
    data = {}
    for pos, (_, kind_name, values, mask) in zip(positions, cols):
        data[info.names[pos]] = _decode(kind_name, values, mask, info.columns[pos], start)
    return pd.DataFrame(data, index=pd.RangeIndex(nrows), copy=False)


def _plain_rows(native, readable, shown, columns, start, stop):
    """Rows [start, stop) of a file the native writer made, when they lie in
    one row group; None otherwise."""
    head = native.parquet_read_plain(readable, [])
    if head is None:
        return None
    first = 0
    for i, n in enumerate(head[2]):
        if first <= start and stop <= first + n:
            frame = _read_plain(native, readable, shown, columns, i)
            return None if frame is None else frame.iloc[start - first:stop - first].reset_index(drop=True)
        first += n
    return None


def _read(path, columns, row_group, rows=None):
    plain = plain_reader()
    with _readable(path) as readable:
        shown = os.path.abspath(os.fspath(path))
        if rows:
            frame = _plain_rows(plain, readable, shown, columns, *rows)
        else:
            frame = _read_plain(plain, readable, shown, columns, row_group)
        if frame is not None:
            return frame
        native = _duck(readable, shown)
        with _exact_decimals(readable, shown) as (readable, wide):
            return _read_duck(native, readable, shown, columns, row_group, rows, wide)


def _read_duck(native, readable, shown, columns, row_group, rows, wide):
    info = _File(native, readable, shown)
    positions = info.positions(columns, shown)
    start, stop = rows or (0, -1)
    if row_group is not None:
        groups = _row_groups(native, readable, shown)
        if not 0 <= row_group < len(groups):
            raise ParquetError("Parquet file '%s' has no row group %s (it has %d)"
                               % (shown, row_group, len(groups)))
        start = sum(groups[:row_group])
        stop = start + groups[row_group]
    no_columns = info.meta is not None and not info.columns
    _pages.refuse_damaged_pages(native, readable, shown, [] if no_columns else positions, (start, stop),
                                ParquetError, _most())
    _judge(native, readable, shown, [] if no_columns else positions, (start, stop),
           types=[t for _, t in info.schema])
    try:
        nrows, cols = native.parquet_read(readable, [] if no_columns else positions, start, stop)
    except (native.DuckDBError, native.ParquetTooLarge) as e:
        raise _duck_failed(native, e, shown) from None
    except ValueError as e:
        raise _unreadable(shown, e) from None
    if not cols:
        return pd.DataFrame(index=pd.RangeIndex(nrows))
    data = {}
    for pos, (_, kind_name, values, mask) in zip(positions, cols):
        meta = info.columns[pos] if info.meta is not None else {}
        if pos in wide:
            values = _wide_decimals(values, wide[pos])
        data[info.names[pos]] = _decode(kind_name, values, mask, meta, start)
    return pd.DataFrame(data, index=pd.RangeIndex(nrows), copy=False)


@contextmanager
def _exact_decimals(path, shown):
    """(path, {position: scale}): a copy of the file whose decimals wider
    than DuckDB's (it reads them as doubles) read as their bytes, and where
    those columns are; the file itself when it has none."""
    from hlv_engine.sources import parquet_footer
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        f.seek(size - 8)
        n = int.from_bytes(f.read(4), "little")
        f.seek(size - 8 - n)
        footer = f.read(n)
    try:
        wide, changed = parquet_footer.wide_decimals(footer)
    except (ValueError, IndexError) as e:
        reason = str(e) if isinstance(e, ValueError) and str(e) else "its footer cannot be read"
        raise ParquetError("Cannot read parquet file '%s': %s" % (shown, reason), reason) from None
    if not wide:
        yield path, {}
        return
    folder = tempfile.mkdtemp(prefix="hlv-parquet-")
    try:
        copy = os.path.join(folder, "frame.parquet")
        shutil.copyfile(path, copy)
        with open(copy, "r+b") as f:
            f.truncate(size - 8 - n)
            f.seek(size - 8 - n)
            f.write(changed + len(changed).to_bytes(4, "little") + b"PAR1")
        yield copy, wide
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _wide_decimals(values, scale):
    """Decimals of their big-endian two's complement bytes, as DuckDB's
    narrower ones come (1.50 keeps its scale)."""
    out = np.empty(len(values), dtype=object)
    for i, b in enumerate(values):
        if b is not None:
            unscaled = int.from_bytes(b, "big", signed=True)
            out[i] = decimal.Decimal("%dE-%d" % (unscaled, scale) if scale else "%d" % unscaled)
    return out


def _row_groups(native, path, shown):
    try:
        return native.parquet_row_groups(path)
    except native.DuckDBError as e:
        raise _duck_failed(native, e, shown) from None


def read_span(path, offset, size, columns=None, row_group=None):
    """The frame held by the bytes [offset, offset + size) of path (a member
    stored in an archive), the whole of it or one row group, when the native
    writer made them; None otherwise."""
    plain = plain_reader()
    path = os.fspath(path)
    return _read_plain(plain, path, path, columns, None if row_group is None else int(row_group), (offset, size))


def span_row_groups(path, offset, size):
    """Rows in each row group of the bytes [offset, offset + size) of path;
    None where the native writer did not make them."""
    head = plain_reader().parquet_read_plain(os.fspath(path), [], -1, offset, size)
    return None if head is None else list(head[2])


def read_frame(path, columns=None, row_group=None):
    """Reads a parquet file into a DataFrame: all columns or the named ones
    (in the order given), the whole file or one row group."""
    return _read(path, columns, row_group)


def row_group_count(path):
    """Number of row groups in the file (0 when it holds no rows)."""
    plain = plain_reader()
    with _readable(path) as readable:
        head = plain.parquet_read_plain(readable, [])
        if head is not None and sum(head[2]) > 0:
            # the native writer's file: its footer alone, as read_row_group reads it
            return len(head[2])
        shown = os.path.abspath(os.fspath(path))
        return len(_row_groups(_duck(readable, shown), readable, shown))


def row_count(path):
    """Rows in the file, from its row groups' counts: no data is read."""
    with _readable(path) as readable:
        shown = os.path.abspath(os.fspath(path))
        return int(sum(_row_groups(_duck(readable, shown), readable, shown)))


def read_row_group(path, i, columns=None):
    """Row group i of the file as a DataFrame (RangeIndex from 0)."""
    return _read(path, columns, int(i))


def read_rows(path, start, stop, columns=None):
    """Rows start to stop - 1 of the file as a DataFrame (RangeIndex from 0)."""
    start, stop = int(start), int(stop)
    if not 0 <= start <= stop:
        raise ParquetError("No rows from %d to %d" % (start, stop))
    return _read(path, columns, None, (start, stop))


def _empty_column(meta):
    kind = meta["kind"]
    if kind == "numpy":
        if meta["dtype"] not in _NUMPY_KINDS:
            raise ValueError(meta["dtype"])
        return np.empty(0, dtype=meta["dtype"])
    if kind == "masked":
        dtype = pd.api.types.pandas_dtype(meta["dtype"])
        data = np.empty(0, dtype=dtype.numpy_dtype)
        return dtype.construct_array_type()(data, np.zeros(0, dtype=bool))
    return _decode_column("", np.empty(0, dtype=object if kind in ("text", "string") else "i8"), None, meta, 0)


def empty_frame(path):
    """The frame read_frame gives, without its rows, from the file's footer
    alone; None for a file without our metadata, whose types a read settles
    from the data (a column with missing values becomes nullable)."""
    plain = plain_reader()
    with _readable(path) as readable:
        shown = os.path.abspath(os.fspath(path))
        head = plain.parquet_read_plain(readable, [])
        info = _File(plain, readable, shown, plain=head) if head is not None else \
            _File(_duck(readable, shown), readable, shown)
    if info.meta is None or not info.columns:
        return None
    try:
        data = {c["name"]: _empty_column(c) for c in info.columns}
    except (KeyError, TypeError, ValueError, AttributeError, ImportError):
        return None  # damaged metadata: a read falls back to the file's types
    return pd.DataFrame(data, index=pd.RangeIndex(0), copy=False)


def frame_to_bytes(df, row_group_size=None):
    """df as the bytes of a parquet file."""
    folder = tempfile.mkdtemp(prefix="hlv-parquet-")
    try:
        path = os.path.join(folder, "frame.parquet")
        write_frame(df, path, row_group_size, atomic=False)
        with open(path, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def frame_from_bytes(b, columns=None):
    """The DataFrame held by the bytes of a parquet file."""
    if not isinstance(b, (bytes, bytearray, memoryview)):
        raise ParquetError("frame_from_bytes needs bytes, not %s" % type(b).__name__)
    folder = tempfile.mkdtemp(prefix="hlv-parquet-")
    try:
        path = os.path.join(folder, "frame.parquet")
        with open(path, "wb") as f:
            f.write(b)
        try:
            return read_frame(path, columns)
        except ParquetTooLarge as e:
            raise ParquetTooLarge(None, e.reason) from None
        except ParquetError as e:
            raise ParquetError(str(e).replace("parquet file '%s'" % path, "parquet bytes")) from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
