"""The csv export writes the very bytes df.to_csv(index=False) writes, whether
the native writer wrote them or, for what it leaves to pandas, to_csv did."""
import datetime
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from cancel_support import cancel_midway
from hlv_engine import api
from hlv_engine.io import csv_write

NAN = float("nan")


def ts(*values, tz=None):
    out = pd.to_datetime(list(values))
    return out.tz_localize(tz) if tz else out


def float_bits(n, dtype, seed):
    """Values from random bit patterns: every exponent, subnormals, no NaN."""
    rng = np.random.default_rng(seed)
    bits = rng.integers(0, 2 ** (8 * np.dtype(dtype).itemsize), n, dtype="u8", endpoint=False)
    out = bits.astype("u%d" % np.dtype(dtype).itemsize).view(dtype)
    return out[np.isfinite(out)]


FLOATS = [0.0, -0.0, np.inf, -np.inf, NAN, 1e16, 1e-05, 0.0001, 9.999999999999999e-05, 5e-324,
          1.7976931348623157e308, 0.1 + 0.2, 1e15, 9999999999999998.0, 123.456, -1.5e-300, 1e22, 2.5e-7, 100.0]
TEXTS = ["plain", "a,b", 'say "hi"', "two\nlines", "cr\rhere", "", None, NAN, " lead", "trail ", "é", "é,x",
         "€ \"q\"", "😀\n", "nul\x00", "tab\t", ",", '"']

CASES = {
    # name: (frame, written natively)
    "one row": (pd.DataFrame({"a": [1], "b": ["x"]}), True),
    "floats at the edges of repr": (pd.DataFrame({"f": FLOATS}), True),
    "float32": (pd.DataFrame({"f": np.array([0.1, 1e-4, 1e16, 1e15, -0.0, np.inf, NAN, 3.4e38, 1e-45, 16777217.0],
                                            dtype="float32")}), True),
    "random float bits": (pd.DataFrame({"f": float_bits(30000, "f8", 1)}), True),
    "random float32 bits": (pd.DataFrame({"f": float_bits(30000, "f4", 2)}), True),
    "ints of every width": (pd.DataFrame({
        "i64": np.array([2**63 - 1, -2**63, 0, -1], dtype="int64"), "u64": np.array([2**64 - 1, 0, 2**63, 7], dtype="uint64"),
        "i8": np.array([-128, 127, 0, 1], dtype="int8"), "u16": np.array([65535, 0, 1, 2], dtype="uint16"),
        "i32": np.array([-2**31, 2**31 - 1, 5, 6], dtype="int32")}), True),
    "bools": (pd.DataFrame({"b": [True, False, True]}), True),
    "texts quoted as csv quotes them": (pd.DataFrame({"t": TEXTS, "n": range(len(TEXTS))}), True),
    "one column of empty and missing texts": (pd.DataFrame({"t": ["", None, "x", NAN]}), True),
    "one column of missing floats": (pd.DataFrame({"f": [NAN, 1.0, NAN]}), True),
    "dates only": (pd.DataFrame({"d": ts("2021-03-01", None, "1970-01-01", "1677-09-22", "2262-04-11")}), True),
    "dates with times to the ms, us and ns": (pd.DataFrame({
        "s": ts("2021-03-01 10:00", None, "1969-12-31 23:59:59"),
        "ms": ts("2021-03-01 10:00:00.5", None, "1950-01-01"),
        "us": ts("2021-03-01", "1969-12-31 23:59:59.999999", None),
        "ns": ts("1677-09-21 00:12:43.145224193", "2262-04-11 23:47:16.854775807", "1970-01-01")}), True),
    "zoned dates": (pd.DataFrame({
        "ams": ts("2020-01-01", "2020-07-01 00:00:00.000000001", None, "1900-01-01 00:00:01.5", tz="Europe/Amsterdam"),
        "ny": ts("2020-03-08 01:59:59", "2020-03-08 03:00:00", "1883-11-18 12:00", None, tz="America/New_York"),
        "utc": ts("2020-01-01", "2021-01-01 00:00:00.000001", "1970-01-01", "2000-01-01", tz="UTC"),
        "fixed": ts("2020-01-01", None, "2020-01-01 05:06:07.000008009", "2020-01-01",
                    tz=datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))),
        # local mean time: an offset with seconds
        "lmt": ts("1900-01-01 00:00:01", "2020-01-01", None, "1930-06-01 12:00", tz=zoneinfo.ZoneInfo("Europe/Amsterdam"))}),
        True),
    "categoricals of texts and numbers": (pd.DataFrame({
        "t": pd.Categorical(["m", None, "a,b", "m", ""], categories=["unused", "a,b", "m", ""]),
        "i": pd.Categorical([3, None, 1, 3, 3]),
        "f": pd.Categorical([0.5, 1e16, None, -0.0, 0.5])}), True),
    "nullable ints and bools": (pd.DataFrame({"i": pd.array([3, None, -2], dtype="Int64"),
                                             "u": pd.array([2**64 - 1, None, 0], dtype="UInt64"),
                                             "b": pd.array([True, None, False], dtype="boolean")}), True),
    "string dtype": (pd.DataFrame({"t": pd.array(["b", None, "a,\"c\""], dtype="string")}), True),
    "labels duplicated, numbered, quoted": (pd.DataFrame([[1, 2.5, "x"], [2, NAN, None]], columns=["a", 3, "a,b"]), True),
    "one column named nothing": (pd.DataFrame({"": ["", "x"]}), True),
    # left to pandas
    "empty frame": (pd.DataFrame({"f": pd.Series([], dtype=float), "t": pd.Series([], dtype=object)}), False),
    "no columns": (pd.DataFrame(index=range(3)), False),
    "mixed objects": (pd.DataFrame({"m": ["a", 1, None, 2.5], "k": [1, 2, 3, 4]}), False),
    "objects with NaT": (pd.DataFrame({"m": ["a", pd.NaT]}), False),
    "timedeltas": (pd.DataFrame({"d": pd.to_timedelta(["1 day", None, "-2 h"])}), False),
    "nullable floats": (pd.DataFrame({"f": pd.array([0.5, None, -1.0], dtype="Float64")}), False),
    "categories of dates": (pd.DataFrame({"c": pd.Categorical(ts("2020-01-01", "2020-01-02"))}), False),
}


