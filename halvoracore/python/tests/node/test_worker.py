"""The node's worker process, spoken to over its standard streams as the
node does, and its confinement of node paths."""
import json
import os
import struct
import time
import uuid

import numpy as np
import pandas as pd
import pytest

from hlv_engine.node.paths import NodePathError, NodePaths
from hlv_engine.node.wire import frame_from_wire
from worker_support import WorkerProc


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]}).to_csv(h / "t.csv", index=False)
    return h


@pytest.fixture
def worker(home):
    w = WorkerProc(home)
    yield w
    w.close()


def node_conf(path, **kw):
    return dict({"conn_conf_type": "NodeFileConnConf", "file_path": path, "sampling_method": "All"}, **kw)


@pytest.mark.parametrize("node_path, inside", [
    ("/home/ubuntu/t.csv", "t.csv"),
    ("/home/ubuntu", ""),
    ("t.csv", "t.csv"),
    ("~/sub/x.csv", "sub/x.csv"),
    ("/home/ubuntu/../ubuntu2/x", None),
    ("/etc/passwd", None),
    ("~/../../etc/passwd", None),
    ("../x", None),
    ("/home/ubuntux/a", None),
    ("", None),
    ("link/secret", None),
])
def test_node_paths_stay_in_home(home, tmp_path, node_path, inside):
    (tmp_path / "outside").mkdir()
    os.symlink(tmp_path / "outside", home / "link")
    paths = NodePaths(home)
    if inside is None:
        with pytest.raises(NodePathError):
            paths.to_local(node_path)
    else:
        assert paths.to_local(node_path) == os.path.realpath(os.path.join(home, inside))


@pytest.mark.parametrize("said, told", [
    ("file not found: {home}/data/x.csv", "file not found: /home/ubuntu/data/x.csv"),
    ("'{home}' is a folder", "'/home/ubuntu' is a folder"),
    ("{home}2/x and {home}.old", "{home}2/x and {home}.old"),
    ("nothing of the home", "nothing of the home"),
])
def test_answers_name_node_paths_not_where_the_node_keeps_them(home, said, told):
    paths = NodePaths(home)
    assert paths.in_node_words(said.format(home=paths.home)) == told.format(home=paths.home)


def test_file_status_lists_and_never_follows_links_out(home, tmp_path):
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_text("s")
    os.symlink(tmp_path / "outside" / "secret.txt", home / "leak.txt")
    (home / "d").mkdir()
    (home / "d" / "e").mkdir()
    (home / "d" / "one.txt").write_text("1")
    (home / "d" / "e" / "two.txt").write_text("22")
    paths = NodePaths(home)
    flat = [f["file_path"] for f in paths.file_status("/home/ubuntu/d", False)]
    deep = {f["file_path"]: f["file_size"] for f in paths.file_status("/home/ubuntu/d", True)}
    assert flat == ["/home/ubuntu/d/one.txt"]
    assert deep == {"/home/ubuntu/d/one.txt": 1, "/home/ubuntu/d/e/two.txt": 2}
    top = [f["file_path"] for f in paths.file_status("/home/ubuntu", False)]
    assert "/home/ubuntu/leak.txt" not in top and "/home/ubuntu/t.csv" in top
    assert paths.file_status("/home/ubuntu/none.csv", False) == []


def test_refusals_answer_clearly(worker):
    cases = [
        ("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv"), "eng_conf": {"eng_conf_type": "SparkEngConf"}},
         "engine not installed on this node"),
        ("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv"), "eng_conf": {"eng_conf_type": "RapidsEngConf"}},
         "engine not installed on this node"),
        ("LoadDataRequest", {"conn_conf": {"conn_conf_type": "S3ConnConf", "s3_bucket": "b"}},
         "'b' is not a valid S3 bucket name"),
        ("LoadDataRequest", {"conn_conf": node_conf("/etc/passwd.csv")}, "outside the node's home folder"),
        ("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/x.pickle")}, "reads files ending"),
        ("ExportDataRequest", {"conn_conf": node_conf("/home/ubuntu/out.xlsx")}, "writes files ending"),
        ("CreateProfileRequest", {"profile_uuid": "../../x", "profile_title": "t"}, "Not a profile id"),
        ("ExportXLModelRequest", {"model_conf_path": "m", "xl_path": "x", "num_rows": 1},
         "No model configuration at m on this machine or in the node's folder"),
        ("GetDFRequest", {}, "Nothing is loaded"),
        ("TestCodeRequest", {"sampling_method": "TOP", "sample_size": 2, "code_block_encoded": "%%%"},
         "not valid Base64"),
        ("NoSuchRequest", {}, "does not know the request"),
    ]
    for rtype, payload, text in cases:
        msg, _ = worker.call(rtype, payload)
        res = msg["payload"]["op_result"]
        assert res["success"] is False and res["status"] == "error", rtype
        assert text in res["msg"], (rtype, res["msg"])


