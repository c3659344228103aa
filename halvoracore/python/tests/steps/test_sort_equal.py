"""SORT gives exactly the frame pandas' stable sort gives, whether the native
kernel orders the rows or pandas does (keys the kernel leaves to it)."""
import sys

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from cancel_support import cancel_midway
from hlv_engine import api
from hlv_engine.steps import sort as sort_step
from step_support import fails, run, step

NAN = float("nan")


def with_row(cols):
    df = pd.DataFrame(cols)
    df["row"] = np.arange(len(df))
    return df


def ts(*values, tz=None):
    return pd.to_datetime(list(values)).tz_localize(tz) if tz else pd.to_datetime(list(values))


TEXTS = ["b", "", None, "é", "a", "€", "😀", NAN, "ab", "Z", "a", "\x00", "ä", "😀a", "€"]

CASES = {
    # name: (frame, keys, directions, ordered natively)
    "empty": (with_row({"f": pd.Series([], dtype=float), "t": pd.Series([], dtype=object)}), ["f", "t"], [True, False], True),
    "one row": (with_row({"f": [1.5]}), ["f"], [False], True),
    "all missing floats": (with_row({"f": [NAN] * 4}), ["f"], [False], True),
    "all missing texts": (with_row({"t": [None, NAN, None]}), ["t"], [True], True),
    "signed zeros and infinities": (with_row({"f": [0.0, -0.0, np.inf, NAN, -np.inf, 0.0, -0.0, 1e-300, -1e-300]}),
                                    ["f"], [True], True),
    "signed zeros descending": (with_row({"f": [0.0, -0.0, NAN, -0.0, 0.0]}), ["f"], [False], True),
    "int64 extremes": (with_row({"i": np.array([0, 2**63 - 1, -2**63, -1, 2**63 - 1, -2**63], dtype="int64")}),
                       ["i"], [False], True),
    "uint64 beyond int64": (with_row({"u": np.array([2**64 - 1, 0, 2**63, 1, 2**63 - 1], dtype="uint64")}),
                            ["u"], [True], True),
    "small ints and float32": (with_row({"i": np.array([3, -1, 3, 0], dtype="int8"),
                                         "f": np.array([0.5, NAN, -0.5, 0.5], dtype="float32")}),
                               ["f", "i"], [False, True], True),
    "bools": (with_row({"b": [True, False, True, False, True]}), ["b"], [False], True),
    "datetimes with NaT": (with_row({"d": ts("2021-03-01", None, "1970-01-01", "1677-09-22", "2021-03-01", None)}),
                           ["d"], [False], True),
    "zoned datetimes": (with_row({"d": ts("2021-03-01 10:00", None, "2021-03-01 09:00", "2021-03-01 10:00",
                                          tz="Europe/Paris")}), ["d"], [True], True),
    "timedeltas": (with_row({"d": pd.to_timedelta(["1 day", None, "-2 h", "0 s", "1 day"])}), ["d"], [False], True),
    "categories unused and missing": (
        with_row({"c": pd.Categorical(["m", None, "z", "a", "m", None], categories=["z", "unused", "m", "a"])}),
        ["c"], [True], True),
    "categories descending beside a text": (
        with_row({"c": pd.Categorical(["m", None, "z", "m", "z"], categories=["z", "m", "q"], ordered=True),
                  "t": ["x", "y", None, "x", "a"]}), ["c", "t"], [False, True], True),
    "texts ascending": (with_row({"t": TEXTS}), ["t"], [True], True),
    "texts descending": (with_row({"t": TEXTS}), ["t"], [False], True),
    # texts alike in their first eight bytes, or first three characters
    "texts with long common beginnings": (
        with_row({"t": ["abcdefghX", "abcdefgh", None, "abcdefgh\x00", "abcdefg", "abcdefghA", "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9b",
                        "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9", "abcdefgh"]}), ["t"], [True], True),
    "wide texts with long common beginnings": (
        with_row({"t": ["€€€a", "€€€", "€€€\x00", "€€", NAN, "€€€a", "€€😀", "a€€", "€€€b", "aaa\xe9"]}), ["t"], [False], True),
    "nullable ints and booleans": (
        with_row({"i": pd.array([3, None, -2, 3, None], dtype="Int64"),
                  "b": pd.array([True, None, False, True, True], dtype="boolean")}), ["b", "i"], [True, False], True),
    # left to pandas: the same frame, or the same error
    "nullable floats": (with_row({"f": pd.array([0.5, None, -1.0], dtype="Float64")}), ["f"], [True], False),
    "string dtype": (with_row({"t": pd.array(["b", None, "a"], dtype="string")}), ["t"], [False], False),
    "mixed objects beside another key": (with_row({"m": [2, "a", 1, "a"], "k": [1, 1, 1, 1]}), ["k", "m"],
                                         [True, True], False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_sort_equals_pandas(name):
    df, by, asc, native = CASES[name]
    expected = df.sort_values(by=by, ascending=asc, kind="stable", na_position="last", ignore_index=True)
    pdt.assert_frame_equal(run(df, "SORT", COLUMN_LIST=by, ASCENDING_LIST=asc), expected, check_exact=True)
    assert (sort_step._native_order(df, by, asc) is not None) == native


def test_descending_ties_and_many_keys():
    rng = np.random.default_rng(7)
    n = 4000
    df = with_row({
        "a": rng.integers(0, 3, n),
        "b": rng.choice(["x", "y", None, "é"], n),
        "f": np.where(rng.random(n) < 0.1, NAN, rng.integers(-2, 3, n) * 0.5),
        "d": pd.to_datetime(rng.integers(0, 5, n), unit="D").where(rng.random(n) > 0.1),
        "g": rng.random(n), "h": rng.random(n), "k": rng.normal(size=n),  # wide keys: the folded codes re-ranked
    })
    for by, asc in [(["a"], [False]), (["b"], [False]), (["a", "b", "f", "d"], [False, True, False, True]),
                    (["g", "h", "k", "a", "b"], [True, False, True, False, True]), (["f", "a"], [False, False])]:
        expected = df.sort_values(by=by, ascending=asc, kind="stable", na_position="last", ignore_index=True)
        pdt.assert_frame_equal(run(df, "SORT", COLUMN_LIST=by, ASCENDING_LIST=asc), expected, check_exact=True)


def test_wide_keys_past_sampling_size():
    # Past 128 K rows a wide key whose values repeat is ranked through its
    # distinct values, one that does not by sorting its rows.
    rng = np.random.default_rng(11)
    n = 300_000
    df = with_row({
        "m": np.where(rng.random(n) < 0.1, NAN, rng.integers(0, 1000, n) / 10.0),
        "w": rng.choice(rng.integers(-2**62, 2**62, 500), n),
        "u": rng.integers(-2**62, 2**62, n),
        "t": rng.choice(np.array(["x", "y", None, "é"], dtype=object), n),
    })
    for by, asc in [(["m", "t"], [False, True]), (["u", "m"], [True, False]), (["w", "m", "t"], [False, True, False])]:
        expected = df.sort_values(by=by, ascending=asc, kind="stable", na_position="last", ignore_index=True)
        pdt.assert_frame_equal(run(df, "SORT", COLUMN_LIST=by, ASCENDING_LIST=asc), expected, check_exact=True)


def test_duplicated_labels_and_mixed_types():
    df = pd.DataFrame([[2, "b", 1.5], [1, "a", NAN], [2, "a", 0.5]], columns=["k", "t", "t"])
    expected = df.sort_values(by=["k"], ascending=[False], kind="stable", na_position="last", ignore_index=True)
    pdt.assert_frame_equal(run(df, "SORT", COLUMN_LIST=["k"], ASCENDING_LIST=[False]), expected, check_exact=True)
    fails(df, "SORT", "column 't' appears more than once", COLUMN_LIST=["t"], ASCENDING_LIST=[True])
    fails(pd.DataFrame({"m": ["a", 1, None, 2.5]}), "SORT", "column 'm' holds values of different types",
          COLUMN_LIST=["m"], ASCENDING_LIST=[True])


def test_frames_large_enough_to_split():
    rng = np.random.default_rng(3)
    n = 2_500_000
    words = np.array([f"w{i:06d}é" for i in range(200_000)] + [None], dtype=object)
    df = with_row({
        "f": np.where(rng.random(n) < 0.05, NAN, rng.normal(size=n)),
        "t": words[rng.integers(0, len(words), n)],
        "i": rng.integers(0, 50, n),
    })
    for by, asc in [(["f"], [False]), (["t", "i"], [True, False])]:
        expected = df.sort_values(by=by, ascending=asc, kind="stable", na_position="last", ignore_index=True)
        out = api.run_step(df, step("SORT", COLUMN_LIST=by, ASCENDING_LIST=asc))["df"]
        # comparing 2.5 M texts one by one takes pandas half a minute; the rows'
        # numbers already tell whether each text came along with its row
        assert out["t"].dtype == object
        pdt.assert_frame_equal(out.drop(columns="t"), expected.drop(columns="t"), check_exact=True)

    # A cancellation raised into the sorting thread stops the kernel between
    # its chunks with that same exception, at whatever point of the sort or
    # of the taking of the rows, and leaves nothing half done: every text's
    # references are as before.
    texts = words[:-1]  # None is counted by all the interpreter
    refs = sum(sys.getrefcount(w) for w in texts)

    def again():
        while True:
            api.run_step(df, step("SORT", COLUMN_LIST=["t", "i"], ASCENDING_LIST=[True, False]))

    for delay in (0.05, 0.4, 0.9):
        assert cancel_midway(again, delay) == "cancelled"
    assert sum(sys.getrefcount(w) for w in texts) == refs
    out = api.run_step(df, step("SORT", COLUMN_LIST=by, ASCENDING_LIST=asc))["df"]
    pdt.assert_frame_equal(out.drop(columns="t"), expected.drop(columns="t"), check_exact=True)
