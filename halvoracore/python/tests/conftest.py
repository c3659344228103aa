"""The tests mirror the package, one folder per subpackage; what several
folders share (codegen_support) sits here, on the path of each."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import leftovers_support  # noqa: E402
import object_compare_support  # noqa: E402

object_compare_support.install()

_home_record = None


def pytest_sessionstart(session):
    # What a killed earlier run of this test left running goes first; nodes
    # launched here live under this HOME.
    global _home_record
    leftovers_support.stop_leftovers()
    _home_record = leftovers_support.record("home", dir=os.environ.get("HOME", ""))


def pytest_sessionfinish(session, exitstatus):
    leftovers_support.forget(_home_record)

# The local servers of scripts/local-sources.sh, for the tests of the sources.
REPO = os.environ.get("HALVORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "local-sources.sh")


class LocalSources:
    """The servers of scripts/local-sources.sh in one folder; `state` is its
    sources.json. A server that cannot start raises: tests never skip it."""

    def __init__(self, folder):
        self.dir = folder
        self.state = {}

    @property
    def sources_json(self):
        return os.path.join(self.dir, "sources.json")

    def run(self, command):
        p = subprocess.run(["bash", SCRIPT, command, "--dir", self.dir], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        if p.returncode != 0:
            raise RuntimeError("local-sources.sh %s failed (exit %d): %s" % (command, p.returncode, p.stdout))
        self.reload()
        return p.stdout

    def reload(self):
        try:
            with open(self.sources_json) as f:
                self.state = json.load(f)
        except FileNotFoundError:
            self.state = {}

    def server(self, name):
        return self.state[name]

    @property
    def s3_endpoint_url(self):
        return self.state["s3"]["endpoint_url"]

    def discard_data(self):
        root = self.state.get("data_root") or ""
        if os.path.basename(root).startswith("halvora-sources."):
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def local_sources():
    folder = tempfile.mkdtemp(prefix="halvora-local-sources-")
    sources = LocalSources(folder)
    # Before the start: a run killed while starting is covered too.
    rec = leftovers_support.record("sources", dir=folder, temporary=1)
    try:
        sources.run("start")
        yield sources
    finally:
        if os.path.exists(sources.sources_json):
            sources.run("stop")
        sources.discard_data()
        shutil.rmtree(folder, ignore_errors=True)
        leftovers_support.forget(rec)

# --- a stand-in of AWS: moto_server as its own process on a free port ---

MOTO_NOT_FOUND = ("moto_server not found: set HALVORA_MOTO_SERVER, or put moto_server or a python3 "
                  "that imports moto on PATH")


def _moto_command():
    """HALVORA_MOTO_SERVER, then moto_server on PATH, then the moto.server
    module of the first python3 on PATH that imports moto."""
    named = os.environ.get("HALVORA_MOTO_SERVER", "").strip()
    if named:
        return [named]
    found = shutil.which("moto_server")
    if found:
        return [found]
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        py = os.path.join(folder or ".", "python3")
        if not os.access(py, os.X_OK):
            continue
        try:
            ok = subprocess.run([py, "-c", "import moto.server"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=60).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            ok = False
        if ok:
            return [py, "-m", "moto.server"]
    return None


def _warm_up(port):
    """moto builds a region's EC2 backend, and IAM with AWS's managed policies,
    on the first request there, which can outlast the clients' 5 s read limit
    on a busy machine: done once here."""
    import urllib.request
    for region, service, body in (("us-east-1", "ec2", b"Action=DescribeImages&Version=2016-11-15&Owner.1=amazon"),
                                  ("eu-west-1", "ec2", b"Action=DescribeImages&Version=2016-11-15&Owner.1=amazon"),
                                  ("us-east-1", "iam", b"Action=ListUsers&Version=2010-05-08")):
        req = urllib.request.Request(
            "http://127.0.0.1:%d/" % port, data=body,
            headers={"Content-Type": "application/x-www-form-urlencoded",
                     "Authorization": "AWS4-HMAC-SHA256 Credential=warmup/20260101/%s/%s/aws4_request, "
                                      "SignedHeaders=host, Signature=0" % (region, service)})
        try:
            urllib.request.urlopen(req, timeout=120).read()
        except OSError:
            pass  # the tests then say what moto answers


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_moto(extra_env=None):
    """Starts a moto_server on a free port; gives (process, url). extra_env
    gives moto's own settings (MOTO_IAM_LOAD_MANAGED_POLICIES="true" for
    AdministratorAccess). Skips when there is none."""
    cmd = _moto_command()
    if not cmd:
        pytest.skip(MOTO_NOT_FOUND)
    port = _free_port()
    env = dict(os.environ, **(extra_env or {}))
    proc = subprocess.Popen(cmd + ["-H", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    proc.leftover = leftovers_support.record("pid", pid=proc.pid, match="127.0.0.1 -p %d" % port)
    try:
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                pytest.fail("moto_server (%s) ended at once with %s" % (" ".join(cmd), proc.returncode))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("moto_server (%s) did not listen on port %d within 30 s" % (" ".join(cmd), port))
                time.sleep(0.1)
    except BaseException:
        _stop_moto(proc)
        raise
    return proc, "http://127.0.0.1:%d" % port


def _stop_moto(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    leftovers_support.forget(proc.leftover)


@pytest.fixture(scope="session")
def moto_url():
    """The address of a moto_server of this session, http://127.0.0.1:<port>;
    the tests that need it are skipped, saying why, when there is none."""
    proc, url = _start_moto()
    try:
        _warm_up(int(url.rsplit(":", 1)[1]))
        yield url
    finally:
        _stop_moto(proc)


@pytest.fixture
def moto_with():
    """A moto_server of one test with its own settings: moto_with(**env) -> url.
    One that counts requests (INITIAL_NO_AUTH_ACTION_COUNT) gets no warm-up."""
    procs = []

    def start(**env):
        proc, url = _start_moto(env)
        procs.append(proc)
        if "INITIAL_NO_AUTH_ACTION_COUNT" not in env:
            _warm_up(int(url.rsplit(":", 1)[1]))
        return url
    yield start
    for proc in procs:
        _stop_moto(proc)