def test_a_worksheet_file_reads_only_inside_the_home(worker, home, tmp_path):
    from hlv_engine import api
    (tmp_path / "outside").mkdir()
    secret = tmp_path / "outside" / "secret.csv"
    secret.write_text("s\n1\n")
    os.symlink(tmp_path / "outside", home / "link")
    (home / "t.pickle").write_bytes(b"")
    join = {"step_type": "JOIN", "step_params": {"JOIN_TECHNIQUE": "cross"}}
    cases = [
        ("local.ws", {"conn_conf_type": "LocalFileConnConf", "file_path": str(secret)}, None),
        ("up.ws", node_conf("/home/ubuntu/../../" + str(secret).lstrip("/")), None),
        ("link.ws", node_conf("/home/ubuntu/link/secret.csv"), None),
        ("pickle.ws", node_conf("/home/ubuntu/t.pickle"), None),
        ("join.ws", node_conf("/home/ubuntu/t.csv"), node_conf("/home/ubuntu/link/secret.csv")),
    ]
    for name, source, right in cases:
        steps = [{"step_type": "LOAD", "step_params": {"CONN_CONF": source}}]
        if right:
            steps.append(dict(join, step_params=dict(join["step_params"], CONN_CONF=right)))
        api.save_ws(str(home / name), {"steps": steps}, sample_size=0)
        msg, _ = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/" + name)})
        res = msg["payload"]["op_result"]
        assert res["success"] is False, name
        if name == "pickle.ws":
            assert "'pickle.ws' is refused: This node reads files ending" in res["msg"]
        else:
            assert res["msg"] == "'%s' loads 'secret.csv' from outside the node's home folder /home/ubuntu" % name
    # inside the home it replays, recording the node's paths
    steps = [{"step_type": "LOAD", "step_params": {"CONN_CONF": node_conf("/home/ubuntu/t.csv")}},
             dict(join, step_params=dict(join["step_params"], CONN_CONF=node_conf("t.csv")))]
    api.save_ws(str(home / "good.ws"), {"steps": steps}, sample_size=0)
    msg, _ = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/good.ws")})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    assert msg["payload"]["row_count"] == 9
    state, _ = worker.wait_free()
    recorded = [s["step_params"]["CONN_CONF"]["file_path"] for s in state["step_dict_list"]]
    assert recorded == ["/home/ubuntu/t.csv", "t.csv"]


def test_a_worksheet_file_saved_as_a_sample_says_so_on_the_node(worker, home):
    import pandas as pd
    from hlv_engine import api
    loaded = pd.DataFrame({"k": ["a", "b"] * 5, "v": range(10)})
    group = {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["k"], "GROUP_BY_AGG_DICT": {"v": ["sum"]}}}
    steps = [{"step_type": "LOAD", "step_params": {"CONN_CONF": node_conf("/home/ubuntu/t.csv")}}, group]
    api.save_ws(str(home / "sample.ws"), {"df": api.run_step(loaded, group)["df"], "original_df": loaded,
                                          "steps": steps}, "TOP", 4)
    msg, _ = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/sample.ws")})
    p = msg["payload"]
    assert p["op_result"]["success"], p
    assert p["reopen_note"] == ("Reopened with 4 of the 10 loaded rows it was saved from: undo and redo compute "
                                "on these rows alone")


def _raw(worker, kind, data):
    worker.p.stdin.write(kind + struct.pack(">Q", len(data)) + data)
    worker.p.stdin.flush()


def _deep(n):
    return "[" * n + "]" * n


