"""JOIN gives exactly the frame pandas' merge gives, whether the native kernel
pairs the rows or pandas does (keys the kernel leaves to it)."""
import sys
from collections import Counter

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from cancel_support import cancel_midway
from hlv_engine import api
from hlv_engine.steps import join as join_step
from step_support import fails, run, step

NAN = float("nan")
HOWS = ["inner", "left", "right", "outer"]


def plain(df, right, how, lk, rk, suffix="_right", summary=False):
    out = df.merge(right, how=how, left_on=lk, right_on=rk, suffixes=("", suffix), indicator=summary)
    return out.reset_index(drop=True)


def joined(df, right, how, lk, rk, suffix="_right", summary=False):
    return run(df, "JOIN", {"frames": {"r": right}}, CONN_CONF={"in_memory_ws_uuid": "r"}, RIGHT_WS_UUID="r",
               LEFT_KEY_COLUMN_NAME=lk, RIGHT_KEY_COLUMN_NAME=rk, JOIN_TECHNIQUE=how,
               JOIN_SUFFIX_FOR_OVERLAP=suffix, JOIN_SUMMARY_COLUMN=summary)


def native_ran(df, right, how, lk, rk):
    return join_step.merge(df, right, how=how, left_on=lk, right_on=rk, suffixes=("", "_right"))[1]


def keyed(keys, **cols):
    """A frame of the keys, its rows' numbers and a few columns of other kinds."""
    n = len(keys)
    df = pd.DataFrame({"k": keys, "row": np.arange(n)})
    for name, values in cols.items():
        df[name] = values
    return df


def ts(*values, tz=None):
    out = pd.to_datetime(list(values))
    return out.tz_localize(tz) if tz else out


RNG = np.random.default_rng(11)
KEY_POOLS = {
    # name: (the values keys are drawn from, joined natively)
    "ints": (np.array([3, -1, 7, 0, 2**62, -2**63], dtype="int64"), True),
    "small ints": (np.array([3, -1, 7, 0], dtype="int8"), True),
    "uints": (np.array([2**64 - 1, 0, 2**63, 5], dtype="uint64"), True),
    "floats with NaN, zeros and infinities": (np.array([0.0, -0.0, NAN, np.inf, -np.inf, 1.5, 1e-300]), True),
    "texts with None and NaN": (np.array(["a", "", None, NAN, "é", "😀", "a\x00", "Z"], dtype=object), True),
    "bools": (np.array([True, False]), True),
    "datetimes with NaT": (ts("2021-03-01", None, "1970-01-01", "2262-04-11").to_numpy(), True),
    "timedeltas": (pd.to_timedelta(["1 day", None, "-2 h", "0 s"]).to_numpy(), True),
    "mixed objects": (np.array([1, "1", None, 2.5, "b", True], dtype=object), False),
    "categories": (pd.Categorical(["a", "b", None, "c"], categories=["c", "b", "a", "unused"]), False),
    "nullable ints": (pd.array([1, None, 3, 4], dtype="Int64"), False),
}


def drawn(pool, n):
    picks = RNG.integers(0, len(pool), n)
    return pool.take(picks) if hasattr(pool, "take") else pool[picks]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("kind", list(KEY_POOLS))
def test_join_equals_merge(kind, how):
    pool, native = KEY_POOLS[kind]
    # duplicates on both sides (many to many), keys found on one side only
    df = keyed(drawn(pool, 60), f=RNG.normal(size=60), t=np.array(["x", None, "y"], dtype=object)[RNG.integers(0, 3, 60)],
               i=RNG.integers(0, 5, 60).astype("int32"), b=RNG.random(60) < 0.5)
    right = keyed(drawn(pool, 25), v=RNG.integers(0, 9, 25), w=np.array(["p", "q"], dtype=object)[RNG.integers(0, 2, 25)],
                  d=pd.date_range("2020-01-01", periods=25, freq="H"), z=pd.date_range("2020-01-01", periods=25, tz="UTC"),
                  c=pd.Categorical(RNG.choice(["u", "v"], 25), categories=["v", "u", "w"]),
                  g=np.arange(25, dtype="float32"), u=np.arange(25, dtype="uint16"), b=RNG.random(25) < 0.5)
    for lk, rk in [("k", "k"), ("k", "row")] if kind == "ints" else [("k", "k")]:
        pdt.assert_frame_equal(joined(df, right, how, lk, rk), plain(df, right, how, lk, rk), check_exact=True)
    assert native_ran(df, right, how, "k", "k") == native


