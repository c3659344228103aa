"""The worksheet's requests: load, steps, state, its frame, exports, code,
profile and the spreadsheet import."""
import base64
import json
import os
import re
import threading

from hlv_engine import api, codegen
from hlv_engine.analysis import profile
from hlv_engine.io import load as load_mod
from hlv_engine.io import parquet, xl_roundtrip
from hlv_engine.usercode import custom_code

from hlv_engine.frame import sampling
from hlv_engine.sources import SourceError, conf_types, relational, s3
from hlv_engine.sources import recorded as recorded_conf

from .. import dask_engine, stuck
from ..paths import NODE_HOME_PATH, NodePathError
from ..wire import WireFile, frame_from_wire, frame_to_wire, steps_from_wire, steps_to_wire
from . import RequestError, op_error_from_exc, op_result
from .storage import connect_timeout

UNAVAILABLE_ENGINES = {"RAPIDS", "RAPIDS_MULTI", "SPARK"}
FILE_CONN = conf_types.NODE_FILE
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


# ---- configurations and paths ----

def local_conn_conf(paths, conn_conf, for_export=False):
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
    local["file_path"] = paths.to_local(node_path)
    return local


def ws_source_check(paths, ws_node_path):
    """The hook a ".ws" file's own sources pass (api.load's source_check):
    node files inside the home, of the kinds this node reads."""
    ws_name = os.path.basename(str(ws_node_path or "")) or "The worksheet file"

    def check(conn_conf):
        name = os.path.basename(str((conn_conf or {}).get("file_path") or "")) if isinstance(conn_conf, dict) else ""
        kind = conn_conf.get("conn_conf_type") if isinstance(conn_conf, dict) else None
        if kind == conf_types.LOCAL_FILE:
            raise RequestError("'%s' loads '%s' from outside the node's home folder %s" % (
                ws_name, name, NODE_HOME_PATH))
        try:
            return local_conn_conf(paths, conn_conf)
        except NodePathError:
            raise RequestError("'%s' loads '%s' from outside the node's home folder %s" % (
                ws_name, name, NODE_HOME_PATH)) from None
        except RequestError as e:
            raise RequestError("'%s' is refused: %s" % (ws_name, e)) from None

    return check


def is_remote(conn_conf):
    """S3 and databases: read by the sources' clients, not from the node's disk."""
    return isinstance(conn_conf, dict) and (conn_conf.get("conn_conf_type") == conf_types.S3
                                            or relational.is_relational(conn_conf))


def remote_frame(worker, conn_conf, credentials):
    """(frame, conf as recorded): the source read as its sampling says; a
    random sampling gets its seed here, so that a replay draws the same rows."""
    conf = dict(conn_conf)
    method = sampling.normalize_method(conf.get("sampling_method"))
    n = sampling.effective_size(conf.get("sample_size"))
    if method == "random" and n is not None and conf.get("random_seed") is None:
        conf["random_seed"] = sampling.new_seed()
    try:
        if conf.get("conn_conf_type") == conf_types.S3:
            df = s3.load_frame(conf, credentials, method, n, conf.get("random_seed"), connect_timeout())
        else:
            df = relational.load_frame(conf, credentials, worker.paths, method, n, conf.get("random_seed"),
                                       connect_timeout())
    except SourceError as e:
        raise RequestError(str(e)) from None
    return df, recorded_conf(conf)


def _source_key(conn_conf):
    return json.dumps(recorded_conf(conn_conf), sort_keys=True, default=str)


def _keep_source_frame(worker, conn_conf, df):
    # the code export tracks the frame through the steps without the secrets
    with worker.ws.lock:
        worker.ws.source_frames[_source_key(conn_conf)] = df


def code_source_check(worker):
    """The code export's hook for the sources its steps read: node files in
    the node's home, S3 and databases as this worksheet last read them."""
    def check(conf):
        if not isinstance(conf, dict):
            return None
        if conf.get("conn_conf_type") == FILE_CONN:
            return local_conn_conf(worker.paths, conf)
        if is_remote(conf):
            with worker.ws.lock:
                df = worker.ws.source_frames.get(_source_key(conf))
            if df is None:
                text = load_mod.source_text(conf)
                raise RequestError("%s%s was not read on this node yet" % (text[:1].upper(), text[1:]))
            return {"conn_conf_type": conf_types.IN_MEMORY, "df": df}
        return None
    return check