@pytest.mark.parametrize("record, answered", [
    ('{"id": 7, "type": "GetWSStateRequest", "attachments": 5}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "attachments": "abc"}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "attachments": {"a": 1}}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "attachments": [5]}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "attachments": [{"length": -1, "crc32": 0}]}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "attachments": [{"length": 1.5, "crc32": 0}]}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "x": %s}' % _deep(128), True),
    ('{"id": 7, "type": 5}', True),
    ('{"id": 7, "type": "GetWSStateRequest", "payload": [1]}', True),
    ('"abc"', False),
    ('{"a": 1', False),
    (_deep(1000), False),
    ('{"x": %s}' % _deep(100000), False),
], ids=lambda v: v[:40] if isinstance(v, str) else str(v))
def test_a_malformed_record_is_answered_or_skipped_and_the_next_served(worker, record, answered):
    _raw(worker, b"T", record.encode())
    _raw(worker, b"B", b"stray")
    if answered:
        msg, _ = worker.receive()
        assert msg["id"] == 7 and msg["payload"]["op_result"]["success"] is False, msg
    msg, _ = worker.call("GetWSStateRequest")
    assert msg["type"] == "GetWSStateResponse" and msg["id"] == worker.next_id - 1


def test_records_nested_to_the_limit_are_served(worker):
    _raw(worker, b"T", ('{"id": 7, "type": "GetWSStateRequest", "x": %s}' % _deep(127)).encode())
    msg, _ = worker.receive()
    assert msg["type"] == "GetWSStateResponse"


def test_damaged_attachment_is_refused(worker):
    data = json.dumps({"id": 99, "type": "RunStepsRequest", "payload": {"frame_ws_uuid_list": ["u"]},
                       "attachments": [{"length": 3, "crc32": 1}]}).encode()
    worker.p.stdin.write(b"T" + struct.pack(">Q", len(data)) + data + b"B" + struct.pack(">Q", 3) + b"abc")
    worker.p.stdin.flush()
    msg, _ = worker.receive()
    assert msg["id"] == 99 and "damaged" in msg["payload"]["op_result"]["msg"]


def test_file_status_and_get_file(worker, home):
    msg, _ = worker.call("GetFileStatusRequest", {"node_path_list": ["/home/ubuntu/t.csv", "/etc"], "recursive": False})
    p = msg["payload"]
    assert [f["file_path"] for f in p["file_status_list"]] == ["/home/ubuntu/t.csv"]
    assert p["op_result"]["success"] is False and "outside" in p["op_result"]["msg"]
    msg, bins = worker.call("GetFileRequest", {"node_path": "/home/ubuntu/t.csv"})
    assert bins == [(home / "t.csv").read_bytes()]


def test_load_then_frame_and_state(worker, home):
    msg, bins = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv", sample_size_app=2,
                                                                       sampling_method="Top")})
    p = msg["payload"]
    assert p["op_result"]["success"], p["op_result"]
    assert p["row_count"] == 3
    assert len(frame_from_wire(bins[0])) == 2
    state, issues = worker.wait_free()
    assert issues == []
    load = state["step_dict_list"][0]
    assert load["step_type"] == "LOAD"
    # The recorded source is the node path, never where the node keeps it.
    assert load["step_params"]["CONN_CONF"]["file_path"] == "/home/ubuntu/t.csv"
    msg, bins = worker.call("GetDFRequest")
    pd.testing.assert_frame_equal(frame_from_wire(bins[0]), pd.read_csv(home / "t.csv"))


@pytest.mark.parametrize("eng", ["PandasEngConf", "DaskEngConf"])
def test_an_empty_rows_field_brings_every_row(worker, eng):
    # the preview panel's empty rows field reads as 0 rows: all of them
    msg, bins = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv", sampling_method="Top",
                                                                       sample_size=0, sample_size_app=0),
                                                "eng_conf": {"eng_conf_type": eng}})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    assert len(frame_from_wire(bins[0])) == 3


@pytest.mark.parametrize("eng", ["PandasEngConf", "DaskEngConf"])
@pytest.mark.parametrize("sampling", [{}, {"sampling_method": "Top", "sample_size": 5, "sample_size_app": 2}])
def test_a_header_only_csv_loads_on_the_node_as_read_csv_reads_it(worker, home, eng, sampling):
    (home / "h.csv").write_bytes(b"a,b,a\r\n\r\n")
    msg, bins = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/h.csv", **sampling),
                                                "eng_conf": {"eng_conf_type": eng}})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    expected = pd.read_csv(home / "h.csv")
    pd.testing.assert_frame_equal(frame_from_wire(bins[0]), expected)
    worker.wait_free()
    msg, bins = worker.call("GetDFRequest")
    pd.testing.assert_frame_equal(frame_from_wire(bins[0]), expected)


