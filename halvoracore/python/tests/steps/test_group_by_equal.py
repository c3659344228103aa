"""GROUP_BY gives exactly the frame pandas' groupby gives, whether the native
kernel groups the rows or pandas does (keys and columns the kernel leaves to it)."""

import sys

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from cancel_support import cancel_midway
from hlv_engine import api
from hlv_engine.errors import EngineError
from hlv_engine.steps import group_by as group_step
from step_support import step

NAN = float("nan")
ALL = ["sum", "mean", "median", "min", "max", "count", "std", "var", "prod"]


def ts(*values, tz=None):
    return pd.to_datetime(list(values)).tz_localize(tz) if tz else pd.to_datetime(list(values))


def frame(keys, n=None, **extra):
    """Keys beside a float column with missing values, signed zeros and
    infinities, and an int column."""
    n = n or len(next(iter(keys.values())))
    rng = np.random.default_rng(n)
    f = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, n)
    f[rng.random(n) < 0.2] = NAN
    f[rng.random(n) < 0.1] = -0.0
    df = pd.DataFrame(dict(keys))
    df["f"] = f
    df["i"] = rng.integers(-5, 6, n)
    for k, v in extra.items():
        df[k] = v
    return df


def grouped(df, keys, agg):
    """The step's frame natively and through pandas, or the error each raises."""
    def once():
        try:
            return api.run_step(df, step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT=agg))["df"]
        except Exception as e:  # noqa: BLE001  (compared below)
            return e
    got = once()
    native = group_step.native_groups
    group_step.native_groups = lambda *a: None
    try:
        expected = once()
    finally:
        group_step.native_groups = native
    return got, expected


def same(got, expected):
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected)
    else:
        assert not isinstance(got, Exception), got
        pdt.assert_frame_equal(got, expected, check_exact=True)


TEXTS = ["b", "", None, "é", "a", "€", "😀", NAN, "ab", "Z", "a", "\x00", "ä", "😀a", "€", "b"]
FLOATS = {"f": ALL, "i": ALL}

