"""What bounds the work: the table of limits by name (record and file
sizes, texts, grid cells, times), and running work under a time limit with
its warnings confined to the evaluating thread."""
import builtins
import ctypes
import heapq
import itertools
import os
import threading
import time
import warnings
from contextlib import contextmanager

# The embedded runtime defines it; under a plain interpreter (tests, the
# node's workers) we bring our own of the same kind.
JobCancelled = getattr(builtins, "HalvoraJobCancelled", None)
if JobCancelled is None:
    class JobCancelled(BaseException):
        """Raised in a thread whose work is stopped."""

# Seconds, as the settings give them by default.
RUN_STEP_TIME_LIMIT = 30
INSTANT_EVAL_TIME_LIMIT = 2
UDF_TEST_TIME_LIMIT = 2


# Every size or time a file, record or text can make grow, by name. The
# node hands its --limit options to workers as HALVORA_LIMIT_<NAME>; the
# studio sets the [limits] section of core.conf through set_limits.
DEFAULTS = {
    # node
    "max_record_mb": 64,
    "max_attachment_mb": 1024,
    "max_record_depth": 128,
    "step_stop_grace_sec": 30,
    # a database read of a preview (under the studio's wait for a source's
    # answer, node__source_request_time_limit_sec) and of a load
    "sql_preview_time_limit_sec": 15,
    "sql_load_time_limit_sec": 3600,
    # studio
    "node_poll_timeout_sec": 10,
    "node__request_time_limit_sec": 5,
    "node__source_request_time_limit_sec": 20,
    "exit_wait_sec": 5,
    "download_chunk_mb": 8,
    "grid_cell_chars": 1000,
    # engine
    "max_sheet_cells": 50_000_000,
    "max_columns": 100_000,
    "max_manifest_mb": 256,
    "max_inflate_ratio": 200,
    "max_text_chars": 1_000_000,
    "max_number_digits": 4300,
    "max_expression_chars": 1_000_000,
    "preview_max_mb": 32,
    # one pattern search (REGEXEXTRACT), within the step's own time
    "regex_time_limit_sec": 3,
    "max_parquet_read_mb": 2048,
}

# An attachment's length travels as a signed 32-bit count on the node.
_UPPER = {"max_attachment_mb": 2047}

_overrides = {}


def _checked(name, value):
    if name not in DEFAULTS:
        raise KeyError("Unknown limit '%s'" % name)
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError("The limit %s must be a number, not %r" % (name, value)) from None
    if not number > 0 or number != number:
        raise ValueError("The limit %s must be above 0, not %r" % (name, value))
    if number > _UPPER.get(name, float("inf")):
        raise ValueError("The limit %s is at most %s, not %r" % (name, _UPPER[name], value))
    return int(number) if number.is_integer() else number


def set_limits(values):
    """Overrides by name (the studio's [limits]); None or missing restores the default."""
    for name, value in (values or {}).items():
        if value is None or value == "":
            _overrides.pop(name, None)
        else:
            _overrides[name] = _checked(name, value)


def limit(name):
    """The value in force: an override, else the environment's, else the default."""
    if name in _overrides:
        return _overrides[name]
    env = os.environ.get("HALVORA_LIMIT_" + name.upper())
    if env:
        try:
            return _checked(name, env)
        except ValueError:
            pass
    return DEFAULTS[name]


def stopped_message(seconds):
    return "Stopped after %s s" % seconds_text(seconds)


def seconds_text(seconds):
    return ("%d" % seconds) if float(seconds).is_integer() else ("%g" % seconds)


_local = threading.local()


@contextmanager
def deadline(seconds):
    """Inside, time_left() tells this thread's work how long it may still run."""
    stack = _local.__dict__.setdefault("deadlines", [])
    stack.append((_now() + seconds, seconds))
    try:
        yield
    finally:
        stack.pop()


def time_left():
    """(seconds left, the whole limit) of the innermost deadline of this thread, or None."""
    stack = getattr(_local, "deadlines", None)
    if not stack:
        return None
    end, seconds = min(stack)
    return max(end - _now(), 0.0), seconds


