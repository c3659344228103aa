"""Damaged copies of parquet files of other writers (cut short, a byte
changed) through the load and the node's preview: each gives a frame or a
refusal in words, in a child that must not crash, and the reader serves
the intact files afterwards as before."""
import json
import os
import subprocess
import sys

import pytest

import parquet_support

# Written by DuckDB: every kind of column a frame reads, nulls among them,
# dictionary-encoded text, three row groups, each codec.
MIXED = """SELECT (i % 100)::TINYINT AS i8, (i * 1000)::INTEGER AS i32, i * 100000000000 AS i64, i::UINTEGER AS u32,
  i / 7.0 AS f64, (i / 3.0)::FLOAT AS f32,
  CASE WHEN i % 5 = 0 THEN NULL ELSE 'text ' || (i % 7) END AS dict_s,
  'unique value number ' || i AS s,
  (i / 100.0)::DECIMAL(9,2) AS d9, (i * 1.25)::DECIMAL(38,2) AS d38,
  DATE '2020-01-01' + i::INTEGER AS day, TIMESTAMP '2021-06-01 10:00:00' + INTERVAL (i) SECOND AS ts,
  i % 3 = 0 AS b
  FROM range(300) t(i)"""
PLAIN = "SELECT i AS n, i / 4.0 AS x, CASE WHEN i % 3 = 0 THEN NULL ELSE 'v' || (i % 9) END AS t FROM range(300) t(i)"


def _flba_decimal(path, rows=24, width=11):
    """DECIMAL(25,2) as FIXED_LEN_BYTE_ARRAY(11), laid out as parquet-mr
    lays it out: the kind of file whose damaged copy once broke the heap."""
    t = parquet_support.thrift
    values = b"".join((i * 100).to_bytes(width, "big", signed=True) for i in range(1, rows + 1))
    levels = parquet_support.varint(rows << 1) + b"\1"
    body = len(levels).to_bytes(4, "little") + levels + values
    stats = {5: (100).to_bytes(width, "big"), 6: (rows * 100).to_bytes(width, "big")}
    header = t({1: ("i32", 0), 2: ("i32", len(body)), 3: ("i32", len(body)),
                5: {1: ("i32", rows), 2: ("i32", 0), 3: ("i32", 3), 4: ("i32", 3), 5: stats}})[1]
    chunk = {1: ("i32", 7), 2: [("i32", 0), ("i32", 3)], 3: ["value"], 4: ("i32", 0), 5: rows,
             6: len(header) + len(body), 7: len(header) + len(body), 9: 4, 12: stats}
    footer = t({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)},
                                   {1: ("i32", 7), 2: ("i32", width), 3: ("i32", 1), 4: "value", 6: ("i32", 5),
                                    7: ("i32", 2), 8: ("i32", 25), 10: {5: {1: ("i32", 2), 2: ("i32", 25)}}}],
                3: rows, 4: [{1: [{2: 4, 3: chunk}], 2: len(header) + len(body), 3: rows}],
                6: "parquet-mr version 1.8.1"})[1]
    path.write_bytes(b"PAR1" + header + body + footer + len(footer).to_bytes(4, "little") + b"PAR1")


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    folder = tmp_path_factory.mktemp("intact")
    files = []
    for codec in ("snappy", "zstd", "gzip"):
        files.append(folder / ("mixed_%s.parquet" % codec))
        parquet_support.copy(MIXED, files[-1], compression=codec, row_group_size=100)
    files.append(folder / "plain.parquet")
    parquet_support.copy(PLAIN, files[-1], compression="uncompressed", row_group_size=100)
    files.append(folder / "fixed_length_decimal.parquet")
    _flba_decimal(files[-1])
    return files