CASES = {
    # name: (frame, keys, aggregations, grouped natively)
    "empty": (frame({"k": pd.Series([], dtype=float)}), ["k"], FLOATS, False),
    "one row": (frame({"k": [1.5]}), ["k"], FLOATS, True),
    "all missing float keys": (frame({"k": [NAN] * 5}), ["k"], FLOATS, True),
    "all missing text keys": (frame({"k": [None, NAN, None]}), ["k"], FLOATS, True),
    "texts with None, NaN, non-ASCII and empty": (frame({"k": TEXTS}), ["k"], FLOATS, True),
    "signed zeros and infinities as keys and values": (
        frame({"k": [0.0, -0.0, np.inf, NAN, -np.inf, 0.0, -0.0, np.inf]},
              v=[np.inf, -np.inf, -0.0, 0.0, np.inf, -0.0, NAN, np.inf]), ["k"], {"v": ALL, "f": ALL}, True),
    "int64 extremes wrap as pandas' do": (
        frame({"k": np.array([2**63 - 1, -2**63, 2**63 - 1, 0, -2**63, 2**63 - 1], dtype="int64")},
              v=np.array([2**63 - 1, 2**62, 2**63 - 1, -2**63, -1, 3], dtype="int64")), ["k"], {"v": ALL}, True),
    "unsigned keys beyond int64": (frame({"k": np.array([2**64 - 1, 0, 2**63, 2**64 - 1, 5], dtype="uint64")}),
                                   ["k"], FLOATS, True),
    "small ints and float32 keys": (frame({"a": np.array([3, -1, 3, 0, -1], dtype="int8"),
                                           "b": np.array([0.5, NAN, 0.5, 0.5, NAN], dtype="float32")}),
                                    ["a", "b"], FLOATS, True),
    "bool keys and a bool column averaged": (frame({"k": [True, False, True, True]}, b=[True, True, False, True]),
                                             ["k"], {"b": ["mean", "count", "std"], "f": ["sum"]}, True),
    "datetimes with NaT": (frame({"k": ts("2021-03-01", None, "1970-01-01", "1677-09-22", "2021-03-01", None)}),
                           ["k"], FLOATS, True),
    "zoned datetimes": (frame({"k": ts("2021-03-01 10:00", None, "2021-03-01 09:00", "2021-03-01 10:00", tz="Europe/Paris")}),
                        ["k"], FLOATS, True),
    "timedeltas": (frame({"k": pd.to_timedelta(["1 day", None, "-2 h", "0 s", "1 day"])}), ["k"], FLOATS, True),
    "categories unused and missing": (
        frame({"k": pd.Categorical(["m", None, "z", "a", "m", None], categories=["z", "unused", "m", "a"])}),
        ["k"], FLOATS, True),
    "category beside a text": (
        frame({"c": pd.Categorical(["m", None, "z", "m", "z", "m"], categories=["z", "m", "q"], ordered=True),
               "t": ["x", "y", None, "x", "a", None]}), ["t", "c"], FLOATS, True),
    "nullable int and boolean keys": (
        frame({"a": pd.array([3, None, -2, 3, None], dtype="Int64"),
               "b": pd.array([True, None, False, True, True], dtype="boolean")}), ["b", "a"], FLOATS, True),
    "counts of texts, dates and categories": (
        frame({"k": [1, 2, 1, 2]}, t=["a", None, NAN, "b"], d=ts("2021", None, "2022", "2023"),
              c=pd.Categorical(["a", None, "b", "a"])), ["k"], {"t": ["count"], "d": ["count"], "c": ["count"]}, True),
    "rows under a repeated index": (
        frame({"c": pd.Categorical(["a", "b", None, "a", "b"]), "t": ["x", "y", "x", None, "y"]}).set_axis(
            [5, 5, 3, 1, 0]), ["c", "t"], FLOATS, True),
    # left to pandas: the same frame, or the same error
    "mixed objects as keys": (frame({"k": [2, "a", 1, "a", None]}), ["k"], FLOATS, False),
    "text extremes": (frame({"k": [1, 1, 2]}, t=["b", None, "a"]), ["k"], {"t": ["min", "max"], "f": ["sum"]}, False),
    "skew and mad": (frame({"k": [1, 1, 2, 1]}), ["k"], {"f": ["skew", "mad", "sum"]}, False),
    "float32 and nullable values": (frame({"k": [1, 1, 2]}, g=np.array([1.5, NAN, 2], dtype="float32"),
                                          h=pd.array([1, None, 2], dtype="Int64")), ["k"], {"g": ALL, "h": ALL}, False),
    "small int values": (frame({"k": [1, 1, 2]}, g=np.array([100, 100, 1], dtype="int8")), ["k"], {"g": ALL}, False),
}


def streamed(agg):
    """The aggregations without the median: the kernel then streams the rows
    per thread rather than laying them out group by group."""
    out = {c: [code for code in codes if code != "median"] for c, codes in agg.items()}
    return {c: codes for c, codes in out.items() if codes} or {next(iter(agg)): ["count"]}


@pytest.mark.parametrize("road", ["in group order", "streamed"])
@pytest.mark.parametrize("name", list(CASES))
def test_group_by_equals_pandas(name, road):
    df, keys, agg, native = CASES[name]
    if road == "streamed":
        agg = streamed(agg)
    same(*grouped(df, keys, agg))
    plan = [(c, code) for c, codes in agg.items() for code in codes]
    work = df.copy()
    for c, _ in plan:
        if pd.api.types.is_bool_dtype(work[c].dtype):
            work[c] = work[c].astype("float64")
    assert (group_step.native_groups(work, keys, plan) is not None) == native


@pytest.mark.parametrize("groups", [255, 256, 257, 65535, 65536, 65537])
@pytest.mark.parametrize("kind", ["int", "int with missing", "float with NaN", "text"])
def test_group_counts_across_code_widths(groups, kind):
    """Each row's group is kept in one, two or four bytes by the group count:
    counts on both sides of each boundary, the missing key one group more."""
    rng = np.random.default_rng(groups)
    n = groups * 3
    values = np.concatenate([np.arange(groups), rng.integers(0, groups, n - groups)])
    rng.shuffle(values)
    if kind == "int":
        key = values - groups // 2
    elif kind == "int with missing":
        key = pd.array(values, dtype="Int64")
        key[values == groups - 1] = pd.NA
    elif kind == "float with NaN":
        key = np.where(values == 0, NAN, values * 0.25)
    else:
        key = np.array([f"t{v:06d}" for v in values], dtype=object)
        key[values == 3] = None
    df = frame({"k": key}, n=n)
    for agg in (FLOATS, streamed(FLOATS)):
        got, expected = grouped(df, ["k"], agg)
        same(got, expected)
    assert len(got) == groups


