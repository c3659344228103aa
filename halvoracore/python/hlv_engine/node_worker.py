"""A worker of a node: one worksheet, spoken to by the node over this
process's standard streams. Run as ``python3 -m hlv_engine.node_worker``.

Frames: one kind byte (b"T" a JSON record, b"B" binary), an 8-byte big-endian
length, the payload. A record that names attachments is followed by that many
binary frames. Requests that change the worksheet run one after another on
one thread; reads are answered beside them, so state can be polled while a
batch runs.
"""
import base64
import concurrent.futures
import ctypes
import io
import json
import logging
import os
import queue
import re
import struct
import sys
import threading
import time
import traceback
import zlib

from . import node_paths, node_wire
from .node_paths import NodePathError


def op_result(success, msg=None, details=None, error_code=None, exc_type=None):
    return {"status": "success" if success else "error", "success": bool(success),
            "error": not success, "msg": msg, "details": details,
            "error_code": error_code, "exc_type": exc_type}


def op_error_from_exc(msg, exc):
    text = str(exc) or type(exc).__name__
    return op_result(False, "%s: %s" % (msg, text) if msg else text,
                     details="".join(traceback.format_exception(exc)), exc_type=type(exc).__name__)


class RequestError(Exception):
    """A refusal whose text is the answer's message."""


class StepBatchTimeout(BaseException):
    """Raised inside a batch that ran past the time limit."""


def _attachment_meta(data):
    return {"length": len(data), "crc32": zlib.crc32(data) & 0xFFFFFFFF}


def check_attachment(meta, data):
    if meta.get("length") != len(data) or meta.get("crc32") != (zlib.crc32(data) & 0xFFFFFFFF):
        raise RequestError("An attachment arrived damaged (length or checksum differ)")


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
            msg = dict(msg, attachments=[_attachment_meta(a) for a in attachments])
        text = json.dumps(msg, default=_json_default).encode("utf-8")
        # A record and its attachments leave together, never interleaved.
        with self._lock:
            self._w.write(b"T" + struct.pack(">Q", len(text)) + text)
            for a in attachments:
                self._w.write(b"B" + struct.pack(">Q", len(a)))
                self._w.write(a)
            self._w.flush()


_json_default = node_wire.json_default

# The worker's own log: its standard error, which the node keeps as
# worker_<id>.log. Requests by kind and outcome only, never their payloads
# (they may carry credentials).
log = logging.getLogger("hlv_engine.worker")
_QUIET = ("GetWSStateRequest",)  # polled every second


def frame_to_bytes(df):
    from . import node_frames
    return node_frames.frame_to_wire(df)


def frame_from_bytes(data):
    from . import node_frames
    return node_frames.frame_from_wire(data)


UNAVAILABLE_ENGINES = {"RAPIDS", "RAPIDS_MULTI", "SPARK"}
FILE_CONN = "NodeFileConnConf"
LOADABLE_EXT = (".csv", ".xlsx", ".parquet", ".ws")
EXPORT_EXT = (".csv", ".parquet")
_UUID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")


_ENGINES = {"PandasEngConf": "PANDAS", "DaskEngConf": "DASK", "RapidsEngConf": "RAPIDS",
            "RapidsMultiEngConf": "RAPIDS_MULTI", "SparkEngConf": "SPARK"}


def eng_name(eng_conf):
    """The engine's member name; pandas when none is given."""
    if not eng_conf:
        return "PANDAS"
    name = eng_conf.get("eng_conf_type")
    if name in _ENGINES:
        return _ENGINES[name]
    if name in _ENGINES.values():
        return name
    raise RequestError("Unknown engine configuration %r" % name)


def check_engine(eng):
    if eng in UNAVAILABLE_ENGINES:
        raise RequestError("%s: engine not installed on this node" % eng)


