import datetime
import gc
import json
import os
import sys

import numpy as np
import pandas as pd
import pytest

import hlv_native
from hlv_engine.io import parquet as pq

from parquet_support import thrift, varint

N = 6


def _col(values, dtype=None):
    return pd.Series(values, dtype=dtype)


COLUMNS = {
    "int8": _col([-128, 127, 0, 1, 2, 3], "int8"),
    "int16": _col(range(N), "int16"),
    "int32": _col(range(N), "int32"),
    "int64": _col([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0, 1, 2, 3], "int64"),
    "uint8": _col([0, 255, 1, 2, 3, 4], "uint8"),
    "uint16": _col(range(N), "uint16"),
    "uint32": _col(range(N), "uint32"),
    "uint64": _col([0, np.iinfo(np.uint64).max, 1, 2, 3, 4], "uint64"),
    "float32": _col([1.5, np.nan, np.inf, -np.inf, -0.0, 3e38], "float32"),
    "float64": _col([1.5, np.nan, np.inf, -np.inf, -0.0, 1e-308]),
    "bool": _col([True, False, True, True, False, False]),
    "Int64": _col([1, None, 3, None, 5, 6], "Int64"),
    "UInt8": _col([1, None, 3, None, 5, 255], "UInt8"),
    "Float64": _col([1.5, None, np.nan, 2.0, None, 0.0], "Float64"),
    "boolean": _col([True, None, False, None, True, False], "boolean"),
    "text": _col(["a", "", "héllo wörld, a longer text", "😀", "x'y\"z", "\n"]),
    "text_missing": _col(["a", None, np.nan, pd.NA, None, "b"], object),
    "text_all_missing": _col([None] * N, object),
    "string": _col(["a", None, "b", "c", None, "long enough to leave the inline form"], "string"),
    "datetime": _col(pd.to_datetime(["2020-01-01", None, "2021-06-01 12:00:00.123456789",
                                     "1677-09-22", "2262-04-11", "1970-01-01"])),
    "datetime_tz": _col(pd.date_range("2020-03-29 00:30", periods=N, freq="H", tz="Europe/Paris")),
    "datetime_tz_nat": _col(pd.DatetimeIndex(["2020-01-01", None, "2020-01-02", None, "2021-01-01", "2022-01-01"],
                                             tz="UTC")),
    "datetime_fixed_offset": _col(pd.date_range("2020-01-01", periods=N, freq="D",
                                                tz=datetime.timezone(datetime.timedelta(hours=-3, minutes=-30)))),
    "timedelta": _col(pd.to_timedelta([1, None, -3, 86400 * 10**9, 0, 5], unit="ns")),
}


@pytest.mark.parametrize("name", list(COLUMNS))
def test_each_dtype_round_trips_with_its_missing_values(tmp_path, name):
    df = pd.DataFrame({name: COLUMNS[name]})
    path = tmp_path / "f.parquet"
    pq.write_frame(df, path)
    back = pq.read_frame(path)
    pd.testing.assert_frame_equal(back, df)
    # Which missing value stood where is kept, not only that one was missing.
    assert [type(v) for v in back[name].array] == [type(v) for v in df[name].array]


def test_all_dtypes_in_one_frame_through_bytes_columns_and_row_groups():
    df = pd.DataFrame({k: v for k, v in COLUMNS.items()})
    df = pd.concat([df] * 1000, ignore_index=True)
    b = pq.frame_to_bytes(df, row_group_size=2048)
    pd.testing.assert_frame_equal(pq.frame_from_bytes(b), df)
    picked = pq.frame_from_bytes(b, columns=["string", "int8", "datetime_tz"])
    pd.testing.assert_frame_equal(picked, df[["string", "int8", "datetime_tz"]])


# The empty frame from the footer has the columns and dtypes a read gives,
# for the files the native writer lays out (numbers only) and the others.
@pytest.mark.parametrize("names", [list(COLUMNS), ["int32", "int64", "float32", "float64", "bool", "Int64",
                                                   "Float64", "boolean", "datetime"]],
                         ids=["every_dtype", "numbers"])
