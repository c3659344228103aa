"""Frames as they travel between the studio and a node: parquet bytes with
the description a worksheet file keeps beside them (dtypes parquet cannot
carry, labels, index), so a frame arrives as it left.

Layout: 4-byte big-endian length of the JSON description, the description,
then the parquet bytes."""
import json
import struct

from . import parquet, save


def frame_to_wire(df):
    body, desc = save._describe_frame(df, "df")
    head = json.dumps(desc, allow_nan=False).encode("utf-8")
    return struct.pack(">I", len(head)) + head + parquet.frame_to_bytes(body)


def frame_from_wire(data):
    data = bytes(data)
    if len(data) < 4:
        raise ValueError("A frame arrived damaged (too short)")
    (n,) = struct.unpack(">I", data[:4])
    if len(data) < 4 + n:
        raise ValueError("A frame arrived damaged (description cut short)")
    desc = json.loads(data[4:4 + n].decode("utf-8"))
    body = parquet.frame_from_bytes(data[4 + n:])
    return save._restore_frame(lambda cols: body[list(cols)], desc)
