"""Distinct values, their counts and a column's figures are exactly what
pandas and numpy give, whether the native kernels work them out or pandas
does (columns the kernels leave to it)."""
import ctypes
import threading

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest
from pandas.core import describe as pd_describe

from hlv_engine import api
from hlv_engine.analysis import stats

NAN = float("nan")
TEXTS = ["b", "", None, "é", "a", "€", "😀", NAN, "ab", "Z", "a", "\x00", "ä", "😀a", "€", "b", "b"]
RNG = np.random.default_rng(57)


def ties(n_values, times):
    # more distinct counts than numpy's insertion sort covers, so its
    # quicksort decides the order of equal counts
    vals = np.repeat(np.arange(n_values), times)
    RNG.shuffle(vals)
    return vals


def ts(*values, tz=None):
    out = pd.to_datetime(list(values))
    return out.tz_localize(tz) if tz else out


COLUMNS = {
    # name: (column, counted natively)
    "empty floats": (pd.Series([], dtype=float), True),
    "empty texts": (pd.Series([], dtype=object), True),
    "one row": (pd.Series([2.5]), True),
    "all missing floats": (pd.Series([NAN] * 3), True),
    "all missing texts": (pd.Series([None, NAN, None], dtype=object), True),
    "texts with None and NaN": (pd.Series(TEXTS, dtype=object), True),
    "equal texts as other objects": (pd.Series(["ab", "a" + "b"[:1], "".join(["a", "b"]), "x"], dtype=object), True),
    "repeated objects": (pd.Series(np.array(["x", "ab", None, "".join(["a", "b"]), "é"], dtype=object)[
        RNG.integers(0, 5, 500)]), True),
    "signed zeros and infinities": (pd.Series([0.0, -0.0, np.inf, NAN, -np.inf, -0.0, np.inf, 1e-300]), True),
    "negative zero first": (pd.Series([-0.0, 0.0, 1.0]), True),
    "int64 extremes": (pd.Series(np.array([0, 2**63 - 1, -2**63, -1, 2**63 - 1, -2**63], dtype="int64")), True),
    "uint64 beyond int64": (pd.Series(np.array([2**64 - 1, 0, 2**63, 2**64 - 1], dtype="uint64")), True),
    "small ints": (pd.Series(np.array([3, -1, 3, 0, -128], dtype="int8")), True),
    "float32": (pd.Series(np.array([0.5, NAN, -0.5, 0.5, -0.0, 0.0], dtype="float32")), True),
    "bools": (pd.Series([True, False, True, True]), True),
    "datetimes with NaT": (pd.Series(ts("2021-03-01", None, "1970-01-01", "1677-09-22", "2021-03-01", None)), True),
    "timedeltas": (pd.Series(pd.to_timedelta(["1 day", None, "-2 h", "1 day"])), True),
    "ties of ints": (pd.Series(ties(300, 3)), True),
    "ties of texts": (pd.Series(["v%d" % v for v in ties(500, 2)], dtype=object), True),
    "ties of floats beside missing": (pd.Series(np.where(ties(200, 4) % 7 == 0, NAN, ties(200, 4) / 3.0)), True),
    # left to pandas
    "zoned datetimes": (pd.Series(ts("2021-03-01 10:00", None, "2021-03-01 10:00", tz="Europe/Paris")), False),
    "categories unused and missing": (pd.Series(pd.Categorical(["m", None, "z", "m"], categories=["z", "u", "m"])), False),
    "nullable ints": (pd.Series(pd.array([3, None, 3, -2], dtype="Int64")), False),
    "string dtype": (pd.Series(pd.array(["b", None, "b"], dtype="string")), False),
    "mixed objects": (pd.Series([2, "a", 1.0, "a", True, 1, None], dtype=object), False),
    "float16": (pd.Series(np.array([1, 2, 2], dtype="float16")), False),
}


def outcome(call, *args):
    try:
        return repr(call(*args))
    except Exception as e:  # noqa: BLE001 -- the same failure is the same outcome
        return "%s: %s" % (type(e).__name__, e)


@pytest.fixture
def pandas_only(monkeypatch):
    """The same functions with the kernels out of reach: today's pandas calls."""
    def off():
        monkeypatch.setattr(stats, "_native", lambda: None)
    return off


