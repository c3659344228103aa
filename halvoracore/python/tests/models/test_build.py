"""Builds through the worker and the build process, as the node runs them:
states, scores against the plain scikit-learn calls, the model folder,
registration, search and metadata, and the refusals."""
import base64
import json
import os
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

from hlv_engine.models import registry


def iris_frame():
    b = datasets.load_iris(as_frame=True)
    df = b.frame.copy()
    df["target"] = [b.target_names[i] for i in b.target]
    return df


def load(w, name):
    msg, _ = w.call("LoadDataRequest", {"conn_conf": {"conn_conf_type": "NodeFileConnConf",
                                                      "file_path": "/home/ubuntu/" + name, "sampling_method": "All"}})
    assert msg["payload"]["op_result"]["success"], msg
    w.wait_free()


def config(**kw):
    c = {"model_name": "Iris.csv Target", "model_desc": None, "target": "target", "re_sample_size": 100000,
         "problem_type": "CLASSIFICATION", "limit_to_models": None, "use_gpu": False, "user_name": "ann",
         "node_name": "n", "node_instance_id": "local-test-node", "build_full_fledged": True,
         "build_for_excel": True, "excel_rows_to_export": 10, "log_experiments": True, "log_exp_name": "iris",
         "log_db_conn_str": None, "log_artifacts_url": None, "build_id": uuid.uuid4().hex}
    c.update(kw)
    return c


def create(w, c, status_check=False):
    msg, _ = w.call("CreateModelRequest", {"model_config": c, "status_check": status_check})
    return msg["payload"]


@pytest.fixture
def iris_node(node):
    iris_frame().to_csv(node.home / "iris.csv", index=False)
    return node


def test_iris_build_goes_queued_running_completed_and_scores_as_plain_sklearn(iris_node):
    node = iris_node
    w = node.worker()
    load(w, "iris.csv")
    c = config(limit_to_models=" linear, decision_tree ")
    first = create(w, c)
    assert first["op_result"]["success"], first
    mc = first["model_config"]
    assert (mc["state"], mc["model_dir"]) == ("QUEUED", "/home/ubuntu/models/iris_csv_target/v1")
    assert (mc["short_model_name"], mc["version_name"]) == ("iris_csv_target", "v1")
    assert node.home.joinpath("models/iris_csv_target/v1/training_sample.parquet").exists()
    assert w.node_records == [{"type": "ModelBuildStart", "payload": {"build_id": c["build_id"]}}]
    # The answer was lost: asking again starts nothing new and answers the same build.
    again = create(w, c)
    assert again["model_config"]["model_dir"] == mc["model_dir"]
    assert len(w.node_records) == 2

    code, out = node.run_build(c["build_id"])
    assert code == 0, out
    done = create(w, dict(mc), status_check=True)["model_config"]
    assert done["state"] == "COMPLETED", done.get("state_msg")
    folder = node.home / "models/iris_csv_target/v1"
    for f in ("model.conf", "model.ipynb", "xl_model.xlsx", "prepare.ws", "training_sample.parquet", "build.log"):
        assert (folder / f).exists(), f
    # The same split and pipeline in plain scikit-learn give the same hold-out accuracy.
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import train_test_split
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler
    from sklearn.tree import DecisionTreeClassifier
    df = iris_frame()
    feats = [c for c in df.columns if c != "target"]
    X_tr, X_te, y_tr, y_te = train_test_split(df[feats], df["target"], test_size=0.2, random_state=42,
                                              stratify=df["target"])
    plain = {}
    for name, est in (("linear", LogisticRegression(max_iter=1000)),
                      ("decision_tree", DecisionTreeClassifier(random_state=42))):
        p = Pipeline([("c", ColumnTransformer([("n", Pipeline([("i", SimpleImputer(strategy="median")),
                                                               ("s", StandardScaler())]), feats)])), ("m", est)])
        plain[name] = float((p.fit(X_tr, y_tr).predict(X_te) == y_te).mean())
    assert done["score"] in plain.values()
    tree = Pipeline([("c", ColumnTransformer([("n", SimpleImputer(strategy="median"), feats)])),
                     ("m", DecisionTreeClassifier(max_depth=4, random_state=42))])
    assert done["excel_score"] == float((tree.fit(X_tr, y_tr).predict(X_te) == y_te).mean())
    assert done["features_list"] == feats
    inputs = json.loads(json.loads(done["model_signature_json"])["inputs"])
    assert inputs[0] == {"name": "sepal length (cm)", "type": "double"}
    conf = json.loads((folder / "model.conf").read_text(encoding="utf-8"))
    assert conf["model_uri"] == "runs:/%s/model" % done["log_exp_full_final_run_id"]
    assert (conf["name"], conf["contact"], conf["predicted_label_name"]) == ("Iris.csv Target", "ann",
                                                                            "target_predicted")
    # The model loads through the registry and predicts as the score says.
    model = registry.load_model(conf["model_uri"])
    assert float((model.predict(X_te) == y_te).mean()) == done["score"]

    # Registered once, whatever the number of requests; found by name; its metadata complete.
    for _ in range(2):
        msg, _ = w.call("RegisterModelRequest", {"model_dir": done["model_dir"]})
        assert msg["payload"]["op_result"]["msg"] == "Registered as models:/Iris.csv Target/1"
    msg, _ = w.call("SearchModelsRequest", {"mlflow_tracking_uri": None, "max_results": 100,
                                            "filter_string_b64": base64.b64encode(b"IRIS").decode()})
    found = msg["payload"]["model_search_results"]["results"]
    assert [(r["model_name"], r["latest_v"], r["latest_prod_v"]) for r in found] == [("Iris.csv Target", 1, None)]
    assert isinstance(found[0]["latest_v_timestamp"], int)
    msg, _ = w.call("GetModelMetaRequest", {"mlflow_tracking_uri": None, "model_uri": " models:/Iris.csv Target/1 "})
    meta = msg["payload"]
    assert meta["op_result"]["success"], meta
    assert json.loads(meta["model_config_json"])["log_exp_full_final_run_id"] == done["log_exp_full_final_run_id"]
    assert base64.b64decode(meta["prepare_ws_b64"])[:2] == b"PK"
    index = (node.home / "models" / "index.html").read_text(encoding="utf-8")
    assert 'id="/models"' in index
    assert 'id="/experiments/%s/runs/%s"' % (done["log_exp_id"], done["log_exp_full_final_run_id"]) in index


