"""The parallel csv reader gives exactly pandas.read_csv's frame, or leaves the
file to it; a case meant for the fast reader fails when it falls back."""
import gc
import io
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from pandas._libs import parsers

from hlv_engine.io import csv_fast, load

MALFORMED = Path(__file__).resolve().parents[4] / "tests" / "data" / "malformed"
FAST, PANDAS = "fast", "pandas"


def _floats():
    rng = np.random.default_rng(3)
    vals = np.concatenate([rng.normal(0, 1e6, 300), rng.random(300) * 1e-300, 10.0 ** rng.integers(-320, 308, 300),
                           rng.random(300), [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, -0.0]])
    rows = []
    for k, v in enumerate(vals):
        form = ("%.17g", "%.17e", "%r", "%.20f", "%.25g")[k % 5]
        text = (form % v) if form != "%r" else repr(float(v))
        # a whole number beyond 2**53 in a float column is left to pandas (its own case)
        rows.append(text + ".0" if text.lstrip("-").isdigit() else text)
    rows += ["1.", ".5", "-.5e3", "+1E+05", "00012.5000", "123456789012345678901234.5", "1e-400", "0.0000000000000000000001234567890123456789",
             "inf", "-Infinity", "+INF", "1e308", "9007199254740993.0"]
    return "x\n" + "\n".join(rows) + "\n"


def _wide():
    cols = 5000
    head = ",".join(f"c{k}" for k in range(cols))
    rows = [",".join(str(r * cols + k) if k % 3 else f"t{r}_{k}" for k in range(cols)) for r in range(4)]
    return head + "\n" + "\n".join(rows) + "\n"


def _mixed_types(n=3000):
    rng = np.random.default_rng(11)
    df = pd.DataFrame({
        "i": rng.integers(-10**12, 10**12, n), "f": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        "t": np.where(rng.random(n) < 0.05, None, np.char.add("id", rng.integers(0, 300, n).astype(str))),
        "d": (pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 10**8, n), unit="s")).astype(str),
        "b": rng.random(n) < 0.5, "q": [f'say "{k}",\nok' if k % 7 == 0 else str(k) + "x" for k in range(n)],
    })
    return df.to_csv(index=False)


NAS = sorted(parsers.STR_NA_VALUES)


def _late(cells):
    # a text column whose other kinds of cells come after the records the
    # reader first looks at, so only the converter sees them
    return "a\n" + "word\n" * 2500 + "".join(c + "\n" for c in cells)

