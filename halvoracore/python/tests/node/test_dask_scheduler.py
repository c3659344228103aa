"""A node's Dask worksheets on a cluster started apart from it: a scheduler
and two workers as their own processes on 127.0.0.1 with TLS files made
here, the worker process pointed at it as the node points it, against the
worker's own local cluster; and what the node's start says of a cluster
that cannot serve it."""
import datetime
import json
import os
import socket
import subprocess
import time

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import leftovers_support
from hlv_engine import api
from hlv_engine.node import dask_engine
from hlv_engine.node.wire import frame_from_wire
from worker_support import WorkerProc

PY = "/usr/bin/python3"


def _write_tls(folder):
    """One self-signed certificate for every role, as Dask's own temporary
    security makes it: the CA file is the certificate itself."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "halvora-test-cluster")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    paths = {k: os.path.join(folder, k + ".pem") for k in ("cert", "key")}
    with open(paths["cert"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(paths["key"], 0o600)
    paths["ca"] = paths["cert"]
    return paths


def _env_of(address, tls):
    env = {dask_engine.SCHEDULER_ENV: address}
    if tls:
        env.update(HALVORA_DASK_TLS_CA=tls["ca"], HALVORA_DASK_TLS_CERT=tls["cert"], HALVORA_DASK_TLS_KEY=tls["key"])
    return env


def _stop(procs):
    for p in procs:
        if p.returncode is None and p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        leftovers_support.forget(p.leftover)


class Cluster:
    """A scheduler on tls://127.0.0.1:<port> and its workers, each its own
    process started as the README says, with the TLS files made here."""

    def __init__(self, folder):
        self.folder = folder
        self.tls = _write_tls(folder)
        self.procs = []
        self.address = None

    def _start(self, args, log, env=None):
        tls_args = ["--tls-ca-file", self.tls["ca"], "--tls-cert", self.tls["cert"], "--tls-key", self.tls["key"]]
        env = dict(os.environ, HOME=self.folder) if env is None else env
        with open(os.path.join(self.folder, log), "wb") as err:
            p = subprocess.Popen([PY, "-m"] + args + tls_args, stdout=subprocess.DEVNULL, stderr=err, env=env,
                                 cwd=self.folder)
        p.leftover = leftovers_support.record("pid", pid=p.pid, match=self.folder)
        self.procs.append(p)
        return p

    def start_scheduler(self):
        sched_file = os.path.join(self.folder, "scheduler.json")
        p = self._start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--protocol", "tls",
                         "--dashboard-address", "127.0.0.1:0", "--scheduler-file", sched_file], "scheduler.log")
        deadline = time.monotonic() + 60
        while not os.path.exists(sched_file):
            assert p.poll() is None, open(os.path.join(self.folder, "scheduler.log")).read()
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        time.sleep(0.1)  # written whole just after it appears
        with open(sched_file) as f:
            self.address = json.load(f)["address"]

    def start_worker(self, name, memory_limit, env=None):
        return self._start(["distributed.cli.dask_worker", self.address, "--name", name, "--nthreads", "1",
                            "--no-nanny", "--memory-limit", str(memory_limit), "--dashboard-address", "127.0.0.1:0", "--host",
                            "127.0.0.1", "--local-directory", os.path.join(self.folder, name)], name + ".log", env)

    def memory_limits(self, count):
        """{name: memory limit} of its workers, once count of them have joined."""
        client = dask_engine.connect_scheduler(dask_engine.scheduler_settings(_env_of(self.address, self.tls)))
        try:
            client.wait_for_workers(count, timeout=60)
            return {w["name"]: w["memory_limit"] for w in client.scheduler_info()["workers"].values()}
        finally:
            client.close()

    def stop(self, procs=None):
        _stop(procs or self.procs[::-1])


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two workers of 1 GB and 1.5 GB."""
    c = Cluster(str(tmp_path_factory.mktemp("cluster")))
    try:
        c.start_scheduler()
        limits = {"w1": 1 << 30, "w2": 3 << 29}
        for name, limit in limits.items():
            c.start_worker(name, limit)
        assert c.memory_limits(2) == limits
        yield c
    finally:
        c.stop()


