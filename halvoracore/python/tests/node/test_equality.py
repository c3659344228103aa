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
