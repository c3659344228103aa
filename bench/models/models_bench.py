"""Model builds, predictions, registry searches and the Excel model of a
node's worker beside the plain scikit-learn, sqlite3 and openpyxl calls doing
the same work, in the same run. Builds and predictions go through a worker
process spoken to as the node does, and the build process the node starts.
Measures go to HALVORA_BENCH_RESULTS/models.json in the form of
bench/bench_pairs.h.

HALVORA_BENCH_BUILD_ROWS (200,000), HALVORA_BENCH_PREDICT_ROWS (1,000,000),
HALVORA_BENCH_DASK_ROWS (10,000,000; 0 leaves it out) and
HALVORA_BENCH_MODELS (20,000) size the data."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
PY = os.environ.get("HALVORA_PY", os.path.join(REPO, "halvoracore", "python"))
sys.path[:0] = [PY, os.path.join(PY, "tests")]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from hlv_engine.models import build, excel, registry  # noqa: E402
from worker_support import WorkerProc  # noqa: E402

BUILD_ROWS = int(os.environ.get("HALVORA_BENCH_BUILD_ROWS", 200_000))
PREDICT_ROWS = int(os.environ.get("HALVORA_BENCH_PREDICT_ROWS", 1_000_000))
DASK_ROWS = int(os.environ.get("HALVORA_BENCH_DASK_ROWS", 10_000_000))
MODELS = int(os.environ.get("HALVORA_BENCH_MODELS", 20_000))
THREADS = max(1, len(os.sched_getaffinity(0)) // 2)
runs = []


def measure(name, ours, base, goal, limit, unit="ms", note=""):
    label = [{"measure": name, "unit": unit, "goal": goal, "limit": limit, "note": note}]
    runs.append({"name": "models/" + name, "label": json.dumps(label, ensure_ascii=False),
                 "ours_0": ours, "base_0": base, "ratio_0": ours / base if base else 0})
    print("%-70s %12.1f %12.1f %6.2f %s" % (name[:70], ours, base, ours / base if base else 0, unit), flush=True)


def own_peak_bytes():
    """This process's own peak resident memory: ru_maxrss would carry the
    peak of the process that started it across fork and exec."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return (time.perf_counter() - t) * 1000, out


