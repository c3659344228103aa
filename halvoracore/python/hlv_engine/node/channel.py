"""The worker's channel to the node: its standard streams, framed.

Frames: one kind byte (b"T" a JSON record, b"B" binary), an 8-byte big-endian
length, the payload. A record that names attachments is followed by that many
binary frames, each checked against its length and checksum."""
import json
import struct
import threading
import zlib

from hlv_engine.io.archive import size_text
from hlv_engine import limits

from .wire import WireFile, json_default


class AttachmentError(Exception):
    """An attachment that does not match what its record says of it."""


class AnswerTooLarge(Exception):
    """An answer whose frame the node would refuse (max_attachment_mb)."""


def check_answer_size(size):
    if size > limits.limit("max_attachment_mb") * 1024 * 1024:
        raise AnswerTooLarge("The node's data is %s, more than one answer may carry" % size_text(size))


def crc32(data, value=0):
    """zlib.crc32, summed on several threads where the native module is there."""
    try:
        import hlv_native
    except ImportError:
        return zlib.crc32(data, value) & 0xFFFFFFFF
    return hlv_native.crc32(data, value) & 0xFFFFFFFF


def attachment_meta(data):
    if isinstance(data, WireFile):
        with data.body() as body:
            return {"length": len(data), "crc32": crc32(body, crc32(data.head))}
    return {"length": len(data), "crc32": crc32(data)}


def check_attachment(meta, data):
    if meta.get("length") != len(data) or meta.get("crc32") != crc32(data):
        raise AttachmentError("An attachment arrived damaged (length or checksum differ)")


class Channel:
    def __init__(self, rfile, wfile):
        self._r = rfile
        self._w = wfile
        self._lock = threading.Lock()

    def read_frame(self):
        head = self._r.read(9)
        if len(head) < 9:
            return None
        kind = head[:1]
        (length,) = struct.unpack(">Q", head[1:])
        payload = self._r.read(length)
        if len(payload) < length or kind not in (b"T", b"B"):
            return None
        return kind == b"B", payload

    def send(self, msg, attachments=()):
        attachments = list(attachments)
        if attachments:
            msg = dict(msg, attachments=[attachment_meta(a) for a in attachments])
        text = json.dumps(msg, default=json_default).encode("utf-8")
        # checked before anything is written: the node drops a frame too long
        for size in [len(text)] + [len(a) for a in attachments]:
            check_answer_size(size)
        # A record and its attachments leave together, never interleaved.
        with self._lock:
            self._w.write(b"T" + struct.pack(">Q", len(text)) + text)
            for a in attachments:
                self._w.write(b"B" + struct.pack(">Q", len(a)))
                if isinstance(a, WireFile):
                    a.write_to(self._w)
                else:
                    self._w.write(a)
            self._w.flush()
