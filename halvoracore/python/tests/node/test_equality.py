"""A step list gives the same frame locally and on a node: the node's worker
process (spoken to as the node does) against the engine in this process, for
every case of the code-export table; on Dask the same rows."""
import json
import os

import pandas as pd
import pandas.testing as pdt
import pytest

from codegen_support import all_cases, case_ids, engine_result, load_step, write_sources
from hlv_engine.node.wire import frame_from_wire
from worker_support import WorkerProc


def _rows(df):
    df = df.reset_index(drop=True)
    key = df.astype(str)
    return df.loc[key.sort_values(by=list(key.columns), kind="stable").index].reset_index(drop=True)


def _on_node(steps, home):
    """The steps as the studio sends them for a node: node paths for files."""
    out = json.loads(json.dumps(steps, default=str))
    for s in out:
        conf = s["step_params"].get("CONN_CONF")
        if isinstance(conf, dict) and conf.get("conn_conf_type") == "LocalFileConnConf":
            conf["conn_conf_type"] = "NodeFileConnConf"
            conf["file_path"] = "/home/ubuntu/" + os.path.relpath(conf["file_path"], home)
    return out


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    h = tmp_path_factory.mktemp("home")
    return h, write_sources(str(h))


def _run(worker, node_steps, eng):
    msg, _ = worker.call("LoadDataRequest", {"conn_conf": node_steps[0]["step_params"]["CONN_CONF"],
                                             "eng_conf": {"eng_conf_type": eng}})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    msg, _ = worker.call("RunStepsRequest", {"step_dict_list": json.dumps(node_steps[1:]), "reset_steps": False})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    state, issues = worker.wait_free(120)
    assert issues == [], issues
    assert len(state["step_dict_list"]) == len(node_steps)
    msg, bins = worker.call("GetDFRequest")
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    return frame_from_wire(bins[0])


@pytest.fixture(scope="module")
def pandas_worker(home):
    w = WorkerProc(home[0])
    yield w
    w.close()


@pytest.fixture(scope="module")
def dask_worker(home):
    w = WorkerProc(home[0])
    yield w
    w.close()


@pytest.mark.parametrize("name", case_ids())
def test_pandas_on_node_equals_local(home, pandas_worker, name):
    folder, sources = home
    steps = [load_step(sources["csv"])] + dict(all_cases(sources))[name]
    expected = engine_result(steps)
    got = _run(pandas_worker, _on_node(steps, str(folder)), "PandasEngConf")
    pdt.assert_frame_equal(got, expected.reset_index(drop=True) if not isinstance(expected.index, pd.RangeIndex) else expected,
                           check_index_type=False)


@pytest.mark.parametrize("name", case_ids())
def test_dask_on_node_gives_the_same_rows(home, dask_worker, name):
    folder, sources = home
    steps = [load_step(sources["csv"])] + dict(all_cases(sources))[name]
    expected = engine_result(steps)
    got = _run(dask_worker, _on_node(steps, str(folder)), "DaskEngConf")
    pdt.assert_frame_equal(_rows(got), _rows(expected))


_GROUP_SOME = {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["k"],
                                                       "GROUP_BY_AGG_DICT": {"v": ["sum", "mean"], "w": ["max"]}}}
_DROP = {"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": ["t", "s"]}}
_FILTER = {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[v] > 0"}}


# A parquet file's row groups are read by the cluster's processes, each of
# only the columns the steps use: the rows stay those of the local engine.
@pytest.mark.parametrize("steps", [[_GROUP_SOME], [_DROP, _GROUP_SOME], [_FILTER], []],
                         ids=["group_by_some_columns", "drop_then_group_by", "filter_all_columns", "load"])
def test_dask_reads_parquet_row_groups_to_the_same_rows(home, dask_worker, steps):
    import numpy as np
    from hlv_engine import api
    folder, _ = home
    path = os.path.join(str(folder), "groups.parquet")
    if not os.path.exists(path):
        rng = np.random.default_rng(3)
        n = 5000
        s = np.array(["s%d" % (i % 7) for i in range(n)], dtype=object)
        s[::11] = None
        api.write_parquet(pd.DataFrame({"k": rng.integers(0, 9, n), "v": rng.normal(size=n), "w": rng.random(n),
                                        "t": rng.integers(0, 100, n), "s": s}), path, row_group_size=1000)
    all_steps = [load_step(path)] + steps
    expected = engine_result(all_steps)
    got = _run(dask_worker, _on_node(all_steps, str(folder)), "DaskEngConf")
    pdt.assert_frame_equal(_rows(got), _rows(expected))
