"""Frames as they travel between the studio and a node: parquet bytes with
the description a worksheet file keeps beside them (dtypes parquet cannot
carry, labels, index), so a frame arrives as it left.

Layout: 4-byte big-endian length of the JSON description, the description,
then the parquet bytes."""
import json
import struct

import pandas as pd

from . import parquet, save


def frame_to_wire(df):
    body, desc = save._describe_frame(df, "df")
    head = json.dumps(desc, allow_nan=False).encode("utf-8")
    return struct.pack(">I", len(head)) + head + parquet.frame_to_bytes(body)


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
    return save._restore_frame(lambda cols: _columns(body, cols), desc)


def _columns(body, cols):
    """The columns asked for, as views: selecting them with body[cols] would copy every column."""
    cols = list(cols)
    if cols == list(body.columns):
        return body
    if not cols:
        return body.iloc[:, 0:0]
    return pd.DataFrame({c: body[c] for c in cols}, index=body.index, copy=False)
