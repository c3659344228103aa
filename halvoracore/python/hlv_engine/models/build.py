"""A model build, run by the node as a process of its own:
``python3 -m hlv_engine.models.build <build_id>``.

The worker has written the training sample and recorded the build QUEUED in
the node's default store; this process takes only a QUEUED record, sets it
RUNNING, and ends it COMPLETED or FAILED with the reason. The checks a build
request must pass before it is queued live here too (refusal)."""
import json
import logging
import os
import re
import sys
import time
import unicodedata

from . import registry

SEED = 42
FAMILIES = ("linear", "random_forest", "gradient_boosting", "decision_tree")
PROBLEM_TYPES = ("CLASSIFICATION", "REGRESSION")
MAX_CLASSES = 200
MAX_LEVELS = 200
MIN_ROWS = 20
EXCEL_DEPTH = 4
# Below this many training rows threads cost more than they give.
THREADED_ROWS = 20000
SAMPLE_FILE = "training_sample.parquet"
PREPARE_WS = "prepare.ws"
LOG_FILE = "build.log"
CONF_FILE = "model.conf"


class BuildRefused(registry.RegistryError):
    """A build request refused before anything is queued."""


# ---- what a request must be ----

def check_name(name):
    if not isinstance(name, str) or not name.strip():
        raise BuildRefused("The model needs a name")
    if any(c in "/\"'" or unicodedata.category(c) == "Cc" for c in name):
        raise BuildRefused("The model name must not hold \"/\", a quote or a control character")


def families_of(limit_to_models):
    """The families a build tries, in the order given; all four for none."""
    if limit_to_models is None or not str(limit_to_models).strip():
        return list(FAMILIES)
    out = []
    for part in str(limit_to_models).split(","):
        name = part.strip()
        if not name:
            continue
        if name not in FAMILIES:
            raise BuildRefused("Unknown model family '%s'; the families are %s" % (name, ", ".join(FAMILIES)))
        if name not in out:
            out.append(name)
    if not out:
        return list(FAMILIES)
    return out


def slug_of(name):
    """[a-z0-9_], at most 48 characters: "Iris.csv Target" is iris_csv_target."""
    text = unicodedata.normalize("NFKD", name).encode("ascii", "ignore").decode("ascii").lower()
    text = re.sub(r"[^a-z0-9]+", "_", text).strip("_")[:48].strip("_")
    return text or "model"


def check_config(c):
    """Refusals that need no data, each with its own sentence."""
    check_name(c.get("model_name"))
    if c.get("use_gpu"):
        raise BuildRefused("This node has no GPU: untick 'Use GPU' to build on the CPU")
    if not c.get("build_full_fledged", True) and not c.get("build_for_excel"):
        raise BuildRefused("Nothing to build")
    if str(c.get("problem_type") or "").upper() not in PROBLEM_TYPES:
        raise BuildRefused("The problem type must be CLASSIFICATION or REGRESSION, not '%s'" %
                           (c.get("problem_type") or ""))
    families_of(c.get("limit_to_models"))
    size = c.get("re_sample_size")
    if not isinstance(size, int) or isinstance(size, bool) or size < MIN_ROWS:
        raise BuildRefused("The training sample needs at least %d rows" % MIN_ROWS)
    rows = c.get("excel_rows_to_export")
    if c.get("build_for_excel") and rows is not None and (not isinstance(rows, int) or rows < 0):
        raise BuildRefused("The Excel model's rows must be a whole number, 0 or more")
    registry.store_path(c.get("log_db_conn_str"))
    artifacts_folder(c.get("log_artifacts_url"), "/")


def check_target(problem_type, target, target_values):
    """Refusals that need the target's values (a pandas Series, missing ones included)."""
    import pandas as pd
    usable = target_values.dropna()
    if len(usable) == 0:
        raise BuildRefused("The target column '%s' holds no values" % target)
    if problem_type == "REGRESSION":
        if pd.api.types.is_bool_dtype(usable.dtype) or not pd.api.types.is_numeric_dtype(usable.dtype):
            raise BuildRefused("A regression needs a numeric target; '%s' holds %s" % (target, usable.dtype))
    else:
        n = usable.nunique()
        if n > MAX_CLASSES:
            raise BuildRefused("A classification takes at most %d classes; '%s' has %d" % (MAX_CLASSES, target, n))
        if n < 2:
            raise BuildRefused("A classification needs at least 2 classes; '%s' has %d" % (target, n))
    if len(usable) < MIN_ROWS:
        raise BuildRefused("A model needs at least %d rows with a target value; '%s' has %d" %
                           (MIN_ROWS, target, len(usable)))


