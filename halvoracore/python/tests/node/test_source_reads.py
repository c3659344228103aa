"""Source reads on fresh workers against the real local servers: first
requests of different kinds at once, and S3 reads held to the node's limits
(a 2 GB sparse object in s3rver, objects that are no csv)."""
import io
import json
import os
import threading
import zipfile

import pytest

from test_sources import CRED, db_conf, s3_conf, servers  # noqa: F401 -- the module's fixture
from test_worker import WorkerProc

GB2 = 2 << 30
# Fresh workers the mixed first requests are tried on (50 by hand).
TRIALS = int(os.environ.get("HALVORA_FRESH_WORKER_TRIALS") or 10)


def _answers(w, ids, timeout):
    """Each id's answer payload, or the ids that got none in time."""
    got = {}

    def read():
        for _ in ids:
            msg, _bins = w.receive()
            got[msg["id"]] = msg["payload"]

    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(timeout)
    return got


def test_fresh_workers_answer_first_requests_of_s3_and_databases_at_once(servers, tmp_path):  # noqa: F811
    s3 = s3_conf(servers, s3_keys=["parts/a.csv"], sampling_method="TOP", sample_size=5)
    dbs = [db_conf("PostgreSQLConnConf", servers["pg"], sql_query="SELECT 1"),
           db_conf("MYSQLConnConf", servers["my"], sql_query="SELECT 1")]
    home = tmp_path / "home"
    home.mkdir()
    # A few fresh workers at a time, each sent eight previews before it has
    # answered anything: S3 and one database alternating.
    for start in range(0, TRIALS, 4):
        batch = []
        for trial in range(start, min(TRIALS, start + 4)):
            w = WorkerProc(home)
            ids = [w.send("PreviewRequest", {"conn_conf": s3 if k % 2 == 0 else dbs[trial % 2],
                                             "credentials": CRED}) for k in range(8)]
            batch.append((trial, w, ids))
        for trial, w, ids in batch:
            got = _answers(w, ids, 90)
            if len(got) < len(ids):
                w.p.kill()
                pytest.fail("fresh worker %d answered %d of its %d first requests" % (trial, len(got), len(ids)))
            assert all(p["op_result"]["success"] for p in got.values()), got
            w.close()


@pytest.fixture(scope="module")
def odd_objects(servers):  # noqa: F811
    """A 2 GB sparse all-zero csv made in s3rver's own folder (nothing of it
    is written), a zip and a damaged parquet named as data, a csv whose
    header line outgrows the first read."""
    client = servers["client"]
    client.put_object(Bucket="src-bucket", Key="big/zeros.csv", Body=b"")
    data_dir = servers["s3"]["data_dir"]
    os.truncate(os.path.join(data_dir, "src-bucket", "big", "zeros.csv._S3rver_object"), GB2)
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w") as z:
        z.writestr("inner.csv", "a,b\n1,2\n" * 100)
    client.put_object(Bucket="src-bucket", Key="odd/packed.csv", Body=packed.getvalue())
    client.put_object(Bucket="src-bucket", Key="odd/damaged.parquet", Body=b"PAR1" + b"\x07" * 200 + b"PAR1")
    wide = ",".join("column_%06d" % i for i in range(30000))
    client.put_object(Bucket="src-bucket", Key="odd/wide.csv",
                      Body=(wide + "\n" + ",".join(["1"] * 30000) + "\n").encode())
    client.put_object(Bucket="src-bucket", Key="odd/one_line.csv", Body=b"a" * (3 << 20))
    return client


@pytest.fixture
def small_previews(tmp_path):
    """A worker whose previews read at most 1 MB."""
    home = tmp_path / "home"
    home.mkdir()
    w = WorkerProc(home, env={"HALVORA_LIMIT_PREVIEW_MAX_MB": "1"})
    yield w
    w.close()


def _ask(w, rtype, payload):
    msg, bins = w.call(rtype, dict(payload, credentials=CRED))
    return msg["payload"], bins


