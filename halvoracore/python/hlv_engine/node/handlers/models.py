"""Model requests: builds (queued behind the worksheet's earlier batches and
run by the node as processes of their own), their states, registration,
searches, model metadata and the Excel model of a configuration."""
import base64
import binascii
import json
import os
import uuid

from hlv_engine.errors import EngineError
from hlv_engine.models import build, excel, registry
from hlv_engine.models.predict import model_conf

from . import RequestError, op_result
from .worksheet import current_frame

MAX_RESULTS = 1000
PREPARE_ROWS = 1000
BUILD_START = "ModelBuildStart"


def _refused(e):
    return {"op_result": op_result(False, str(e))}


def _default_store(worker):
    store = registry.open_store(None, worker.paths.home)
    registry.reconcile_builds(store)
    return store


def _start(worker, build_id):
    # The node starts the build's process; it ignores builds it knows.
    worker.channel.send({"type": BUILD_START, "payload": {"build_id": build_id}})


def _answer(record, msg):
    return {"op_result": op_result(True, msg), "model_config": registry.answered(record["config"])}


def _frame(worker):
    with worker.ws.lock:
        df, eng, steps = worker.ws.df, worker.ws.eng, list(worker.ws.steps)
    if df is None:
        raise RequestError("Nothing is loaded on this worker yet")
    return df, eng, steps


def _sample(df, eng, target, size):
    """re_sample_size seeded random rows with a target value."""
    if eng == "DASK":
        usable = df[df[target].notnull()]
        total = int(usable.shape[0].compute())
        if total == 0:
            return usable.head(0, npartitions=-1)
        frac = min(1.0, size / total)
        out = usable.sample(frac=frac, random_state=build.SEED).compute() if frac < 1 else usable.compute()
        return out.head(size)
    usable = df[df[target].notna()]
    if len(usable) > size:
        usable = usable.sample(n=size, random_state=build.SEED)
    return usable


def create_model(worker, p, bins):
    config = p.get("model_config")
    if not isinstance(config, dict):
        raise RequestError("The request carries no model configuration")
    build_id = config.get("build_id")
    if p.get("status_check"):
        if not build_id:
            raise RequestError("The status check names no build")
        with _default_store(worker) as store:
            record = store.build(build_id)
        if record is None:
            return {"op_result": op_result(False, "The node has no record of build %s" % build_id,
                                           error_code="MODEL_NOT_FOUND")}
        return _answer(record, "Build %s is %s" % (build_id, record["state"]))
    if not build_id:
        build_id = config["build_id"] = uuid.uuid4().hex
    elif not isinstance(build_id, str) or not build_id.replace("-", "").isalnum() or len(build_id) > 64:
        raise RequestError("A build id is at most 64 letters, digits and \"-\"")
    with _default_store(worker) as store:
        known = store.build(build_id)
        if known is not None:
            # The answer to the first request was lost: nothing starts twice.
            _start(worker, build_id)
            return _answer(known, "Build %s is %s" % (build_id, known["state"]))
        try:
            build.check_config(config)
        except registry.RegistryError as e:
            return _refused(e)
        df, eng, steps = _frame(worker)
        target = config.get("target")
        if target not in list(df.columns):
            return _refused(build.BuildRefused("The target column '%s' is not in the data" % target))
        problem = str(config["problem_type"]).upper()
        target_values = df[target].compute() if eng == "DASK" else df[target]
        try:
            build.check_target(problem, target, target_values)
        except registry.RegistryError as e:
            return _refused(e)
        sample = _sample(df, eng, target, int(config["re_sample_size"]))
        slug = build.slug_of(config["model_name"])
        record = dict(config, build_id=build_id, problem_type=problem, state="QUEUED")
        record.pop("state_msg", None)
        models_dir = os.path.join(worker.paths.home, registry.MODELS_DIR)
        store.add_build(build_id, slug, record, config.get("log_db_conn_str"),
                        lambda s, v: os.path.exists(os.path.join(models_dir, s, v)))
        record = store.build(build_id)
        folder = worker.paths.to_local(record["config"]["model_dir"])
        os.makedirs(folder, exist_ok=True)
        try:
            body, dtypes = build.sample_for_file(sample)
            from hlv_engine import api
            from hlv_engine.io import parquet
            parquet.write_frame(body, os.path.join(folder, build.SAMPLE_FILE))
            head = df.head(PREPARE_ROWS) if eng != "DASK" else df.head(PREPARE_ROWS, npartitions=-1)
            # Data beside the steps: opening it replays none of them.
            api.save_ws(os.path.join(folder, build.PREPARE_WS), {"df": head, "steps": steps}, "TOP", PREPARE_ROWS)
        except Exception as e:
            store.update_build(build_id, only_from=("QUEUED",), state="FAILED",
                               state_msg="The training sample could not be written: %s" % e)
            raise
        store.update_build(build_id, only_from=("QUEUED",), _build={"sample_dtypes": dtypes, "rows": len(body)})
        record = store.build(build_id)
    _start(worker, build_id)
    return _answer(record, "Started building model '%s' in %s" % (config["model_name"],
                                                                   record["config"]["model_dir"]))


