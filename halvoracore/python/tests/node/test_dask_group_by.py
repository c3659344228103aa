"""A group-by of a parquet file on the node's Dask cluster, row group by row
group, gives the frame of the engine's own group-by: the same groups in the
same order, the same column names and dtypes, the same values. Values here
add exactly in any order (quarters), so equality is exact; random floats
differ only in the last bits of a sum, as any split of the rows does."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.node import dask_engine

N = 3000


def _frame():
    rng = np.random.default_rng(7)
    q = rng.integers(-400, 400, N) / 4.0
    q_nan = q.copy()
    q_nan[rng.random(N) < 0.2] = np.nan
    q_nan[:N // 3][np.arange(N // 3) % 5 == 0] = np.nan
    k = rng.integers(0, 12, N)
    k_float = k.astype("float64")
    k_float[::13] = np.nan
    text = np.array(["t%d" % (i % 5) for i in range(N)], dtype=object)
    text[::17] = None
    text[::23] = np.nan
    # key 11 only holds missing values of x_nan: its sum is 0, its mean and extremes missing
    q_nan[k == 11] = np.nan
    return pd.DataFrame({
        "k": k, "k_float": k_float, "text": text, "flag": rng.random(N) < 0.3,
        "k2": rng.integers(0, 3, N), "x": q, "x_nan": q_nan,
        "n": rng.integers(-10**6, 10**6, N), "u": rng.integers(0, 50, N).astype("uint8"),
        "r": rng.normal(size=N),
    })


def _step(keys, aggs):
    return {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": keys, "GROUP_BY_AGG_DICT": aggs}}


EXACT = {
    "int_key": (["k"], {"x": ["sum", "mean", "min", "max", "count"], "n": ["sum", "mean", "min", "max"]}),
    "missing_values": (["k"], {"x_nan": ["sum", "mean", "count", "min", "max"]}),
    "float_key_with_missing": (["k_float"], {"x": ["sum", "mean"], "u": ["min", "max", "count"]}),
    "text_key_with_none_and_nan": (["text"], {"n": ["sum", "max"], "x_nan": ["mean"]}),
    "bool_key": (["flag"], {"x": ["sum"], "text": ["count"]}),
    "two_keys": (["k", "text"], {"x": ["mean", "count"], "n": ["min"]}),
    "repeated_codes_and_upper_case": (["k2"], {"x": ["Sum", "Sum", "MEAN"]}),
}
# left to Dask's own group-by
OTHERS = {
    "median": (["k"], {"x": ["median"]}),
    "text_extreme": (["k"], {"text": ["max"]}),
    "bool_sum": (["k"], {"flag": ["sum"]}),
    "unknown_column": (["k"], {"nope": ["sum"]}),
}


@pytest.fixture(scope="module")
def setting(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dask_group_by")
    path = str(folder / "groups.parquet")
    frame = _frame()
    api.write_parquet(frame, path, row_group_size=700)
    client = dask_engine.start_cluster(n_workers=2, memory_limit="1GB")
    yield client, path, frame
    dask_engine.stop_cluster(client)


def _both(client, path, frame, keys, aggs):
    step = _step(keys, aggs)
    loaded = dask_engine.load(client, {"conn_conf_type": "NodeFileConnConf", "file_path": path,
                                       "sampling_method": "All"})
    out = dask_engine.run_steps(client, loaded["df"], [step])
    own = any(name.startswith("group-by-") for name in out["df"].__dask_graph__().layers)
    try:
        expected = api.run_step(frame, step)["df"]
    except Exception:  # noqa: BLE001 -- a step the engine refuses
        expected = None
    return out, own, expected


@pytest.mark.parametrize("name", list(EXACT))
def test_row_groups_give_the_engines_frame_exactly(setting, name):
    client, path, frame = setting
    out, own, expected = _both(client, path, frame, *EXACT[name])
    assert own, "went through Dask's own group-by"
    assert out["results"][0]["success"], out["results"]
    got = out["df"].compute()
    pdt.assert_frame_equal(got, expected, check_exact=True)
    pdt.assert_frame_equal(out["df"]._meta, expected.iloc[:0], check_index_type=False)


def test_random_floats_differ_only_in_rounding(setting):
    client, path, frame = setting
    out, own, expected = _both(client, path, frame, ["k"], {"r": ["sum", "mean", "min", "max"]})
    assert own
    got = out["df"].compute()
    pdt.assert_frame_equal(got, expected, check_exact=False, rtol=1e-12)
    pdt.assert_frame_equal(got[["k", "r_min", "r_max"]], expected[["k", "r_min", "r_max"]], check_exact=True)


@pytest.mark.parametrize("name", list(OTHERS))
def test_other_group_bys_stay_with_dask(setting, name):
    client, path, frame = setting
    out, own, expected = _both(client, path, frame, *OTHERS[name])
    assert not own
    if name == "unknown_column":
        assert not out["results"][0]["success"]
        return
    assert out["results"][0]["success"], out["results"]
    # Dask's own group-by gives the same rows, in its own order
    keys = OTHERS[name][0]
    got = out["df"].compute().sort_values(keys).reset_index(drop=True)
    pdt.assert_frame_equal(got, expected)
