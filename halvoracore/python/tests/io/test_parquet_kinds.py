"""Parquet files of kinds a frame has no dtype for, written by the project's
DuckDB, load as object columns of DuckDB's values: binary as bytes, DECIMAL
as Decimal, LIST as list, STRUCT and MAP as dict; they survive a ".ws" save
and reopen, and export as to_csv writes them. What no frame holds is
refused in the user's words."""
import datetime
from decimal import Decimal as D

import numpy as np
import pandas as pd
import pytest

from parquet_support import byte_texts, deep_groups, wide_decimals, write_parquet
from hlv_engine import api
from hlv_engine.errors import EngineError
from hlv_engine.io import parquet as pq
from parquet_kinds_support import (KINDS, SPARK_FAR, SPARK_MOMENTS, SPARK_REFUSAL, SPARK_VALUES, assert_same_frame,
                                   int96_file, kinds_file, kinds_frame)


def kind_file(path, kind):
    """A file of DuckDB's: an int column, the kind, a text column."""
    sql_type, rows, _ = KINDS[kind]
    values = ", ".join("(%d, CAST(%s AS %s), %s)" % (i + 1, v, sql_type, ["'a'", "'b'", "NULL"][i])
                       for i, v in enumerate(rows))
    write_parquet(path, "SELECT * FROM (VALUES %s) t(i, x, s) ORDER BY i" % values)
    return path


def expected(kind):
    return kinds_frame()[["i", kind, "s"]].rename(columns={kind: "x"})


assert_same = assert_same_frame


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
    assert_same(pq.read_frame(kinds_file(tmp_path / "all.parquet")), kinds_frame())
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


def _moments_file(path):
    # rows 1..3000; the moments a frame cannot hold come after a chunk of
    # DuckDB's rows that it can
    write_parquet(path, "SELECT range + 1 AS i, "
                        "CASE WHEN range = 2500 THEN DATE '1582-10-14' WHEN range % 7 = 0 THEN NULL "
                        "ELSE DATE '2020-01-01' + range::INT END AS d, "
                        "CASE WHEN range = 2999 THEN TIMESTAMP '9999-12-31 23:59:59.999999' "
                        "ELSE TIMESTAMP '2000-01-01' + INTERVAL (range) SECOND END AS ts, "
                        "CASE WHEN range = 0 THEN TIMESTAMP_MS '1000-01-01 00:00:00.123' END AS ms, "
                        "CASE WHEN range = 1 THEN TIMESTAMPTZ '3000-01-01 10:00:00+00' "
                        "ELSE TIMESTAMPTZ '2020-01-01 00:00:00+00' END AS tz, "
                        "TIMESTAMP '2020-01-01' AS fits FROM range(3000)")
    return path


def _moments_frame():
    n = np.arange(3000)
    d = [None if r % 7 == 0 else datetime.date(2020, 1, 1) + datetime.timedelta(days=int(r)) for r in n]
    d[2500] = datetime.date(1582, 10, 14)
    ts = [datetime.datetime(2000, 1, 1) + datetime.timedelta(seconds=int(r)) for r in n]
    ts[2999] = datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)
    ms = [None] * 3000
    ms[0] = datetime.datetime(1000, 1, 1, 0, 0, 0, 123000)
    tz = [datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)] * 3000
    tz[1] = datetime.datetime(3000, 1, 1, 10, tzinfo=datetime.timezone.utc)
    out = pd.DataFrame({"i": n + 1}).astype("int64")
    for name, values in (("d", d), ("ts", ts), ("ms", ms), ("tz", tz)):
        out[name] = pd.Series(values, dtype=object)
    out["fits"] = pd.Timestamp("2020-01-01")
    return out


@pytest.mark.parametrize("make, want", [
    # a Spark INT96 column, INT32 dates and INT64 timestamps of each unit
    (lambda p: int96_file(p, SPARK_MOMENTS), lambda: pd.DataFrame({"t": pd.Series(SPARK_VALUES, dtype=object)})),
    (_moments_file, _moments_frame),
])
def test_dates_a_frame_cannot_hold_load_as_python_dates_and_keep_through_a_save(tmp_path, make, want):
    path = make(tmp_path / "far.parquet")
    loaded = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)})["df"]
    assert_same(loaded, want())
    ws = tmp_path / "far.ws"
    api.save_ws(str(ws), {"df": loaded, "original_df": loaded, "steps": []})
    assert_same(api.read_ws(str(ws))["df"], want())
    assert_same(api.frame_from_wire(api.frame_to_wire(loaded)), want())