class Node:
    def __init__(self, root):
        self.home = os.path.join(root, "home")
        self.run = os.path.join(root, "run")
        os.makedirs(self.home)
        os.makedirs(self.run, mode=0o700)
        key = os.path.join(self.run, "model.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(os.urandom(32))
        self.env = {"HALVORA_NODE_HOME": self.home, "HALVORA_MODEL_KEY_FILE": key, "HALVORA_NODE_RUN_DIR": self.run,
                    "HALVORA_BUILD_THREADS": str(THREADS), "OMP_NUM_THREADS": str(THREADS),
                    "OMP_WAIT_POLICY": "PASSIVE"}
        os.environ.update(self.env)

    def worker(self):
        return WorkerProc(self.home, env=self.env)

    def build(self, build_id):
        subprocess.run([sys.executable, "-m", "hlv_engine.models.build", build_id], env=dict(os.environ, **self.env),
                       check=True, stdout=subprocess.DEVNULL)


def load(w, name, eng="PandasEngConf"):
    msg, _ = w.call("LoadDataRequest", {"conn_conf": {"conn_conf_type": "NodeFileConnConf",
                                                      "file_path": "/home/ubuntu/" + name, "sampling_method": "All"},
                                        "eng_conf": {"eng_conf_type": eng}})
    assert msg["payload"]["op_result"]["success"], msg
    w.wait_free(3600)


def config(name, target, problem, families, excel_rows=None):
    return {"model_name": name, "target": target, "re_sample_size": 10 ** 9, "problem_type": problem,
            "limit_to_models": families, "use_gpu": False, "build_full_fledged": True,
            "build_for_excel": excel_rows is not None, "excel_rows_to_export": excel_rows, "log_experiments": True,
            "log_exp_name": name, "build_id": uuid.uuid4().hex}


def our_build(node, w, c):
    """From the request to COMPLETED: accepted by the worker, run by the build process."""
    def go():
        msg, _ = w.call("CreateModelRequest", {"model_config": c, "status_check": False})
        assert msg["payload"]["op_result"]["success"], msg
        node.build(c["build_id"])
        msg, _ = w.call("CreateModelRequest", {"model_config": c, "status_check": True})
        assert msg["payload"]["model_config"]["state"] == "COMPLETED", msg
        return msg["payload"]["model_config"]
    return timed(go)


PLAIN_BUILD = r'''
import sys, time
t0 = time.perf_counter()
import numpy as np, pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.model_selection import KFold, StratifiedKFold, cross_val_score, train_test_split
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor, HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
path, target, problem, families, n_jobs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(","), int(sys.argv[5])
df = pd.read_csv(path)
feats = [c for c in df.columns if c != target]
cls = problem == "CLASSIFICATION"
X, y = df[feats], df[target]
Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.2, random_state=42, stratify=y if cls else None)
make = {"linear": lambda: LogisticRegression(max_iter=1000) if cls else Ridge(),
        "random_forest": lambda: (RandomForestClassifier if cls else RandomForestRegressor)(n_estimators=100, random_state=42, n_jobs=n_jobs),
        "gradient_boosting": lambda: (HistGradientBoostingClassifier if cls else HistGradientBoostingRegressor)(random_state=42),
        "decision_tree": lambda: (DecisionTreeClassifier if cls else DecisionTreeRegressor)(random_state=42)}
pipe = lambda f: Pipeline([("p", ColumnTransformer([("n", Pipeline([("i", SimpleImputer(strategy="median")), ("s", StandardScaler())]), feats)])), ("m", make[f]())])
cv = (StratifiedKFold if cls else KFold)(n_splits=3, shuffle=True, random_state=42)
scores = {f: cross_val_score(pipe(f), Xtr, ytr, cv=cv, scoring="accuracy" if cls else "neg_mean_absolute_error").mean() for f in families}
best = max(scores, key=scores.get)
p = pipe(best).fit(Xtr, ytr)
p.predict(Xte)
print((time.perf_counter() - t0) * 1000)
'''


def plain_build(path, target, problem, families, n_jobs, fresh):
    """The same pipeline, folds and seed; in a fresh process (its start and
    imports counted) or timed inside one already running (fresh false)."""
    def go():
        p = subprocess.run([sys.executable, "-c", PLAIN_BUILD, path, target, problem, families, str(n_jobs)],
                           check=True, stdout=subprocess.PIPE, text=True)
        return float(p.stdout.strip().splitlines()[-1])
    t, inner = timed(go)
    return t if fresh else inner


def bench_builds(node, tmp):
    from sklearn import datasets
    iris = datasets.load_iris(as_frame=True)
    df = iris.frame.copy()
    df["target"] = [iris.target_names[i] for i in iris.target]
    df.to_csv(os.path.join(node.home, "iris.csv"), index=False)
    w = node.worker()
    load(w, "iris.csv")
    families = ",".join(build.FAMILIES)
    ours, _ = our_build(node, w, config("iris", "target", "CLASSIFICATION", families))
    base = plain_build(os.path.join(node.home, "iris.csv"), "target", "CLASSIFICATION", families, 1, fresh=True)
    measure("iris build, all four families, request to COMPLETED ÷ the same pipeline in a fresh process", ours, base,
            "ratio ≤ 1.5", 1.5)

    boston = pd.read_csv(os.path.join(os.path.dirname(datasets.__file__), "data", "boston_house_prices.csv"),
                         skiprows=1)
    rng = np.random.default_rng(7)
    big = boston.sample(n=BUILD_ROWS, replace=True, random_state=7).reset_index(drop=True)
    noise = rng.normal(0, 0.01, size=(len(big), len(big.columns) - 1)) * big.iloc[:, :-1].std().values
    big.iloc[:, :-1] = big.iloc[:, :-1].values + noise
    big.to_csv(os.path.join(node.home, "boston.csv"), index=False)
    load(w, "boston.csv")
    ours, _ = our_build(node, w, config("boston", "MEDV", "REGRESSION", "random_forest"))
    base = plain_build(os.path.join(node.home, "boston.csv"), "MEDV", "REGRESSION", "random_forest", THREADS,
                       fresh=False)
    measure("random_forest build, %d × 14 rows, request to COMPLETED ÷ the same pipeline in one process" % BUILD_ROWS,
            ours, base, "ratio ≤ 1.2", 1.2, note="%d threads" % THREADS)
    w.close()


def bench_predict(node, tmp):
    from sklearn import datasets
    iris = datasets.load_iris(as_frame=True)
    w = node.worker()
    feats = list(iris.frame.columns[:-1])
    big = iris.frame[feats].sample(n=PREDICT_ROWS, replace=True, random_state=3).reset_index(drop=True)
    big.to_csv(os.path.join(node.home, "big.csv"), index=False)
    df = iris.frame.copy()
    df["target"] = [iris.target_names[i] for i in iris.target]
    df.to_csv(os.path.join(node.home, "iris2.csv"), index=False)
    load(w, "iris2.csv")
    done = our_build(node, w, config("iris predict", "target", "CLASSIFICATION", "random_forest"))[1]
    uri = "runs:/%s/model" % done["log_exp_full_final_run_id"]
    model = registry.load_model(uri)
    load(w, "big.csv")

    def batch(name):
        step = {"step_type": "NODE_PREDICT", "step_params": {"NODE_MODEL_MLFLOW_MODEL_URI": uri,
                                                             "NEW_COLUMN_NAME": name}}
        w.call("RunStepsRequest", {"step_dict_list": json.dumps([step]), "reset_steps": False})
        w.wait_free(3600)

    w2 = node.worker()
    load(w2, "big.csv")
    first, _ = timed(lambda: batch("p0"))  # a worker that has not loaded the model yet
    cached, _ = timed(lambda: batch("p1"))
    base, _ = timed(lambda: model.predict(big))
    measure("NODE_PREDICT on %d rows, batch to not busy (model not loaded) ÷ pipeline.predict" % PREDICT_ROWS,
            first, base, "ratio ≤ 1.15", 1.15)
    measure("NODE_PREDICT on %d rows, batch to not busy (model cached) ÷ pipeline.predict" % PREDICT_ROWS,
            cached, base, "ratio ≤ 1.05", 1.05)
    w2.close()
    if DASK_ROWS:
        import dask.dataframe as dd
        from distributed import Client, LocalCluster
        step_rows = DASK_ROWS // 10
        for i in range(10):
            iris.frame[feats].sample(n=step_rows, replace=True, random_state=i).to_csv(
                os.path.join(node.home, "dask_%d.csv" % i), index=False)
        with LocalCluster(n_workers=4, memory_limit="1GB", processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            ddf = dd.read_csv(os.path.join(node.home, "dask_*.csv"))
            from hlv_engine.models import predict
            # csv on both sides: Dask writes parquet only through pyarrow or fastparquet, not installed here
            t, _ = timed(lambda: ddf.map_partitions(predict.predict_frame, model, None, "p").to_csv(
                os.path.join(tmp, "dask_out", "*.csv"), index=False))
            peak = max(v.get("memory", 0) for v in client.run(lambda: {"memory": own_peak_bytes()}).values())
            base_t, _ = timed(lambda: ddf.map_partitions(lambda part: part.assign(p=model.predict(part))).to_csv(
                os.path.join(tmp, "dask_base", "*.csv"), index=False))
        measure("Dask prediction of %d rows (LocalCluster 4 × 1GB) ÷ map_partitions(model.predict)" % DASK_ROWS,
                t, base_t, "reported", 0, note="peak worker memory %.0f MB" % (peak / 1e6))
    w.close()


def bench_search(node, tmp):
    store = registry.open_store("sqlite:///bench/search.db")
    t = registry.now_ms()
    with store.write() as db:
        db.executemany("INSERT INTO models(name, name_folded, created_ms, latest_ms) VALUES(?,?,?,?)",
                       [("model %05d" % i, ("model %05d" % i).casefold(), t, t + i) for i in range(MODELS)])
        db.executemany("INSERT INTO versions(name, version, run_id, stage, created_ms) VALUES(?,?,?,?,?)",
                       [("model %05d" % i, v, uuid.uuid4().hex, "Production" if v == 3 else "Staging" if v == 7
                         else "None", t + i * 10 + v) for i in range(MODELS) for v in range(1, 11)])
    store.close()
    w = node.worker()
    import base64

    def ours():
        msg, _ = w.call("SearchModelsRequest", {"mlflow_tracking_uri": "sqlite:///bench/search.db",
                                                "filter_string_b64": base64.b64encode(b"model 1").decode(),
                                                "max_results": 1000})
        assert len(msg["payload"]["model_search_results"]["results"]) == 1000

    path = registry.store_path("sqlite:///bench/search.db")

    def plain():
        db = sqlite3.connect(path)
        rows = db.execute(registry.Store._SEARCH, ("model 1", 1000)).fetchall()
        db.close()
        assert len(rows) == 1000

    o = b = float("inf")
    for _ in range(5):
        o = min(o, timed(ours)[0])
        b = min(b, timed(plain)[0])
    measure("SearchModelsRequest over %d models × 10 versions, 1000 results ÷ the same sqlite3 query" % MODELS,
            o, b, "ratio ≤ 1.5", 1.5)
    w.close()


def bench_excel(node, tmp):
    from openpyxl import Workbook
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(5000, 6)), columns=["f%d" % i for i in range(6)])
    y = (X["f0"] + X["f1"] > 0).map({True: "yes", False: "no"})
    tree = build.make_pipeline(build.excel_estimator("CLASSIFICATION"), list(X.columns), [], scale=False)
    tree.fit(X, y)
    rows, target = X.head(1000), y.head(1000)
    formula = excel.tree_formula(tree, list(X.columns), 2)

    def ours():
        excel.write_model(os.path.join(tmp, "xl.xlsx"), tree, rows, target, "y", "m", "CLASSIFICATION", 0.9)

    def plain():
        # The same cells written by openpyxl: values, the target and one formula per row.
        wb = Workbook(write_only=True)
        ws = wb.create_sheet("Model")
        ws.append(list(rows.columns) + ["y", "y_predicted"])
        for i, (vals, t) in enumerate(zip(rows.itertuples(index=False, name=None), target)):
            ws.append(list(vals) + [t, formula])
        wb.save(os.path.join(tmp, "plain.xlsx"))

    o = b = float("inf")
    for _ in range(3):
        o = min(o, timed(ours)[0])
        b = min(b, timed(plain)[0])
    measure("A 1000-row Excel model ÷ openpyxl writing those cells", o, b, "ratio ≤ 1.5", 1.5)


def main():
    with tempfile.TemporaryDirectory(prefix="halvora-bench-models-") as tmp:
        node = Node(tmp)
        for part in (bench_search, bench_excel, bench_predict, bench_builds):
            part(node, tmp)
    out = os.environ.get("HALVORA_BENCH_RESULTS")
    if out:
        with open(os.path.join(out, "models.json"), "w", encoding="utf-8") as f:
            json.dump({"context": {"executable": __file__}, "benchmarks": runs}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
