"""Predictions with the registry's models: the feature cleaning every model's
pipeline begins with, the columns a prediction step feeds, and each worker's
small cache of loaded models."""
import collections
import json
import threading

import numpy as np
import pandas as pd

from hlv_engine.errors import EngineError


def model_conf(path, text, paths):
    """A model configuration: the text the studio attached (a local file's),
    else the node file at path, read through the node's paths."""
    if not isinstance(text, str):
        try:
            with open(paths.to_local(path), encoding="utf-8") as f:
                text = f.read()
        except (AttributeError, OSError, ValueError):
            raise EngineError("No model configuration at %s on this machine or in the node's folder" % path) \
                from None
    try:
        conf = json.loads(text)
    except ValueError as e:
        raise EngineError("The model configuration %s is not JSON: %s" % (path, e)) from None
    if not isinstance(conf, dict):
        raise EngineError("The model configuration %s holds no JSON object" % path)
    return conf


def clean_features(X):
    """The frame as scikit-learn 1.2's imputers take it: booleans and nullable
    numbers as float64 with NaN, texts and categories as object with NaN
    (its imputers fail on pd.NA)."""
    X = pd.DataFrame(X).copy()
    for c in X.columns:
        s = X[c]
        if pd.api.types.is_bool_dtype(s.dtype) or (
                pd.api.types.is_numeric_dtype(s.dtype) and not isinstance(s.dtype, np.dtype)):
            X[c] = s.to_numpy(dtype="float64", na_value=np.nan)
        elif pd.api.types.is_numeric_dtype(s.dtype):
            continue
        else:
            v = s.astype(object)
            X[c] = v.where(v.notna(), np.nan)
    return X


# ---- the worker's cache ----

_CACHE_SIZE = 4
_cache = collections.OrderedDict()
_cache_lock = threading.Lock()


def cached_model(store, run_id, digest, load):
    """The model of (store, run, digest), loading it with load() when it is
    not among the last few used."""
    key = (store, run_id, digest)
    with _cache_lock:
        if key in _cache:
            _cache.move_to_end(key)
            return _cache[key]
    model = load()
    with _cache_lock:
        _cache[key] = model
        _cache.move_to_end(key)
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return model


class PredictError(ValueError):
    pass


def features_of(model):
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        raise PredictError("The model does not name its features")
    return [str(n) for n in names]


def feature_frame(model, df, column_list=None):
    """(frame of the model's features, features fed missing values): by
    position when column_list names one column per feature ("" feeds missing
    values), by name when it is empty."""
    features = features_of(model)
    by_name = {str(c): c for c in df.columns}
    columns = list(column_list or [])
    if not columns:
        lacking = [f for f in features if f not in by_name]
        if lacking:
            raise PredictError("The data has no column %s that the model needs" %
                               ", ".join("'%s'" % f for f in lacking))
        columns = features
    elif len(columns) != len(features):
        raise PredictError("The model needs %d features; the step gives %d columns" % (len(features), len(columns)))
    data, blank = {}, []
    for feature, col in zip(features, columns):
        if col is None or str(col) == "":
            data[feature] = pd.Series(np.nan, index=df.index, dtype="float64")
            blank.append(feature)
        elif str(col) not in by_name:
            raise PredictError("Column '%s' is not in the data" % col)
        else:
            data[feature] = df[by_name[str(col)]]
    return pd.DataFrame(data, index=df.index), blank


def predict_frame(df, model, column_list=None, new_column_name=None):
    """df with the model's predictions in a new column ("prediction" when no
    name is given); an existing column is never overwritten."""
    name = new_column_name or "prediction"
    if name in [str(c) for c in df.columns]:
        raise PredictError("Column '%s' already exists; choose another name for the prediction column" % name)
    X, _ = feature_frame(model, df, column_list)
    out = df.copy(deep=False)
    out[name] = model.predict(X) if len(X) else pd.Series([], index=df.index, dtype=_output_dtype(model))
    return out


def _output_dtype(model):
    classes = getattr(model, "classes_", None)
    return classes.dtype if classes is not None else np.dtype("float64")
