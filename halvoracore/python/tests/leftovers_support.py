"""What a test process starts (local servers, moto, nodes) is recorded in the
test's folder, HALVORA_TEST_PID_DIR, while it runs; a later run stops what a
killed one left, by pid (scripts/test-leftovers.sh). Without the variable
nothing is recorded."""
import itertools
import os
import subprocess

REPO = os.environ.get("HALVORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "test-leftovers.sh")
_count = itertools.count()


def _start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()[19]


def folder():
    return os.environ.get("HALVORA_TEST_PID_DIR") or None


def stop_leftovers():
    d = folder()
    if d and os.path.isdir(d):
        subprocess.run(["bash", SCRIPT, "stop", d], stdin=subprocess.DEVNULL, timeout=120)


def record(kind, **fields):
    """Writes one record; gives its path (None without a folder)."""
    d = folder()
    if not d:
        return None
    os.makedirs(d, exist_ok=True)
    me = os.getpid()
    path = os.path.join(d, "%d-py%d.rec" % (me, next(_count)))
    lines = ["owner=%d %s" % (me, _start_time(me)), "kind=" + kind]
    lines += ["%s=%s" % (k, v) for k, v in fields.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def forget(path):
    if path:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
