"""A worker of a node: one worksheet, spoken to by the node over this
process's standard streams (channel). Run as
``python3 -m hlv_engine.node.worker``.

Requests that change the worksheet run one after another on one thread;
reads are answered beside them, so state can be polled while a batch runs.
The answers themselves are the handlers'."""
import concurrent.futures
import fcntl
import json
import logging
import os
import queue
import signal
import sys
import threading
import time

from hlv_engine import limits
from hlv_engine.io.load import source_text

from . import dask_engine
from .channel import AnswerTooLarge, AttachmentError, Channel, check_attachment
from .wire import WireFile, steps_from_wire
from hlv_engine.sources import SECRET_FIELDS, clients, read_bounds, relational, scrub, secret_texts, secrets_moved

from hlv_engine.models.registry import RegistryError

from .handlers import (RequestError, explore, files, models, op_error_from_exc, op_result, s3_files, scripts,
                       storage, worksheet)
from .paths import NodePathError, NodePaths

HANDLERS = dict(worksheet.HANDLERS, **files.HANDLERS, **explore.HANDLERS, **storage.HANDLERS, **scripts.HANDLERS,
                **s3_files.HANDLERS, **models.HANDLERS)

# The worker's own log: its standard error, which the node keeps as
# worker_<id>.log. Requests by kind and outcome only, never their payloads
# (they may carry credentials).
log = logging.getLogger("hlv_engine.worker")
_QUIET = ("GetWSStateRequest",)  # polled every second
# Database previews at once, each on a thread of its own: a hung read holds
# its thread until its time limit, and must not hold one of the pool's.
MAX_DATABASE_PREVIEWS = 64


class RecordError(Exception):
    def __init__(self, text, req_id=None):
        super().__init__(text)
        self.req_id = req_id


def _depth(value, most):
    """The nesting depth of a parsed record, up to most + 1."""
    level, todo = 0, [(value, 1)]
    while todo:
        v, d = todo.pop()
        if isinstance(v, (dict, list)):
            if d > most:
                return d
            level = max(level, d)
            todo.extend((c, d + 1) for c in (v.values() if isinstance(v, dict) else v))
    return level


def read_record(payload):
    """(record, attachment descriptions) of a text frame, or RecordError."""
    try:
        msg = json.loads(payload.decode("utf-8"))
    except RecursionError:
        raise RecordError("The request is nested too deeply") from None
    except (UnicodeDecodeError, ValueError) as e:
        raise RecordError("The request is not a JSON record (%s)" % e) from None
    if not isinstance(msg, dict):
        raise RecordError("The request is not a JSON record")
    req_id = msg.get("id") if isinstance(msg.get("id"), (int, str)) and not isinstance(msg.get("id"), bool) \
        else None
    most = limits.limit("max_record_depth")
    if _depth(msg, most) > most:
        raise RecordError("The request is nested more than %d levels deep" % most, req_id)
    if not isinstance(msg.get("type", ""), str):
        raise RecordError("The request's type is not a text", req_id)
    if not isinstance(msg.get("payload") or {}, dict):
        raise RecordError("The request's payload is not a JSON record", req_id)
    metas = msg.get("attachments")
    if metas is None:
        return msg, []
    longest = limits.limit("max_attachment_mb") * 1024 * 1024
    if not isinstance(metas, list) or not all(
            isinstance(m, dict) and _whole(m.get("length")) and 0 <= m["length"] <= longest
            and _whole(m.get("crc32")) for m in metas):
        raise RecordError("The request's attachments are not described as a list of lengths and checksums",
                          req_id)
    return msg, metas


def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _step_conf(step):
    params = step.get("step_params")
    conf = params.get("CONN_CONF") if isinstance(params, dict) else None
    return conf if isinstance(conf, dict) else {}


def request_without_secrets(payload):
    """A request's payload whose configurations (its own, its source's and
    those of its steps) hold no secrets; what they held is in its credentials."""
    if not isinstance(payload, dict):
        return payload
    out = dict(payload)
    creds = out.get("credentials")
    for key in ("conn_conf", "source_conn_conf"):
        if isinstance(out.get(key), dict):
            out[key], creds = secrets_moved(out[key], creds)
    steps = out.get("step_dict_list")
    if isinstance(steps, (str, list)) and steps:
        try:
            parsed = steps_from_wire(steps)
        except ValueError:
            parsed = None  # the handler says what is wrong with it
        if parsed and any(SECRET_FIELDS & set(_step_conf(st)) for st in parsed):
            moved = []
            for st in parsed:
                if _step_conf(st):
                    conf, creds = secrets_moved(_step_conf(st), creds)
                    st = dict(st, step_params=dict(st["step_params"], CONN_CONF=conf))
                moved.append(st)
            out["step_dict_list"] = moved
    if creds is not None:
        out["credentials"] = creds
    return out


