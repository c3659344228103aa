"""Parquet files of binary, decimal, list, struct and map columns on the
node's roads, against the real S3 server: node-file and S3 loads reach the
studio as the file's values, previews show them as to_csv writes them, and
a refusal names the file as the user knows it."""
import io

import pandas as pd
import pytest

from hlv_engine.node.wire import frame_from_wire
from hlv_engine.io.preview_csv import preview_csv
from parquet_kinds_support import SPARK_FAR, SPARK_REFUSAL, assert_same_frame, int96_file, kinds_file, kinds_frame
from test_sources import CRED, s3_conf, servers  # noqa: F401 -- the module's fixture
from test_worker import WorkerProc


PART = "ds/year=2020/month=1/kinds.parquet"


@pytest.fixture(scope="module")
def placed(servers, tmp_path_factory):  # noqa: F811
    """The kinds' file and a Spark INT96 file (with a date past Python's) in the node's home and in S3."""
    home = tmp_path_factory.mktemp("home")
    kinds_file(home / "kinds.parquet")
    int96_file(home / "spark.parquet", SPARK_FAR)
    # a part file of a partitioned dataset: its folders name no column of its own
    (home / PART).parent.mkdir(parents=True)
    kinds_file(home / PART)
    for name in ("kinds.parquet", "spark.parquet", PART):
        servers["client"].upload_file(str(home / name), "src-bucket", "kinds/" + name)
    return home


def _node_file(name, **kw):
    return dict({"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/" + name}, **kw)


def _s3(servers, name, **kw):  # noqa: F811
    return s3_conf(servers, s3_keys=["kinds/" + name], **kw)


def _loaded(w, conf, engine):
    msg, _ = w.call("LoadDataRequest", {"conn_conf": conf, "credentials": CRED,
                                        "eng_conf": {"eng_conf_type": engine}})
    assert msg["payload"]["op_result"]["success"], msg["payload"]
    _state, issues = w.wait_free(120)
    assert not issues, issues
    msg, bins = w.call("GetDFRequest")
    assert msg["payload"]["op_result"]["success"], msg["payload"]
    return frame_from_wire(bins[0])


@pytest.mark.parametrize("name", ["kinds.parquet", PART])
@pytest.mark.parametrize("road, engine", [("node file", "PandasEngConf"), ("node file", "DaskEngConf"),
                                          ("s3", "PandasEngConf")])
def test_loads_and_previews_give_the_files_values(servers, placed, road, engine, name):  # noqa: F811
    w = WorkerProc(placed)
    try:
        conf = (lambda name, **kw: _node_file(name, **kw)) if road == "node file" else \
            (lambda name, **kw: _s3(servers, name, **kw))
        want = kinds_frame()
        got = _loaded(w, conf(name, sampling_method="All"), engine)
        assert_same_frame(got.reset_index(drop=True), want)
        msg, _ = w.call("PreviewRequest", {"conn_conf": conf(name, sampling_method="TOP", sample_size=10),
                                           "credentials": CRED})
        prev = msg["payload"]
        assert prev["op_result"]["success"], prev
        assert prev["csv_str"] == preview_csv(want)
        assert prev["selection_stats"]["total_rows"] == 3
        pd.read_csv(io.StringIO(prev["csv_str"]))  # the studio's grid reads it back
    finally:
        w.close()


@pytest.mark.parametrize("road, shown", [("node file", "Could not read 'spark.parquet' as parquet (%s)"),
                                         ("s3", "Cannot read parquet file 's3://src-bucket/kinds/spark.parquet': %s")])
def test_an_int96_date_past_pythons_dates_is_refused_on_each_road(servers, placed, road, shown):  # noqa: F811
    w = WorkerProc(placed)
    try:
        conf = _node_file("spark.parquet") if road == "node file" else _s3(servers, "spark.parquet")
        for rtype, payload in (("PreviewRequest", {"conn_conf": dict(conf, sampling_method="TOP", sample_size=10)}),
                               ("LoadDataRequest", {"conn_conf": dict(conf, sampling_method="All"),
                                                    "eng_conf": {"eng_conf_type": "PandasEngConf"}})):
            msg, _ = w.call(rtype, dict(payload, credentials=CRED))
            out = msg["payload"]["op_result"]
            assert not out["success"] and out["msg"] == shown % SPARK_REFUSAL, (rtype, out)
    finally:
        w.close()