def pandas_bytes(df, path):
    df.to_csv(path, index=False, encoding="utf-8")
    return path.read_bytes()


@pytest.mark.parametrize("name", list(CASES))
def test_bytes_equal_to_csv(name, tmp_path):
    df, native = CASES[name]
    ours = tmp_path / "ours.csv"
    assert csv_write.write(df, ours, threads=3) == ("native" if native else "pandas")
    assert ours.read_bytes() == pandas_bytes(df, tmp_path / "theirs.csv")


def test_dates_decided_per_block_of_rows(tmp_path):
    # to_csv formats 100,000 cells at a time: with two columns a block is
    # 50,000 rows, and a block whose dates are all midnight has no times
    n = 120_000
    d = pd.Series(pd.to_datetime(np.arange(n) % 400, unit="D"))
    d.iloc[70_000] += pd.Timedelta("1ms")
    d.iloc[110_000] = pd.NaT
    df = pd.DataFrame({"d": d, "e": d.shift(3)})
    ours = tmp_path / "ours.csv"
    assert csv_write.write(df, ours, threads=4) == "native"
    assert ours.read_bytes() == pandas_bytes(df, tmp_path / "theirs.csv")


def test_failures_are_to_csvs(tmp_path):
    # a lone surrogate: the native writer stops and to_csv raises its error
    for df in (pd.DataFrame({"t": ["ok", "bad\ud800"]}), pd.DataFrame({"t": pd.Categorical(["\udfff"])}),
               pd.DataFrame({"t\ud800": [1]})):
        with pytest.raises(UnicodeEncodeError) as ours:
            csv_write.write(df, tmp_path / "ours.csv")
        with pytest.raises(UnicodeEncodeError) as theirs:
            df.to_csv(tmp_path / "theirs.csv", index=False, encoding="utf-8")
        assert str(ours.value) == str(theirs.value)
    # a full disk is an OSError as pandas' own write gives it
    df = pd.DataFrame({"f": np.arange(200_000) * 0.5})
    with pytest.raises(OSError) as ours:
        csv_write.write(df, "/dev/full")
    assert ours.value.errno == 28


def test_export_to_csv_writes_natively(tmp_path):
    df = pd.DataFrame({"a": [1.5, NAN], "t": ["x,y", None]})
    api.export_to_csv(df, str(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == b'a,t\n1.5,"x,y"\n,\n'
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]


def test_big_frame_equal_and_cancellable(tmp_path):
    rng = np.random.default_rng(5)
    n = 2_000_000
    words = np.array([f"w{i}" for i in range(3000)] + ["é,€", 'q"q', "", "line\nbreak", None], dtype=object)
    df = pd.DataFrame({
        "id": np.arange(n),
        "f": rng.normal(size=n),
        "m": np.where(rng.random(n) < 0.1, NAN, rng.random(n) * 1e6),
        "t": words[rng.integers(0, len(words), n)],
        "d": pd.to_datetime(rng.integers(0, 10**9, n), unit="s").where(rng.random(n) > 0.05),
        "b": rng.random(n) < 0.5,
    })
    ours = tmp_path / "ours.csv"
    assert csv_write.write(df, ours) == "native"
    assert ours.read_bytes() == pandas_bytes(df, tmp_path / "theirs.csv")

    # A cancellation raised into the writing thread stops it between its
    # runs of rows with that same exception.
    assert cancel_midway(lambda: csv_write.write(df, tmp_path / "cancelled.csv")) == "cancelled"
