"""Scripts run on the node: exec'd from an argument list (never a shell
string) in their own folder and process group, with standard input closed
and only PATH, HOME and LANG set, bounded by the node's time limit. The
group id is kept in <node folder>/run/<worker id>.scripts while the script
runs, so that the node ends it with its worker."""
import collections
import os
import signal
import subprocess
import threading
import time

from ..paths import is_inside
from . import RequestError, op_result

RUNNERS = {".sh": "/bin/bash", ".command": "/bin/bash", ".py": "/usr/bin/python3"}
TAIL_LINES = 40
_lock = threading.Lock()


def _limit():
    return int(os.environ.get("HALVORA_SCRIPT_TIME_LIMIT_SEC") or 1800)


def _run_file():
    run_dir = os.environ.get("HALVORA_NODE_RUN_DIR")
    worker_id = os.environ.get("HALVORA_WORKER_ID")
    if not run_dir or not worker_id:
        return None
    return os.path.join(run_dir, worker_id + ".scripts")


def _record(pgid, add):
    path = _run_file()
    if not path:
        return
    with _lock:
        try:
            with open(path) as f:
                groups = [g for g in f.read().split() if g]
        except FileNotFoundError:
            groups = []
        if add:
            groups.append(str(pgid))
        else:
            groups = [g for g in groups if g != str(pgid)]
        if not groups:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
            return
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(groups) + "\n")
        os.replace(path + ".tmp", path)


def _end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run_script(worker, p, bins):
    node_path = p.get("script_path") or ""
    if p.get("run_as_sudo"):
        raise RequestError("This node runs on your own computer as your user: scripts cannot run as superuser "
                           "here; choose No")
    if p.get("wait_for_end") is False:
        raise RequestError("A script on this node is always waited for: it cannot run unwatched")
    local = worker.paths.to_local(node_path)
    name = os.path.basename(node_path)
    if not os.path.isfile(local):
        raise RequestError("There is no script %s on this node" % node_path)
    # A link out of the home counts as outside.
    if not is_inside(os.path.realpath(local), os.path.realpath(worker.paths.home)):
        raise RequestError("The script %s lies outside this node's home" % node_path)
    ext = os.path.splitext(name)[1]
    runner = RUNNERS.get(ext)
    if runner is None:
        raise RequestError("%s is no script this node runs: it runs .sh, .command and .py files" % name)
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": worker.paths.home,
           "LANG": os.environ.get("LANG") or "C.UTF-8"}
    limit = _limit()
    proc = subprocess.Popen([runner, os.path.realpath(local)], cwd=os.path.dirname(os.path.realpath(local)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, start_new_session=True, close_fds=True)
    pgid = proc.pid
    _record(pgid, True)
    tail = collections.deque(maxlen=TAIL_LINES)

    def read():
        for line in iter(proc.stdout.readline, b""):
            tail.append(line.decode("utf-8", "replace").rstrip("\n"))

    reader = threading.Thread(target=read, name="script-output", daemon=True)
    reader.start()
    started = time.monotonic()
    timed_out = False
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        # What the script left running ends with it.
        _end_group(pgid)
        proc.wait()
        reader.join(5)
        _record(pgid, False)
    text = "\n".join(tail)
    if timed_out:
        return {"op_result": op_result(False, "The script %s ran longer than the time limit of %d s and was stopped"
                                       % (name, limit), text), "exit_code": None, "output_tail": text}
    code = proc.returncode
    if code != 0:
        return {"op_result": op_result(False, "The script %s ended with exit code %d" % (name, code), text),
                "exit_code": code, "output_tail": text}
    return {"op_result": op_result(True, "The script %s ended in %.1f s" % (name, time.monotonic() - started)),
            "exit_code": 0, "output_tail": text}


HANDLERS = {"RunScriptRequest": run_script}