@pytest.mark.parametrize("name", list(COLUMNS))
def test_value_counts_equal_pandas(name):
    s, native = COLUMNS[name]
    s = s.rename("c")
    pdt.assert_series_equal(stats.value_counts(s), s.value_counts(), check_exact=True)
    assert (stats.counted_natively(s) is not None) == native
    df = pd.DataFrame({"c": s})
    assert api.unique_values_count(df, "c") == s.nunique()


@pytest.mark.parametrize("name", ["texts with None and NaN", "ties of ints", "ties of texts", "signed zeros and infinities",
                                  "datetimes with NaT", "mixed objects"])
@pytest.mark.parametrize("rows", [1, 3, 50, 1000])
def test_unique_values_unchanged(name, rows, pandas_only):
    df = pd.DataFrame({"c": COLUMNS[name][0]})
    got = api.unique_values(df, "c", rows)
    pandas_only()
    assert repr(got) == repr(api.unique_values(df, "c", rows))


def test_counts_ordered_as_pandas_orders_them():
    # numpy's quicksort leaves equal counts in an order of its own
    from pandas.core.sorting import nargsort
    import hlv_native
    rng = np.random.default_rng(5)
    for n, top in [(0, 1), (1, 1), (15, 3), (16, 3), (17, 2), (100, 1), (5000, 4), (5000, 10**9), (300000, 6)]:
        for counts in (rng.integers(0, top, n), np.sort(rng.integers(0, top, n)), np.sort(rng.integers(0, top, n))[::-1]):
            for threads in (1, 3):
                expected = nargsort(counts, kind="quicksort", ascending=False)
                assert np.array_equal(hlv_native.count_order(counts, threads=threads), expected), (n, top, threads)
                # the first entries alone, the rest of the sort left undone
                for head in (0, 1, 17, n // 3, n + 5):
                    got = hlv_native.count_order(counts, head, threads=threads)
                    assert np.array_equal(got, expected[:head]), (n, top, threads, head)


def test_profile_counts_texts_as_pandas():
    from hlv_engine.analysis import profile
    s = pd.Series(["v%d" % v for v in ties(40, 3)] + [None], dtype=object).dropna()
    pdt.assert_series_equal(stats.counted_natively(s).head(10), s.astype(str).value_counts().head(10), check_exact=True)
    assert "<img" in profile._histogram(s, "t")


FLOATS = {
    # name: (values, figured natively)
    "normal": (RNG.normal(size=1000), True),
    "with missing": ([1, 2, 2, 3, NAN, 10], True),
    "nullable ints": (pd.array([5, None, 7, 7], dtype="Int64"), True),
    "ints": (np.array([3, -1, 2**40, 7]), True),
    "constant": ([4.0, 4.0, 4.0], True),
    "one value": ([-3.5], True),
    "values on the bin edges": (np.linspace(0.0, 1.0, 101), True),
    "tiny range": ([1.0, np.nextafter(1.0, 2.0), 1.0, np.nextafter(1.0, 0.0)], True),
    "an infinity": ([1.0, 2.0, np.inf, NAN], True),
    "both infinities": ([-np.inf, 0.5, np.inf, 0.25], True),
    "only infinities": ([np.inf, np.inf, -np.inf], True),
    "huge spread": ([-1.7e308, 1.7e308, 0.0, 1.0], False),  # numpy's histogram fails on it
    "more than a run": (np.where(RNG.random(20000) < 0.1, NAN, RNG.normal(5, 3, 20000)), True),
    "all missing": ([NAN, NAN], True),
    "close together": (np.where(RNG.random(5000) < 0.05, NAN, 1000.0 + RNG.random(5000)), True),
    # left to numpy
    "both zeros": ([0.0, -0.0, 1.0], False),
}


@pytest.mark.parametrize("name", list(FLOATS))
def test_column_stats_unchanged(name, pandas_only):
    values, native = FLOATS[name]
    df = pd.DataFrame({"c": values})
    arr = np.asarray(pd.Series(values).to_numpy(dtype="float64", na_value=NAN))
    got = outcome(api.column_stats, df, "c")
    assert (outcome(stats._native_column_stats, arr) != "None") == native
    pandas_only()
    assert got == outcome(api.column_stats, df, "c")


def frame_of(**cols):
    return pd.DataFrame(cols)


FRAMES = {
    # name: (frame, a float column figured natively)
    "floats with missing": (frame_of(f=RNG.normal(size=3000), m=np.where(RNG.random(3000) < 0.1, NAN, RNG.random(3000))), True),
    "ints beside floats and texts": (frame_of(i=np.arange(5), f=[0.5, NAN, 2.5, -1.0, 8.0], t=list("abcde")), True),
    "duplicated labels": (pd.DataFrame([[1.0, 2.0, 3], [NAN, 5.0, 6], [7.0, 8.5, 9]], columns=["a", "a", "b"]), True),
    "integer labels": (pd.DataFrame(RNG.normal(size=(50, 3))), True),
    "bools left out": (frame_of(b=[True, False, True], f=[1.0, 2.0, 4.0]), True),
    "one row": (frame_of(f=[1.5]), True),
    "close together": (frame_of(f=np.where(RNG.random(5000) < 0.05, NAN, 1000.0 + RNG.random(5000))), True),
    "infinities": (frame_of(f=[1.0, np.inf, -np.inf, NAN, 3.0]), True),
    "all missing beside numbers": (frame_of(f=[NAN, NAN], g=[1.0, 2.0]), True),
    "both zeros": (frame_of(f=[0.0, -0.0, 1.0, 2.0]), False),
    "nullable and float32": (frame_of(n=pd.array([1, None, 3], dtype="Int64"), f=np.array([1, 2, 3], dtype="float32")), False),
    "texts only": (frame_of(t=["a", "b", "a", None]), False),
    "datetimes beside floats": (frame_of(d=ts("2021-01-01", None, "2021-01-03"), f=[1.0, 2.0, 3.0]), True),
}


@pytest.mark.parametrize("name", list(FRAMES))
def test_quick_stats_equal_describe(name):
    df, native = FRAMES[name]
    pdt.assert_frame_equal(api.quick_stats(df), df.describe(), check_exact=True)
    hlv = stats._native()
    figured = [stats._native_describe(hlv, df.iloc[:, i], pd_describe.refine_percentiles(None), pd_describe)
               for i in range(df.shape[1])]
    assert any(f is not None for f in figured) == native


def test_quick_stats_without_columns_fails_as_pandas():
    with pytest.raises(ValueError, match="Cannot describe a DataFrame without columns"):
        api.quick_stats(pd.DataFrame(index=range(3)))


def test_big_columns_split_over_threads(pandas_only):
    n = 2_500_000
    f = RNG.normal(size=n)
    f[RNG.random(n) < 0.1] = NAN
    texts = np.array(["t%d" % v for v in range(40000)], dtype=object)[RNG.integers(0, 40000, n)]
    texts[RNG.random(n) < 0.01] = None
    # many distinct texts, each row its own object, so they are counted by text
    fresh = np.array(["u%d" % v for v in RNG.integers(0, 1_000_000, n)], dtype=object)
    fresh[RNG.random(n) < 0.01] = None
    df = pd.DataFrame({"f": f, "t": texts, "k": RNG.integers(0, 1000, n), "u": fresh})
    for col in ("t", "k", "f", "u"):
        pdt.assert_series_equal(stats.value_counts(df[col]), df[col].value_counts(), check_exact=True)
    pdt.assert_frame_equal(api.quick_stats(df), df.describe(), check_exact=True)
    got = api.column_stats(df, "f"), api.unique_values(df, "t", 1000)
    pandas_only()
    assert repr(got) == repr((api.column_stats(df, "f"), api.unique_values(df, "t", 1000)))

    # a cancellation raised into the counting thread stops the kernels with
    # that same exception
    import hlv_native

    class Cancelled(BaseException):
        pass

    here = ctypes.c_ulong(threading.get_ident())
    timer = threading.Timer(0.05, lambda: ctypes.pythonapi.PyThreadState_SetAsyncExc(here, ctypes.py_object(Cancelled)))
    timer.start()
    with pytest.raises(Cancelled):
        for _ in range(1000):
            hlv_native.distinct_values(texts)
            hlv_native.float_summary(f, [0.5], False)
    timer.join()