def test_a_read_of_rows_a_frame_holds_keeps_datetimes(tmp_path):
    path = int96_file(tmp_path / "spark.parquet", SPARK_MOMENTS)
    # DuckDB reads INT96 to the microsecond
    pd.testing.assert_frame_equal(pq.read_rows(path, 0, 2),
                                  pd.DataFrame({"t": pd.to_datetime(["1970-01-01", "2020-01-01 01:00"])}))
    # the file's row, counted from 1, also when the read starts further on
    with pytest.raises(pq.ParquetError, match="at row 4$"):
        pq.read_rows(int96_file(tmp_path / "far.parquet", SPARK_FAR), 2, 4)


def _nested(depth, value):
    for i in reversed(range(depth)):
        value = {"g%d" % i: value}
    return value


def test_a_hundred_nested_groups_load_and_keep_through_a_save(tmp_path):
    path = tmp_path / "deep.parquet"
    deep_groups(path, 100, [7, -1])
    want = pd.DataFrame({"g0": pd.Series([_nested(100, {"v": 7})["g0"], _nested(100, {"v": -1})["g0"]])})
    loaded = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)})["df"]
    assert_same(loaded, want)
    ws = tmp_path / "deep.ws"
    api.save_ws(str(ws), {"df": loaded, "original_df": loaded, "steps": []})
    assert_same(api.read_ws(str(ws))["df"], want)


def test_decimals_of_77_digits_load_exactly_and_keep_through_a_save(tmp_path):
    path = tmp_path / "wide.parquet"
    big = 10 ** 76 + 12345
    wide_decimals(path, [big, None, -big, 5])
    want = pd.DataFrame({"d": pd.Series([D("%dE-2" % big), None, D("-%dE-2" % big), D("0.05")], dtype=object)})
    loaded = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)})["df"]
    assert_same(loaded, want)
    assert_same(pq.read_rows(path, 2, 4), want.iloc[2:4].reset_index(drop=True))
    ws = tmp_path / "wide.ws"
    api.save_ws(str(ws), {"df": loaded, "original_df": loaded, "steps": []})
    assert_same(api.read_ws(str(ws))["df"], want)


def _encrypted(path):
    # a file whose footer is encrypted ends in "PARE"
    kind_file(path, "list")
    data = path.read_bytes()
    path.write_bytes(data[:-4] + b"PARE")


def _time_column(path):
    write_parquet(path, "SELECT 1 AS i, TIME '10:00:00' AS t")


def _far_date(path):
    write_parquet(path, "SELECT * FROM (VALUES (1, DATE '1000-01-01'), (2, DATE '12000-01-01')) t(i, d)")


def _nested_far_date(path):
    write_parquet(path, "SELECT 1 AS i, [TIMESTAMP '2020-01-01', TIMESTAMP '12000-01-01'] AS l")


@pytest.mark.parametrize("make, why", [
    (lambda p: p.write_bytes(b"PAR1" + b"\x07" * 200 + b"PAR1"), "its footer is longer than the file"),
    (lambda p: p.write_bytes(b"a,b\n1,2\n"), "it is not a parquet file (or is cut short)"),
    (lambda p: p.write_bytes(kind_file(p, "map").read_bytes()[:300]), "it is not a parquet file (or is cut short)"),
    (_encrypted, "it is encrypted, and an encrypted parquet file cannot be read"),
    (_time_column, "Column 't' holds values of type TIME, which a frame cannot hold"),
    (_nested_far_date, "Column 'l' holds 12000-01-01 00:00:00, past the dates Python holds (years 1 to 9999), "
                       "at row 1"),
    (_far_date, "Column 'd' holds 12000-01-01, past the dates Python holds (years 1 to 9999), at row 2"),
    (lambda p: int96_file(p, SPARK_FAR), SPARK_REFUSAL),
    (lambda p: byte_texts(p, [b"ok", b"bad\xff\xfe", b"fine"]), 'it holds text that is not valid UTF-8 ("bad\\xFF\\xFE")'),
    (lambda p: byte_texts(p, [b"ok"], name=b"\xffname"), "it holds a name or text that is not valid UTF-8"),
    (lambda p: deep_groups(p, 300, [1]), "its schema nests more than 255 levels deep"),
])
def test_refusals_name_the_file_once_and_say_why(tmp_path, make, why):
    path = tmp_path / "their data.parquet"
    make(path)
    for read in (lambda: api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)}),
                 lambda: api.file_read_stats(str(path))):
        with pytest.raises(EngineError) as e:
            read()
        assert str(e.value) == "Could not read 'their data.parquet' as parquet (%s)" % why
