"""A node's side for the model tests without the node process: a home, the
run folder with the node's model key, workers and builds started with the
environment the node gives them."""
import os
import subprocess
import sys

import pytest

from worker_support import WorkerProc


class ModelNode:
    def __init__(self, root):
        self.home = root / "home"
        self.run = root / "run"
        self.home.mkdir()
        self.run.mkdir(mode=0o700)
        self.key = self.run / "model.key"
        fd = os.open(self.key, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, os.urandom(32))
        os.close(fd)
        self.env = {"HALVORA_NODE_HOME": str(self.home), "HALVORA_MODEL_KEY_FILE": str(self.key),
                    "HALVORA_NODE_RUN_DIR": str(self.run), "HALVORA_BUILD_THREADS": "1",
                    "OMP_NUM_THREADS": "1", "OMP_WAIT_POLICY": "PASSIVE"}
        self.workers = []

    def worker(self):
        w = WorkerProc(self.home, env=self.env)
        self.workers.append(w)
        return w

    def run_build(self, build_id, timeout=600):
        """The build process as the node starts it; its exit code."""
        p = subprocess.run([sys.executable, "-m", "hlv_engine.models.build", build_id], env=dict(os.environ, **self.env),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def close(self):
        for w in self.workers:
            w.close()


@pytest.fixture(scope="session")
def built_iris(tmp_path_factory):
    """One node with a completed iris build (full and Excel models), for the
    tests that use a model; (node, completed record)."""
    import json
    import uuid

    from sklearn import datasets
    n = ModelNode(tmp_path_factory.mktemp("iris"))
    saved = {k: os.environ.get(k) for k in n.env}
    os.environ.update(n.env)
    b = datasets.load_iris(as_frame=True)
    df = b.frame.copy()
    df["target"] = [b.target_names[i] for i in b.target]
    df.to_csv(n.home / "iris.csv", index=False)
    w = n.worker()
    w.call("LoadDataRequest", {"conn_conf": {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/iris.csv",
                                             "sampling_method": "All"}})
    w.wait_free()
    config = {"model_name": "Iris.csv Target", "target": "target", "re_sample_size": 1000,
              "problem_type": "CLASSIFICATION", "limit_to_models": "random_forest", "use_gpu": False,
              "user_name": "ann", "build_full_fledged": True, "build_for_excel": True, "excel_rows_to_export": 30,
              "log_experiments": True, "log_exp_name": "iris", "build_id": uuid.uuid4().hex}
    msg, _ = w.call("CreateModelRequest", {"model_config": config, "status_check": False})
    assert msg["payload"]["op_result"]["success"], msg
    code, out = n.run_build(config["build_id"])
    assert code == 0, out
    msg, _ = w.call("CreateModelRequest", {"model_config": config, "status_check": True})
    record = msg["payload"]["model_config"]
    assert record["state"] == "COMPLETED", json.dumps(record)
    try:
        yield n, record
    finally:
        n.close()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture
def node(tmp_path, monkeypatch):
    n = ModelNode(tmp_path)
    for k, v in n.env.items():
        monkeypatch.setenv(k, v)
    yield n
    n.close()