def artifacts_folder(url, model_folder):
    """Where model files go: the model folder, or a file:/// folder of the node."""
    if url is None or not str(url).strip():
        return model_folder
    url = str(url).strip()
    if not url.startswith("file:///"):
        m = re.match(r"^([A-Za-z][A-Za-z0-9+.\-]*):", url)
        raise BuildRefused("Model files go into the model folder or a file:/// folder of this node; %s artifact "
                           "stores are not available" % (m.group(1) if m else "such"))
    from hlv_engine.node.paths import NodePaths, NodePathError
    try:
        return NodePaths(registry.node_home()).to_local(url[len("file://"):])
    except NodePathError as e:
        raise BuildRefused(str(e)) from None


# ---- the sample ----

def sample_for_file(df):
    """(frame, dtypes): the columns DuckDB's writer takes as they are, the
    others (categories, mixed objects) as text; dtypes names what to restore."""
    import pandas as pd
    out, dtypes = {}, {}
    for c in df.columns:
        s = df[c]
        if isinstance(s.dtype, pd.CategoricalDtype):
            dtypes[str(c)] = "category"
            s = s.astype(object).where(s.notna(), None).map(lambda v: v if v is None else str(v))
        elif s.dtype == object and pd.api.types.infer_dtype(s, skipna=True) not in ("string", "empty"):
            dtypes[str(c)] = "object"
            s = s.where(s.notna(), None).map(lambda v: v if v is None else str(v))
        out[str(c)] = s
    return pd.DataFrame(out, index=df.index).reset_index(drop=True), dtypes


def restore_sample(df, dtypes):
    for c, kind in (dtypes or {}).items():
        if c in df.columns and kind == "category":
            df[c] = df[c].astype("category")
    return df


# ---- features ----

def select_features(df, target):
    """(numbers, booleans, categories, skipped [(column, why)]) in the frame's order."""
    import pandas as pd
    nums, bools, cats, skipped = [], [], [], []
    for c in df.columns:
        if c == target:
            continue
        s = df[c]
        d = s.dtype
        distinct = s.nunique(dropna=True)
        if distinct <= 1:
            skipped.append((c, "constant or empty"))
        elif pd.api.types.is_bool_dtype(d):
            bools.append(c)
        elif pd.api.types.is_numeric_dtype(d):
            nums.append(c)
        elif pd.api.types.is_datetime64_any_dtype(d) or pd.api.types.is_timedelta64_dtype(d):
            skipped.append((c, "dates and time spans are not features"))
        elif isinstance(d, pd.CategoricalDtype) or pd.api.types.is_string_dtype(d) or d == object:
            if distinct > MAX_LEVELS:
                skipped.append((c, "%d distinct values (an id or free text; at most %d)" % (distinct, MAX_LEVELS)))
            else:
                cats.append(c)
        else:
            skipped.append((c, "dtype %s" % d))
    return nums, bools, cats, skipped


def signature_type(dtype):
    import pandas as pd
    if pd.api.types.is_bool_dtype(dtype):
        return "boolean"
    if pd.api.types.is_integer_dtype(dtype):
        return "long"
    if pd.api.types.is_numeric_dtype(dtype):
        return "double"
    return "string"


def make_pipeline(estimator, numbers, categories, scale=True):
    """The one pipeline form every model has: feature cleaning, imputers,
    scaling of numbers (not for the Excel tree), one-hot texts and categories."""
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, StandardScaler

    from .predict import clean_features
    parts = []
    if numbers:
        steps = [("impute", SimpleImputer(strategy="median"))]
        if scale:
            steps.append(("scale", StandardScaler()))
        parts.append(("numbers", Pipeline(steps), list(numbers)))
    if categories:
        parts.append(("categories", Pipeline([
            ("impute", SimpleImputer(strategy="most_frequent")),
            ("onehot", OneHotEncoder(handle_unknown="ignore", sparse_output=False))]), list(categories)))
    prep = ColumnTransformer(parts, remainder="drop", sparse_threshold=0)
    return Pipeline([("clean", FunctionTransformer(clean_features)), ("prepare", prep), ("model", estimator)])


def estimator(family, problem_type, n_jobs):
    classify = problem_type == "CLASSIFICATION"
    if family == "linear":
        from sklearn.linear_model import LogisticRegression, Ridge
        return LogisticRegression(max_iter=1000) if classify else Ridge()
    if family == "random_forest":
        from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
        cls = RandomForestClassifier if classify else RandomForestRegressor
        return cls(n_estimators=100, random_state=SEED, n_jobs=n_jobs)
    if family == "gradient_boosting":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        cls = HistGradientBoostingClassifier if classify else HistGradientBoostingRegressor
        return cls(random_state=SEED)
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    return (DecisionTreeClassifier if classify else DecisionTreeRegressor)(random_state=SEED)