# (case, file bytes, which reader reads it)
CASES = [
    ("plain", "a,b,c,d\n1,2.5,x,True\n3,4,y,False\n", FAST),
    ("quoted newlines and quotes", 'a,b\n"x\ny",1\n"he said ""hi""",2\n"",3\n"a,b",4\n', FAST),
    ("quoted numbers", 'a,b\n"1","2.5"\n"3",""\n', FAST),
    ("crlf", 'a,b\r\n1,x\r\n2,"y\r\nz"\r\n3,w', FAST),
    ("every NA spelling, float", "a,b\n" + "".join(f"{na},1.5\n" for na in NAS) + "2.5,3\n", FAST),
    ("every NA spelling, quoted, text", "a\n" + "".join(f'"{na}"\n' for na in NAS) + "word\n", FAST),
    ("integers with a blank", "a,b\n1,-0\n,2\n9007199254740993,3\n", FAST),
    ("only missing", "a,b\n,1\nNA,2\n", FAST),
    ("beyond int64", "a\n9223372036854775808\n1\n", PANDAS),
    ("beyond uint64", "a\n18446744073709551616\n1\n", PANDAS),
    ("int64 limits", "a\n9223372036854775807\n-9223372036854775808\n", FAST),
    ("numbers and text", "a,b\n1,x\nfoo,y\n", PANDAS),
    ("numbers and an overflowing float", "a\n1\n1e500\n", PANDAS),
    ("text that starts like numbers", "a\n2020-01-01\n1e\n12a\n1.2.3\n-\n.\n", FAST),
    ("floats to the last bit", _floats(), FAST),
    ("wide integer in a float column", "a\n9007199254740993\n1.5\n", PANDAS),
    ("negative zero integer in a float column", "a\n-0\n1.5\n", PANDAS),
    ("truth values", "a,b\nTrue,TRUE\ntrue,FALSE\nFalse,false\n", FAST),
    ("truth values with a blank", "a,b\nTrue,1\n,2\nfalse,3\n", FAST),
    ("truth values and other text", "a\nTrue\nyes\n", PANDAS),
    ("byte-order mark", "\ufeffa,b\n1,x\n", FAST),
    ("blank lines", "\na,b\n\n1,x\n\r\n2,y\n\n\n", FAST),
    ("no final line end", "a,b\n1,x\n2,y", FAST),
    ("numbers with spaces", "a,b\n 12,1\n3 ,2\n", PANDAS),
    ("spaces in text", "a,b\n x,1\ny ,2\n ,3\n", FAST),
    ("lines of spaces", "a\n x\n  \ny\n \t \r\nz\n  ", FAST),
    ("unicode text", "名前,b\nÄpfel,1\n😀,2\n", FAST),
    ("a quote inside a field", 'a\nx"y\n', PANDAS),
    ("text after a closing quote", 'a\n"x"y\n', PANDAS),
    ("lone carriage returns", "a\r1\r2\r", PANDAS),
    ("duplicate names", "a,a\n1,2\n", PANDAS),
    ("an empty name", "a,\n1,2\n", PANDAS),
    ("a short record", "a,b\n1\n4,5\n", PANDAS),
    ("a long record", "a,b\n1,2,3\n4,5,6\n", PANDAS),
    ("5000 columns", _wide(), FAST),
    ("late NA spellings in text", _late(NAS + ["x ", "\tword", "é"]), FAST),
    ("late truth values in text", _late(["True"]), PANDAS),
    ("late lower-case truth values in text", _late(["false"]), PANDAS),
    ("late integer in text", _late(["12"]), PANDAS),
    ("late float in text", _late([".5"]), PANDAS),
    ("late infinity in text", _late(["-inf"]), PANDAS),
    ("late Infinity in text", _late(["Infinity"]), PANDAS),
    ("late number with a space in text", _late([" 7"]), PANDAS),
    ("mixed frame", _mixed_types(), FAST),
]


def _same(got, want):
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    for name in want.columns:
        if want[name].dtype.kind == "f":
            a, b = got[name].to_numpy(), want[name].to_numpy()
            keep = ~np.isnan(b)
            assert np.array_equal(a[keep].view(np.int64), b[keep].view(np.int64)), name


@pytest.mark.parametrize("case,text,reader", CASES, ids=[c[0] for c in CASES])
def test_equal_to_read_csv(tmp_path, case, text, reader):
    path = tmp_path / "t.csv"
    path.write_bytes(text.encode("utf-8"))
    want = pd.read_csv(path)
    # small chunks put record boundaries inside quotes, blank lines and CRLFs
    for chunk_bytes, workers in ((0, 0), (5, 3), (37, 2)):
        got = csv_fast.read(path, chunk_bytes=chunk_bytes, workers=workers)
        took = FAST if got is not None else PANDAS
        assert took == reader, f"{case}: {csv_fast.last_reason()}"
        if got is not None:
            _same(got, want)
    _same(load._read_csv(str(path)), want)


@pytest.mark.parametrize("name", ["ragged.csv", "latin1.csv", "garbage.csv", "empty.csv", "header_only.csv"])
def test_malformed_files_go_to_read_csv(name):
    assert csv_fast.read(MALFORMED / name) is None, csv_fast.last_reason()


def test_a_nul_in_text_is_left_to_pandas(tmp_path):
    path = tmp_path / "nul.csv"
    path.write_bytes(_late(["x\0y"]).encode())
    assert csv_fast.read(path) is None and "left to pandas" in csv_fast.last_reason()


