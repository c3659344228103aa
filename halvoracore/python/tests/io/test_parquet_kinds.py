"""Parquet files of kinds a frame has no dtype for, written by the project's
DuckDB, load as object columns of DuckDB's values: binary as bytes, DECIMAL
as Decimal, LIST as list, STRUCT and MAP as dict; they survive a ".ws" save
and reopen, and export as to_csv writes them. What no frame holds is
refused in the user's words."""
import datetime
import struct
from decimal import Decimal as D

import numpy as np
import pandas as pd
import pytest

from duckdb_support import write_parquet
from hlv_engine import api
from hlv_engine.errors import EngineError
from hlv_engine.io import parquet as pq

UTC = datetime.timezone.utc

# (SQL type, three rows as SQL, the values DuckDB's Python client gives)
KINDS = {
    "binary": ("BLOB", ["'\\x00ab\\xFF'", "''", "NULL"], [b"\x00ab\xff", b"", None]),
    "decimal_int32": ("DECIMAL(5,2)", ["1.5", "-0.01", "NULL"], [D("1.50"), D("-0.01"), None]),
    "decimal_int64": ("DECIMAL(18,4)", ["12345678901234.5678", "0", "NULL"],
                      [D("12345678901234.5678"), D("0.0000"), None]),
    "decimal_wide": ("DECIMAL(38,10)", ["-1234567890123456789012345678.0123456789", "0.0000000001", "NULL"],
                     [D("-1234567890123456789012345678.0123456789"), D("1E-10"), None]),
    "decimal_whole": ("DECIMAL(9,0)", ["42", "-7", "NULL"], [D("42"), D("-7"), None]),
    "list": ("INTEGER[]", ["[1, NULL, 3]", "[]", "NULL"], [[1, None, 3], [], None]),
    "list_of_lists": ("VARCHAR[][]", ["[['a'], [NULL, 'b']]", "[[]]", "NULL"], [[["a"], [None, "b"]], [[]], None]),
    "struct": ("STRUCT(b VARCHAR, a DOUBLE)", ["{'b': 'x', 'a': 1.5}", "{'b': NULL, 'a': NULL}", "NULL"],
               [{"b": "x", "a": 1.5}, {"b": None, "a": None}, None]),
    "map": ("MAP(INTEGER, VARCHAR)", ["MAP {2: 'two', 1: NULL}", "MAP {}", "NULL"], [{2: "two", 1: None}, {}, None]),
    "map_of_lists": ("MAP(VARCHAR, BIGINT[])", ["MAP {'k': [1, 2]}", "MAP {'': NULL}", "NULL"],
                     [{"k": [1, 2]}, {"": None}, None]),
    "list_of_structs": ("STRUCT(x INTEGER, m MAP(VARCHAR, DECIMAL(4,1)))[]",
                        ["[{'x': 1, 'm': MAP {'a': 2.5}}, NULL]", "[{'x': NULL, 'm': NULL}]", "NULL"],
                        [[{"x": 1, "m": {"a": D("2.5")}}, None], [{"x": None, "m": None}], None]),
    # every kind of value inside one
    "struct_of_scalars": (
        "STRUCT(t BOOLEAN, i TINYINT, u UBIGINT, f FLOAT, d DATE, ts TIMESTAMP, ns TIMESTAMP_NS, "
        "tz TIMESTAMPTZ, b BLOB, s VARCHAR)",
        ["{'t': true, 'i': -5, 'u': 18446744073709551615, 'f': 0.25, 'd': DATE '2020-02-29', "
         "'ts': TIMESTAMP '2020-01-02 03:04:05.123456', 'ns': TIMESTAMP_NS '1900-01-02 03:04:05.123456789', "
         "'tz': TIMESTAMPTZ '2020-01-02 03:04:05+00', 'b': '\\xAA'::BLOB, 's': 'é'}",
         "{'t': NULL, 'i': NULL, 'u': NULL, 'f': NULL, 'd': NULL, 'ts': NULL, 'ns': NULL, 'tz': NULL, "
         "'b': NULL, 's': NULL}",
         "NULL"],
        [{"t": True, "i": -5, "u": 2 ** 64 - 1, "f": 0.25, "d": datetime.date(2020, 2, 29),
          "ts": datetime.datetime(2020, 1, 2, 3, 4, 5, 123456),
          "ns": pd.Timestamp("1900-01-02 03:04:05.123456789"),
          "tz": datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=UTC), "b": b"\xaa", "s": "é"},
         dict.fromkeys(["t", "i", "u", "f", "d", "ts", "ns", "tz", "b", "s"]), None]),
}