class _Watchdog:
    """One thread for every time limit: an evaluation on each keystroke
    must not cost a thread start."""

    def __init__(self):
        self._cond = threading.Condition()
        self._heap = []
        self._live = {}
        self._ids = itertools.count()
        self._thread = None
        # threads in work that bounds itself (GIL released in C): a limit
        # that fires meanwhile waits for the work to end
        self._bounded = {}
        self._deferred = set()

    def enter_bounded(self, thread_id):
        with self._cond:
            self._bounded[thread_id] = self._bounded.get(thread_id, 0) + 1

    def leave_bounded(self, thread_id):
        """True when a limit fired inside and is now due."""
        with self._cond:
            left = self._bounded[thread_id] - 1
            if left:
                self._bounded[thread_id] = left
                return False
            del self._bounded[thread_id]
            if thread_id in self._deferred:
                self._deferred.discard(thread_id)
                return True
            return False

    def arm(self, seconds, thread_id):
        with self._cond:
            token = next(self._ids)
            deadline = _now() + seconds
            self._live[token] = [thread_id, False]
            heapq.heappush(self._heap, (deadline, token))
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="halvora-watchdog",
                                                daemon=True)
                self._thread.start()
            self._cond.notify()
            return token

    def disarm(self, token):
        """True when the limit had already fired. A cancellation still
        pending is withdrawn, so it never reaches later code."""
        with self._cond:
            entry = self._live.pop(token, None)
            if entry is None:
                return False
            thread_id, fired = entry
            if fired:
                _set_async_exc(thread_id, None)
                self._deferred.discard(thread_id)
            return fired

    def _run(self):
        with self._cond:
            while True:
                while self._heap and self._heap[0][1] not in self._live:
                    heapq.heappop(self._heap)
                if not self._heap:
                    self._cond.wait()
                    continue
                deadline, token = self._heap[0]
                wait = deadline - _now()
                if wait > 0:
                    self._cond.wait(wait)
                    continue
                heapq.heappop(self._heap)
                entry = self._live[token]
                entry[1] = True
                if entry[0] in self._bounded:
                    self._deferred.add(entry[0])
                else:
                    _set_async_exc(entry[0], JobCancelled)


def _now():
    return time.monotonic()


def _set_async_exc(thread_id, exc):
    ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(thread_id), ctypes.py_object(exc) if exc is not None else None)


_watchdog = _Watchdog()


@contextmanager
def self_bounded():
    """Inside: work that stops itself by time_left() (in C, without the
    GIL); a limit passing meanwhile is raised when it ends, unless it
    raised its own reason."""
    me = threading.get_ident()
    _watchdog.enter_bounded(me)
    ok = False
    try:
        yield
        ok = True
    finally:
        due = _watchdog.leave_bounded(me)
        if due and ok:
            raise JobCancelled()


def run_with_time_limit(fn, seconds):
    """fn() in this thread; past the limit it is stopped with
    TimeoutError("Stopped after N s"). A cancel from elsewhere (the studio
    killing the job) passes through unchanged."""
    if not seconds or seconds <= 0:
        return fn()
    token = _watchdog.arm(seconds, threading.get_ident())
    fired = False
    try:
        try:
            with deadline(seconds):
                return fn()
        finally:
            fired = _watchdog.disarm(token)
    except JobCancelled:
        if fired:
            raise TimeoutError(stopped_message(seconds)) from None
        raise


class Overrun(BaseException):
    """Raised inside work that ran past its time limit in a thread of its own."""


def run_in_own_thread(fn, seconds, name="limited", grace=5):
    """fn() in a daemon thread, waited for at most `seconds`: (True, its
    value), and what fn raises passes through. Past the limit Overrun is
    raised inside the thread and the caller, after at most `grace` seconds
    more, gets (False, None): work stuck in C code never holds it."""
    outcome = {}

    def work():
        try:
            with deadline(seconds):
                outcome["value"] = fn()
        except Overrun:
            pass
        except BaseException as e:  # noqa: BLE001 -- handed to the caller
            outcome["exc"] = e

    t = threading.Thread(target=work, name=name, daemon=True)
    t.start()
    t.join(seconds)
    if t.is_alive():
        _set_async_exc(t.ident, Overrun)
        t.join(grace)
        return False, None
    if "exc" in outcome:
        raise outcome["exc"]
    return True, outcome["value"]


# Python's warning state is process-wide: one evaluation at a time changes it.
_warnings_lock = threading.Lock()


@contextmanager
def warnings_as_errors(seconds=None):
    """Inside: every warning this thread raises is recorded (others' pass on
    as before); afterwards the first one is raised as its own category and the
    warning filters are exactly what they were."""
    timeout = -1 if not seconds else seconds
    if not _warnings_lock.acquire(timeout=timeout):
        raise TimeoutError(stopped_message(seconds) + " waiting for another evaluation")
    try:
        me = threading.get_ident()
        with warnings.catch_warnings(record=True) as log:
            warnings.simplefilter("always")
            recorded = warnings._showwarnmsg_impl
            passthrough = _default_showwarnmsg

            def route(msg):
                if threading.get_ident() == me:
                    recorded(msg)
                else:
                    passthrough(msg)

            warnings._showwarnmsg_impl = route
            yield
        if log:
            raise log[0].message if isinstance(log[0].message, Warning) else \
                log[0].category(str(log[0].message))
    finally:
        _warnings_lock.release()


_default_showwarnmsg = warnings._showwarnmsg_impl