def test_many_keys_and_result_names():
    rng = np.random.default_rng(5)
    n = 5000
    df = frame({
        "a": rng.integers(0, 3, n),
        "b": rng.choice(["x", "y", None, "é"], n),
        "c": np.where(rng.random(n) < 0.1, NAN, rng.integers(-2, 3, n) * 0.5),
        "d": pd.to_datetime(rng.integers(0, 5, n), unit="D").where(rng.random(n) > 0.1),
        # wide keys: the folded codes are ranked again
        "g": rng.random(n), "h": rng.random(n), "w": rng.normal(size=n),
    }, n=n)
    for keys in (["a", "b", "c", "d"], ["g", "h", "w", "a", "b"], ["b"], ["d", "a"]):
        same(*grouped(df, keys, FLOATS))
    dup = pd.DataFrame([[1, 2.0, 3.0], [1, 4.0, 5.0]], columns=["k", "v", "v"])
    got, expected = grouped(dup, ["k"], {"v": ["sum"]})
    same(got, expected)
    got, expected = grouped(df, ["a"], {"f": ["sum", "SUM", "Mean"], "i": ["count"]})
    same(got, expected)
    assert list(got.columns) == ["a", "f_sum", "f_mean", "i_count"]
    clash = df.assign(f_sum=1.0)
    got, expected = grouped(clash, ["a", "f_sum"], {"f": ["sum"]})
    assert isinstance(expected, EngineError)
    same(got, expected)


def test_frames_large_enough_to_split():
    """2.5 M rows: every thread takes whole groups, so each sum keeps pandas' order."""
    rng = np.random.default_rng(11)
    n = 2_500_000
    words = np.array([f"w{i:02d}é" for i in range(40)] + [None], dtype=object)
    df = pd.DataFrame({
        "key": rng.integers(0, 1000, n),
        "f": rng.normal(size=n),
        "n": rng.integers(0, 10**6, n),
        "m": np.where(rng.random(n) < 0.1, NAN, rng.normal(size=n) * 1e6),
        "few": words[rng.integers(0, len(words), n)],
    })
    for keys, agg in [(["key"], {"f": ["sum", "mean"], "n": ["count"]}),
                      (["key", "few"], {"m": ALL, "n": ["sum", "mean", "std", "median"]}),
                      (["few"], {"f": ["median", "var", "prod", "min", "max"]}),
                      # about a million groups of two or three rows: dealt into runs first
                      (["n"], {"m": ["sum", "mean", "median", "std"], "f": ["max"]}),
                      # streamed by every thread for its own groups, few and many
                      (["few"], {"m": ["sum", "var", "min", "max", "count"], "n": ["prod", "mean"]}),
                      (["key", "few"], {"m": ["sum", "mean", "std", "prod", "count"], "n": ["sum", "min", "max"]}),
                      (["n"], {"f": ["sum", "min"], "m": ["max", "var", "count"]})]:
        got, expected = grouped(df, keys, agg)
        same(got, expected)

    # A cancellation raised into the grouping thread, mostly while the kernel
    # runs, ends it with that same exception; the next run is whole.
    grouping = step("GROUP_BY", COLUMN_LIST=["n"], GROUP_BY_AGG_DICT={"m": ["sum", "median"]})

    def group_again():
        while True:
            api.run_step(df, grouping)

    assert cancel_midway(group_again) == "cancelled"
    same(*grouped(df, ["n"], {"m": ["sum", "median"]}))

    # and while the rows stream to their groups' threads, a text key ranked
    # first: its values' references are as they were
    streaming = step("GROUP_BY", COLUMN_LIST=["few", "n"], GROUP_BY_AGG_DICT={"m": ["sum", "std"], "f": ["max"]})
    texts = list(words[:-1])  # None is held all over the interpreter
    refs = [sys.getrefcount(w) for w in texts]

    def stream_again():
        while True:
            api.run_step(df, streaming)

    assert cancel_midway(stream_again, delay=0.3) == "cancelled"
    assert [sys.getrefcount(w) for w in texts] == refs
    same(*grouped(df, ["few", "n"], {"m": ["sum", "std"], "f": ["max"]}))