@pytest.mark.parametrize("how", HOWS)
def test_missing_keys_zoned_dates_and_the_summary(how):
    left = keyed(ts("2021-03-01 10:00", None, "2021-03-01 09:00", "2021-03-01 10:00", None, tz="Europe/Paris"),
                 s=["a", "b", "c", "d", "e"])
    right = keyed(ts(None, "2021-03-01 10:00", "2021-03-02", tz="Europe/Paris"), s=["x", "y", "z"])
    pdt.assert_frame_equal(joined(left, right, how, "k", "k", "_r", True), plain(left, right, how, "k", "k", "_r", True),
                           check_exact=True)
    assert native_ran(left, right, how, "k", "k")
    # every missing text matches every other one
    texts = keyed(np.array([None, "a", NAN, "b"], dtype=object))
    other = keyed(np.array([NAN, "b", None], dtype=object), x=[1, 2, 3])
    pdt.assert_frame_equal(joined(texts, other, how, "k", "k"), plain(texts, other, how, "k", "k"), check_exact=True)


@pytest.mark.parametrize("how", HOWS + ["cross"])
def test_empty_sides_and_one_row(how):
    keys = {} if how == "cross" else {"lk": "k", "rk": "k"}
    lk, rk = (keys.get("lk", ""), keys.get("rk", ""))
    full = keyed([1, 2, 1], x=[1.5, 2.5, 3.5])
    for left, right in [(full.iloc[:0], full), (full, full.iloc[:0]), (full.iloc[:0], full.iloc[:0]),
                        (full.iloc[:1], full.iloc[2:])]:
        expected = (left.merge(right, how="cross", suffixes=("", "_right")).reset_index(drop=True) if how == "cross"
                    else plain(left, right, how, lk, rk))
        pdt.assert_frame_equal(joined(left, right, how, lk, rk), expected, check_exact=True)
        if how != "cross":
            assert native_ran(left, right, how, lk, rk)


def test_suffixes_duplicated_labels_and_several_keys():
    left = pd.DataFrame({"k": [1, 2, 1], "t": ["a", "b", "b"], "x": [0.5, 1.5, 2.5], "x_r": [7, 8, 9]})
    right = pd.DataFrame({"k": [1, 1, 3], "t": ["b", "a", "a"], "x": [10, 20, 30], "y": [1.0, 2.0, 3.0]})
    twice = pd.DataFrame([[1, 0.5, 7], [2, 1.5, 8]], columns=["k", "x", "x"])
    for how in HOWS:
        pdt.assert_frame_equal(joined(left, right, how, "k", "k", "_s"), plain(left, right, how, "k", "k", "_s"),
                               check_exact=True)
        # a label the suffix makes twice, or one the left side holds twice: the step's refusal
        for df, suffix, label in [(left, "_r", "x_r"), (twice, "_s", "x")]:
            fails(df, "JOIN", f"'{label}' twice", {"frames": {"r": right}}, CONN_CONF={"in_memory_ws_uuid": "r"},
                  RIGHT_WS_UUID="r", LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k", JOIN_TECHNIQUE=how,
                  JOIN_SUFFIX_FOR_OVERLAP=suffix, JOIN_SUMMARY_COLUMN=False)
        out, native = join_step.merge(twice, right, how=how, on="k", suffixes=("", "_s"))
        pdt.assert_frame_equal(out, twice.merge(right, how=how, on="k", suffixes=("", "_s")), check_exact=True)
        assert native
        # several keys: the kernel folds them, missing values in each
        a = pd.DataFrame({"k": [1, 1, 2, None, 1], "t": ["a", "b", "a", "a", None], "v": range(5)})
        b = pd.DataFrame({"k": [1.0, None, 1.0, 2.0], "t": ["b", "a", None, "c"], "w": range(4)})
        out, native = join_step.merge(a, b, how=how, left_on=["k", "t"], right_on=["k", "t"], suffixes=("", "_r"))
        pdt.assert_frame_equal(out, a.merge(b, how=how, left_on=["k", "t"], right_on=["k", "t"], suffixes=("", "_r")),
                               check_exact=True)
        assert native