class Worksheet:
    """What the worker holds; every field is replaced under the lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.df = None
        self.original_df = None
        self.steps = []
        self.frames = {}
        self.conn_conf = None
        self.eng = "PANDAS"
        self.pending_ops = 0
        self.issues = []


class Worker:
    def __init__(self, channel, home, time_limit_sec=3600):
        self.channel = channel
        self.paths = node_paths.NodePaths(home)
        self.time_limit_sec = time_limit_sec
        self.ws = Worksheet()
        self.serial = queue.Queue()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="read")
        self.generation = 0
        self._serial_thread = threading.Thread(target=self._serial_loop, name="ws", daemon=True)
        self._serial_thread.start()
        self._dask = None

    # ---- transport ----

    def serve(self):
        while True:
            f = self.channel.read_frame()
            if f is None:
                return
            binary, payload = f
            if binary:
                continue  # attachments are read with their record
            msg = json.loads(payload.decode("utf-8"))
            metas = msg.get("attachments") or []
            bins = []
            for _ in metas:
                g = self.channel.read_frame()
                if g is None:
                    return
                bins.append(g[1])
            self.dispatch(msg, metas, bins)

    def answer(self, req_id, rtype, payload, attachments=()):
        self.channel.send({"id": req_id, "type": rtype, "payload": payload}, attachments)

    def dispatch(self, msg, metas, bins):
        req_id = msg.get("id")
        rtype = msg.get("type", "")
        payload = msg.get("payload") or {}
        handler = getattr(self, "on_" + rtype, None)
        answer_type = rtype[:-len("Request")] + "Response" if rtype.endswith("Request") else "NodeError"
        if handler is None or not rtype.endswith("Request"):
            return self.answer(req_id, answer_type,
                               {"op_result": op_result(False, "The worker does not know the request %r" % rtype)})

        def run():
            started = time.monotonic()
            try:
                for m, b in zip(metas, bins):
                    check_attachment(m, b)
                out = handler(payload, bins)
                if isinstance(out, tuple):
                    body, atts = out
                else:
                    body, atts = out, ()
                self.answer(req_id, answer_type, body, atts)
                res = body.get("op_result") if isinstance(body, dict) else None
                if res and not res.get("success"):
                    log.warning("%s failed: %s", rtype, res.get("msg"))
                elif rtype not in _QUIET:
                    log.info("%s done in %.0f ms", rtype, (time.monotonic() - started) * 1000)
            except (RequestError, NodePathError) as e:
                log.warning("%s refused: %s", rtype, e)
                self.answer(req_id, answer_type, {"op_result": op_result(False, str(e))})
            except Exception as e:  # noqa: BLE001 -- every failure goes back as an answer
                log.error("%s failed", rtype, exc_info=e)
                self.answer(req_id, answer_type, {"op_result": op_error_from_exc(None, e)})

        if rtype == "RunStepsRequest":
            # Accepted here, in arrival order, so a poll that follows sees it busy.
            run()
        elif rtype in ("LoadDataRequest", "ImportFromXLRequest") or (
                rtype == "ExportDataRequest" and not payload.get("source_conn_conf")):
            with self.ws.lock:
                self.ws.pending_ops += 1
            self.serial.put(run)
        else:
            self.pool.submit(run)

    def _serial_loop(self):
        while True:
            job = self.serial.get()
            try:
                job()
            finally:
                with self.ws.lock:
                    self.ws.pending_ops -= 1

    def add_issue(self, result):
        log.warning("%s", result.get("msg"))
        with self.ws.lock:
            self.ws.issues.append(result)

    # ---- configurations and paths ----

    def local_conn_conf(self, conn_conf, for_export=False):
        """The configuration with its node path mapped into the node folder."""
        if not isinstance(conn_conf, dict):
            raise RequestError("No connection configuration given")
        kind = conn_conf.get("conn_conf_type")
        if kind != FILE_CONN:
            raise RequestError("The source kind %s is not available on this node yet" % (kind or "(none)"))
        node_path = conn_conf.get("file_path") or ""
        ext = os.path.splitext(node_path)[1].lower()
        allowed = EXPORT_EXT if for_export else LOADABLE_EXT
        if ext not in allowed:
            raise RequestError("This node %s files ending %s only, not %r" % (
                "writes" if for_export else "reads", ", ".join(allowed), os.path.basename(node_path)))
        local = dict(conn_conf)
        local["file_path"] = self.paths.to_local(node_path)
        return local

    def _map_step_confs(self, steps):
        """Copies of the steps whose node-file sources point into the node folder."""
        out = []
        for s in steps:
            params = dict(s.get("step_params") or {})
            conf = params.get("CONN_CONF")
            if isinstance(conf, dict) and conf.get("conn_conf_type") == FILE_CONN:
                params["CONN_CONF"] = self.local_conn_conf(conf)
            elif isinstance(conf, dict) and conf.get("conn_conf_type") not in (None, "InMemoryConnConf") \
                    and "in_memory_ws_uuid" not in conf:
                raise RequestError("The source kind %s is not available on this node yet" % conf.get("conn_conf_type"))
            if "NODE_ENG_CONF" in params and isinstance(params["NODE_ENG_CONF"], dict):
                check_engine(eng_name(params["NODE_ENG_CONF"]))
            out.append(dict(s, step_params=params))
        return out

    # ---- the worksheet's requests ----

    def _load(self, conn_conf, eng):
        from . import api
        check_engine(eng)
        local = self.local_conn_conf(conn_conf)
        if eng == "DASK":
            from . import node_dask
            res = node_dask.load(self.dask(), local)
        else:
            res = api.load(local, on_node=True)
        steps = list(res.get("steps") or [])
        # The recorded load keeps the node's own path, not where the node keeps it.
        recorded = dict(res.get("conn_conf") or local, file_path=conn_conf.get("file_path"))
        for i, s in enumerate(steps):
            if s.get("step_type") == "LOAD":
                params = dict(s.get("step_params") or {})
                conf = params.get("CONN_CONF")
                if isinstance(conf, dict) and conf.get("file_path") == local["file_path"]:
                    params["CONN_CONF"] = recorded
                steps[i] = dict(s, step_params=params)
        return res, steps

    def on_LoadDataRequest(self, p, bins):
        eng = eng_name(p.get("eng_conf"))
        conn_conf = p.get("conn_conf")
        res, steps = self._load(conn_conf, eng)
        with self.ws.lock:
            self.generation += 1
            self.ws.df = res["df"]
            self.ws.original_df = res.get("original_df", res["df"])
            self.ws.steps = steps
            self.ws.frames = dict(res.get("frames") or {})
            self.ws.conn_conf = conn_conf
            self.ws.eng = eng
        df = self.ws.df
        rows = int(len(df)) if eng != "DASK" else int(df.shape[0].compute())
        sample = self._studio_copy(df, conn_conf, eng)
        return ({"op_result": op_result(True, "Loaded %d rows on the node" % rows), "row_count": rows},
                [frame_to_bytes(sample)])

    def _studio_copy(self, df, conn_conf, eng):
        from . import api
        size = conn_conf.get("sample_size_app")
        method = conn_conf.get("sampling_method") or "ALL"
        if eng == "DASK":
            from . import node_dask
            df = node_dask.head_frame(df, size)
            method = "TOP"
        if size is None or str(method).upper() == "ALL":
            return df
        return api.sample_frame(df, method, int(size), seed=conn_conf.get("random_seed"))

    def on_RunStepsRequest(self, p, bins):
        steps = node_wire.steps_from_wire(p.get("step_dict_list"))
        uuids = list(p.get("frame_ws_uuid_list") or [])
        if len(uuids) != len(bins):
            raise RequestError("The batch names %d frames but carries %d" % (len(uuids), len(bins)))
        frames = {u: frame_from_bytes(b) for u, b in zip(uuids, bins)}
        run_steps = self._map_step_confs(steps)
        reset = bool(p.get("reset_steps"))
        with self.ws.lock:
            if self.ws.df is None and not any(s.get("step_type") == "LOAD" for s in steps):
                raise RequestError("Nothing is loaded on this worker yet")
            self.ws.pending_ops += 1
        self.serial.put(lambda: self._run_batch(steps, run_steps, frames, reset))
        return {"op_result": op_result(True, "Accepted %d step(s)" % len(steps))}

    def _run_batch(self, steps, run_steps, frames, reset):
        with self.ws.lock:
            gen = self.generation
            base = self.ws.original_df if reset else self.ws.df
            context = {"original_df": self.ws.original_df, "frames": dict(self.ws.frames, **frames),
                       "on_node": True}
            eng = self.ws.eng
        outcome = {}

        def work():
            try:
                if eng == "DASK":
                    from . import node_dask
                    outcome["res"] = node_dask.run_steps(self.dask(), base, run_steps, context)
                else:
                    from . import api
                    outcome["res"] = api.run_steps(base, run_steps, context)
            except StepBatchTimeout:
                outcome["timeout"] = True
            except BaseException as e:  # noqa: BLE001
                outcome["exc"] = e

        t = threading.Thread(target=work, name="batch", daemon=True)
        t.start()
        t.join(self.time_limit_sec)
        if t.is_alive():
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(t.ident), ctypes.py_object(StepBatchTimeout))
            t.join(5)
            with self.ws.lock:
                self.generation += 1  # a batch that ends later changes nothing
            self.add_issue(op_result(False, "The step batch ran longer than the time limit of %d s and was stopped"
                                     % self.time_limit_sec))
            return
        if "exc" in outcome:
            self.add_issue(op_error_from_exc("Could not run the steps", outcome["exc"]))
            return
        res = outcome["res"]
        applied_run = res.get("applied") or []
        # Record the steps as sent (node paths), those that succeeded.
        ok_idx = [i for i, r in enumerate(res.get("results") or []) if r.get("success")]
        applied = [steps[i] for i in ok_idx] if len(ok_idx) == len(applied_run) else applied_run
        for r in res.get("results") or []:
            if not r.get("success"):
                self.add_issue(op_result(False, r.get("msg"), r.get("details")))
        with self.ws.lock:
            if gen != self.generation:
                return
            self.ws.df = res["df"]
            self.ws.frames.update(frames)
            if reset:
                load = [s for s in self.ws.steps if s.get("step_type") == "LOAD"][:1]
                self.ws.steps = load + applied
            else:
                self.ws.steps = self.ws.steps + applied

    def on_GetWSStateRequest(self, p, bins):
        with self.ws.lock:
            busy = self.ws.pending_ops > 0
            steps = list(self.ws.steps)
            issues, self.ws.issues = self.ws.issues, []
        return {"op_result": op_result(True), "busy": busy, "step_dict_list": node_wire.steps_to_wire(steps),
                "async_op_issues_json_list": [json.dumps(i) for i in issues] if issues else None}

    def current_frame(self):
        with self.ws.lock:
            df, eng = self.ws.df, self.ws.eng
        if df is None:
            raise RequestError("Nothing is loaded on this worker yet")
        if eng == "DASK":
            df = df.compute()
        return df

    def on_GetDFRequest(self, p, bins):
        return {"op_result": op_result(True)}, [frame_to_bytes(self.current_frame())]

    def on_ExportDataRequest(self, p, bins):
        from . import api
        target = self.local_conn_conf(p.get("conn_conf"), for_export=True)
        source = p.get("source_conn_conf")
        steps = node_wire.steps_from_wire(p.get("step_dict_list"))
        if source:
            eng = eng_name(p.get("eng_conf"))
            res, _ = self._load(source, eng)
            df = res["df"]
            if steps:
                context = {"original_df": res.get("original_df", df), "frames": dict(res.get("frames") or {}),
                           "on_node": True}
                if eng == "DASK":
                    from . import node_dask
                    out = node_dask.run_steps(self.dask(), df, self._map_step_confs(steps), context)
                else:
                    out = api.run_steps(df, self._map_step_confs(steps), context)
                failed = [r for r in out.get("results") or [] if not r.get("success")]
                if failed:
                    return {"op_result": op_result(False, "Export stopped: a step failed: %s" % failed[0].get("msg"),
                                                   failed[0].get("details"))}
                df = out["df"]
            if eng == "DASK":
                df = df.compute()
        else:
            df = self.current_frame()
        path = target["file_path"]
        if path.lower().endswith(".parquet"):
            from . import parquet
            tmp = path + ".part"
            parquet.write_frame(df, tmp)
            os.replace(tmp, path)
        else:
            api.export_to_csv(df, path)
        return {"op_result": op_result(True, "Exported %d rows to %s" % (len(df), p["conn_conf"].get("file_path")))}

    def on_GenerateCodeRequest(self, p, bins):
        from . import codegen
        with self.ws.lock:
            steps = list(self.ws.steps)
            original = self.ws.original_df
            frames = dict(self.ws.frames)
            eng = self.ws.eng
        if not steps:
            raise RequestError("Nothing is loaded on this worker yet")
        if eng == "DASK" and original is not None:
            original = None  # the code reads its source itself
        out_dir = os.path.join(self.paths.home, "code")
        written = codegen.generate(steps, p.get("engine") or "PANDAS", p.get("template_list") or [],
                                   p.get("file_prefix") or "", out_dir, user_name=p.get("user_name"),
                                   params=p.get("params"), dag_id=p.get("dag_id"),
                                   worksheet_name=p.get("worksheet_name"), original_df=original,
                                   context={"frames": frames}, on_node=True)
        paths = [self.paths.to_node(w) for w in written]
        return {"op_result": op_result(True, "Generated %d file(s)" % len(paths)), "generated_file_paths": paths}

    def on_TestCodeRequest(self, p, bins):
        from . import api
        try:
            code = base64.b64decode(p.get("code_block_encoded") or "", validate=True).decode("utf-8")
        except ValueError as e:
            raise RequestError("The code is not valid Base64 of UTF-8 text: %s" % e)
        df = self.current_frame()
        method = (p.get("sampling_method") or "ALL").upper()
        size = p.get("sample_size")
        sample = df if method == "ALL" or size is None else api.sample_frame(df, method, max(int(size), 0))
        try:
            from . import custom_code
        except ImportError:
            raise RequestError("Running custom code is not available on this node yet")
        out = custom_code.run_code(sample, code)
        text = out.to_csv(index=False)
        return {"op_result": op_result(True, "Code ran on %d rows" % len(sample)),
                "test_result_csv_b": base64.b64encode(text.encode("utf-8")).decode("ascii")}

    def on_CreateProfileRequest(self, p, bins):
        uuid = p.get("profile_uuid") or ""
        if not _UUID.match(uuid):
            raise RequestError("Not a profile id: %r" % uuid)
        with self.ws.lock:
            df, original, eng = self.ws.df, self.ws.original_df, self.ws.eng
        if df is None:
            raise RequestError("Nothing is loaded on this worker yet")
        folder = self.paths.profile_dir()
        target = os.path.join(folder, uuid + ".html")
        title = p.get("profile_title") or "Profile"
        compare = bool(p.get("compare_to_original"))

        def build():
            from . import profile
            try:
                cur = df.compute() if eng == "DASK" else df
                orig = (original.compute() if eng == "DASK" else original) if compare else None
                profile.write_report(target, cur, title, original_df=orig)
            except Exception as e:  # noqa: BLE001 -- the report then says why
                profile.write_failure_report(target, title, e)
                self.add_issue(op_error_from_exc("Could not create the profile %s" % title, e))

        threading.Thread(target=build, name="profile", daemon=True).start()
        return {"op_result": op_result(True, "Profile started")}

    def on_GetFileStatusRequest(self, p, bins):
        out, errors = [], []
        for node_path in p.get("node_path_list") or []:
            try:
                out.extend(self.paths.file_status(node_path, bool(p.get("recursive"))))
            except NodePathError as e:
                errors.append(str(e))
        res = op_result(not errors, "; ".join(errors) if errors else None)
        return {"op_result": res, "file_status_list": out}

    def on_GetFileRequest(self, p, bins):
        node_path = p.get("node_path") or ""
        local = self.paths.to_local(node_path)
        if not os.path.isfile(local):
            raise RequestError("No such file on the node: %s" % node_path)
        with open(local, "rb") as f:
            data = f.read()
        st = os.stat(local)
        return ({"op_result": op_result(True),
                 "file_status": {"file_path": node_path, "file_size": len(data), "file_epoch": st.st_mtime}},
                [data])

    # ---- the explorers' requests ----

    def on_PreviewRequest(self, p, bins):
        from . import node_explore
        try:
            body = node_explore.preview(self.paths, p.get("conn_conf"))
        except node_explore.ExploreError as e:
            raise RequestError(str(e)) from None
        return dict(body, op_result=op_result(True))

    def on_GetObjectStorageMetaRequest(self, p, bins):
        from . import node_explore
        try:
            body = node_explore.list_level(self.paths, p.get("conn_conf"), p.get("prefix"), p.get("max_size"),
                                           p.get("starting_token"), p.get("element_uuid"))
        except node_explore.ExploreError as e:
            raise RequestError(str(e)) from None
        return dict(body, op_result=op_result(True))

    def on_CreateFolderRequest(self, p, bins):
        from . import node_explore
        try:
            node_explore.create_folder(self.paths, p.get("full_path"))
        except node_explore.ExploreError as e:
            raise RequestError(str(e)) from None
        return {"op_result": op_result(True, "Folder created")}

    def on_ImportFromXLRequest(self, p, bins):
        if len(bins) != 1:
            raise RequestError("The workbook did not come with the request")
        try:
            from . import xl_roundtrip
        except ImportError:
            raise RequestError("The spreadsheet import is not available on this node yet")
        name = os.path.basename(p.get("import_file_name") or "import.xlsx")
        folder = self.paths.temp_dir()
        path = os.path.join(folder, "import_%d_%s" % (os.getpid(), name))
        with open(path, "wb") as f:
            f.write(bins[0])
        try:
            dp_content, dp_err_warning = xl_roundtrip.import_from_xl(path)
        finally:
            os.remove(path)
        return {"op_result": op_result(True), "dp_content": dp_content, "dp_err_warning": dp_err_warning}

    def on_ExportXLModelRequest(self, p, bins):
        return {"op_result": op_result(False, "This node has no model registry yet, so it cannot export a model workbook"),
                "node_xl_path": None}

    # ---- Dask ----

    def dask(self):
        if self._dask is None:
            from . import node_dask
            self._dask = node_dask.start_cluster()
        return self._dask

    def close(self):
        if self._dask is not None:
            from . import node_dask
            node_dask.stop_cluster(self._dask)


def main():
    # The protocol owns the real standard streams; anything the engine or
    # user code prints goes to the log instead.
    proto_in = os.fdopen(os.dup(0), "rb", buffering=1 << 16)
    proto_out = os.fdopen(os.dup(1), "wb", buffering=1 << 16)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    home = os.environ.get("HALVORA_NODE_HOME") or os.getcwd()
    limit = int(os.environ.get("HALVORA_STEP_TIME_LIMIT_SEC") or 3600)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")
    log.info("Worker started (process %d, step time limit %d s)", os.getpid(), limit)
    worker = Worker(Channel(proto_in, proto_out), home, limit)
    try:
        worker.serve()
    finally:
        log.info("Worker ends")
        logging.shutdown()
        worker.close()
        os._exit(0)


if __name__ == "__main__":
    main()