def test_the_empty_frame_has_the_dtypes_of_a_read(tmp_path, names):
    df = pd.DataFrame({k: COLUMNS[k] for k in names})
    pq.write_frame(df, tmp_path / "f.parquet", row_group_size=2)
    pd.testing.assert_frame_equal(pq.empty_frame(tmp_path / "f.parquet"),
                                  pq.read_row_group(tmp_path / "f.parquet", 0).iloc[:0])


def test_a_file_written_elsewhere_has_no_empty_frame(tmp_path):
    # its dtypes depend on the nulls a read meets
    path = str(tmp_path / "other.parquet")
    hlv_native.parquet_write(path, [("i", "int32", np.array([1, 0], dtype="int32"), np.array([False, True]))],
                             2, "{}")
    assert pq.empty_frame(path) is None


def test_row_groups_read_one_by_one_give_the_frame(tmp_path):
    n = 10_000
    df = pd.DataFrame({"i": np.arange(n), "s": ["v%d" % i for i in range(n)],
                       "t": _col(["a", None] * (n // 2), object)})
    df.loc[5001, "t"] = np.nan  # a second kind of missing value, after the first group
    path = tmp_path / "g.parquet"
    pq.write_frame(df, path, row_group_size=2048)
    count = pq.row_group_count(path)
    assert count > 1
    parts = [pq.read_row_group(path, i) for i in range(count)]
    assert all(isinstance(p.index, pd.RangeIndex) and p.index.start == 0 for p in parts)
    pd.testing.assert_frame_equal(pd.concat(parts, ignore_index=True), df)
    assert pq.read_row_group(path, 1, columns=["s"]).columns.tolist() == ["s"]
    with pytest.raises(pq.ParquetError, match="no row group %d" % count):
        pq.read_row_group(path, count)



@pytest.mark.parametrize("text", [True, False])
def test_row_ranges_give_those_rows_of_the_frame(tmp_path, text):
    # Through the native reader when the rows lie in one group, through DuckDB otherwise.
    n = 10_000
    df = pd.DataFrame({"i": np.arange(n), "f": pd.array([None if i % 7 == 3 else i / 2 for i in range(n)],
                                                        dtype="Float64")})
    if text:
        df["t"] = _col(["a", None] * (n // 2), object)
        df.loc[5001, "t"] = np.nan
    path = tmp_path / "r.parquet"
    pq.write_frame(df, path, row_group_size=2048)
    for start, stop in [(0, 1000), (0, 2048), (2000, 2100), (4096, 6000), (5000, 5002), (9990, 10_000), (7, 7)]:
        pd.testing.assert_frame_equal(pq.read_rows(path, start, stop), df.iloc[start:stop].reset_index(drop=True))
    assert pq.read_rows(path, 0, 10, columns=["i"]).columns.tolist() == ["i"]


_NUMBERS = ["int32", "int64", "float32", "float64", "bool", "Int64", "Float64", "boolean", "datetime"]


@pytest.mark.parametrize("names, rows, row_group_size", [
    (_NUMBERS, 6000, None),       # every plain kind, missing values in several
    (_NUMBERS, 6000, 1000),       # groups split where the missing values are
    (["bool", "boolean"], 13, 5),  # booleans whose bits do not fill a byte
    (["boolean", "Int64"], 5000, 3000),  # groups of whole 2048-row vectors
    (["Int64"], 1, None),
    # texts: dictionary pages where values repeat, plain ones where they do not
    (["text", "text_missing", "text_all_missing", "string", "int64"], 6000, 2048),
])
def test_numbers_written_natively_read_as_duckdb_writes_them(tmp_path, monkeypatch, names, rows, row_group_size):
    base = pd.DataFrame({k: COLUMNS[k] for k in names})
    df = pd.concat([base] * (rows // N + 1), ignore_index=True).iloc[:rows].reset_index(drop=True)
    df["td"] = pd.to_timedelta(np.arange(rows), unit="s")
    df.loc[rows // 2, "td"] = pd.NaT
    df["tz"] = pd.date_range("2020-03-29", periods=rows, freq="min", tz="Europe/Paris")
    df["TD"] = df["td"].isna()  # names DuckDB renames on reading: "TD" beside "td", ""
    df[""] = np.arange(rows, dtype="float64")
    native, duck = tmp_path / "native.parquet", tmp_path / "duck.parquet"
    with monkeypatch.context() as m:
        # Taking DuckDB's way here would hide a fault of the native writer.
        m.setattr(hlv_native, "parquet_write", None)
        pq.write_frame(df, native, row_group_size)
    monkeypatch.setattr(pq, "_plain", lambda columns, nrows: False)
    pq.write_frame(df, duck, row_group_size)
    # Ours are read natively, DuckDB's files and ours through DuckDB as before.
    assert hlv_native.parquet_read_plain(str(native), list(range(df.shape[1]))) is not None
    assert hlv_native.parquet_read_plain(str(duck), [0]) is None
    pd.testing.assert_frame_equal(pq.read_frame(native), df, check_exact=True)
    pd.testing.assert_frame_equal(pq.read_frame(duck), df, check_exact=True)
    with monkeypatch.context() as m:
        m.setattr(hlv_native, "parquet_read_plain", lambda *a: None)
        pd.testing.assert_frame_equal(pq.read_frame(native), df, check_exact=True)
    picked = list(df.columns[::-2])
    pd.testing.assert_frame_equal(pq.read_frame(native, picked), df[picked], check_exact=True)
    assert hlv_native.parquet_schema(str(native)) == hlv_native.parquet_schema(str(duck))
    # DuckDB gives its pages no checksum: the file's own is in its footer
    kv = hlv_native.parquet_kv_metadata(str(duck))
    assert kv.pop(b"halvora_crc32").isdigit()
    assert hlv_native.parquet_kv_metadata(str(native)) == kv
    groups = [pq.read_row_group(native, i) for i in range(pq.row_group_count(native))]
    pd.testing.assert_frame_equal(pd.concat(groups, ignore_index=True), df, check_exact=True)


_I64 = np.iinfo(np.int64)
_STEPS = 5000  # three row groups of 2048 rows, the last one short


@pytest.mark.parametrize("name, values", [
    ("counting", np.arange(_STEPS, dtype=np.int64) * 3 - 7),
    ("constant", np.full(_STEPS, -5, dtype=np.int64)),
    # steps of one that wrap past the largest value into the smallest
    ("wrapping", (np.arange(_STEPS, dtype=np.uint64) + np.uint64(_I64.max - 99)).view(np.int64)),
    ("small range", np.random.default_rng(3).integers(-40, 40, _STEPS)),
    ("wide steps", np.random.default_rng(4).integers(-(1 << 61), 1 << 61, _STEPS)),
    ("one value", np.arange(1, dtype=np.int64)),
    ("times", pd.date_range("1677-09-22", periods=_STEPS, freq="37s")),
])
@pytest.mark.parametrize("missing", [False, True])
def test_integers_written_as_steps_read_back_exactly(tmp_path, monkeypatch, name, values, missing):
    s = pd.Series(values)
    if missing:
        s = s.astype("Int64") if s.dtype.kind == "i" else s.copy()
        s.iloc[[i for i in (0, 1, 130, len(s) - 1) if i < len(s)]] = None
        s.iloc[2048:2048 + 300] = None  # a run longer than a block
    df = pd.DataFrame({"x": s})
    path = tmp_path / "steps.parquet"
    with monkeypatch.context() as m:
        m.setattr(hlv_native, "parquet_write", None)
        pq.write_frame(df, path, 2048)
    assert hlv_native.parquet_read_plain(str(path), [0]) is not None
    if name in ("counting", "constant", "wrapping", "small range", "times"):
        # encoded as steps: far fewer bytes than eight a value
        assert path.stat().st_size < len(df) * 2
    pd.testing.assert_frame_equal(pq.read_frame(path), df, check_exact=True)
    groups = [pq.read_row_group(path, i) for i in range(pq.row_group_count(path))]
    pd.testing.assert_frame_equal(pd.concat(groups, ignore_index=True), df, check_exact=True)
    # what DuckDB makes of the same file
    monkeypatch.setattr(hlv_native, "parquet_read_plain", lambda *a: None)
    pd.testing.assert_frame_equal(pq.read_frame(path), df, check_exact=True)


def test_a_text_repeated_down_a_column_reads_as_one_object(tmp_path):
    words = ["red", "gréen", "", "a text longer than twelve bytes"]
    df = pd.DataFrame({"s": _col(words * 3000, object)})
    path = tmp_path / "w.parquet"
    pq.write_frame(df, path, row_group_size=4096)
    back = pq.read_frame(path)
    pd.testing.assert_frame_equal(back, df)
    assert len({id(v) for v in back["s"]}) == len(words)


@pytest.mark.parametrize("df", [
    pd.DataFrame({"a": _col([], "int32"), "s": _col([], object), "t": _col([], "M8[ns]"),
                  "I": _col([], "Int64"), "z": _col([], "datetime64[ns, Asia/Tokyo]")}),
    pd.DataFrame(index=pd.RangeIndex(7)),
    pd.DataFrame(),
], ids=["no_rows", "no_columns", "nothing"])
def test_empty_frames_keep_their_shape_and_dtypes(tmp_path, df):
    path = tmp_path / "e.parquet"
    pq.write_frame(df, path)
    back = pq.read_frame(path)
    assert back.shape == df.shape
    pd.testing.assert_series_equal(back.dtypes, df.dtypes)
    if len(df) == 0:
        assert pq.row_group_count(path) == 0


def test_names_are_text_and_survive_what_duckdb_would_rename(tmp_path):
    df = pd.DataFrame([[1, 2, 3, 4, 5]], columns=["A", "a", "", 'qu"o\'te', 7])
    path = tmp_path / "n.parquet"
    pq.write_frame(df, path)
    back = pq.read_frame(path)
    assert back.columns.tolist() == ["A", "a", "", 'qu"o\'te', "7"]
    assert back.values.tolist() == [[1, 2, 3, 4, 5]]
    assert pq.read_frame(path, columns=["a", "7"]).values.tolist() == [[2, 5]]
    with pytest.raises(pq.ParquetError, match="Column 'b' is not in"):
        pq.read_frame(path, columns=["b"])


def test_index_is_not_written(tmp_path):
    df = pd.DataFrame({"x": [1, 2]}, index=["r1", "r2"])
    pq.write_frame(df, tmp_path / "i.parquet")
    back = pq.read_frame(tmp_path / "i.parquet")
    assert back.index.equals(pd.RangeIndex(2))


@pytest.mark.parametrize("df, message", [
    (pd.DataFrame({"mix": [1, "a"]}), "Column 'mix' is an object column holding mixed"),
    (pd.DataFrame({"ints": _col([1, 2], object)}), "Column 'ints' is an object column holding integer"),
    (pd.DataFrame({"raw": [b"a", b"b"]}), "Column 'raw' is an object column holding bytes"),
    (pd.DataFrame({"cat": pd.Categorical(["a", "b"])}), "Column 'cat' has dtype category"),
    (pd.DataFrame({"c": [1 + 2j]}), "Column 'c' has dtype complex128"),
    (pd.DataFrame({"h": _col([1.0], "float16")}), "Column 'h' has dtype float16"),
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), "unique in text form: 'a'"),
    (pd.DataFrame([[1, 2]], columns=[1, "1"]), "unique in text form: '1'"),
])
def test_what_cannot_be_carried_fails_naming_the_column(tmp_path, df, message):
    with pytest.raises(pq.ParquetError, match=message):
        pq.write_frame(df, tmp_path / "x.parquet")
    assert not os.listdir(tmp_path)


def test_a_failed_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "keep.parquet"
    pq.write_frame(pd.DataFrame({"s": ["old"]}), path)
    # A lone surrogate cannot be encoded: found only while the text is copied.
    with pytest.raises(ValueError, match="Column 's' holds text that is not valid Unicode at row 2"):
        pq.write_frame(pd.DataFrame({"s": ["new", "bad\ud800"]}), path)
    assert pq.read_frame(path)["s"].tolist() == ["old"]
    assert os.listdir(tmp_path) == ["keep.parquet"]


def test_bad_files_and_bytes_fail_clearly(tmp_path):
    good = pq.frame_to_bytes(pd.DataFrame({"x": np.arange(10_000)}))
    for bad in [b"", b"not a parquet file at all", good[: len(good) // 2], good[:-10], good[:4] + good[40:]]:
        with pytest.raises(pq.ParquetError, match="Cannot read parquet bytes"):
            pq.frame_from_bytes(bad)
    path = tmp_path / "cut.parquet"
    path.write_bytes(good[:-10])
    with pytest.raises(pq.ParquetError, match="Cannot read parquet file '%s'" % path):
        pq.read_frame(path)
    with pytest.raises(pq.ParquetError):
        pq.row_group_count(path)
    with pytest.raises(FileNotFoundError, match="No such parquet file"):
        pq.read_frame(tmp_path / "missing.parquet")
    with pytest.raises(pq.ParquetError, match="is a folder"):
        pq.read_frame(tmp_path)
    with pytest.raises(pq.ParquetError, match="needs bytes"):
        pq.frame_from_bytes("text")


def _zstd(data):
    import ctypes
    lib = ctypes.CDLL("libzstd.so.1")
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compress.restype = ctypes.c_size_t
    out = ctypes.create_string_buffer(lib.ZSTD_compressBound(ctypes.c_size_t(len(data))))
    n = lib.ZSTD_compress(out, ctypes.c_size_t(len(out)), data, ctypes.c_size_t(len(data)), 1)
    return out.raw[:n]


def _plain_file(rows=(3, 2), shared=False, footer=None, meta=None, zstd=False, says_raw=None, says_chunk_raw=None,
                values=None):
    """A file laid out as the native writer lays one int64 column out, its
    row groups of the given sizes, every one the values 0, 1, ... (or
    values(n)); shared: every group's chunk is the first one's bytes;
    footer: these bytes as the footer; meta: the text of our metadata;
    zstd: the pages compressed, says_raw(raw) the size their headers claim
    once decompressed, says_chunk_raw(raw) the chunks' footer entries."""
    data, chunks = bytearray(b"PAR1"), []
    for n in rows[:1] if shared else rows:
        values_ = (values(n) if values else np.arange(n, dtype="<i8")).tobytes()
        levels = varint(n << 1) + b"\x01"
        body = len(levels).to_bytes(4, "little") + levels + values_
        raw, body = len(body), _zstd(body) if zstd else body
        said = says_raw(raw) if says_raw else raw
        head = thrift({1: ("i32", 0), 2: ("i32", said), 3: ("i32", len(body)),
                        5: {1: ("i32", n), 2: ("i32", 0), 3: ("i32", 3), 4: ("i32", 3)}})[1]
        chunks.append((len(data), len(head) + len(body), len(head) + raw))
        data += head + body
    groups = []
    for g, n in enumerate(rows):
        offset, size, raw = chunks[0 if shared else g]
        raw = says_chunk_raw(raw) if says_chunk_raw else raw
        chunk = {1: ("i32", 2), 2: [("i32", 0), ("i32", 3)], 3: ["x"], 4: ("i32", 6 if zstd else 0), 5: n, 6: raw,
                 7: size, 9: offset}
        groups.append({1: [{2: offset, 3: chunk}], 2: size, 3: n})
    if meta is None:
        meta = json.dumps({"format": 1, "nrows": sum(rows),
                           "columns": [{"name": "x", "dtype": "int64", "kind": "numpy"}]})
    if footer is None:
        footer = thrift({1: ("i32", 1), 2: [{4: "duckdb_schema", 5: ("i32", 1)}, {1: ("i32", 2), 3: ("i32", 1), 4: "x"}],
                          3: sum(rows), 4: groups, 5: [{1: "halvora", 2: meta}], 6: "halvora"})[1]
    return bytes(data + footer + len(footer).to_bytes(4, "little") + b"PAR1")


@pytest.mark.parametrize("zstd", [False, True], ids=["uncompressed", "zstd"])
def test_a_file_laid_out_as_ours_is_read_natively(tmp_path, zstd):
    # The tables below damage this file; it must be one the native reader
    # takes, as earlier versions wrote it (uncompressed) and as it is now.
    path = tmp_path / "ours.parquet"
    path.write_bytes(_plain_file(zstd=zstd))
    assert hlv_native.parquet_read_plain(str(path), [0]) is not None
    pd.testing.assert_frame_equal(pq.read_frame(path), pd.DataFrame({"x": [0, 1, 2, 0, 1]}), check_exact=True)


def test_frames_are_written_compressed_and_duckdb_reads_them(tmp_path, monkeypatch):
    n = 100_000
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"f": rng.integers(0, 100, n) / 4, "t": np.array(["ab", "cd", "ef"], dtype=object)[
        rng.integers(0, 3, n)], "i": rng.integers(0, 7, n)})
    path = tmp_path / "ours.parquet"
    pq.write_frame(df, path)
    assert os.path.getsize(path) < 4 * n  # the floats alone are 8 bytes a row
    monkeypatch.setattr(hlv_native, "parquet_read_plain", lambda *a: None)
    pd.testing.assert_frame_equal(pq.read_frame(path), df, check_exact=True)


_ZEROS = dict(rows=(300_000,), zstd=True, values=lambda n: np.zeros(n, dtype="<i8"))


@pytest.mark.parametrize("damaged", [
    # a page that decompresses to other than the size its header claims
    pytest.param(_plain_file(zstd=True, says_raw=lambda raw: raw + 1), id="page_longer"),
    pytest.param(_plain_file(zstd=True, says_raw=lambda raw: raw - 1), id="page_shorter"),
    # a few bytes standing for many times their size: once decompressed,
    # a file could ask for any amount of memory
    pytest.param(_plain_file(**_ZEROS), id="page_expands_past_the_bound"),
    pytest.param(_plain_file(zstd=True, says_chunk_raw=lambda raw: raw * 10**6), id="chunk_claims_too_much"),
])
def test_compressed_pages_are_held_to_their_sizes(tmp_path, damaged):
    path = tmp_path / "damaged.parquet"
    path.write_bytes(damaged)
    assert hlv_native.parquet_read_plain(str(path), [0]) is None


@pytest.mark.parametrize("damaged", [
    # fields nested deeper than any footer: once a crash, the stack overflowed
    pytest.param(_plain_file(footer=b"\x1c" * 200_000 + b"\0" * 200_001), id="nested"),
    # row groups claiming one chunk's bytes again and again: once 100 times
    # the file's size in memory (and more with more groups)
    pytest.param(_plain_file(rows=(100_000,) * 100, shared=True), id="shared_chunk"),
])
def test_damaged_files_of_ours_are_refused_natively(tmp_path, damaged):
    path = tmp_path / "damaged.parquet"
    path.write_bytes(damaged)
    assert hlv_native.parquet_read_plain(str(path), []) is None
    assert hlv_native.parquet_read_plain(str(path), [0]) is None


@pytest.mark.parametrize("column", [
    {"kind": "masked"},
    {"kind": "masked", "dtype": "no such dtype"},
    {"kind": "datetimetz"},
    {"kind": "datetimetz", "tz": {"zoneinfo": "No/Where"}},
    {"kind": "datetimetz", "tz": {"zoneinfo": "../../../etc/passwd"}},
    {"kind": "datetimetz", "tz": {"offset": "a"}},
    {"kind": "text", "null_rows": {"nan": "abc"}},
    "[" * 100_000,  # the whole text: once a RecursionError
])
def test_damaged_metadata_is_ignored_not_raised(tmp_path, column):
    # Once a KeyError, TypeError or ValueError out of read_frame.
    meta = column if isinstance(column, str) else json.dumps(
        {"format": 1, "nrows": 5, "columns": [dict(column, name="x")]})
    path = tmp_path / "meta.parquet"
    path.write_bytes(_plain_file(meta=meta))
    pd.testing.assert_frame_equal(pq.read_frame(path), pd.DataFrame({"x": [0, 1, 2, 0, 1]}), check_exact=True)


def test_a_path_with_glob_characters_is_that_one_file(tmp_path):
    pq.write_frame(pd.DataFrame({"x": [1]}), tmp_path / "a[1]*.parquet")
    pq.write_frame(pd.DataFrame({"x": [2]}), tmp_path / "a1x.parquet")
    assert pq.read_frame(tmp_path / "a[1]*.parquet")["x"].tolist() == [1]
    assert pq.row_group_count(tmp_path / "a[1]*.parquet") == 1


def test_files_written_elsewhere_read_with_nullable_dtypes(tmp_path):
    # Columns as another writer leaves them: nulls in any column, no metadata.
    path = str(tmp_path / "other.parquet")
    mask = np.array([False, True, False])
    hlv_native.parquet_write(path, [
        ("i", "int32", np.array([1, 0, 3], dtype="int32"), mask),
        ("b", "bool", np.array([True, False, False]), mask),
        ("f", "float64", np.array([1.5, 0.0, 2.5]), mask),
        ("s", "varchar", np.array(["a", None, "c"], dtype=object), mask),
        ("t", "timestamp_ns", np.array([0, 0, 86400 * 10**9], dtype="int64"), mask),
    ], 3, "{}")
    back = pq.read_frame(path)
    expected = pd.DataFrame({
        "i": _col([1, None, 3], "Int32"),
        "b": _col([True, None, False], "boolean"),
        "f": [1.5, np.nan, 2.5],
        "s": ["a", None, "c"],
        "t": pd.to_datetime(["1970-01-01", None, "1970-01-02"]),
    })
    pd.testing.assert_frame_equal(back, expected)


def test_texts_many_distinct_values_and_a_lone_surrogate(tmp_path):
    n = 130_000  # two row groups: the second's values met again in the first
    df = pd.DataFrame({"u": np.array(["v%d" % (i % 100_000) for i in range(n)], dtype=object),
                       "w": np.array(["\u4e00%d" % i for i in range(n)], dtype=object),
                       # equal in their first 16 bytes, told apart by the rest
                       "l": np.array(["a text longer than its head %d" % (i % 100_000) for i in range(n)],
                                     dtype=object)})
    path = tmp_path / "u.parquet"
    pq.write_frame(df, path)
    assert hlv_native.parquet_read_plain(str(path), [0]) is not None
    back = pq.read_frame(path)
    # equal texts of the file are one str, as they were in the frame, held
    # by its two rows (and getrefcount's argument)
    u = back["u"].to_numpy()
    same, held = u[0] is u[100_000], sys.getrefcount(u[0])
    assert same and held == 3
    long = back["l"].to_numpy()
    assert long[7] is long[100_007] and len({id(v) for v in long}) == 100_000
    pd.testing.assert_frame_equal(back, df, check_exact=True)
    bad = pd.DataFrame({"s": pd.Series(["a", "b\ud800"], dtype=object)})
    with pytest.raises(ValueError, match="not valid Unicode at row 2"):
        pq.write_frame(bad, tmp_path / "bad.parquet")


def test_reading_texts_leaves_references_as_they_were(tmp_path):
    df = pd.DataFrame({"t": pd.Series(["a", None, "b" * 20, None] * 50_000, dtype=object)})
    pq.write_frame(df, tmp_path / "r.parquet")
    gc.collect()
    before = sys.getrefcount(None)
    back = pq.read_frame(tmp_path / "r.parquet")
    # a few more are the interpreter's own
    assert 0 <= sys.getrefcount(None) - (before + 100_000) < 20
    del back
    gc.collect()
    assert abs(sys.getrefcount(None) - before) < 20