def _map_step_confs(paths, steps, worker=None, credentials=None, read_remote=True):
    """Copies of the steps whose node-file sources point into the node folder,
    and whose S3 or database sources are read already (into memory), or,
    without read_remote, left for _read_remote_confs."""
    out = []
    for s in steps:
        params = dict(s.get("step_params") or {})
        conf = params.get("CONN_CONF")
        if isinstance(conf, dict) and conf.get("conn_conf_type") == FILE_CONN:
            params["CONN_CONF"] = local_conn_conf(paths, conf)
        elif is_remote(conf) and worker is not None:
            if read_remote:
                params["CONN_CONF"] = _read_remote_conf(worker, conf, credentials)
        elif isinstance(conf, dict) and conf.get("conn_conf_type") not in (None, conf_types.IN_MEMORY) \
                and "in_memory_ws_uuid" not in conf:
            raise RequestError("The source kind %s is not available on this node yet" % conf.get("conn_conf_type"))
        if "NODE_ENG_CONF" in params and isinstance(params["NODE_ENG_CONF"], dict):
            check_engine(eng_name(params["NODE_ENG_CONF"]))
        out.append(dict(s, step_params=params))
    return out


def _read_remote_conf(worker, conf, credentials):
    df, _ = remote_frame(worker, conf, credentials)
    _keep_source_frame(worker, conf, df)
    return {"conn_conf_type": conf_types.IN_MEMORY, "df": df}


def _read_remote_confs(worker, steps, credentials):
    """The steps with their S3 and database sources read into memory."""
    out = []
    for s in steps:
        conf = (s.get("step_params") or {}).get("CONN_CONF")
        if is_remote(conf):
            s = dict(s, step_params=dict(s["step_params"], CONN_CONF=_read_remote_conf(worker, conf, credentials)))
        out.append(s)
    return out


