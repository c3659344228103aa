"""Frames and step lists as they travel between the studio, a node and its
workers.

A frame: a 4-byte big-endian length of the JSON description a worksheet file
keeps beside its parquet (dtypes parquet cannot carry, labels, index), the
description, then the parquet bytes; so a frame arrives as it left.

A step list: one JSON text inside the record, not a JSON array: the studio's
JSON objects sort their keys on every hop, and the mappings of a step keep
their meaning in their order (a group-by applies and names its aggregations
in it). Python's json keeps the order both ways."""
import datetime
import errno
import json
import mmap
import os
import shutil
import struct
import tempfile
import weakref
from contextlib import contextmanager

import numpy as np
import pandas as pd

from hlv_engine.io import parquet
from hlv_engine.io.frame_codec import describe_frame, restore_frame


def frame_to_wire(df):
    body, desc = describe_frame(df, "df")
    head = json.dumps(desc, allow_nan=False).encode("utf-8")
    return struct.pack(">I", len(head)) + head + parquet.frame_to_bytes(body)


class WireFile:
    """frame_to_wire's bytes kept in a file, not in memory: the head, then the
    parquet file as the writer left it. An answer sends it from the file
    (sendfile), so a large frame is neither read back nor copied by the
    worker. Only the open file is kept, its name removed at once, so that
    nothing stays on disk however the worker ends; close() lets it go."""

    def __init__(self, df):
        body, desc = describe_frame(df, "df")
        text = json.dumps(desc, allow_nan=False).encode("utf-8")
        self.head = struct.pack(">I", len(text)) + text
        folder = tempfile.mkdtemp(prefix="hlv-wire-")
        try:
            path = os.path.join(folder, "frame.parquet")
            parquet.write_frame(body, path, atomic=False)
            self._file = open(path, "rb")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self._close = weakref.finalize(self, self._file.close)
        self._body_size = os.fstat(self._file.fileno()).st_size

    def __len__(self):
        return len(self.head) + self._body_size

    def close(self):
        self._close()

    @contextmanager
    def body(self):
        """The parquet bytes as a read-only view of the file."""
        if not self._body_size:
            yield b""
            return
        with mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ) as m:
            view = memoryview(m)
            try:
                yield view
            finally:
                view.release()

    def write_to(self, w):
        """The bytes onto the writer w: the head, then the file."""
        w.write(self.head)
        sent = 0
        try:
            out = w.fileno()
        except (AttributeError, OSError):
            out = None
        if out is not None:
            w.flush()
            try:
                while sent < self._body_size:
                    n = os.sendfile(out, self._file.fileno(), sent, self._body_size - sent)
                    if n == 0:
                        raise OSError(errno.EIO, "The frame's file ended early")
                    sent += n
                return
            except OSError as e:
                # Where sendfile cannot serve, a plain copy does.
                if sent or e.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                    raise
        self._file.seek(sent)
        shutil.copyfileobj(self._file, w, 1 << 20)


def frame_from_wire(data):
    # a view over the bytes as they arrived: a frame is never copied whole
    data = memoryview(data).cast("B")
    if len(data) < 4:
        raise ValueError("A frame arrived damaged (too short)")
    (n,) = struct.unpack(">I", data[:4])
    if len(data) < 4 + n:
        raise ValueError("A frame arrived damaged (description cut short)")
    desc = json.loads(bytes(data[4:4 + n]).decode("utf-8"))
    body = parquet.frame_from_bytes(data[4 + n:])
    return restore_frame(lambda cols: _columns(body, cols), desc)


def _columns(body, cols):
    """The columns asked for, as views: selecting them with body[cols] would copy every column."""
    cols = list(cols)
    if cols == list(body.columns):
        return body
    if not cols:
        return body.iloc[:, 0:0]
    return pd.DataFrame({c: body[c] for c in cols}, index=body.index, copy=False)


def json_default(v):
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, np.floating):
        return float(v)
    if isinstance(v, np.bool_):
        return bool(v)
    if isinstance(v, (datetime.datetime, datetime.date)):
        return v.isoformat()
    if hasattr(v, "tolist"):
        return v.tolist()
    return str(v)


def steps_to_wire(step_dicts):
    return json.dumps(list(step_dicts or []), default=json_default)


def steps_from_wire(value):
    """The list from its JSON text; a list as it stands (callers in this
    process); nothing for None or an empty text."""
    if value is None or value == "":
        return []
    if isinstance(value, str):
        value = json.loads(value)
    if not isinstance(value, list):
        raise ValueError("The step list is not a list but %s" % type(value).__name__)
    for s in value:
        if not isinstance(s, dict):
            raise ValueError("A step of the list is not a mapping but %s" % type(s).__name__)
    return value