def register_model(worker, p, bins):
    model_dir = p.get("model_dir")
    if not isinstance(model_dir, str) or not model_dir.strip():
        raise RequestError("No model folder given")
    with _default_store(worker) as store:
        b = store.build_by_dir(model_dir.rstrip("/"))
    if b is None:
        raise RequestError("No build of this node has the folder %s" % model_dir)
    if b["state"] != "COMPLETED":
        raise RequestError("Only a completed build can be registered; this one is %s" % b["state"])
    c = b["config"]
    run_id = c.get("log_exp_full_final_run_id") or c.get("log_exp_excel_final_run_id")
    with registry.open_store(c.get("log_db_conn_str"), worker.paths.home) as s:
        version = s.register(c["model_name"], run_id)
    uri = "models:/%s/%d" % (c["model_name"], version)
    return {"op_result": op_result(True, "Registered as %s" % uri), "model_uri": uri}


def search_models(worker, p, bins):
    raw = p.get("filter_string_b64") or ""
    try:
        text = base64.b64decode(raw.encode("ascii"), validate=True).decode("utf-8") if raw else ""
    except (binascii.Error, ValueError, UnicodeError, AttributeError):
        raise RequestError("The model-name filter is not Base64 text") from None
    n = p.get("max_results")
    n = 100 if not isinstance(n, int) or isinstance(n, bool) else min(max(n, 1), MAX_RESULTS)
    store = registry.open_store(p.get("mlflow_tracking_uri"), worker.paths.home, create=False)
    if store is None:
        return {"op_result": op_result(True, "No models yet"), "model_search_results": {"results": []}}
    with store:
        found = store.search(text, n)
    return {"op_result": op_result(True, "%d model(s)" % len(found)), "model_search_results": {"results": found}}


def get_model_meta(worker, p, bins):
    address = registry.parse_address(p.get("model_uri"))
    missing = "No model at %s in this node's registry" % registry.address_text(address)
    store = registry.open_store(p.get("mlflow_tracking_uri"), worker.paths.home, create=False)
    if store is None:
        raise RequestError(missing)
    with store:
        run_id = store.run_of(address)
    with _default_store(worker) as index:
        b = index.build_of_run(run_id)
    if b is None:
        raise RequestError(missing)
    try:
        with open(os.path.join(worker.paths.to_local(b["model_dir"]), build.PREPARE_WS), "rb") as f:
            ws = f.read()
    except OSError:
        raise RequestError("The preparation worksheet of %s is missing from its model folder" %
                           registry.address_text(address)) from None
    return {"op_result": op_result(True), "model_config_json": json.dumps(registry.answered(b["config"])),
            "prepare_ws_b64": base64.b64encode(ws).decode("ascii")}


def read_conf(worker, path, text):
    try:
        return model_conf(path, text, worker.paths)
    except EngineError as e:
        raise RequestError(str(e)) from None


def export_xl_model(worker, p, bins):
    conf = read_conf(worker, p.get("model_conf_path") or "", p.get("model_conf_text"))
    uri = conf.get("excel_model_uri")
    if not uri:
        raise RequestError("This model has no Excel version; build it with the Excel model ticked")
    store = conf.get("tracking_uri")
    address = registry.parse_address(uri)
    s = registry.open_store(store, worker.paths.home, create=False)
    if s is None:
        raise RequestError("No model at %s in this node's registry" % registry.address_text(address))
    with s:
        tree, _ = s.load_artifact(s.run_of(address))
    features = [str(f) for f in getattr(tree, "feature_names_in_", conf.get("features_list") or [])]
    df = current_frame(worker)
    names = [str(c) for c in df.columns]
    lacking = [f for f in features if f not in names]
    if lacking:
        raise RequestError("The data has no column %s that the model needs" % ", ".join("'%s'" % f for f in lacking))
    n = p.get("num_rows")
    n = 0 if not isinstance(n, int) or isinstance(n, bool) or n < 0 else n
    top = df.head(n)
    by_name = {str(c): c for c in df.columns}
    X = top[[by_name[f] for f in features]]
    X.columns = features
    target = conf.get("target")
    y = top[by_name[target]] if target in by_name else None
    name = "xl_model_%s.xlsx" % uuid.uuid4().hex
    local = os.path.join(worker.paths.temp_dir(), name)
    excel.write_model(local, tree, X, y, target or "target", conf.get("name") or "model",
                      conf.get("problem_type") or "", None, conf.get("predicted_label_name"))
    return {"op_result": op_result(True, "Wrote the Excel model of %d rows" % len(X)),
            "node_xl_path": worker.paths.to_node(local)}


HANDLERS = {
    "CreateModelRequest": create_model, "RegisterModelRequest": register_model,
    "SearchModelsRequest": search_models, "GetModelMetaRequest": get_model_meta,
    "ExportXLModelRequest": export_xl_model,
}