def _load(worker, conn_conf, eng, credentials=None):
    check_engine(eng)
    if is_remote(conn_conf):
        df, conf = remote_frame(worker, conn_conf, credentials)
        _keep_source_frame(worker, conn_conf, df)
        if eng == "DASK":
            # A query or S3 read goes through pandas, then to Dask.
            import dask.dataframe as dd
            df = dd.from_pandas(df, npartitions=max(1, len(df) // 500000 + 1))
        steps = [{"step_type": "LOAD", "step_params": {"CONN_CONF": conf}}]
        return {"df": df, "original_df": df, "conn_conf": conf, "steps": steps, "frames": {}}, steps
    local = local_conn_conf(worker.paths, conn_conf)
    check = ws_source_check(worker.paths, conn_conf.get("file_path"))
    if eng == "DASK":
        res = dask_engine.load(worker.dask(), local, source_check=check)
    else:
        res = api.load(local, on_node=True, source_check=check)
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


def _studio_copy(df, conn_conf, eng):
    size = conn_conf.get("sample_size_app")
    method = conn_conf.get("sampling_method") or "ALL"
    if eng == "DASK":
        df = dask_engine.head_frame(df, size)
        method = "TOP"
    if size is None or str(method).upper() == "ALL":
        return df
    return api.sample_frame(df, method, int(size), seed=conn_conf.get("random_seed"))


def current_frame(worker):
    with worker.ws.lock:
        df, eng = worker.ws.df, worker.ws.eng
    if df is None:
        raise RequestError("Nothing is loaded on this worker yet")
    if eng == "DASK":
        df = df.compute()
    return df


# ---- the requests ----

def load_data(worker, p, bins):
    eng = eng_name(p.get("eng_conf"))
    conn_conf = p.get("conn_conf")
    res, steps = _load(worker, conn_conf, eng, p.get("credentials"))
    with worker.ws.lock:
        worker.generation += 1
        worker.ws.df = res["df"]
        worker.ws.original_df = res.get("original_df", res["df"])
        worker.ws.steps = steps
        worker.ws.frames = dict(res.get("frames") or {})
        # a new load forgets what the last worksheet's steps read
        kept = worker.ws.source_frames.get(_source_key(conn_conf)) if is_remote(conn_conf) else None
        worker.ws.source_frames = {} if kept is None else {_source_key(conn_conf): kept}
        worker.ws.conn_conf = conn_conf
        worker.ws.eng = eng
    df = worker.ws.df
    rows = int(len(df)) if eng != "DASK" else int(df.shape[0].compute())
    sample = _studio_copy(df, conn_conf, eng)
    out = {"op_result": op_result(True, "Loaded %d rows on the node" % rows), "row_count": rows}
    if res.get("reopen_note"):
        out["reopen_note"] = res["reopen_note"]
    return out, [frame_to_wire(sample)]


def run_steps(worker, p, bins):
    steps = steps_from_wire(p.get("step_dict_list"))
    uuids = list(p.get("frame_ws_uuid_list") or [])
    if len(uuids) != len(bins):
        raise RequestError("The batch names %d frames but carries %d" % (len(uuids), len(bins)))
    frames = {u: frame_from_wire(b) for u, b in zip(uuids, bins)}
    # S3 and database sources are read by the batch, never on the thread that
    # reads the requests: a hung read holds no other request.
    mapped = _map_step_confs(worker.paths, steps, worker, p.get("credentials"), read_remote=False)
    reset = bool(p.get("reset_steps"))
    confs = {str(k): v for k, v in (p.get("model_conf_texts") or {}).items() if isinstance(v, str)}
    with worker.ws.lock:
        if worker.ws.df is None and not any(s.get("step_type") == "LOAD" for s in steps):
            raise RequestError("Nothing is loaded on this worker yet")
        worker.ws.pending_ops += 1
        # The local model configurations as last received, for the code export too.
        worker.ws.model_conf_texts.update(confs)
    creds = p.get("credentials")
    worker.serial.put(lambda: _run_batch(worker, steps, mapped, frames, reset, confs, creds))
    return {"op_result": op_result(True, "Accepted %d step(s)" % len(steps))}


def _run_reading_sources(worker, base, steps, credentials, run):
    """run(frame, [step]) for each step in turn, its S3 or database source
    read just before it: a source that cannot be read fails its own step, as
    a failing step does, and the next step runs on the frame before it."""
    df, results, applied = base, [], []
    for step in steps:
        try:
            ready = _read_remote_confs(worker, [step], credentials)
        except RequestError as e:
            results.append({"success": False, "msg": str(e), "details": ""})
            continue
        r = run(df, ready)
        df = r["df"]
        results.extend(r.get("results") or [])
        applied.extend(r.get("applied") or [])
    return {"df": df, "results": results, "applied": applied}


def _run_batch(worker, steps, mapped, frames, reset, model_conf_texts, credentials=None):
    with worker.ws.lock:
        gen = worker.generation
        base = worker.ws.original_df if reset else worker.ws.df
        context = {"original_df": worker.ws.original_df, "frames": dict(worker.ws.frames, **frames),
                   "on_node": True, "model_conf_texts": model_conf_texts, "node_paths": worker.paths}
        eng = worker.ws.eng

    def run(df, steps):
        if eng == "DASK":
            return dask_engine.run_steps(worker.dask(), df, steps, context)
        return api.run_steps(df, steps, context)

    def work():
        return _run_reading_sources(worker, base, mapped, credentials, run)

    try:
        done, res = stuck.run_bounded(work, worker.time_limit_sec, "The step batch")
    except BaseException as e:  # noqa: BLE001 -- reported as the batch's issue
        worker.add_issue(op_error_from_exc("Could not run the steps", e))
        return
    if not done:
        with worker.ws.lock:
            worker.generation += 1  # a batch that ends later changes nothing
        worker.add_issue(op_result(False, "The step batch ran longer than the time limit of %d s and was stopped"
                                   % worker.time_limit_sec))
        return
    applied_run = res.get("applied") or []
    # Record the steps as sent (node paths), those that succeeded.
    ok_idx = [i for i, r in enumerate(res.get("results") or []) if r.get("success")]
    applied = [steps[i] for i in ok_idx] if len(ok_idx) == len(applied_run) else applied_run
    failed = [r for r in res.get("results") or [] if not r.get("success")]
    for r in failed:
        worker.add_issue(op_result(False, r.get("msg"), r.get("details")))
    # A replay is the user's whole step list: one failed step leaves the
    # worksheet's steps and frame as they were, so no step is lost.
    if reset and failed:
        return
    with worker.ws.lock:
        if gen != worker.generation:
            return
        worker.ws.df = res["df"]
        worker.ws.frames.update(frames)
        if reset:
            load = [s for s in worker.ws.steps if s.get("step_type") == "LOAD"][:1]
            worker.ws.steps = load + applied
        else:
            worker.ws.steps = worker.ws.steps + applied


# The longest a state request is held for the end of a batch.
STATE_WAIT_MAX_SEC = 1.0


def _state_wait_sec(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        return 0.0
    return min(float(value) / 1000.0, STATE_WAIT_MAX_SEC)


def get_ws_state(worker, p, bins):
    wait = _state_wait_sec(p.get("wait_ms"))
    with worker.ws.lock:
        if wait:
            worker.ws.idle.wait_for(lambda: worker.ws.pending_ops == 0, timeout=wait)
        busy = worker.ws.pending_ops > 0
        steps = list(worker.ws.steps)
        issues, worker.ws.issues = worker.ws.issues, []
    return {"op_result": op_result(True), "busy": busy, "step_dict_list": steps_to_wire(steps),
            "async_op_issues_json_list": [json.dumps(i) for i in issues] if issues else None}


def get_df(worker, p, bins):
    # Sent from its file: the frame's bytes are never held in the worker.
    return {"op_result": op_result(True)}, [WireFile(current_frame(worker))]


def export_data(worker, p, bins):
    creds = p.get("credentials")
    remote = is_remote(p.get("conn_conf"))
    target = p.get("conn_conf") if remote else local_conn_conf(worker.paths, p.get("conn_conf"), for_export=True)
    source = p.get("source_conn_conf")
    steps = steps_from_wire(p.get("step_dict_list"))
    if source:
        eng = eng_name(p.get("eng_conf"))
        res, _ = _load(worker, source, eng, creds)
        df = res["df"]
        if steps:
            context = {"original_df": res.get("original_df", df), "frames": dict(res.get("frames") or {}),
                       "on_node": True, "node_paths": worker.paths}
            mapped = _map_step_confs(worker.paths, steps, worker, creds)

            def work():
                if eng == "DASK":
                    return dask_engine.run_steps(worker.dask(), df, mapped, context)
                return api.run_steps(df, mapped, context)

            # the steps of an export are bounded as a batch is
            done, out = stuck.run_bounded(work, worker.time_limit_sec, "The export's steps")
            if not done:
                raise RequestError("Export stopped: its steps ran longer than the time limit of %d s"
                                   % worker.time_limit_sec)
            failed = [r for r in out.get("results") or [] if not r.get("success")]
            if failed:
                return {"op_result": op_result(False, "Export stopped: a step failed: %s" % failed[0].get("msg"),
                                               failed[0].get("details"))}
            df = out["df"]
        if eng == "DASK":
            df = df.compute()
    else:
        df = current_frame(worker)
    if remote:
        try:
            if target.get("conn_conf_type") == conf_types.S3:
                where = s3.export_frame(df, target, creds, connect_timeout())
            else:
                where = relational.export_frame(df, target, creds, worker.paths, connect_timeout())
        except SourceError as e:
            raise RequestError(str(e)) from None
        return {"op_result": op_result(True, "Exported %d rows to %s" % (len(df), where))}
    path = target["file_path"]
    if path.lower().endswith(".parquet"):
        parquet.write_frame(df, path)
    else:
        api.export_to_csv(df, path)
    return {"op_result": op_result(True, "Exported %d rows to %s" % (len(df), p["conn_conf"].get("file_path")))}


def generate_code(worker, p, bins):
    with worker.ws.lock:
        steps = list(worker.ws.steps)
        original = worker.ws.original_df
        frames = dict(worker.ws.frames)
        eng = worker.ws.eng
        confs = dict(worker.ws.model_conf_texts)
    if not steps:
        raise RequestError("Nothing is loaded on this worker yet")
    if eng == "DASK" and original is not None:
        original = None  # the code reads its source itself
    out_dir = os.path.join(worker.paths.home, "code")
    written = codegen.generate(steps, p.get("engine") or "PANDAS", p.get("template_list") or [],
                               p.get("file_prefix") or "", out_dir, user_name=p.get("user_name"),
                               params=p.get("params"), dag_id=p.get("dag_id"),
                               worksheet_name=p.get("worksheet_name"), original_df=original,
                               context={"frames": frames, "model_conf_texts": confs, "node_paths": worker.paths,
                                        "source_check": code_source_check(worker)},
                               on_node=True)
    paths = [worker.paths.to_node(w) for w in written]
    return {"op_result": op_result(True, "Generated %d file(s)" % len(paths)), "generated_file_paths": paths}


def test_code(worker, p, bins):
    try:
        code = base64.b64decode(p.get("code_block_encoded") or "", validate=True).decode("utf-8")
    except ValueError as e:
        raise RequestError("The code is not valid Base64 of UTF-8 text: %s" % e)
    df = current_frame(worker)
    method = (p.get("sampling_method") or "ALL").upper()
    size = p.get("sample_size")
    sample = df if method == "ALL" or size is None else api.sample_frame(df, method, max(int(size), 0))
    out = custom_code.run_code(sample, code)
    text = out.to_csv(index=False)
    return {"op_result": op_result(True, "Code ran on %d rows" % len(sample)),
            "test_result_csv_b": base64.b64encode(text.encode("utf-8")).decode("ascii")}


def create_profile(worker, p, bins):
    uuid = p.get("profile_uuid") or ""
    if not _UUID.match(uuid):
        raise RequestError("Not a profile id: %r" % uuid)
    with worker.ws.lock:
        df, original, eng = worker.ws.df, worker.ws.original_df, worker.ws.eng
    if df is None:
        raise RequestError("Nothing is loaded on this worker yet")
    folder = worker.paths.profile_dir()
    target = os.path.join(folder, uuid + ".html")
    title = p.get("profile_title") or "Profile"
    compare = bool(p.get("compare_to_original"))

    def build():
        try:
            cur = df.compute() if eng == "DASK" else df
            orig = (original.compute() if eng == "DASK" else original) if compare else None
            profile.write_report(target, cur, title, original_df=orig)
        except Exception as e:  # noqa: BLE001 -- the report then says why
            profile.write_failure_report(target, title, e)
            worker.add_issue(op_error_from_exc("Could not create the profile %s" % title, e))

    threading.Thread(target=build, name="profile", daemon=True).start()
    return {"op_result": op_result(True, "Profile started")}


def import_from_xl(worker, p, bins):
    if len(bins) != 1:
        raise RequestError("The workbook did not come with the request")
    name = os.path.basename(p.get("import_file_name") or "import.xlsx")
    folder = worker.paths.temp_dir()
    path = os.path.join(folder, "import_%d_%s" % (os.getpid(), name))
    with open(path, "wb") as f:
        f.write(bins[0])
    try:
        dp_content, dp_err_warning = xl_roundtrip.import_from_xl(path, shown_name=name)
    finally:
        os.remove(path)
    return {"op_result": op_result(True), "dp_content": dp_content, "dp_err_warning": dp_err_warning}


HANDLERS = {
    "LoadDataRequest": load_data, "RunStepsRequest": run_steps, "GetWSStateRequest": get_ws_state,
    "GetDFRequest": get_df, "ExportDataRequest": export_data, "GenerateCodeRequest": generate_code,
    "TestCodeRequest": test_code, "CreateProfileRequest": create_profile, "ImportFromXLRequest": import_from_xl,
}
