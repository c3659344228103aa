"""Saves killed at any moment leave the old file or the new one, and the
next save removes what the killed ones left; a live writer's temporary is
never taken from it."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.io import atomic

SAVER = textwrap.dedent("""
    import sys, pandas as pd
    from hlv_engine import api
    kind, path, started = sys.argv[1:4]
    df = pd.DataFrame({"a": range(300000), "t": ["x"] * 300000})
    open(started, "w").close()
    while True:
        if kind == "ws":
            api.save_ws(path, {"df": df, "original_df": df, "steps": []})
        elif kind == "csv":
            api.export_to_csv(df, path)
        else:
            api.write_parquet(df, path)
""")

READ = {"ws": lambda p: api.read_ws(p)["df"], "csv": pd.read_csv, "parquet": api.read_parquet}
WRITE = {"ws": lambda df, p: api.save_ws(p, {"df": df, "original_df": df, "steps": []}),
         "csv": lambda df, p: api.export_to_csv(df, p), "parquet": lambda df, p: api.write_parquet(df, p)}


def _start(kind, path, tmp_path, n):
    started = tmp_path / ("started%d" % n)
    child = subprocess.Popen([sys.executable, "-c", SAVER, kind, str(path), str(started)], env=dict(os.environ))
    deadline = time.monotonic() + 60
    while not started.exists():
        assert child.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    return child


def _while_writing(folder):
    deadline = time.monotonic() + 60
    while not any(n.startswith(atomic.PART) for n in os.listdir(folder)):
        assert time.monotonic() < deadline
        time.sleep(0.001)


def ours(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith((atomic.NEW, atomic.PART)))


@pytest.mark.parametrize("kind, kills", [("ws", 10), ("csv", 4), ("parquet", 4)])
def test_killed_saves_leave_old_or_new_and_no_dead_temporaries(tmp_path, kind, kills):
    path = str(tmp_path / ("f." + kind))
    small = pd.DataFrame({"a": [1, 2, 3], "t": ["x", "y", "z"]})
    WRITE[kind](small, path)
    rng = random.Random(7)
    for n in range(kills):
        child = _start(kind, path, tmp_path, n)
        if n % 2:
            time.sleep(rng.uniform(0.0, 0.4))
        else:
            _while_writing(tmp_path)  # cut short in the middle of a write
        child.send_signal(signal.SIGKILL)
        child.wait()
        got = READ[kind](path)
        assert len(got) in (3, 300000)  # whole, old or new
        # the killed writer's reaper removes what it left, with no save after it
        deadline = time.monotonic() + 30
        while ours(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ours(tmp_path) == [], n
    WRITE[kind](small, path)
    assert ours(tmp_path) == []
    pdt.assert_frame_equal(READ[kind](path), small)


def test_a_live_writers_temporary_is_kept(tmp_path):
    path = str(tmp_path / "f.ws")
    child = _start("ws", path, tmp_path, 0)
    try:
        live = []
        while not live:
            _while_writing(tmp_path)
            os.kill(child.pid, signal.SIGSTOP)  # alive, holding its lock
            live = [n for n in ours(tmp_path) if n.startswith(atomic.PART)]
            if not live:
                os.kill(child.pid, signal.SIGCONT)
        api.export_to_csv(pd.DataFrame({"a": [1]}), str(tmp_path / "other.csv"))
        assert set(live) <= set(ours(tmp_path))
    finally:
        child.kill()
        child.wait()
    api.export_to_csv(pd.DataFrame({"a": [1]}), str(tmp_path / "other.csv"))
    assert ours(tmp_path) == []
