"""Work that cannot be stopped ends its worker. Past its time limit a batch
is asked to stop (an exception in its thread); code stuck in C never sees
that request, and may hold the GIL. faulthandler's own thread needs no GIL:
step_stop_grace_sec after the limit it writes the stacks and ends the
process. The reason comes first in <run folder>/<worker id>.overrun, where
the node reads it to answer what was pending."""
import faulthandler
import itertools
import os
import sys
import threading
import time

from hlv_engine import limits

_lock = threading.Lock()
_armed = {}  # token: (monotonic end, reason)
_ids = itertools.count()
_file = None


def overrun_path():
    run = os.environ.get("HALVORA_NODE_RUN_DIR")
    wid = os.environ.get("HALVORA_WORKER_ID")
    if run and wid:
        return os.path.join(run, "%s.overrun" % wid)
    return None


def ended_reason(what, seconds):
    return "%s ran longer than the time limit of %s s and could not be stopped: the worker was ended" % (
        what, limits.seconds_text(seconds))


def _rearm():
    """faulthandler has one timer: it waits for the earliest end."""
    global _file
    faulthandler.cancel_dump_traceback_later()
    path = overrun_path()
    if _file is not None:
        _file.close()
        _file = None
    if not _armed:
        if path:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        return
    end, reason = min(_armed.values())
    out = None
    if path:
        try:
            out = open(path, "w", encoding="utf-8")
            out.write(reason + "\n")
            out.flush()
            _file = out
        except OSError:
            out = None
    faulthandler.dump_traceback_later(max(end - time.monotonic(), 0.001), exit=True, file=out or sys.stderr)


def run_bounded(fn, seconds, what):
    """limits.run_in_own_thread(fn, seconds), and should its thread still
    run step_stop_grace_sec after the limit, the worker ends."""
    reason = ended_reason(what, seconds)
    grace = limits.limit("step_stop_grace_sec")

    def guarded():
        with _lock:
            token = next(_ids)
            _armed[token] = (time.monotonic() + seconds + grace, reason)
            _rearm()
        try:
            return fn()
        finally:
            with _lock:
                del _armed[token]
                _rearm()

    return limits.run_in_own_thread(guarded, seconds, name="limited", grace=min(5, grace))