class _Scrubber(logging.Filter):
    """Takes every secret a request brought out of the log's lines and
    tracebacks; the secrets are held in memory only."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.texts = []

    def add(self, texts):
        with self.lock:
            self.texts = sorted(set(self.texts) | set(texts), key=len, reverse=True)

    def filter(self, record):
        texts = self.texts
        if texts:
            record.msg = scrub(record.getMessage(), texts)
            record.args = None
            if record.exc_info:
                import traceback as tb
                record.exc_text = scrub("".join(tb.format_exception(*record.exc_info)), texts)
                record.exc_info = None
        return True


SCRUBBER = _Scrubber()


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
        # told whenever pending_ops drops, so a state request can wait for the end of a batch
        self.idle = threading.Condition(self.lock)
        self.issues = []
        self.model_conf_texts = {}
        # S3 and database reads of its steps, for the code export
        self.source_frames = {}


class Worker:
    def __init__(self, channel, home, time_limit_sec=3600):
        self.channel = channel
        self.paths = NodePaths(home)
        self.time_limit_sec = time_limit_sec
        self.ws = Worksheet()
        self.serial = queue.Queue()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="read")
        self.generation = 0
        self._previews = threading.BoundedSemaphore(MAX_DATABASE_PREVIEWS)
        self._load = None  # (what, since) of the load under way or waiting
        self._serial_thread = threading.Thread(target=self._serial_loop, name="ws", daemon=True)
        self._serial_thread.start()
        self._dask = None

    # ---- transport ----

    def serve(self):
        """Until the input ends: a record that cannot be read is answered
        (when it names its id) or skipped, never the end of the worker."""
        held = None
        while True:
            f = held or self.channel.read_frame()
            held = None
            if f is None:
                return
            binary, payload = f
            if binary:
                continue  # attachments are read with their record; a stray one is dropped
            try:
                msg, metas = read_record(payload)
            except RecordError as e:
                log.warning("A record was refused: %s", e)
                if e.req_id is not None:
                    self.answer(e.req_id, "NodeError", {"op_result": op_result(False, str(e))})
                continue
            bins = []
            for _ in metas:
                g = self.channel.read_frame()
                if g is None:
                    return
                if not g[0]:
                    held = g  # the next record came before the attachments it announced
                    break
                bins.append(g[1])
            if held is not None:
                self.answer(msg.get("id"), "NodeError", {"op_result": op_result(
                    False, "The request's attachments did not arrive")})
                continue
            try:
                self.dispatch(msg, metas, bins)
            except Exception as e:  # noqa: BLE001 -- one bad record never ends the worker
                log.error("A record could not be handled", exc_info=e)
                self.answer(msg.get("id"), "NodeError", {"op_result": op_error_from_exc(None, e)})

    def answer(self, req_id, rtype, payload, attachments=()):
        self.channel.send({"id": req_id, "type": rtype, "payload": payload}, attachments)

    def dispatch(self, msg, metas, bins):
        req_id = msg.get("id")
        rtype = msg.get("type", "")
        payload = msg.get("payload") or {}
        handler = HANDLERS.get(rtype)
        answer_type = rtype[:-len("Request")] + "Response" if rtype.endswith("Request") else "NodeError"
        if handler is None:
            return self.answer(req_id, answer_type,
                               {"op_result": op_result(False, "The worker does not know the request %r" % rtype)})

        # a peer may still put secrets inside a configuration: served from
        # the request's credentials, never kept with the worksheet
        payload = request_without_secrets(payload)
        texts = secret_texts(payload.get("credentials"))
        if texts:
            SCRUBBER.add(texts)

        load = []  # this request's place as the worksheet's load, once it has it

        def send(body, atts=()):
            if load:
                # Before the answer: a load sent once it has come finds the worksheet free.
                self._load_ended(load[0])
            # No answer carries a secret of its request, wherever a driver put it.
            self.answer(req_id, answer_type, scrub(self.in_node_words(body), texts), atts)

        def run():
            started = time.monotonic()
            atts = ()
            try:
                for m, b in zip(metas, bins):
                    check_attachment(m, b)
                out = handler(self, payload, bins)
                if isinstance(out, tuple):
                    body, atts = out
                else:
                    body, atts = out, ()
                send(body, atts)
                res = body.get("op_result") if isinstance(body, dict) else None
                if res and not res.get("success"):
                    log.warning("%s failed: %s", rtype, res.get("msg"))
                elif rtype not in _QUIET:
                    log.info("%s done in %.0f ms", rtype, (time.monotonic() - started) * 1000)
            except (RequestError, NodePathError, AttachmentError, AnswerTooLarge, RegistryError) as e:
                log.warning("%s refused: %s", rtype, e)
                send({"op_result": op_result(False, str(e))})
            except Exception as e:  # noqa: BLE001 -- every failure goes back as an answer
                log.error("%s failed", rtype, exc_info=e)
                send({"op_result": op_error_from_exc(None, e)})
            finally:
                # an answer sent from a file leaves no file behind
                for a in atts:
                    if isinstance(a, WireFile):
                        a.close()

        if rtype == "RunStepsRequest":
            # Accepted here, in arrival order, so a poll that follows sees it busy.
            run()
        elif rtype == "LoadDataRequest":
            taken, busy = self._load_taken(payload.get("conn_conf"))
            if busy:
                return send({"op_result": op_result(False, busy)})
            load.append(taken)
            self.serial.put(lambda: self._loaded(run, taken))
        elif rtype == "ImportFromXLRequest" or (
                rtype == "ExportDataRequest" and not payload.get("source_conn_conf")) or (
                rtype == "CreateModelRequest" and not payload.get("status_check")):
            # A build samples the frame the batches sent before it leave.
            with self.ws.lock:
                self.ws.pending_ops += 1
            self.serial.put(run)
        elif rtype == "PreviewRequest" and relational.is_relational(payload.get("conn_conf")):
            self._preview_thread(run, lambda text: send({"op_result": op_result(False, text)}))
        else:
            self.pool.submit(run)

    def _load_taken(self, conn_conf):
        """(its place, None) once this load is the worksheet's one pending
        load; else (None, why it is not started). A second load would wait
        behind the first, a hung database read up to its time limit, with
        nothing to say so."""
        with self.ws.lock:
            if self._load is None:
                self.ws.pending_ops += 1
                self._load = (source_text(conn_conf), time.time())
                return self._load, None
            what, since = self._load
        return None, ("This worksheet is still loading %s, since %s (%d s ago): a second load would wait for it, so it "
                      "was not started; load again when that one has ended" % (
                          what, time.strftime("%H:%M:%S", time.localtime(since)), max(0, int(time.time() - since))))

    def _load_ended(self, taken):
        with self.ws.lock:
            if self._load is taken:
                self._load = None

    def _loaded(self, run, taken):
        try:
            run()
        finally:
            self._load_ended(taken)

    def _preview_thread(self, run, refuse):
        if not self._previews.acquire(blocking=False):
            return refuse("%d database previews are running on this worker already: try again when one has "
                          "ended" % MAX_DATABASE_PREVIEWS)

        def own():
            try:
                run()
            finally:
                self._previews.release()

        threading.Thread(target=own, name="db-preview", daemon=True).start()

    def _serial_loop(self):
        while True:
            job = self.serial.get()
            try:
                job()
            finally:
                with self.ws.lock:
                    self.ws.pending_ops -= 1
                    self.ws.idle.notify_all()

    def in_node_words(self, body):
        """The answer with its outcome's texts naming node paths."""
        res = body.get("op_result") if isinstance(body, dict) else None
        if not isinstance(res, dict):
            return body
        res = dict(res, msg=self.paths.in_node_words(res.get("msg")),
                   details=self.paths.in_node_words(res.get("details")))
        return dict(body, op_result=res)

    def add_issue(self, result):
        result = self.in_node_words({"op_result": result})["op_result"]
        log.warning("%s", result.get("msg"))
        with self.ws.lock:
            self.ws.issues.append(result)

    # ---- Dask ----

    def dask(self):
        if self._dask is None:
            self._dask = dask_engine.start_cluster()
        return self._dask

    def close(self):
        # Statements still running on a database server are cancelled there.
        read_bounds.stop_all()
        if self._dask is not None:
            dask_engine.stop_cluster(self._dask)