def _conf(path):
    return {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/" + path, "sampling_method": "All"}


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    h = tmp_path_factory.mktemp("home")
    rng = np.random.default_rng(7)
    n = 4000
    frame = pd.DataFrame({"k": rng.integers(0, 9, n), "v": rng.normal(size=n), "w": rng.random(n),
                          "s": np.array(["s%d" % (i % 5) for i in range(n)], dtype=object)})
    frame.to_csv(h / "t.csv", index=False)
    api.write_parquet(frame, str(h / "t.parquet"), row_group_size=1000)
    return h


_FILTER = {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[v] > 0"}}
_GROUP = {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["k", "s"],
                                                  "GROUP_BY_AGG_DICT": {"v": ["sum", "mean"], "w": ["max", "count"]}}}
# A csv read in pieces through Dask's frames; a parquet file's row groups
# through the engine's own graph.
_CASES = [("t.csv", [_FILTER, _GROUP]), ("t.parquet", [_GROUP])]


def _run(worker, path, steps):
    msg, _ = worker.call("LoadDataRequest", {"conn_conf": _conf(path), "eng_conf": {"eng_conf_type": "DaskEngConf"}})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    msg, _ = worker.call("RunStepsRequest", {"step_dict_list": json.dumps(steps), "reset_steps": False})
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    state, issues = worker.wait_free(120)
    assert issues == [], issues
    msg, bins = worker.call("GetDFRequest")
    assert msg["payload"]["op_result"]["success"], msg["payload"]["op_result"]
    return frame_from_wire(bins[0])


def _children(pid):
    # of every thread: a cluster's processes are started from its own
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            out += f.read().split()
    return out


def _listening(pid):
    """The addresses pid and the processes below it listen on, from /proc."""
    pids, i = [pid], 0
    while i < len(pids):
        try:
            pids += [int(c) for c in _children(pids[i])]
        except OSError:
            pass
        i += 1
    inodes = set()
    for p in pids:
        try:
            fds = os.listdir("/proc/%d/fd" % p)
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink("/proc/%d/fd/%s" % (p, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    out = []
    for name, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open("/proc/net/" + name) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    host, port = fields[1].split(":")
                    raw = b"".join(bytes.fromhex(host[j:j + 8])[::-1] for j in range(0, len(host), 8))
                    out.append((socket.inet_ntop(family, raw), int(port, 16)))
    return out


def test_worksheets_on_a_cluster_of_its_own_give_the_local_clusters_frames(cluster, home):
    address, tls = cluster.address, cluster.tls
    outside = WorkerProc(home, env=_env_of(address, tls))
    local = WorkerProc(home)
    try:
        for path, steps in _CASES:
            pdt.assert_frame_equal(_run(outside, path, steps), _run(local, path, steps), check_exact=True)
        # the worker started no cluster of its own
        assert _children(outside.p.pid) == []
        assert len(_children(local.p.pid)) >= 2
        # the node's own cluster, HTTP servers included, is reached from this machine only
        ports = _listening(local.p.pid)
        assert len(ports) >= 3 and {h for h, _ in ports} == {"127.0.0.1"}, ports
    finally:
        outside.close()
        local.close()


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _check(env):
    e = dict(os.environ, **env)
    for k, _ in dask_engine.TLS_ENV:
        e.setdefault(k, "")
    return subprocess.run([PY, "-m", "hlv_engine.node.dask_engine", "--check-scheduler"], env=e,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def test_the_check_passes_a_cluster_that_serves_and_names_one_that_cannot_be_reached(cluster, home):
    address, tls = cluster.address, cluster.tls
    ok = _check(_env_of(address, tls))
    assert ok.returncode == 0, ok.stderr
    gone = "tcp://127.0.0.1:%d" % _closed_port()
    bad = _check(_env_of(gone, None))
    assert bad.returncode == 1
    assert bad.stderr.strip().splitlines() == [
        "The Dask scheduler %s cannot be reached: Connection refused" % gone]
    # a worksheet's load says the same, and its worker serves on
    w = WorkerProc(home, env=_env_of(gone, None))
    try:
        msg, _ = w.call("LoadDataRequest", {"conn_conf": _conf("t.csv"), "eng_conf": {"eng_conf_type": "DaskEngConf"}})
        assert not msg["payload"]["op_result"]["success"]
        assert "The Dask scheduler %s cannot be reached" % gone in msg["payload"]["op_result"]["msg"]
        assert w.call("GetWSStateRequest")[0]["payload"]["op_result"]["success"]
    finally:
        w.close()


def test_a_tls_cluster_refuses_the_node_without_its_files(cluster, tmp_path):
    # no plain fallback: the scheduler speaks only TLS, to holders of its CA's certificates
    address = cluster.address
    other = _write_tls(str(tmp_path))
    res = _check(dict(_env_of(address, other), HALVORA_SOURCE_CONNECT_TIMEOUT_SEC="2"))
    assert res.returncode == 1 and "Traceback" not in res.stderr
    assert res.stderr.startswith("The Dask scheduler %s cannot be reached: " % address)
    plain = _check(dict(_env_of(address.replace("tls://", "tcp://"), None), HALVORA_SOURCE_CONNECT_TIMEOUT_SEC="2"))
    assert plain.returncode == 1 and "Traceback" not in plain.stderr


def test_a_cluster_whose_worker_lacks_the_engine_is_refused_naming_it(cluster):
    bare = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    bare["HOME"] = cluster.folder
    p = cluster.start_worker("bare", 1 << 30, env=bare)
    try:
        assert "bare" in cluster.memory_limits(3)
        res = _check(_env_of(cluster.address, cluster.tls))
        assert res.returncode == 1, res.stderr
        line = res.stderr.strip().splitlines()[-1]
        assert line.startswith("The Dask cluster of %s cannot run the engine: its worker tls://" % cluster.address), \
            res.stderr
        assert "ModuleNotFoundError" in line and line.endswith("start its workers with PYTHONPATH set to the engine")
    finally:
        cluster.stop([p])


def test_a_cluster_whose_workers_have_not_joined_yet_is_taken_at_once(tmp_path, monkeypatch):
    import queue
    import threading
    empty = Cluster(str(tmp_path))
    try:
        empty.start_scheduler()
        for k, v in _env_of(empty.address, empty.tls).items():
            monkeypatch.setenv(k, v)
        started = queue.Queue()
        # a thread of its own: a start that waits for workers fails here, not the whole run
        threading.Thread(target=lambda: started.put(dask_engine.start_cluster()), daemon=True).start()
        client = started.get(timeout=60)
        try:
            assert client.scheduler_info()["address"] == empty.address
        finally:
            dask_engine.stop_cluster(client)
    finally:
        empty.stop()


@pytest.mark.parametrize("address, files, refusal", [
    ("tls://127.0.0.1:8786", "", "needs the cluster's TLS files"),
    ("127.0.0.1:8786", "", "write tls:// and give the cluster's TLS files, or write tcp://"),
    ("tcp://127.0.0.1:8786", "ca cert key", "TLS files were given for a tcp:// address"),
    ("tls://127.0.0.1:8786", "ca cert", "together (missing: --dask-tls-key)"),
    (None, "ca cert key", "no --dask-scheduler was given"),
    # given but empty, on two lines, or too long a host: each names the option
    ("", "", "--dask-scheduler was given an empty address"),
    ("  ", "ca cert key", "--dask-scheduler was given an empty address"),
    ("tcp://127.0.0.1:8786\nmalicious", "", "--dask-scheduler tcp://127.0.0.1:8786\\nmalicious: an address holds no "
                                          "line break"),
    pytest.param("tcp://%s:8786" % ("a" * 5000), "", "--dask-scheduler tcp://aaaa", id="long-host-named"),
    pytest.param("tcp://%s:8786" % ("a" * 5000), "", "the host name is 5000 characters long; a host name has at "
                 "most 253", id="long-host-why"),
    pytest.param("tcp://%s.example:8786" % ("a" * 64), "", "is not a host name: each of its parts between dots has "
                 "1 to 63", id="long-label"),
    ("tcp://a..b:8786", "", "is not a host name"),
    ("ucx://127.0.0.1:8786", "ca cert key", "starts with tls:// or tcp://"),
    ("tls://127.0.0.1", "ca cert key", "the address is tls://HOST:PORT"),
    ("tls://127.0.0.1:99999", "ca cert key", "the address is tls://HOST:PORT"),
    ("tls://127.0.0.1:8786", "ca cert gone", "the file of --dask-tls-key"),
])
def test_addresses_and_files_that_are_refused(tmp_path, address, files, refusal):
    # the node sets the variable exactly when the option was given
    env = {} if address is None else {dask_engine.SCHEDULER_ENV: address}
    for (k, _), name in zip(dask_engine.TLS_ENV, files.split()):
        env[k] = str(tmp_path / name)
        if name != "gone":
            (tmp_path / name).write_text("x")
    with pytest.raises(dask_engine.SchedulerError) as e:
        dask_engine.scheduler_settings(env)
    assert refusal in str(e.value)
    # one line, the address in it as written or cut short
    assert "\n" not in str(e.value) and len(str(e.value)) < 400, str(e.value)
    if address and address.isprintable() and len(address) < 80:
        assert address.strip() in str(e.value)


@pytest.mark.parametrize("address, files, expected", [
    ("tcp://127.0.0.1:8786", False, ("tcp://127.0.0.1:8786", "127.0.0.1", 8786, False)),
    ("127.0.0.1:8786", True, ("tls://127.0.0.1:8786", "127.0.0.1", 8786, True)),
    ("TLS://[::1]:8786", True, ("tls://[::1]:8786", "::1", 8786, True)),
    (None, False, None),
    pytest.param("tcp://%s.example:8786" % ("a" * 63), False,
                 ("tcp://%s.example:8786" % ("a" * 63), "a" * 63 + ".example", 8786, False), id="label-of-63"),
])
def test_addresses_that_are_taken(tmp_path, address, files, expected):
    env = {} if address is None else {dask_engine.SCHEDULER_ENV: address}
    if files:
        for k, _ in dask_engine.TLS_ENV:
            env[k] = str(tmp_path / "f.pem")
        (tmp_path / "f.pem").write_text("x")
    got = dask_engine.scheduler_settings(env)
    if expected is None:
        assert got is None
    else:
        assert (got["address"], got["host"], got["port"], got["tls"] is not None) == expected
