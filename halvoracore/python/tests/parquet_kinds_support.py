"""Parquet files of the kinds a frame holds as Python objects, written by
the project's DuckDB, and the values DuckDB's Python client gives for them;
an INT96 file as Spark writes one (DuckDB writes no INT96)."""
import datetime
import struct
from decimal import Decimal as D

import numpy as np
import pandas as pd

from parquet_support import thrift, write_parquet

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


def kinds_file(path):
    """Every kind in one file, a column each, beside an int and a text column."""
    rows = []
    for i in range(3):
        values = ", ".join("CAST(%s AS %s)" % (KINDS[k][1][i], KINDS[k][0]) for k in KINDS)
        rows.append("(%d, %s, %s)" % (i + 1, values, ["'a'", "'b'", "NULL"][i]))
    names = ", ".join('"%s"' % k for k in KINDS)
    write_parquet(path, "SELECT * FROM (VALUES %s) t(i, %s, s) ORDER BY i" % (", ".join(rows), names))
    return path


def kinds_frame():
    out = {"i": np.array([1, 2, 3], dtype="int32")}
    for k in KINDS:
        out[k] = np.empty(3, dtype=object)
        out[k][:] = KINDS[k][2]
    out["s"] = ["a", "b", None]
    return pd.DataFrame(out)


def assert_same_frame(got, want):
    pd.testing.assert_frame_equal(got, want)
    # equal is not enough: Decimal("1.5") == Decimal("1.50"), 1 == True
    for c in want.columns:
        if want[c].dtype == object:
            assert repr(got[c].tolist()) == repr(want[c].tolist()), c


def int96_file(path, moments):
    """One required INT96 column "t" of these (Julian day, nanoseconds of
    the day), as Spark and Impala write timestamps: DuckDB writes no INT96."""
    body = b"".join(struct.pack("<qi", nanos, day) for day, nanos in moments)
    n = len(moments)
    page = thrift({1: ("i32", 0), 2: ("i32", len(body)), 3: ("i32", len(body)),
                    5: {1: ("i32", n), 2: ("i32", 0), 3: ("i32", 3), 4: ("i32", 3)}})[1] + body
    chunk = {1: ("i32", 3), 2: [("i32", 0)], 3: ["t"], 4: ("i32", 0), 5: n, 6: len(page), 7: len(page), 9: 4}
    footer = thrift({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)}, {1: ("i32", 3), 3: ("i32", 0), 4: "t"}],
                      3: n, 4: [{1: [{2: 4, 3: chunk}], 2: len(page), 3: n}]})[1]
    path.write_bytes(b"PAR1" + page + footer + len(footer).to_bytes(4, "little") + b"PAR1")
    return path




EPOCH_DAY = 2440588  # the Julian day of 1970-01-01
# 1970-01-01, 2020-01-01 01:00, 9999-12-31: the last past a frame's dates,
# so the column holds Python datetimes
SPARK_MOMENTS = [(EPOCH_DAY, 0), (EPOCH_DAY + 18262, 3600 * 10 ** 9), (EPOCH_DAY + 2932896, 0)]
SPARK_VALUES = [datetime.datetime(1970, 1, 1), datetime.datetime(2020, 1, 1, 1), datetime.datetime(9999, 12, 31)]
# and 10000-01-01, past what Python holds
SPARK_FAR = SPARK_MOMENTS + [(EPOCH_DAY + 2932897, 0)]
SPARK_REFUSAL = "Column 't' holds 10000-01-01 00:00:00, past the dates Python holds (years 1 to 9999), at row 4"