def main():
    # The protocol owns the real standard streams; anything the engine or
    # user code prints goes to the log instead.
    proto_in = os.fdopen(os.dup(0), "rb", buffering=1 << 16)
    proto_out = os.fdopen(os.dup(1), "wb", buffering=1 << 16)
    try:
        # A large answer crosses the pipe in fewer wake-ups of the node.
        fcntl.fcntl(proto_out.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
    except (AttributeError, OSError):
        pass
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    home = os.environ.get("HALVORA_NODE_HOME") or os.getcwd()
    limit = int(os.environ.get("HALVORA_STEP_TIME_LIMIT_SEC") or 3600)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")
    for h in logging.getLogger().handlers:
        h.addFilter(SCRUBBER)
    # Before any request thread runs: never imported by several of them at once.
    clients.import_all()
    log.info("Worker started (process %d, step time limit %d s)", os.getpid(), limit)
    worker = Worker(Channel(proto_in, proto_out), home, limit)

    def stop(signum, frame):
        # The node stops its workers with SIGTERM before it kills them.
        log.info("Worker stops (signal %d)", signum)
        read_bounds.stop_all()
        logging.shutdown()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    try:
        worker.serve()
    finally:
        log.info("Worker ends")
        logging.shutdown()
        worker.close()
        os._exit(0)


if __name__ == "__main__":
    main()