@pytest.mark.parametrize("eng", ["PandasEngConf", "DaskEngConf"])
def test_unicode_text_loads_on_the_node(worker, home, eng):
    df = pd.DataFrame({"name": ["caf\u00e9", "\u00fcber"], "n": [1, 2]})
    (home / "u16.csv").write_bytes(df.to_csv(index=False).encode("utf-16"))
    msg, _ = worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/u16.csv"),
                                             "eng_conf": {"eng_conf_type": eng}})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    worker.wait_free()
    msg, bins = worker.call("GetDFRequest")
    pd.testing.assert_frame_equal(frame_from_wire(bins[0]), pd.read_csv(home / "u16.csv", encoding="utf-16"))


def _delete(col):
    return {"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": [col]}}


def test_a_failed_replay_keeps_the_steps_and_frame(worker, home):
    worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv")})
    worker.call("RunStepsRequest", {"step_dict_list": json.dumps([_delete("b")]), "reset_steps": False})
    kept, issues = worker.wait_free()
    assert issues == [] and [s["step_type"] for s in kept["step_dict_list"]] == ["LOAD", "DELETE_COLUMNS"]
    # the edited list no longer runs: nothing of it is recorded, the issue says why
    msg, _ = worker.call("RunStepsRequest", {"step_dict_list": json.dumps([_delete("zz"), _delete("a")]),
                                            "reset_steps": True})
    assert msg["payload"]["op_result"]["success"]
    state, issues = worker.wait_free()
    assert state["step_dict_list"] == kept["step_dict_list"]
    assert len(issues) == 1 and "zz" in issues[0]["msg"]
    msg, bins = worker.call("GetDFRequest")
    assert list(frame_from_wire(bins[0]).columns) == ["a"]
    # appending, a failed step is reported and the others recorded
    worker.call("RunStepsRequest", {"step_dict_list": json.dumps([_delete("zz")]), "reset_steps": False})
    state, issues = worker.wait_free()
    assert len(state["step_dict_list"]) == 2 and len(issues) == 1


def test_profile_is_written_whole_and_failure_says_why(worker, home):
    worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv")})
    pid = str(uuid.uuid4())
    msg, _ = worker.call("CreateProfileRequest", {"profile_uuid": pid, "profile_title": "<b>T</b>",
                                                  "compare_to_original": True})
    assert msg["payload"]["op_result"]["success"]
    path = home / ".halvora" / "profiles" / (pid + ".html")
    end = time.time() + 30
    while not path.exists() and time.time() < end:
        time.sleep(0.05)
    text = path.read_text()
    assert "&lt;b&gt;T&lt;/b&gt;" in text and "<script" not in text.lower()


STUCK = "def stuck(df):\n    import ctypes\n    ctypes.PyDLL(None).sleep(600)  # in C, holding the GIL\n    return df\n"


@pytest.mark.parametrize("request_type, what", [("RunStepsRequest", "The step batch"),
                                                ("ExportDataRequest", "The export's steps")])
def test_work_stuck_past_its_limit_and_grace_ends_the_worker_with_its_reason(home, tmp_path, request_type, what):
    run = tmp_path / "run"
    run.mkdir()
    saved = dict(os.environ)
    os.environ.update(HALVORA_NODE_RUN_DIR=str(run), HALVORA_WORKER_ID="w7", HALVORA_LIMIT_STEP_STOP_GRACE_SEC="2")
    try:
        w = WorkerProc(home, time_limit=2)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        assert w.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv")})[0]["payload"]["op_result"][
            "success"]
        code = {"step_type": "RUN_CODE", "step_params": {"CODE_BLOCK": STUCK, "CODE_BLOCK_IS_ENCODED": False}}
        payload = {"step_dict_list": json.dumps([code])}
        if request_type == "ExportDataRequest":
            payload.update(conn_conf=node_conf("/home/ubuntu/out.csv"), source_conn_conf=node_conf("/home/ubuntu/t.csv"))
        start = time.monotonic()
        w.send(request_type, payload)
        assert w.p.wait(60) != 0
        assert time.monotonic() - start >= 4  # the limit, then the grace
        reason = (run / "w7.overrun").read_text().splitlines()[0]
        assert reason == "%s ran longer than the time limit of 2 s and could not be stopped: the worker was ended" % what
        assert not (home / "out.csv").exists()
    finally:
        if w.p.poll() is None:
            w.p.kill()


