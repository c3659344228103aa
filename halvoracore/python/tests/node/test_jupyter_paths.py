"""The node's Jupyter addresses against a real notebook server on a Unix
socket, started with the extension as the node starts it."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest

JUPYTER = shutil.which("jupyter-notebook", path="/usr/bin")
pytestmark = pytest.mark.skipif(JUPYTER is None, reason="jupyter-notebook is not installed")
TOKEN = "0123456789abcdef0123456789abcdef"


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("127.0.0.1", 9)
        self.sock_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.sock_path)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("jp")
    root = base / "home"
    run = base / "run"
    for d in (root, run / "config", run / "data", run / "runtime"):
        d.mkdir(parents=True)
    (root / "data").mkdir()
    (root / "data" / "r.ipynb").write_text(json.dumps({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5}))
    (root / "a b#c{port}.ipynb").write_text((root / "data" / "r.ipynb").read_text())
    (root / "s.py").write_text("print(1)\n")
    outside = base / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("x")
    os.symlink(outside, root / "link_out")
    (run / "token").write_text(TOKEN)
    (run / "config" / "jupyter_notebook_config.json").write_text(json.dumps({"NotebookApp": {
        "nbserver_extensions": {"hlv_engine.node.jupyter_paths": True}, "log_level": "WARN"}}))
    sock = str(run / "j.sock")
    env = dict(os.environ, JUPYTER_TOKEN_FILE=str(run / "token"), JUPYTER_CONFIG_DIR=str(run / "config"),
               JUPYTER_DATA_DIR=str(run / "data"), JUPYTER_RUNTIME_DIR=str(run / "runtime"), HOME=str(root),
               PATH="/usr/bin:" + os.environ.get("PATH", ""))
    args = [JUPYTER, "--no-browser", "--notebook-dir=" + str(root), "--sock=" + sock, "--sock-mode=0600"]
    if os.geteuid() == 0:
        args.append("--allow-root")
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            c = UnixHTTP(sock)
            c.request("GET", "/api/status", headers={"Authorization": "token " + TOKEN})
            if c.getresponse().status == 200:
                break
        except OSError:
            pass
        time.sleep(0.2)
    else:
        proc.kill()
        pytest.fail("Jupyter did not start: " + proc.stderr.read().decode(errors="replace")[-2000:])
    yield sock
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def get(sock, path, cookie=None):
    c = UnixHTTP(sock)
    headers = {"Host": "127.0.0.1:4242"}
    if cookie:
        headers["Cookie"] = cookie
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    body = r.read().decode(errors="replace")
    return r.status, r.getheader("Location") or "", r.getheader("Set-Cookie") or "", body


@pytest.fixture(scope="module")
def cookie(server):
    status, location, set_cookie, _ = get(server, "/lab?token=" + TOKEN)
    assert status == 302
    assert set_cookie
    return set_cookie.split(";")[0]


def test_login_sets_the_cookie_and_the_redirect_drops_the_token(server, cookie):
    status, location, _, _ = get(server, "/lab?token=" + TOKEN)
    assert status == 302 and TOKEN not in location and location.endswith("/tree")
    # Without the cookie a page asks for the login.
    status, location, _, _ = get(server, "/lab")
    assert status == 302 and "/login" in location
    status, location, _, _ = get(server, "/doc/tree/s.py")
    assert status == 302 and "/login" in location


@pytest.mark.parametrize("path,target", [
    ("/lab", "/tree"),
    ("/lab/tree/x", "/tree"),
    ("/doc/tree/", "/tree"),
    ("/doc/tree/data", "/tree/data"),
    ("/doc/tree//data/r.ipynb", "/notebooks/data/r.ipynb"),
    ("/doc/tree/" + urllib.parse.quote("a b#c{port}.ipynb"), "/notebooks/a%20b%23c%7Bport%7D.ipynb"),
    ("/doc/tree/s.py", "/edit/s.py"),
])
def test_studio_addresses_redirect_to_the_classic_pages(server, cookie, path, target):
    status, location, _, _ = get(server, path, cookie)
    assert status == 302, path
    assert location == target, path
    status, _, _, body = get(server, location, cookie)
    assert status == 200, location


@pytest.mark.parametrize("path", [
    "/doc/tree/missing.ipynb",
    "/doc/tree/data/../../outside/secret.txt",
    "/doc/tree/%2e%2e/outside/secret.txt",
    "/doc/tree/link_out/secret.txt",
    "/doc/tree/link_out",
])
def test_paths_outside_the_root_or_missing_are_not_found(server, cookie, path):
    status, _, _, body = get(server, path, cookie)
    assert status == 404, path


def test_a_missing_path_is_named(server, cookie):
    status, _, _, body = get(server, "/doc/tree/nowhere/x.ipynb", cookie)
    assert status == 404 and "nowhere/x.ipynb" in body