def excel_estimator(problem_type):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    cls = DecisionTreeClassifier if problem_type == "CLASSIFICATION" else DecisionTreeRegressor
    return cls(max_depth=EXCEL_DEPTH, random_state=SEED)


def training_frame(folder, target, dtypes):
    """The build's sample as the build read it: rows with a target value."""
    from hlv_engine.io import parquet
    df = restore_sample(parquet.read_frame(os.path.join(folder, SAMPLE_FILE)), dtypes)
    return df[df[target].notna()].reset_index(drop=True)


def target_of(df, target, problem_type):
    import pandas as pd
    y = df[target]
    if problem_type == "CLASSIFICATION" and isinstance(y.dtype, pd.CategoricalDtype):
        y = y.astype(object)
    return y


def holdout(folder, target, features, problem_type, dtypes=None):
    """(X, y) of the rows a build held out for its score."""
    df = training_frame(folder, target, dtypes)
    _, X_test, _, y_test = split(df[list(features)], target_of(df, target, problem_type), problem_type)
    return X_test, y_test


def split(X, y, problem_type):
    """80/20, stratified when every class has 2 rows or more."""
    from sklearn.model_selection import train_test_split
    stratify = None
    if problem_type == "CLASSIFICATION" and y.value_counts().min() >= 2:
        stratify = y
    return train_test_split(X, y, test_size=0.2, random_state=SEED, stratify=stratify)


def folds(y, problem_type):
    from sklearn.model_selection import KFold, StratifiedKFold
    if problem_type == "CLASSIFICATION" and y.value_counts().min() >= 3:
        return StratifiedKFold(n_splits=3, shuffle=True, random_state=SEED)
    return KFold(n_splits=3, shuffle=True, random_state=SEED)


def score_of(problem_type, y_true, y_pred):
    """Accuracy as a fraction, or the mean absolute error."""
    from sklearn.metrics import accuracy_score, mean_absolute_error
    if problem_type == "CLASSIFICATION":
        return float(accuracy_score(y_true, y_pred))
    return float(mean_absolute_error(y_true, y_pred))


def _better(problem_type, a, b):
    return a > b if problem_type == "CLASSIFICATION" else a < b


def _params(pipe):
    est = pipe.named_steps["model"]
    return {"family_class": type(est).__name__,
            **{k: v for k, v in est.get_params().items() if isinstance(v, (int, float, str, bool, type(None)))}}


# ---- the build ----

def run_build(config, folder, n_jobs, log):
    """Builds, logs and writes the model folder; the fields the record gains."""
    import numpy as np
    from sklearn.model_selection import cross_val_score

    from . import excel, notebook

    problem = str(config["problem_type"]).upper()
    target = config["target"]
    df = training_frame(folder, target, (config.get("_build") or {}).get("sample_dtypes"))
    check_target(problem, target, df[target])
    nums, bools, cats, skipped = select_features(df, target)
    for c, why in skipped:
        log.info("Column '%s' is not a feature: %s", c, why)
    features = [c for c in df.columns if c in set(nums) | set(bools) | set(cats)]
    if not features:
        raise BuildRefused("No column of the data can be a feature of the model")
    numbers = [c for c in features if c in nums or c in bools]
    categories = [c for c in features if c in cats]
    log.info("%d rows, features: %s", len(df), ", ".join(features))
    X_train, X_test, y_train, y_test = split(df[features], target_of(df, target, problem), problem)
    threads = n_jobs if len(X_train) >= THREADED_ROWS else 1
    metric = "accuracy" if problem == "CLASSIFICATION" else "mae"
    scoring = "accuracy" if problem == "CLASSIFICATION" else "neg_mean_absolute_error"

    store = registry.open_store(config.get("log_db_conn_str"))
    exp_id = store.experiment_id(config.get("log_exp_name") or config["model_name"])
    art_dir = artifacts_folder(config.get("log_artifacts_url"), folder)
    out = {"log_exp_id": exp_id, "features_list": features,
           "model_signature_json": json.dumps({"inputs": json.dumps(
               [{"name": str(c), "type": signature_type(df[c].dtype)} for c in features])})}
    from threadpoolctl import threadpool_limits
    with threadpool_limits(threads):
        best = None
        if config.get("build_full_fledged", True):
            cv = folds(y_train, problem)
            for family in families_of(config.get("limit_to_models")):
                pipe = make_pipeline(estimator(family, problem, threads), numbers, categories)
                run_id = store.start_run(exp_id, family, dict(_params(pipe), family=family))
                started = time.monotonic()
                cv_scores = cross_val_score(pipe, X_train, y_train, cv=cv, scoring=scoring)
                value = float(np.mean(cv_scores)) * (1 if metric == "accuracy" else -1)
                store.end_run(run_id, {"cv_" + metric: value})
                log.info("%s: 3-fold CV %s %.6g (%.1f s)", family, metric, value, time.monotonic() - started)
                if best is None or _better(problem, value, best[1]):
                    best = (family, value)
            family = best[0]
            pipe = make_pipeline(estimator(family, problem, threads), numbers, categories)
            run_id = store.start_run(exp_id, "full: " + family, dict(_params(pipe), family=family))
            pipe.fit(X_train, y_train)
            score = score_of(problem, y_test, pipe.predict(X_test))
            store.log_model(run_id, pipe, art_dir)
            store.end_run(run_id, {metric: score, "cv_" + metric: best[1]})
            log.info("Chosen: %s, hold-out %s %.6g", family, metric, score)
            out.update(score=score, log_exp_full_final_run_id=run_id)
        if config.get("build_for_excel"):
            tree = make_pipeline(excel_estimator(problem), numbers, categories, scale=False)
            run_id = store.start_run(exp_id, "excel: decision_tree", dict(_params(tree), family="decision_tree"))
            tree.fit(X_train, y_train)
            excel_score = score_of(problem, y_test, tree.predict(X_test))
            store.log_model(run_id, tree, art_dir)
            store.end_run(run_id, {metric: excel_score})
            log.info("Excel model: hold-out %s %.6g", metric, excel_score)
            out.update(excel_score=excel_score, log_exp_excel_final_run_id=run_id)
            rows = config.get("excel_rows_to_export")
            rows = excel.DEFAULT_ROWS if rows is None else rows
            excel.write_model(os.path.join(folder, registry_xl_name()), tree, X_test.head(rows),
                              y_test.head(rows), target, config["model_name"], problem, excel_score)
    store.close()
    conf = model_conf(config, out)
    with open(os.path.join(folder, CONF_FILE), "w", encoding="utf-8") as f:
        json.dump(conf, f, indent=2, ensure_ascii=False)
    notebook.write_notebook(os.path.join(folder, notebook.NOTEBOOK_NAME), dict(config, **out), conf)
    return out


