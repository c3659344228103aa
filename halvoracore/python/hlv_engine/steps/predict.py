"""The prediction step (NODE_PREDICT): a model of the node's registry
predicts a new column, named by its address and store or by a model
configuration (the text the studio sent for a local file, else a node file)."""
from hlv_engine.errors import EngineError
from hlv_engine.models import predict, registry

from .common import param


def model_source(params, ctx):
    """(address, store) of the model the step names."""
    conf_path = params.get("NODE_MODEL_CONF_PATH")
    if not conf_path:
        return params.get("NODE_MODEL_MLFLOW_MODEL_URI") or "", params.get("NODE_MODEL_MLFLOW_TRACKING_URI")
    conf = predict.model_conf(conf_path, (ctx.get("model_conf_texts") or {}).get(conf_path), ctx.get("node_paths"))
    return conf.get("model_uri") or "", conf.get("tracking_uri")


def load(uri, store):
    """The model, from this worker's cache when it was used lately."""
    try:
        address = registry.parse_address(uri)
        s = registry.open_store(store, create=False)
        if s is None:
            raise registry.RegistryError("No model at %s in this node's registry" % registry.address_text(address))
        with s:
            run_id = s.run_of(address)
            digest = s.artifact(run_id)["digest"]
            return predict.cached_model(s.path, run_id, digest, lambda: s.load_artifact(run_id)[0])
    except registry.RegistryError as e:
        raise EngineError(str(e)) from None


def node_predict(df, params, ctx):
    if not ctx.get("on_node"):
        raise EngineError("this step can only run on a cloud node")
    model = load(*model_source(params, ctx))
    columns = param(params, "COLUMN_LIST", None) or []
    name = param(params, "NEW_COLUMN_NAME", None) or "prediction"
    try:
        _, blank = predict.feature_frame(model, df.head(0), columns)
        out = predict.predict_frame(df, model, columns, name)
    except predict.PredictError as e:
        raise EngineError(str(e)) from None
    note = ""
    if blank:
        note = "; missing values fed to %s" % ", ".join("'%s'" % f for f in blank)
    return out, "Predicted %d rows into '%s'%s" % (len(out), name, note)


def node_predict_dask(ddf, params, ctx):
    """The same on a Dask frame, partition by partition."""
    model = load(*model_source(params, ctx))
    columns = param(params, "COLUMN_LIST", None) or []
    name = param(params, "NEW_COLUMN_NAME", None) or "prediction"
    try:
        empty = predict.predict_frame(ddf._meta, model, columns, name)
    except predict.PredictError as e:
        raise EngineError(str(e)) from None
    return ddf.map_partitions(predict.predict_frame, model, columns, name, meta=empty)
