"""The registry's stores: where an address puts them, and what it refuses."""
import os

import pytest

from hlv_engine.models import registry


def test_store_addresses_resolve_inside_the_node_home(tmp_path):
    home = str(tmp_path)
    default = os.path.join(os.path.realpath(home), "models", "registry.db")
    cases = [
        (None, default),
        ("", default),
        ("  ", default),
        ("sqlite:///models/other.db", os.path.join(os.path.realpath(home), "models", "other.db")),
        ("sqlite:////home/ubuntu/exp/r.db", os.path.join(os.path.realpath(home), "exp", "r.db")),
    ]
    for uri, want in cases:
        assert registry.store_path(uri, home) == want, uri


@pytest.mark.parametrize("uri, said", [
    ("postgresql://u:hunter2@h/db", "postgresql stores are not available"),
    ("mysql+pymysql://u:hunter2@h/db", "mysql+pymysql stores are not available"),
    ("http://u:hunter2@127.0.0.1:5000", "http stores are not available"),
    ("hunter2", "such stores are not available"),
    ("sqlite:////etc/passwd", "outside the node's home folder"),
    ("sqlite:///../../x.db", "outside the node's home folder"),
    ("sqlite:////home/ubuntu", "outside the node's home folder"),
    ("sqlite:///", "names no file"),
])
def test_other_stores_are_refused_naming_only_their_scheme(tmp_path, uri, said):
    with pytest.raises(registry.RegistryError) as e:
        registry.store_path(uri, str(tmp_path))
    assert said in str(e.value)
    assert "hunter2" not in str(e.value)


@pytest.mark.parametrize("plant", ["models", "models/registry.db"])
def test_a_link_planted_in_the_home_takes_no_store_out_of_it(node, tmp_path, plant):
    outside = tmp_path / "outside"
    outside.mkdir()
    if plant == "models":
        (node.home / "models").symlink_to(outside)
    else:
        (node.home / "models").mkdir()
        (node.home / plant).symlink_to(outside / "registry.db")
    for uri in (None, "", "sqlite:///models/registry.db", "sqlite:////home/ubuntu/models/registry.db"):
        with pytest.raises(registry.RegistryError, match="lies outside the node's home folder"):
            registry.open_store(uri)
    w = node.worker()
    msg, _ = w.call("SearchModelsRequest", {"mlflow_tracking_uri": None, "max_results": 10, "filter_string_b64": ""})
    res = msg["payload"]["op_result"]
    assert not res["success"] and "lies outside the node's home folder" in res["msg"], res
    assert list(outside.iterdir()) == []


def _register(args):
    home, key, name, run = args
    os.environ.update(HALVORA_NODE_HOME=home, HALVORA_MODEL_KEY_FILE=key)
    with registry.open_store() as s:
        return s.register(name, run)


def test_parallel_registrations_get_one_version_each(node):
    import multiprocessing
    runs = ["%032x" % i for i in range(8)]
    jobs = [(str(node.home), str(node.key), "m", r) for r in runs] + [(str(node.home), str(node.key), "m", runs[0])] * 4
    with multiprocessing.get_context("spawn").Pool(8) as pool:
        versions = pool.map(_register, jobs)
    assert sorted(set(versions[:8])) == list(range(1, 9))
    assert set(versions[8:]) == {versions[0]}


def _model_and_store(node):
    from sklearn.tree import DecisionTreeClassifier
    with registry.open_store() as s:
        exp = s.experiment_id("e")
        run = s.start_run(exp, "r")
        model = DecisionTreeClassifier().fit([[0], [1]], ["a", "b"])
        path = s.log_model(run, model, str(node.home / "models" / "m"))
        s.end_run(run)
    return run, path


class _Marker:
    """Unpickling this writes a file: the proof that a pickle ran."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_only_files_this_registry_wrote_are_loaded(node, tmp_path):
    import joblib
    import sqlite3
    run, path = _model_and_store(node)
    assert list(registry.load_model("runs:/%s/model" % run).predict([[1]])) == ["b"]
    marker = tmp_path / "ran"
    # A pickle put in place of the model file, and one copied in with a store of its own.
    joblib.dump(_Marker(str(marker)), path)
    foreign = node.home / "foreign.joblib"
    joblib.dump(_Marker(str(marker)), foreign)
    with pytest.raises(registry.RegistryError, match="This model was not written by this node's registry"):
        registry.load_model("runs:/%s/model" % run)
    db = sqlite3.connect(registry.default_store_path(str(node.home)))
    db.execute("UPDATE artifacts SET path=?", (str(foreign),))
    db.commit()
    db.close()
    with pytest.raises(registry.RegistryError, match="This model was not written by this node's registry"):
        registry.load_model("runs:/%s/model" % run)
    # A whole store from another node: its digests are under another key.
    other = node.home / "copied" / "registry.db"
    other.parent.mkdir()
    with registry.Store(str(other)) as s:
        exp = s.experiment_id("e")
        run2 = s.start_run(exp, "r")
        s.db.execute("INSERT INTO artifacts VALUES(?,?,?,?,?,?)", (run2, "model", str(foreign), "0" * 64,
                                                                    __import__("sklearn").__version__, 1))
    with pytest.raises(registry.RegistryError, match="not written by this node's registry"):
        registry.load_model("runs:/%s/model" % run2, "sqlite:///copied/registry.db")
    assert not marker.exists()


def test_builds_whose_process_is_gone_end_failed_with_the_reason(node, monkeypatch):
    with registry.open_store() as s:
        for build_id in ("run1", "run2", "q1", "q2", "live"):
            s.add_build(build_id, build_id, {"model_name": build_id}, None, lambda a, b: False)
        s.update_build("run1", state="RUNNING", pid=999999, pid_start="1", _deadline_ms=registry.now_ms() + 10 ** 7)
        s.update_build("run2", state="RUNNING", pid=999999, pid_start="1", _deadline_ms=1, _limit_sec=1)
        s.update_build("live", state="RUNNING", pid=os.getpid(), pid_start=registry.process_start(os.getpid()))
        (node.run / "builds").mkdir()
        (node.run / "builds" / "q2.ended").write_text("The build process ended with exit code 9")
        monkeypatch.setenv("HALVORA_NODE_START_MS", str(registry.now_ms() + 1000))
        registry.reconcile_builds(s)
        got = {b: (s.build(b)["state"], s.build(b)["state_msg"]) for b in ("run1", "run2", "q1", "q2", "live")}
    assert got == {"run1": ("FAILED", "The node stopped during the build"),
                   "run2": ("FAILED", "The build ran longer than the time limit of 1 s and was stopped"),
                   "q1": ("FAILED", "The node stopped before the build started"),
                   "q2": ("FAILED", "The build process ended with exit code 9"),
                   "live": ("RUNNING", None)}