def _variants(data):
    """(name, bytes): cut at the places a reader relies on, and single bytes
    changed across the footer and, more thinly, the pages."""
    n = len(data)
    footer = n - 8 - int.from_bytes(data[-8:-4], "little")
    for cut in sorted({4, 12, n // 2, footer, footer + (n - footer) // 2, n - 8, n - 1}):
        yield "cut%d" % cut, data[:cut]
    step = max(1, (n - footer) // 16)
    places = sorted(set(range(footer, n - 8, step)) | set(range(4, footer, max(1, footer // 6))) | {n - 8, n - 6})
    for at in places:
        for value in (186, data[at] ^ 0x01):
            if value != data[at]:
                yield "at%d_%d" % (at, value), data[:at] + bytes([value]) + data[at + 1:]


CHILD = r"""
import json, sys
from hlv_engine import api
for path in sys.argv[1:]:
    for road in ("load", "preview"):
        print(path, road, file=sys.stderr, flush=True)
        try:
            if road == "load":
                df = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": path})["df"]
            else:
                df = api.file_read_stats(path)["preview_df"]
            out = {"ok": True, "columns": [str(c) for c in df.columns], "rows": len(df)}
        except Exception as e:
            out = {"ok": False, "kind": type(e).__name__, "msg": str(e)}
        print(json.dumps(dict(out, path=path, road=road)), flush=True)
"""


def _run(paths):
    out = subprocess.run([sys.executable, "-c", CHILD] + [str(p) for p in paths], capture_output=True,
                         text=True, timeout=600, env=dict(os.environ, MALLOC_CHECK_="3"))
    last = out.stderr.strip().splitlines()[-1:] or [""]
    assert out.returncode == 0, "crashed at %s: %s" % (last[0], out.stderr[-2000:])
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_damaged_copies_give_a_frame_or_a_refusal_in_words(tmp_path, originals):
    copies = []
    for original in originals:
        for name, data in _variants(original.read_bytes()):
            copies.append(tmp_path / ("%s_%s.parquet" % (original.stem, name)))
            copies[-1].write_bytes(data)
    results = _run(copies + list(originals))
    assert len(results) == 2 * (len(copies) + len(originals))
    for res in results:
        shown = os.path.basename(res["path"])
        if res["ok"]:
            continue
        assert res["kind"] == "EngineError", res
        assert res["msg"].startswith(("Could not read '%s' as parquet (" % shown, "'%s' is refused: " % shown)), res
        assert "INTERNAL" not in res["msg"] and "Traceback" not in res["msg"], res
    # the intact files, read last, in the same process: nothing of the damage stayed behind
    intact = {r["path"]: r for r in results[-2 * len(originals):]}
    plain = intact[str(originals[3])]
    assert plain["ok"] and plain["columns"] == ["n", "x", "t"] and plain["rows"] == 300, plain
    for original in originals[:3]:
        r = intact[str(original)]
        # decimals and dates may not be frame columns yet: then the refusal names the column
        assert r["ok"] or "Column 'd9'" in r["msg"] or "Column 'day'" in r["msg"], r


@pytest.mark.parametrize("name, damage, reason", [
    ("footer_cut", lambda d: d[:-20] + d[-8:], "its footer"),
    ("decimal_scale_past_digits", None, "is a decimal of 25 digits, 30 of them after the point"),
    ("page_past_the_data", "page", "runs past the data"),
])
def test_what_a_reader_takes_on_trust_is_refused_before_duckdb_reads(tmp_path, originals, name, damage, reason):
    from hlv_engine.io import parquet as pq
    path = tmp_path / ("%s.parquet" % name)
    if damage is None:
        data = originals[4].read_bytes()
        # the logical type's scale (zigzag 2 -> 4), the one after field id 5 of the union
        at = data.rindex(b"\x15\x04\x15\x32")
        path.write_bytes(data[:at] + b"\x15\x3c" + data[at + 2:])
    elif damage == "page":
        data = bytearray(originals[4].read_bytes())
        # the page header's compressed size (field 3) grown past the file
        at = data.index(b"\x15", data.index(b"\x15", 5) + 1)
        data[at + 1:at + 3] = b"\xfe\x7f"
        path.write_bytes(bytes(data))
    else:
        path.write_bytes(damage(originals[3].read_bytes()))
    with pytest.raises(pq.ParquetError, match=reason):
        pq.read_frame(path)