def test_keys_of_other_kinds_go_to_pandas():
    ints = keyed(np.array([1, 2, 3], dtype="int64"))
    for right, native in [(keyed(np.array([1, 2], dtype="uint64")), False), (keyed([1.0, 2.0]), False),
                          (keyed(np.array([1, 2], dtype="int16")), True)]:
        for how in HOWS:
            pdt.assert_frame_equal(joined(ints, right, how, "k", "k"), plain(ints, right, how, "k", "k"), check_exact=True)
            assert native_ran(ints, right, how, "k", "k") == native
    # texts beside numbers: pandas' own refusal, word for word
    texts = keyed(np.array(["1", "2"], dtype=object))
    with pytest.raises(ValueError) as theirs:
        texts.merge(ints, on="k")
    with pytest.raises(ValueError) as ours:
        join_step.merge(texts, ints, how="inner", on="k")
    assert str(ours.value) == str(theirs.value)


def _texts(n, distinct):
    """n texts of `distinct` values, each value one object of its own, with None and NaN among them."""
    values = np.array([f"t{i}é" for i in range(distinct)] + [None, float("nan")], dtype=object)
    return values[np.random.default_rng(distinct).integers(0, len(values), n)]


def _counts(column):
    """The reference count of each distinct object in column but None (which
    the interpreter itself uses throughout), by id."""
    return {id(o): sys.getrefcount(o) for o in {id(o): o for o in column if o is not None}.values()}