def kind_file(path, kind):
    """A file of DuckDB's: an int column, the kind, a text column."""
    sql_type, rows, _ = KINDS[kind]
    values = ", ".join("(%d, CAST(%s AS %s), %s)" % (i + 1, v, sql_type, ["'a'", "'b'", "NULL"][i])
                       for i, v in enumerate(rows))
    write_parquet(path, "SELECT * FROM (VALUES %s) t(i, x, s) ORDER BY i" % values)
    return path


def expected(kind):
    x = np.empty(3, dtype=object)
    x[:] = KINDS[kind][2]
    return pd.DataFrame({"i": np.array([1, 2, 3], dtype="int32"), "x": x, "s": ["a", "b", None]})


def assert_same(got, want):
    pd.testing.assert_frame_equal(got, want)
    # equal is not enough: Decimal("1.5") == Decimal("1.50"), 1 == True
    assert repr(got["x"].tolist()) == repr(want["x"].tolist())


@pytest.mark.parametrize("kind", list(KINDS))
def test_each_kind_loads_as_duckdb_gives_it_and_survives_a_save_and_an_export(tmp_path, kind):
    path = kind_file(tmp_path / "k.parquet", kind)
    want = expected(kind)
    loaded = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)})["df"]
    assert_same(loaded, want)
    # as previews and the node's row groups read them
    assert_same(pq.read_rows(path, 1, 3), want.iloc[1:3].reset_index(drop=True))
    assert_same(api.file_read_stats(str(path))["preview_df"], want)
    # a worksheet and the node's transfer keep what parquet cannot carry
    ws = tmp_path / "k.ws"
    api.save_ws(str(ws), {"df": loaded, "original_df": loaded, "steps": []})
    state = api.read_ws(str(ws))
    assert_same(state["df"], want)
    assert_same(state["original_df"], want)
    assert_same(api.frame_from_wire(api.frame_to_wire(loaded)), want)
    out = tmp_path / "k.csv"
    api.export_to_csv(loaded, str(out))
    assert out.read_text(encoding="utf-8") == want.to_csv(index=False)


def test_the_csv_text_of_each_kind(tmp_path):
    frame = pd.concat([api.read_parquet(str(kind_file(tmp_path / (k + ".parquet"), k)))["x"].rename(k)
                       for k in ("binary", "decimal_int32", "list", "struct", "map")], axis=1)
    out = tmp_path / "all.csv"
    api.export_to_csv(frame, str(out))
    assert out.read_text(encoding="utf-8").splitlines() == [
        "binary,decimal_int32,list,struct,map",
        "b'\\x00ab\\xff',1.50,\"[1, None, 3]\",\"{'b': 'x', 'a': 1.5}\",\"{2: 'two', 1: None}\"",
        "b'',-0.01,[],\"{'b': None, 'a': None}\",{}",
        ",,,,",
    ]


def test_one_column_of_each_kind_beside_plain_ones_in_one_file(tmp_path):
    path = tmp_path / "mixed.parquet"
    write_parquet(path, "SELECT range::BIGINT AS n, 'r' || range AS t, range / 2 AS f, "
                        "CAST(range AS DECIMAL(6,2)) AS d, [range] AS l, {'v': range} AS st, "
                        "MAP {range: 'x'} AS m, CAST('\\x01' AS BLOB) AS b FROM range(3000)")
    got = pq.read_frame(path)
    n = np.arange(3000)
    pd.testing.assert_frame_equal(got[["n", "t", "f"]], pd.DataFrame({"n": n, "t": ["r%d" % i for i in n],
                                                                      "f": n * 0.5}))
    assert got["d"].tolist() == [D("%d.00" % i) for i in n]
    assert got["l"].tolist() == [[i] for i in n] and got["st"].tolist() == [{"v": i} for i in n]
    assert got["m"].tolist() == [{i: "x"} for i in n] and set(map(type, got["b"])) == {bytes}


def _varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + bytes([v]))


