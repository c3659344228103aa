"""What DuckDB takes on trust in a parquet file's pages is checked before it
decodes them: page checksums of any writer, level streams, RLE / bit-packed
runs, dictionary indices. A damaged file is a refusal naming it, never a
crash and, where the file carries checksums, never changed values. Files of
parquet-testing (Apache-2.0, data/parquet_testing/LICENSE.txt)."""
import json
import os
import random
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import hlv_native
import parquet_support
from hlv_engine.io import parquet as pq

CORPUS = os.path.join(os.path.dirname(__file__), "data", "parquet_testing")


def _corpus(name):
    return os.path.join(CORPUS, name)


def _dictionary_file(path, width=1, indices=None, rows=8):
    """One optional INT32 column, a dictionary of 2 values and a data page of
    RLE_DICTIONARY indices whose run declares width bits (uncompressed)."""
    t = parquet_support.thrift
    dict_body = (7).to_bytes(4, "little") + (9).to_bytes(4, "little")
    dict_head = t({1: ("i32", 2), 2: ("i32", len(dict_body)), 3: ("i32", len(dict_body)),
                   7: {1: ("i32", 2), 2: ("i32", 0)}})[1]
    levels = parquet_support.varint(rows << 1) + b"\1"
    if indices is None:
        indices = [i % 2 for i in range(rows)]
    packed = 0
    for i, v in enumerate(indices):
        packed |= v << (i * max(width, 1))
    groups = (rows + 7) // 8
    runs = parquet_support.varint(groups << 1 | 1) + packed.to_bytes(groups * max(width, 1), "little")
    body = len(levels).to_bytes(4, "little") + levels + bytes([width]) + runs
    data_head = t({1: ("i32", 0), 2: ("i32", len(body)), 3: ("i32", len(body)),
                   5: {1: ("i32", rows), 2: ("i32", 8), 3: ("i32", 3), 4: ("i32", 3)}})[1]
    chunk_bytes = dict_head + dict_body + data_head + body
    chunk = {1: ("i32", 1), 2: [("i32", 0), ("i32", 3), ("i32", 8)], 3: ["v"], 4: ("i32", 0), 5: rows,
             6: len(chunk_bytes), 7: len(chunk_bytes), 9: 4 + len(dict_head) + len(dict_body), 11: 4}
    footer = t({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)}, {1: ("i32", 1), 3: ("i32", 1), 4: "v"}],
                3: rows, 4: [{1: [{2: 4, 3: chunk}], 2: len(chunk_bytes), 3: rows}], 6: "test"})[1]
    path.write_bytes(b"PAR1" + chunk_bytes + footer + len(footer).to_bytes(4, "little") + b"PAR1")
    return path


def _duck_values(path):
    """The columns as DuckDB itself reads them, no check in front."""
    return hlv_native.parquet_read(str(path), list(range(len(hlv_native.parquet_schema(str(path))))))


@pytest.mark.parametrize("name, reason", [
    ("rle-dict-uncompressed-corrupt-checksum.parquet", "does not match its checksum"),
    ("datapage_v1-corrupt-checksum.parquet", "does not match its checksum"),
    ("ARROW-GH-45185.parquet", "starts within a record (its first repetition level is 1)"),
    ("ARROW-RS-GH-6229-LEVELS.parquet", "holds fewer levels than values"),
    ("rle-dict-snappy-checksum.parquet", None),
    ("plain-dict-uncompressed-checksum.parquet", None),
    ("datapage_v1-uncompressed-checksum.parquet", None),
    ("alltypes_dictionary.parquet", None),
    ("nested_lists.snappy.parquet", None),
    ("datapage_v2.snappy.parquet", None),
    ("rle_boolean_encoding.parquet", None),
    ("dict-page-offset-zero.parquet", None),
    ("nonnullable.impala.parquet", None),
])
def test_corpus_files_are_refused_for_their_damage_and_the_rest_load_as_duckdb_reads_them(name, reason):
    path = _corpus(name)
    if reason is not None:
        with pytest.raises(pq.ParquetError, match="[/']%s': .*%s" % (re.escape(name), re.escape(reason))):
            pq.read_frame(path)
        return
    df = pq.read_frame(path)
    nrows, cols = _duck_values(path)
    assert len(df) == nrows
    for (_, _, values, mask), column in zip(cols, df.columns):
        got = df[column]
        if mask is not None:
            assert got.isna().to_numpy().tolist() == mask.tolist()
        keep = ~mask if mask is not None else np.ones(nrows, dtype=bool)
        assert got.to_numpy()[keep].tolist() == values[keep].tolist(), column