@pytest.mark.parametrize("change, said", [
    ({"problem_type": "REGRESSION"}, "A regression needs a numeric target; 'target' holds object"),
    ({"limit_to_models": "linear, svm"}, "Unknown model family 'svm'; the families are linear, random_forest, "
                                         "gradient_boosting, decision_tree"),
    ({"build_full_fledged": False, "build_for_excel": False}, "Nothing to build"),
    ({"use_gpu": True}, "This node has no GPU: untick 'Use GPU' to build on the CPU"),
    ({"model_name": "  "}, "The model needs a name"),
    ({"model_name": "a/b"}, "must not hold \"/\", a quote or a control character"),
    ({"model_name": "it's"}, "must not hold \"/\", a quote or a control character"),
    ({"target": "no such"}, "The target column 'no such' is not in the data"),
    ({"target": "empty"}, "The target column 'empty' holds no values"),
    ({"target": "id"}, "A classification takes at most 200 classes; 'id' has 250"),
    ({"target": "few"}, "A model needs at least 20 rows with a target value; 'few' has 12"),
    ({"log_db_conn_str": "postgresql://u:hunter2@h/db"},
     "This node's model registry reads sqlite:/// stores in its own folder; postgresql stores are not available "
     "(MLflow is not installed)"),
    ({"log_artifacts_url": "s3://bucket/x"}, "s3 artifact stores are not available"),
])
def test_builds_are_refused_at_once_with_their_reason(node, change, said):
    n = 250
    pd.DataFrame({"x": np.arange(n, dtype=float), "target": ["a", "b"] * (n // 2), "id": [str(i) for i in range(n)],
                  "empty": [None] * n, "few": ["p", "q"] * 6 + [None] * (n - 12)}).to_csv(node.home / "t.csv",
                                                                                        index=False)
    w = node.worker()
    load(w, "t.csv")
    answer = create(w, config(**change))
    assert not answer["op_result"]["success"]
    assert said in answer["op_result"]["msg"]
    assert "hunter2" not in json.dumps(answer)
    assert w.node_records == []
    for root, _, files in os.walk(node.home):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                assert b"hunter2" not in fh.read(), f


def test_status_of_an_unknown_build_is_model_not_found(node):
    w = node.worker()
    answer = create(w, config(build_id="feedbeef"), status_check=True)
    assert answer["op_result"]["error_code"] == "MODEL_NOT_FOUND"
    assert answer["op_result"]["msg"] == "The node has no record of build feedbeef"


def test_a_build_samples_what_the_batches_before_it_left(iris_node):
    from hlv_engine.io import parquet
    node = iris_node
    w = node.worker()
    load(w, "iris.csv")
    batch = [{"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[target] != 'setosa'"}}]
    # Sent together, as the studio sends a batch and then the build: no wait between.
    w.send("RunStepsRequest", {"step_dict_list": json.dumps(batch), "reset_steps": False})
    c = config(model_name="after filter", build_full_fledged=False)
    rid = w.send("CreateModelRequest", {"model_config": c, "status_check": False})
    answers = {}
    while rid not in answers:
        msg, _ = w.receive()
        answers[msg["id"]] = msg["payload"]
    assert answers[rid]["op_result"]["success"], answers[rid]
    sample = parquet.read_frame(str(node.home / "models/after_filter/v1/training_sample.parquet"))
    assert len(sample) == 100 and "setosa" not in set(sample["target"])
