"""The worker process as the node speaks to it: records over its standard
streams. Records the worker sends to the node itself (no id) are kept in
node_records."""
import json
import os
import struct
import subprocess
import sys
import time
import zlib


class WorkerProc:
    def __init__(self, home, time_limit=3600, env=None):
        env = dict(os.environ, **(env or {}))
        env.update(HALVORA_NODE_HOME=str(home), HALVORA_STEP_TIME_LIMIT_SEC=str(time_limit))
        self.p = subprocess.Popen([sys.executable, "-m", "hlv_engine.node.worker"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env)
        self.next_id = 1
        self.node_records = []

    def _frame(self):
        head = self.p.stdout.read(9)
        assert len(head) == 9, "the worker ended"
        (n,) = struct.unpack(">Q", head[1:])
        return head[:1], self.p.stdout.read(n)

    def send(self, rtype, payload=None, attachments=()):
        rid = self.next_id
        self.next_id += 1
        msg = {"id": rid, "type": rtype, "payload": payload or {}}
        if attachments:
            msg["attachments"] = [{"length": len(a), "crc32": zlib.crc32(a)} for a in attachments]
        data = json.dumps(msg).encode()
        self.p.stdin.write(b"T" + struct.pack(">Q", len(data)) + data)
        for a in attachments:
            self.p.stdin.write(b"B" + struct.pack(">Q", len(a)) + a)
        self.p.stdin.flush()
        return rid

    def receive(self):
        while True:
            kind, payload = self._frame()
            assert kind == b"T"
            msg = json.loads(payload)
            if "id" in msg:
                break
            self.node_records.append(msg)
        bins = [self._frame()[1] for _ in msg.get("attachments") or []]
        for m, b in zip(msg.get("attachments") or [], bins):
            assert m["length"] == len(b) and m["crc32"] == zlib.crc32(b)
        return msg, bins

    def call(self, rtype, payload=None, attachments=()):
        rid = self.send(rtype, payload, attachments)
        msg, bins = self.receive()
        assert msg["id"] == rid
        return msg, bins

    def wait_free(self, timeout=30):
        end = time.time() + timeout
        issues = []
        while time.time() < end:
            msg, _ = self.call("GetWSStateRequest")
            issues += [json.loads(i) for i in msg["payload"]["async_op_issues_json_list"] or []]
            if not msg["payload"]["busy"]:
                # The step list travels as one JSON text.
                assert isinstance(msg["payload"]["step_dict_list"], str)
                return dict(msg["payload"], step_dict_list=json.loads(msg["payload"]["step_dict_list"])), issues
            time.sleep(0.05)
        raise AssertionError("the worksheet stayed busy")

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)
