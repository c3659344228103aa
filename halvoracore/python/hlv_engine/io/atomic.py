"""Files written whole or not at all: the bytes go to a temporary beside the
target, reach the disk, and replace it in one rename whose folder entry
reaches the disk too. A killed save leaves the earlier file as it was.

Each temporary lives in a folder its writer locks (flock) for as long as
it lives, so a folder whose lock can be taken lost its writer: every write
first removes those beside its target. A folder is made under a name no one
removes and takes its removable name only once locked."""
import fcntl
import os
import shutil
import tempfile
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


class _Scratch:
    """A locked folder of our own in folder: whatever is written in it may
    be replaced or renamed at will, the lock stays on the folder."""

    def __init__(self, folder):
        made = tempfile.mkdtemp(prefix=NEW, dir=folder)
        self.fd = _lock(made)
        if self.fd is None:
            _remove(made)
            raise OSError("a new temporary folder was locked by another process")
        self.path = os.path.join(folder, PART + os.path.basename(made)[len(NEW):])
        os.rename(made, self.path)

    def close(self):
        _remove(self.path)
        os.close(self.fd)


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