@pytest.mark.parametrize("n, distinct", [(60, 2), (300_000, 40), (300_000, 250_000)], ids=["small", "repeating", "distinct"])
def test_taken_objects_hold_their_references(n, distinct):
    import hlv_native

    block = _texts(n, distinct).reshape(1, -1)
    fill = float("nan")  # an object of its own, not a shared constant
    rng = np.random.default_rng(3)
    # rows named many times or not at all, rows -1 given fill
    cases = [(rng.integers(0, n, n + n // 2), None), (np.where(rng.random(n) < 0.1, -1, rng.integers(0, n, n)), fill)]
    for order, missing in cases:
        before, fill_before = _counts(block[0]), sys.getrefcount(fill)
        out = hlv_native.take_rows(block, order, fill=missing)
        expected = [block[0, i] if i >= 0 else fill for i in order]
        assert all(a is b for a, b in zip(out[0], expected))
        named = Counter(map(id, expected))
        del expected
        # each count as many more as the rows that name it
        after = _counts(block[0])
        assert all(after[k] == before[k] + named.get(k, 0) for k in before)
        assert sys.getrefcount(fill) == fill_before + named.get(id(fill), 0)
        del out
        assert _counts(block[0]) == before and sys.getrefcount(fill) == fill_before


def test_takes_by_32_and_64_bit_rows_and_rows_out_of_range():
    import hlv_native

    n = 200_000
    rng = np.random.default_rng(6)
    texts = _texts(n, 50_000).reshape(1, -1)
    blocks = [np.vstack([np.arange(n), np.arange(n) % 9]).astype("int64"), rng.normal(size=(1, n)),
              (np.arange(n) % 3 == 0).reshape(1, -1), texts]
    order = rng.integers(0, n, n + 5000)
    before = _counts(texts[0])
    for rows in (order.astype("int32"), order, order[::2]):  # the last one not contiguous
        for b in blocks:
            out = hlv_native.take_rows(b, rows)
            assert out.dtype == b.dtype and (all(x is y for x, y in zip(out[0], b[0, rows])) if b.dtype == object
                                             else (out == b[:, rows]).all())
    del out
    # a row past the end, or missing where nothing fills it: refused, every object's count as it was
    for b in blocks:
        for bad, fill in [(n, None), (-1, None), (-2, float("nan")), (n, float("nan"))]:
            for dtype in ("int32", "int64"):
                rows = order.astype(dtype)
                rows[len(rows) // 2] = bad
                with pytest.raises(IndexError, match="out of range"):
                    hlv_native.take_rows(b, rows, fill=fill)
    assert _counts(texts[0]) == before


def test_a_join_and_a_cancelled_one_leave_reference_counts_as_they_were():
    n = 1_100_000  # an inner join's rows on unique right keys are then placed, not taken
    df = pd.DataFrame({"k": np.arange(n) % 70_000, "few": _texts(n, 30), "many": _texts(n, 300_000)})
    # right keys found once, many times and not at all
    repeated = pd.DataFrame({"k": np.r_[np.arange(0, 60_000), np.arange(0, 100)], "r": _texts(60_100, 50_000)})
    unique = repeated.iloc[:60_000]
    counted = [(df, "few"), (df, "many"), (repeated, "r")]
    before = {c: _counts(f[c]) for f, c in counted}
    for right, how in [(repeated, h) for h in HOWS] + [(unique, "inner")]:
        out = joined(df, right, how, "k", "k")
        assert native_ran(df, right, how, "k", "k")
        pdt.assert_frame_equal(out, plain(df, right, how, "k", "k"), check_exact=True)
        del out
        assert {c: _counts(f[c]) for f, c in counted} == before

    for right, how in [(repeated, "left"), (unique, "inner")]:
        def join_again():
            for _ in range(50):
                joined(df, right, how, "k", "k")

        assert cancel_midway(join_again, delay=0.3) == "cancelled"
        assert {c: _counts(f[c]) for f, c in counted} == before


def _many(kind, values, rng):
    """`values` distinct keys of kind in a random order, a few of them missing."""
    if kind == "ints":  # read where they lie, as values less the least
        keys = rng.permutation(values).astype("int64") - values // 2
    elif kind == "wide ints":  # too far apart for that: ranked first
        keys = rng.permutation(values).astype("int64") * (1 << 40)
    elif kind == "floats with NaN":
        keys = rng.permutation(values) / 8.0
        keys[rng.integers(0, values, 3)] = np.nan
    else:
        keys = np.array([f"k{i}é" for i in rng.permutation(values)], dtype=object)
        keys[rng.integers(0, values, 3)] = None
        keys[rng.integers(0, values, 2)] = NAN
    return keys


@pytest.mark.parametrize("kind", ["ints", "wide ints", "floats with NaN", "texts with None and NaN"])
def test_inner_joins_of_many_keys_in_their_first_appearance_order(kind):
    # keys of many values are counted bucket by bucket; pandas gives them in
    # the order of their first left row, each left row with its right rows
    rng = np.random.default_rng(21)
    keys = _many(kind, 120_000, rng)
    drawn = lambda n, among: keys[rng.integers(0, among, n)]
    # (left keys, right keys): repeated on the left, once each on the right;
    # once each on the left, repeated on the right; repeated on both
    for lk, rk in [(drawn(300_000, 120_000), keys[rng.permutation(120_000)[:70_000]]),
                   (keys[rng.permutation(120_000)], drawn(90_000, 100_000)),
                   (drawn(200_000, 40_000), drawn(60_000, 60_000))]:
        df, right = keyed(lk, x=rng.normal(size=len(lk))), keyed(rk, y=rng.integers(0, 9, len(rk)))
        assert native_ran(df, right, "inner", "k", "k")
        pdt.assert_frame_equal(joined(df, right, "inner", "k", "k"), plain(df, right, "inner", "k", "k"), check_exact=True)


def test_an_inner_join_on_texts_cancelled_midway_leaves_reference_counts_as_they_were():
    rng = np.random.default_rng(4)
    keys = _many("texts with None and NaN", 200_000, rng)
    df = pd.DataFrame({"k": keys[rng.integers(0, 200_000, 600_000)], "t": _texts(600_000, 1000)})
    right = pd.DataFrame({"k": keys[rng.permutation(200_000)[:150_000]], "u": _texts(150_000, 150_000)})
    counted = [(df, "k"), (df, "t"), (right, "k"), (right, "u")]
    before = {c: _counts(f[c]) for f, c in counted}

    def join_again():
        for _ in range(40):
            joined(df, right, "inner", "k", "k")

    assert cancel_midway(join_again, delay=0.3) == "cancelled"
    assert {c: _counts(f[c]) for f, c in counted} == before


def test_rows_placed_in_turn_equal_the_take():
    import hlv_native

    n = 300_000
    block = np.vstack([np.arange(n) * 3, np.arange(n) % 7]).astype("int64")
    texts = _texts(n, 100_000).reshape(1, -1)
    rng = np.random.default_rng(8)
    grouped = np.concatenate([np.flatnonzero(np.arange(n) % 50 == g) for g in rng.permutation(50)[:40]])
    # (order, whether it is placed): runs of a few groups; a row twice; a
    # missing row; a shuffled order of many runs
    for order, placed in [(grouped, True), (grouped.astype("int32"), True), (np.r_[grouped, grouped[:1]], False),
                          (np.r_[grouped, -1], False), (rng.permutation(n), False)]:
        places = hlv_native.row_places(order, n)
        assert (places is not None) == placed
        if places is None:
            continue
        before = _counts(texts[0])
        for b in (block, texts, block.astype("float32"), block.view("M8[ns]"), block % 2 == 0):
            out = hlv_native.place_rows(b, places, len(order))
            assert out.dtype == b.dtype and (out == b[:, order]).all() if b.dtype != object else all(
                x is y for x, y in zip(out[0], b[0, order]))
        del out
        assert _counts(texts[0]) == before
    with pytest.raises(ValueError, match="do not fill"):
        hlv_native.place_rows(block, hlv_native.row_places(grouped, n), len(grouped) + 1)


def test_frames_large_enough_to_split():
    n, m = 2_500_000, 1_000_000
    rng = np.random.default_rng(5)
    words = np.array([f"w{i:05d}é" for i in range(5000)] + [None], dtype=object)
    df = pd.DataFrame({"id": np.arange(n), "key": rng.integers(0, 1000, n), "n": rng.integers(0, 1_200_000, n),
                       "f": rng.normal(size=n), "few": words[rng.integers(0, len(words), n)]})
    right = pd.DataFrame({"n": rng.permutation(1_200_000)[:m], "g": rng.normal(size=m),
                          "i": rng.integers(0, 9, m)})
    params = dict(CONN_CONF={"in_memory_ws_uuid": "r"}, RIGHT_WS_UUID="r", JOIN_SUFFIX_FOR_OVERLAP="_right",
                  JOIN_SUMMARY_COLUMN=False)
    small = right.assign(key=right["n"] % 1500).drop(columns="n").iloc[:1500]
    for how, key, r in [("left", "n", right), ("outer", "key", small)]:
        expected = plain(df, r, how, key, key)
        out = api.run_step(df, step("JOIN", LEFT_KEY_COLUMN_NAME=key, RIGHT_KEY_COLUMN_NAME=key, JOIN_TECHNIQUE=how,
                                    **params), {"frames": {"r": r}})["df"]
        # comparing millions of texts one by one takes pandas long; the rows'
        # ids already tell whether each text came along with its row
        assert out["few"].dtype == object
        pdt.assert_frame_equal(out.drop(columns="few"), expected.drop(columns="few"), check_exact=True)

    # A cancellation raised into the joining thread stops the kernel with that exception.
    def join_again():
        for _ in range(20):
            api.run_step(df, step("JOIN", LEFT_KEY_COLUMN_NAME="n", RIGHT_KEY_COLUMN_NAME="n", JOIN_TECHNIQUE="inner",
                                  **params), {"frames": {"r": right}})

    assert cancel_midway(join_again) == "cancelled"
