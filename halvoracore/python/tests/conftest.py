"""The tests mirror the package, one folder per subpackage; what several
folders share (codegen_support) sits here, on the path of each."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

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
    try:
        sources.run("start")
        yield sources
    finally:
        if os.path.exists(sources.sources_json):
            sources.run("stop")
        sources.discard_data()
        shutil.rmtree(folder, ignore_errors=True)