def test_ranged_reads_ask_s3_for_no_more_than_one_answer_carries(servers, odd_objects, small_previews):  # noqa: F811
    conf = s3_conf(servers)
    out, bins = _ask(small_previews, "S3RangeRequest", {"conn_conf": conf, "key": "big/zeros.csv", "offset": 0,
                                                       "length": GB2})
    assert out["op_result"]["msg"] == ("A read of 2.0 GB from s3://src-bucket/big/zeros.csv is more than one answer "
                                       "of the node may carry (1.0 GB): read it in smaller parts"), out
    assert not bins
    # A chunk as the node's download asks for it, from the object's middle.
    out, bins = _ask(small_previews, "S3RangeRequest", {"conn_conf": conf, "key": "big/zeros.csv",
                                                       "offset": 1 << 30, "length": 8 << 20})
    assert out["op_result"]["success"] and out["file_status"]["file_size"] == GB2, out
    assert bins == [bytes(8 << 20)]
    # A long read of an object that holds less gives what it holds.
    out, bins = _ask(small_previews, "S3RangeRequest", {"conn_conf": conf, "key": "odd/one_line.csv",
                                                       "offset": (3 << 20) - 5, "length": GB2})
    assert out["op_result"]["success"] and bins == [b"aaaaa"], out


@pytest.mark.parametrize("key, text", [
    ("big/zeros.csv", "s3://src-bucket/big/zeros.csv is not a text file; it cannot be read as CSV"),
    ("odd/packed.csv", "s3://src-bucket/odd/packed.csv is not a text file; it cannot be read as CSV"),
    ("odd/one_line.csv", "s3://src-bucket/odd/one_line.csv holds no whole row in its first 1 MB; "
                         "a preview reads at most 1 MB"),
])
def test_a_load_refuses_what_its_preview_refuses(servers, odd_objects, small_previews, key, text):  # noqa: F811
    conf = s3_conf(servers, s3_keys=[key])
    for payload in ({"conn_conf": dict(conf, sampling_method="TOP", sample_size=100)},
                    {"conn_conf": dict(conf, sampling_method="All"), "eng_conf": {"eng_conf_type": "PandasEngConf"}},
                    {"conn_conf": dict(conf, sampling_method="TOP", sample_size=100),
                     "eng_conf": {"eng_conf_type": "PandasEngConf"}}):
        rtype = "LoadDataRequest" if "eng_conf" in payload else "PreviewRequest"
        out, _ = _ask(small_previews, rtype, payload)
        assert out["op_result"]["msg"] == text, (rtype, out)
    state, _ = _ask(small_previews, "GetWSStateRequest", {})
    assert json.loads(state["step_dict_list"]) == []


def test_a_header_longer_than_the_first_read_still_previews_and_loads(servers, odd_objects,  # noqa: F811
                                                                     small_previews):
    conf = s3_conf(servers, s3_keys=["odd/wide.csv"])
    prev, _ = _ask(small_previews, "PreviewRequest", {"conn_conf": dict(conf, sampling_method="TOP", sample_size=10)})
    assert prev["op_result"]["success"] and prev["selection_stats"]["total_rows"] == 1, prev
    load, _ = _ask(small_previews, "LoadDataRequest", {"conn_conf": conf,
                                                       "eng_conf": {"eng_conf_type": "PandasEngConf"}})
    assert load["op_result"]["success"] and load["row_count"] == 1, load


def test_a_damaged_parquet_object_is_named_by_its_key(servers, odd_objects, small_previews):  # noqa: F811
    conf = s3_conf(servers, s3_keys=["odd/damaged.parquet"])
    for rtype, payload in (("PreviewRequest", {"conn_conf": conf}),
                           ("LoadDataRequest", {"conn_conf": conf, "eng_conf": {"eng_conf_type": "PandasEngConf"}})):
        out, _ = _ask(small_previews, rtype, payload)
        msg = json.dumps(out["op_result"])
        assert not out["op_result"]["success"] and "s3://src-bucket/odd/damaged.parquet" in msg, out
        assert "halvora-s3-" not in msg and "/tmp" not in msg, out