def test_a_batch_that_stops_in_time_leaves_no_reason_and_the_worker_serves(home, tmp_path):
    run = tmp_path / "run"
    run.mkdir()
    saved = dict(os.environ)
    os.environ.update(HALVORA_NODE_RUN_DIR=str(run), HALVORA_WORKER_ID="w8")
    try:
        w = WorkerProc(home, time_limit=1)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        w.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv")})
        slow = "def slow(df):\n    import time\n    while True:\n        time.sleep(0.01)\n"
        code = {"step_type": "RUN_CODE", "step_params": {"CODE_BLOCK": slow, "CODE_BLOCK_IS_ENCODED": False}}
        w.call("RunStepsRequest", {"step_dict_list": json.dumps([code])})
        _, issues = w.wait_free()
        assert any("longer than the time limit of 1 s and was stopped" in i["msg"] for i in issues), issues
        assert os.listdir(run) == []
        assert w.call("GetDFRequest")[0]["payload"]["op_result"]["success"]
    finally:
        w.close()


def test_answers_past_max_attachment_mb_are_refused_before_they_are_sent(home):
    (home / "big.bin").write_bytes(os.urandom(3 << 20))
    pd.DataFrame({"x": np.random.default_rng(1).random(300_000)}).to_csv(home / "wide.csv", index=False)
    saved = dict(os.environ)
    os.environ["HALVORA_LIMIT_MAX_ATTACHMENT_MB"] = "1"
    try:
        w = WorkerProc(home)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        got = w.call("GetFileRequest", {"node_path": "/home/ubuntu/big.bin"})[0]["payload"]
        assert got["op_result"]["msg"] == "The node's data is 3 MB, more than one answer may carry", got
        assert w.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/wide.csv")})[0]["payload"][
            "op_result"]["msg"].startswith("The node's data is ")
        small = w.call("GetFileRequest", {"node_path": "/home/ubuntu/t.csv"})
        assert small[0]["payload"]["op_result"]["success"] and small[1][0].startswith(b"a,b")
    finally:
        w.close()


@pytest.mark.parametrize("body, says", [
    (b"not a workbook", "Could not read edits.xlsx: "),
    (None, "edits.xlsx was not exported with its steps"),
])
def test_an_imported_workbook_is_named_as_the_user_named_it(worker, tmp_path, body, says):
    if body is None:
        pd.DataFrame({"a": [1]}).to_excel(tmp_path / "w.xlsx", index=False)
        body = (tmp_path / "w.xlsx").read_bytes()
    got = worker.call("ImportFromXLRequest", {"import_file_name": "edits.xlsx"}, [body])[0]["payload"]
    assert got["dp_err_warning"].startswith(says) and "import_" not in got["dp_err_warning"], got


def test_a_state_request_may_wait_for_the_end_of_the_batch(worker, home):
    go = home / "go"
    assert worker.call("LoadDataRequest", {"conn_conf": node_conf("/home/ubuntu/t.csv")})[0]["payload"]["op_result"][
        "success"]
    worker.wait_free()
    held = ("def held(df):\n    import os, time\n    while not os.path.exists(%r):\n        time.sleep(0.01)\n"
            "    return df\n" % str(go))
    code = {"step_type": "RUN_CODE", "step_params": {"CODE_BLOCK": held, "CODE_BLOCK_IS_ENCODED": False}}
    worker.call("RunStepsRequest", {"step_dict_list": json.dumps([code])})
    assert worker.call("GetWSStateRequest")[0]["payload"]["busy"]  # asked without waiting: at once
    rid = worker.send("GetWSStateRequest", {"wait_ms": 1000})
    time.sleep(0.2)  # the question reaches the worker while the batch runs
    go.write_text("")
    msg, _ = worker.receive()
    assert msg["id"] == rid
    assert msg["payload"]["op_result"]["success"] and not msg["payload"]["busy"]
    assert [s["step_type"] for s in json.loads(msg["payload"]["step_dict_list"])] == ["LOAD", "RUN_CODE"]


@pytest.mark.parametrize("value, seconds", [(None, 0), (0, 0), (-5, 0), (True, 0), ("250", 0), (float("nan"), 0),
                                            (250, 0.25), (1000, 1.0), (10 ** 9, 1.0), (float("inf"), 1.0)])
def test_a_state_request_waits_a_second_at_most(value, seconds):
    from hlv_engine.node.handlers.worksheet import _state_wait_sec
    assert _state_wait_sec(value) == seconds
