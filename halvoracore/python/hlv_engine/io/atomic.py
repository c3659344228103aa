"""Files written whole or not at all: the bytes go to a temporary beside the
target, reach the disk, and replace it in one rename whose folder entry
reaches the disk too. A killed save leaves the earlier file as it was.

Each temporary lives in a folder its writer locks (flock) for as long as
it lives, so a folder whose lock can be taken lost its writer: every write
first removes those beside its target. A folder is made under a name no one
removes and takes its removable name only once locked.

A writer killed outright cannot clean up, so each process that writes has
a reaper: a small process of its own session that learns every temporary
before it is made and removes those left when the writer's end of its pipe
closes, that is when the writer is gone."""
import fcntl
import os
import secrets
import shutil
import socket
import subprocess
import sys
import threading
import time
from contextlib import contextmanager

from hlv_engine.errors import EngineError

NEW = ".hlv-new-"    # made, not yet locked
PART = ".hlv-part-"  # locked by its writer while it lives
# A writer killed between making its folder and locking it leaves it
# empty: removed once this old.
NEW_GRACE_SEC = 600


def _lock(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def sweep(folder):
    """Removes the temporaries in folder whose writer is gone."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    now = time.time()
    for e in entries:
        if e.name.startswith(NEW):
            try:
                if now - e.stat(follow_symlinks=False).st_mtime < NEW_GRACE_SEC:
                    continue
            except OSError:
                continue
        elif not e.name.startswith(PART):
            continue
        try:
            fd = _lock(e.path)
        except OSError:
            continue
        if fd is None:
            continue  # its writer lives
        try:
            _remove(e.path)
        finally:
            os.close(fd)


# Paths arrive as "+path" (about to be made) and "-path" (removed), each
# ending in a NUL; at the end of input those still listed are removed. One
# locked meanwhile is another writer's sweep removing it: waited for.
_REAPER = r"""
import fcntl, os, shutil, time
live, buf = set(), b""
while True:
    try:
        chunk = os.read(0, 65536)
    except InterruptedError:
        continue
    if not chunk:
        break
    *lines, buf = (buf + chunk).split(b"\0")
    for line in lines:
        (live.add if line[:1] == b"+" else live.discard)(line[1:])
for path in live:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        continue
    try:
        for _ in range(600):
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                time.sleep(0.1)
                continue
            shutil.rmtree(path, ignore_errors=True)
            break
    finally:
        os.close(fd)
"""
_REAPER_PYTHON = "/usr/bin/python3"


class _Reaper:
    def __init__(self):
        self.lock = threading.Lock()
        self.pid = None
        self.sock = None

    def _start(self):
        # a socket, not a pipe: a write to a gone reaper must not raise SIGPIPE
        # in a host that leaves that signal at its default
        ours, theirs = socket.socketpair()
        try:
            python = _REAPER_PYTHON if os.access(_REAPER_PYTHON, os.X_OK) else sys.executable
            # nothing of the writer's environment: it is no worker, node or studio
            subprocess.Popen([python, "-I", "-S", "-c", _REAPER], stdin=theirs.fileno(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, close_fds=True, start_new_session=True, env={})
        except (OSError, ValueError):
            ours.close()
            return None
        finally:
            theirs.close()
        self.pid, self.sock = os.getpid(), ours
        return ours

    def tell(self, sign, *paths):
        """Best effort: without a reaper the next write's sweep still removes them."""
        data = b"".join(sign + os.fsencode(p) + b"\0" for p in paths)
        with self.lock:
            sock = self.sock if self.pid == os.getpid() else self._start()
            if sock is None:
                return
            try:
                sock.sendall(data, socket.MSG_NOSIGNAL)
            except OSError:  # the reaper is gone: the next write starts another
                sock.close()
                self.pid = self.sock = None

    def forget_in_child(self):
        # a forked child keeps the parent's reaper waiting; it starts its own
        if self.sock is not None:
            self.sock.close()
        self.lock = threading.Lock()
        self.pid = self.sock = None


_reaper = _Reaper()
os.register_at_fork(after_in_child=_reaper.forget_in_child)


class _Scratch:
    """A locked folder of our own in folder: whatever is written in it may
    be replaced or renamed at will, the lock stays on the folder."""

    def __init__(self, folder):
        name = secrets.token_hex(8)
        self.made = made = os.path.join(folder, NEW + name)
        self.path = os.path.join(folder, PART + name)
        _reaper.tell(b"+", made, self.path)
        os.mkdir(made, 0o700)
        self.fd = _lock(made)
        if self.fd is None:
            _remove(made)
            raise OSError("a new temporary folder was locked by another process")
        os.rename(made, self.path)

    def close(self):
        _remove(self.path)
        os.close(self.fd)
        _reaper.tell(b"-", self.made, self.path)


def _folder_of(path):
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise EngineError(f"The folder {folder} does not exist")
    return folder


def fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path, write):
    """write(temporary path) fills the file, which then replaces path. The
    temporary's folder is the writer's own scratch room."""
    folder = _folder_of(path)
    sweep(folder)
    scratch = None
    try:
        scratch = _Scratch(folder)
        tmp = os.path.join(scratch.path, os.path.basename(path))
        write(tmp)
        _fsync_file(tmp)
        os.replace(tmp, path)
        fsync_folder(folder)
    except OSError as e:
        raise EngineError(f"Could not write {path}: {e.strerror or e}") from None
    finally:
        if scratch is not None:
            scratch.close()
