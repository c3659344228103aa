"""The prediction step on a node's worker: against the model's own
predict(), by position and by name, its refusals, a local configuration's
text, a replay, Dask, and the exported code."""
import json
import os

import numpy as np
import pandas as pd
import pytest

from hlv_engine.models import registry
from hlv_engine.node.wire import frame_from_wire

FEATURES = ["sepal length (cm)", "sepal width (cm)", "petal length (cm)", "petal width (cm)"]


def predict_step(**params):
    return {"step_type": "NODE_PREDICT", "step_params": params}


def run(w, steps, reset=False, **extra):
    msg, _ = w.call("RunStepsRequest", dict({"step_dict_list": json.dumps(steps), "reset_steps": reset}, **extra))
    assert msg["payload"]["op_result"]["success"], msg
    state, issues = w.wait_free(120)
    msg, bins = w.call("GetDFRequest")
    return frame_from_wire(bins[0]), issues, state


def loaded(node, name, frame, eng="PandasEngConf"):
    frame.to_csv(node.home / name, index=False)
    w = node.worker()
    msg, _ = w.call("LoadDataRequest", {"conn_conf": {"conn_conf_type": "NodeFileConnConf",
                                                      "file_path": "/home/ubuntu/" + name, "sampling_method": "All"},
                                        "eng_conf": {"eng_conf_type": eng}})
    assert msg["payload"]["op_result"]["success"], msg
    w.wait_free()
    return w


def test_predictions_equal_the_models_own_by_name_and_by_position(built_iris):
    node, rec = built_iris
    uri = "runs:/%s/model" % rec["log_exp_full_final_run_id"]
    model = registry.load_model(uri)
    frame = pd.read_csv(node.home / "iris.csv")
    expected = model.predict(frame[FEATURES])
    # The same columns shuffled and renamed: entry k of the list feeds feature k.
    shuffled = frame[FEATURES[::-1]].copy()
    shuffled.columns = ["d", "c", "b", "a"]
    w = loaded(node, "shuffled.csv", shuffled)
    out, issues, _ = run(w, [predict_step(NODE_MODEL_MLFLOW_MODEL_URI=uri, COLUMN_LIST=["a", "b", "c", "d"])])
    assert issues == []
    assert list(out["prediction"]) == list(expected)
    # By name, into a column of its own name, from the registered address.
    msg, _ = w.call("RegisterModelRequest", {"model_dir": rec["model_dir"]})
    w2 = loaded(node, "by_name.csv", frame.drop(columns=["target"]))
    out, issues, _ = run(w2, [predict_step(NODE_MODEL_MLFLOW_MODEL_URI="models:/Iris.csv Target/latest",
                                           NEW_COLUMN_NAME="species")])
    assert issues == []
    assert list(out["species"]) == list(expected)
    # A blank entry feeds missing values to the imputer, and says so.
    out, issues, state = run(w2, [predict_step(NODE_MODEL_MLFLOW_MODEL_URI=uri, NEW_COLUMN_NAME="p2",
                                               COLUMN_LIST=FEATURES[:2] + ["", FEATURES[3]])])
    blanked = frame[FEATURES].copy()
    blanked[FEATURES[2]] = np.nan
    assert list(out["p2"]) == list(model.predict(blanked))
    # A replay of the whole list (after an undo) predicts again, the same.
    steps = state["step_dict_list"][1:]
    out, issues, _ = run(w2, steps[:1], reset=True)
    assert issues == [] and list(out["species"]) == list(expected) and "p2" not in out.columns