def _thrift(v):
    """Compact-protocol bytes: ("i32", v), int (i64), str, dict {field id: value}, list."""
    if isinstance(v, tuple):
        return 5, _varint(v[1] << 1 ^ v[1] >> 63)
    if isinstance(v, int):
        return 6, _varint(v << 1 ^ v >> 63)
    if isinstance(v, str):
        return 8, _varint(len(v.encode())) + v.encode()
    if isinstance(v, dict):
        out, last = bytearray(), 0
        for fid, x in sorted(v.items()):
            t, body = _thrift(x)
            out += bytes([(fid - last) << 4 | t]) + body
            last = fid
        return 12, bytes(out + b"\0")
    items = [_thrift(x) for x in v]
    return 9, bytes([len(items) << 4 | items[0][0]]) + b"".join(b for _, b in items)


def int96_file(path, moments):
    """One required INT96 column "t" of these (Julian day, nanoseconds of
    the day), as Spark and Impala write timestamps: DuckDB writes no INT96."""
    body = b"".join(struct.pack("<qi", nanos, day) for day, nanos in moments)
    n = len(moments)
    page = _thrift({1: ("i32", 0), 2: ("i32", len(body)), 3: ("i32", len(body)),
                    5: {1: ("i32", n), 2: ("i32", 0), 3: ("i32", 3), 4: ("i32", 3)}})[1] + body
    chunk = {1: ("i32", 3), 2: [("i32", 0)], 3: ["t"], 4: ("i32", 0), 5: n, 6: len(page), 7: len(page), 9: 4}
    footer = _thrift({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)}, {1: ("i32", 3), 3: ("i32", 0), 4: "t"}],
                      3: n, 4: [{1: [{2: 4, 3: chunk}], 2: len(page), 3: n}]})[1]
    path.write_bytes(b"PAR1" + page + footer + len(footer).to_bytes(4, "little") + b"PAR1")
    return path


EPOCH_DAY = 2440588  # the Julian day of 1970-01-01


def test_an_int96_date_past_the_frames_range_is_refused_naming_column_and_row(tmp_path):
    path = int96_file(tmp_path / "spark.parquet",
                      [(EPOCH_DAY, 0), (EPOCH_DAY + 18262, 3600 * 10 ** 9), (EPOCH_DAY + 2932896, 0)])
    # the dates a frame holds load (DuckDB reads INT96 to the microsecond)
    pd.testing.assert_frame_equal(pq.read_rows(path, 0, 2),
                                  pd.DataFrame({"t": pd.to_datetime(["1970-01-01", "2020-01-01 01:00"])}))
    why = ("Column 't' holds 9999-12-31 00:00:00 at row 2, outside the dates a frame holds "
           "(1677-09-21 to 2262-04-11)")
    with pytest.raises(EngineError) as e:
        api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)})
    assert str(e.value) == "Could not read 'spark.parquet' as parquet (%s)" % why
    # the file's row, also when the read starts further on
    with pytest.raises(pq.ParquetError, match="at row 2,"):
        pq.read_rows(path, 1, 3)


def _encrypted(path):
    # a file whose footer is encrypted ends in "PARE"
    kind_file(path, "list")
    data = path.read_bytes()
    path.write_bytes(data[:-4] + b"PARE")


def _time_column(path):
    write_parquet(path, "SELECT 1 AS i, TIME '10:00:00' AS t")


def _nested_far_date(path):
    write_parquet(path, "SELECT 1 AS i, [TIMESTAMP '2020-01-01', TIMESTAMP '12000-01-01'] AS l")


@pytest.mark.parametrize("make, why", [
    (lambda p: p.write_bytes(b"PAR1" + b"\x07" * 200 + b"PAR1"), "it is damaged or is not a parquet file"),
    (lambda p: p.write_bytes(b"a,b\n1,2\n"), "it is damaged or is not a parquet file"),
    (lambda p: p.write_bytes(kind_file(p, "map").read_bytes()[:300]), "it is damaged or is not a parquet file"),
    (_encrypted, "it is encrypted, and an encrypted parquet file cannot be read"),
    (_time_column, "Column 't' holds values of type TIME, which a frame cannot hold"),
    (_nested_far_date, "Column 'l' holds 12000-01-01 00:00:00, past the dates Python holds (years 1 to 9999), "
                       "at row 0"),
])
def test_refusals_name_the_file_once_and_say_why(tmp_path, make, why):
    path = tmp_path / "their data.parquet"
    make(path)
    for read in (lambda: api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)}),
                 lambda: api.file_read_stats(str(path))):
        with pytest.raises(EngineError) as e:
            read()
        assert str(e.value) == "Could not read 'their data.parquet' as parquet (%s)" % why