def test_a_larger_file_in_chunks(tmp_path):
    path = tmp_path / "big.csv"
    path.write_text(_mixed_types(60000) * 1, encoding="utf-8")
    want = pd.read_csv(path)
    for chunk_bytes in (0, 4096, 100000):
        got = csv_fast.read(path, chunk_bytes=chunk_bytes, workers=4)
        assert got is not None, csv_fast.last_reason()
        _same(got, want)


# one chunk, and many whose equal texts are shared across them
@pytest.mark.parametrize("chunk_bytes", [0, 4096])
def test_a_read_leaves_references_as_they_were(tmp_path, chunk_bytes):
    path = tmp_path / "r.csv"
    path.write_text("a,b\n" + "x,True\n,\nyz,False\n" * 20_000, encoding="utf-8")
    gc.collect()
    before = [sys.getrefcount(o) for o in (np.nan, True, False)]
    got = csv_fast.read(path, chunk_bytes=chunk_bytes, workers=3)
    assert got is not None, csv_fast.last_reason()
    a = got["a"].to_numpy()
    held, rows = sys.getrefcount(a[0]), sum(v is a[0] for v in a)
    assert held == 1 + rows
    # a few more are the interpreter's own
    added = [sys.getrefcount(o) - b for o, b in zip((np.nan, True, False), before)]
    assert all(0 <= d - want < 20 for d, want in zip(added, (40_000, 20_000, 20_000))), added
    del got, a
    gc.collect()
    assert all(abs(sys.getrefcount(o) - b) < 20 for o, b in zip((np.nan, True, False), before))


def _arena_allocator():
    import ctypes
    got = (ctypes.c_void_p * 3)()
    ctypes.pythonapi.PyObject_GetArenaAllocator(got)
    return tuple(got)


@pytest.mark.parametrize("traced", [False, True], ids=["pymalloc's arenas", "under tracemalloc"])
def test_many_distinct_texts_are_the_interpreters_own_objects(tmp_path, traced):
    # enough new strs that their arenas are made ready beforehand, except
    # where allocation is hooked; either way the objects are pymalloc's own
    import tracemalloc
    path = tmp_path / "texts.csv"
    path.write_text("t,n\n" + "".join(f"text number {k:09d} of a long column,{k}\n" for k in range(250_000)),
                    encoding="utf-8")
    want = pd.read_csv(path)
    arenas = _arena_allocator()
    if traced:
        tracemalloc.start()
    try:
        gc.collect()
        blocks = sys.getallocatedblocks()
        got = csv_fast.read(path, workers=4)
        assert got is not None, csv_fast.last_reason()
        assert _arena_allocator() == arenas
        _same(got, want)
        assert all(sys.getrefcount(v) == 3 for v in got["t"].to_numpy()[:1000])
        del got
        gc.collect()
        # every str went back to pymalloc
        assert abs(sys.getallocatedblocks() - blocks) < 1000
    finally:
        if traced:
            tracemalloc.stop()


def test_a_read_cancelled_midway_ends_with_the_cancellation(tmp_path):
    from cancel_support import cancel_midway
    path = tmp_path / "c.csv"
    path.write_text("a,b,c\n" + "".join(f"t{k % 5000},{k},{k * 0.5}\n" for k in range(1_500_000)), encoding="utf-8")
    want = pd.read_csv(path)
    gc.collect()
    before = [sys.getrefcount(o) for o in (np.nan, True, False)]
    began = time.perf_counter()
    assert csv_fast.read(path, workers=2) is not None, csv_fast.last_reason()
    took = time.perf_counter() - began
    # in the line count, the parse and the texts' making
    for delay in (0.0, took * 0.2, took * 0.5):
        assert cancel_midway(lambda: csv_fast.read(path, workers=2), delay) == "cancelled"
    gc.collect()
    assert all(abs(sys.getrefcount(o) - b) < 20 for o, b in zip((np.nan, True, False), before))
    _same(csv_fast.read(path, workers=2), want)