@pytest.mark.parametrize("params, said", [
    ({"COLUMN_LIST": ["sepal length (cm)", "sepal width (cm)"]}, "the model needs 4 features; the step gives 2 columns"),
    ({"NEW_COLUMN_NAME": "target"}, "column 'target' already exists; choose another name for the prediction column"),
    ({"COLUMN_LIST": ["a", "b", "c", "zz"]}, "column 'a' is not in the data"),
    ({"NODE_MODEL_MLFLOW_MODEL_URI": ""}, "'' is no model address; addresses read \"models:/<name>/<version>\""),
    ({"NODE_MODEL_MLFLOW_MODEL_URI": "models:/Nothing/1"}, "no model at models:/Nothing/1 in this node's registry"),
    ({"NODE_MODEL_MLFLOW_MODEL_URI": "runs:/../x/model"}, "is no model address"),
    ({"NODE_MODEL_MLFLOW_MODEL_URI": "models:/a/../../1"}, "is no model address"),
    ({"NODE_MODEL_MLFLOW_TRACKING_URI": "postgresql://u:hunter2@h/db"}, "postgresql stores are not available"),
    ({"NODE_MODEL_CONF_PATH": "/home/ubuntu/none.conf"},
     "no model configuration at /home/ubuntu/none.conf on this machine or in the node's folder"),
])
def test_predictions_are_refused_with_their_reason(built_iris, params, said):
    node, rec = built_iris
    w = loaded(node, "iris_again.csv", pd.read_csv(node.home / "iris.csv"))
    step = dict({"NODE_MODEL_MLFLOW_MODEL_URI": "runs:/%s/model" % rec["log_exp_full_final_run_id"]}, **params)
    out, issues, _ = run(w, [predict_step(**step)])
    assert len(issues) == 1
    assert issues[0]["msg"].startswith("Prediction failed: "), issues
    assert said in issues[0]["msg"]
    assert "hunter2" not in json.dumps(issues)
    assert "prediction" not in out.columns


def test_a_local_configuration_travels_as_its_text(built_iris):
    node, rec = built_iris
    conf_text = (node.home / "models/iris_csv_target/v1/model.conf").read_text(encoding="utf-8")
    frame = pd.read_csv(node.home / "iris.csv")
    w = loaded(node, "iris_conf.csv", frame)
    local = "/Users/ann/Downloads/model.conf"
    out, issues, _ = run(w, [predict_step(NODE_MODEL_CONF_PATH=local)], model_conf_texts={local: conf_text})
    assert issues == []
    model = registry.load_model(json.loads(conf_text)["model_uri"])
    assert list(out["prediction"]) == list(model.predict(frame[FEATURES]))


def test_dask_predicts_partition_by_partition(built_iris):
    node, rec = built_iris
    uri = "runs:/%s/model" % rec["log_exp_full_final_run_id"]
    frame = pd.read_csv(node.home / "iris.csv")
    w = loaded(node, "iris_dask.csv", frame, eng="DaskEngConf")
    out, issues, _ = run(w, [predict_step(NODE_MODEL_MLFLOW_MODEL_URI=uri)])
    assert issues == []
    model = registry.load_model(uri)
    got = out.sort_values(FEATURES + ["target"]).reset_index(drop=True)
    want = frame.assign(prediction=model.predict(frame[FEATURES])).sort_values(FEATURES + ["target"]).reset_index(
        drop=True)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)


@pytest.mark.parametrize("engine", ["PANDAS", "DASK"])
def test_exported_code_predicts_as_the_node_did(built_iris, engine):
    from codegen_support import import_file
    node, rec = built_iris
    frame = pd.read_csv(node.home / "iris.csv")
    w = loaded(node, "iris_export.csv", frame)
    local = "/Users/ann/model.conf"
    conf_text = (node.home / "models/iris_csv_target/v1/model.conf").read_text(encoding="utf-8")
    out, issues, _ = run(w, [predict_step(NODE_MODEL_CONF_PATH=local, COLUMN_LIST=FEATURES, NEW_COLUMN_NAME="p"),
                             {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["p"], "ASCENDING_LIST": [True]}}],
                         model_conf_texts={local: conf_text})
    assert issues == []
    msg, _ = w.call("GenerateCodeRequest", {"engine": engine, "template_list": ["PYTHON_LIB"], "worksheet_name": "w",
                                            "user_name": "ann", "params": None, "file_prefix": "iris", "dag_id": None})
    assert msg["payload"]["op_result"]["success"], msg
    path = node.home / msg["payload"]["generated_file_paths"][0][len("/home/ubuntu/"):]
    text = path.read_text(encoding="utf-8")
    assert "registry.load_model(%r, None)" % json.loads(conf_text)["model_uri"] in text
    # the code reads the recorded node file; here the node's home is elsewhere
    assert "SOURCE = '/home/ubuntu/iris_export.csv'" in text
    cwd = os.getcwd()
    os.chdir(node.home)
    try:
        got = import_file(str(path)).run(str(node.home / "iris_export.csv"))
    finally:
        os.chdir(cwd)
    if engine == "DASK":
        # the same rows; Dask's sort keeps no order among equal predictions
        got, out = (f.sort_values(list(f.columns)) for f in (got.compute(), out))
    pd.testing.assert_frame_equal(got.reset_index(drop=True), out.reset_index(drop=True), check_dtype=False)