@pytest.mark.parametrize("width, rows, indices, reason", [
    (1, 8, None, None),
    (0, 8, [0] * 8, None),  # every index 0, as a width of 0 says
    (33, 8, None, "declares dictionary indices 33 bits wide"),
    # DuckDB decoding this run took the process down
    (48, 2048, None, "declares dictionary indices 48 bits wide"),
    (200, 8, None, "declares dictionary indices 200 bits wide"),
    (2, 8, [0, 1, 2, 0, 1, 3, 0, 1], "refers to dictionary entry 3 of 2"),
])
def test_dictionary_runs_are_checked_against_their_width_and_the_dictionary(tmp_path, width, rows, indices, reason):
    path = _dictionary_file(tmp_path / "dict.parquet", width, indices, rows)
    if reason is None:
        df = pq.read_frame(path)
        expected = [7 if i == 0 else 9 for i in (indices or [i % 2 for i in range(rows)])]
        assert df["v"].tolist() == expected
        return
    with pytest.raises(pq.ParquetError, match="dict.parquet': a page of column 'v' in row group 1 " + reason):
        pq.read_frame(path)


ENGINE_FRAMES = {
    # numbers and text: the engine's own writer, page checksums in the headers
    "plain": lambda n: pd.DataFrame({
        "i": np.arange(n, dtype=np.int64) * 7919, "x": np.arange(n) / 8.0,
        "s": pd.Series(["w%d" % (i % 5) if i % 4 else None for i in range(n)], dtype=object),
        "m": pd.array([i if i % 3 else None for i in range(n)], dtype="Int32")}),
    # kinds only DuckDB writes: the file's checksum in its footer
    "duck": lambda n: pd.DataFrame({"b": np.arange(n, dtype=np.int8), "u": np.arange(n, dtype=np.uint16) * 3,
                                    "t": ["v%d" % (i % 3) for i in range(n)]}),
}

CHILD = r"""
import json, sys
from hlv_engine.io import parquet as pq
for line in sys.stdin:
    path, original = json.loads(line)
    print(path, file=sys.stderr, flush=True)
    try:
        df = pq.read_frame(path)
    except pq.ParquetError as e:
        out = {"refused": str(e)}
    else:
        want = pq.read_frame(original)
        out = {"same": bool(df.equals(want) and list(df.columns) == list(want.columns))}
    print(json.dumps(dict(out, path=path)), flush=True)
"""


def _read_all(pairs):
    out = subprocess.run([sys.executable, "-c", CHILD], input="".join(json.dumps(p) + "\n" for p in pairs),
                         capture_output=True, text=True, timeout=600)
    last = out.stderr.strip().splitlines()[-1:] or [""]
    assert out.returncode == 0, "crashed at %s: %s" % (last[0], out.stderr[-2000:])
    return [json.loads(line) for line in out.stdout.splitlines()]


def _body(data):
    """Bytes [4, footer) of a parquet file: its pages."""
    return range(4, len(data) - 8 - int.from_bytes(data[-8:-4], "little"))


def test_damaged_copies_are_refused_or_give_the_original_values(tmp_path):
    rng = random.Random(20261228)
    originals, pairs = [], []
    for kind, make in ENGINE_FRAMES.items():
        path = tmp_path / ("engine_%s.parquet" % kind)
        pq.write_frame(make(300), path)
        originals.append((path, True))
    for name in ("rle-dict-snappy-checksum.parquet", "plain-dict-uncompressed-checksum.parquet",
                 "datapage_v1-uncompressed-checksum.parquet", "alltypes_dictionary.parquet",
                 "nested_lists.snappy.parquet", "datapage_v2.snappy.parquet", "nonnullable.impala.parquet"):
        with open(_corpus(name), "rb") as f:
            (tmp_path / name).write_bytes(f.read())
        originals.append((tmp_path / name, "checksum" in name))
    checked = set()
    for path, has_sums in originals:
        data = path.read_bytes()
        body = _body(data)
        # every body byte of the engine's small files; a seeded sample of the others'
        places = list(body) if path.name.startswith("engine_") else rng.sample(body, min(60, len(body)))
        for at in places:
            copy = tmp_path / ("%s_at%d.parquet" % (path.stem, at))
            copy.write_bytes(data[:at] + bytes([data[at] ^ rng.randrange(1, 256)]) + data[at + 1:])
            pairs.append((str(copy), str(path)))
            if has_sums:
                checked.add(str(copy))
    results = _read_all(pairs)
    assert len(results) == len(pairs)
    changed = [r["path"] for r in results if r["path"] in checked and r.get("same") is False]
    assert not changed, "%d of %d damaged copies loaded changed: %s" % (len(changed), len(checked), changed[:5])
    for r in results:
        if "refused" in r:
            assert r["refused"].startswith("Cannot read parquet file '%s': " % r["path"]) or \
                "'%s' is refused" % r["path"] in r["refused"], r


def test_the_engines_files_carry_checksums_a_read_compares(tmp_path):
    plain, duck = tmp_path / "plain.parquet", tmp_path / "duck.parquet"
    pq.write_frame(ENGINE_FRAMES["plain"](50), plain)
    pq.write_frame(ENGINE_FRAMES["duck"](50), duck)
    assert hlv_native.parquet_check(str(plain)) is None and hlv_native.parquet_check(str(duck)) is None
    assert b"halvora_crc32" in hlv_native.parquet_kv_metadata(str(duck))
    # the file-level sum is DuckDB's files' alone: the engine's writer sums every page
    assert b"halvora_crc32" not in hlv_native.parquet_kv_metadata(str(plain))
    pd.testing.assert_frame_equal(pq.read_frame(duck), ENGINE_FRAMES["duck"](50))