def registry_xl_name():
    return "xl_model.xlsx"


def model_conf(config, out):
    run = out.get("log_exp_full_final_run_id") or out.get("log_exp_excel_final_run_id")
    excel_run = out.get("log_exp_excel_final_run_id")
    return {"name": config["model_name"], "desc": config.get("model_desc"), "contact": config.get("user_name"),
            "predicted_label_name": config["target"] + "_predicted", "features_list": out["features_list"],
            "features_help_list": [], "model_uri": "runs:/%s/model" % run,
            "excel_model_uri": "runs:/%s/model" % excel_run if excel_run else None,
            "tracking_uri": config.get("log_db_conn_str") or None,
            "problem_type": str(config["problem_type"]).upper(), "target": config["target"]}


def main(argv):
    build_id = argv[1] if len(argv) > 1 else ""
    limit = int(os.environ.get("HALVORA_BUILD_TIME_LIMIT_SEC") or 14400)
    store = registry.open_store()
    record = store.build(build_id)
    if record is None or record["state"] != "QUEUED":
        return 0
    config = record["config"]
    deadline = registry.now_ms() + limit * 1000
    if not store.update_build(build_id, only_from=("QUEUED",), state="RUNNING", pid=os.getpid(),
                              pid_start=registry.process_start(os.getpid()), _deadline_ms=deadline, _limit_sec=limit):
        return 0
    from hlv_engine.node.paths import NodePaths
    folder = NodePaths(registry.node_home()).to_local(config["model_dir"])
    log = logging.getLogger("hlv_engine.build")
    handler = logging.FileHandler(os.path.join(folder, LOG_FILE), encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    n_jobs = max(1, int(os.environ.get("HALVORA_BUILD_THREADS") or 1))
    log.info("Build %s of '%s' started (process %d, %d threads, time limit %d s)", build_id,
             config["model_name"], os.getpid(), n_jobs, limit)
    try:
        out = run_build(config, folder, n_jobs, log)
    except Exception as e:  # noqa: BLE001 -- every failure ends the record
        log.exception("The build failed")
        text = str(e) if isinstance(e, registry.RegistryError) else "%s: %s" % (type(e).__name__, e)
        store.update_build(build_id, only_from=("RUNNING",), state="FAILED", state_msg=text)
        return 1
    store.update_build(build_id, only_from=("RUNNING",), state="COMPLETED", **out)
    log.info("Build %s completed", build_id)
    return 0


if __name__ == "__main__":
    # Run as the module itself, never as __main__, so nothing pickled names __main__.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    from hlv_engine.models import build as _self
    sys.exit(_self.main(sys.argv))
