"""model.ipynb of a build: it loads the build's sample and model through the
node's registry and prints the hold-out score again. It runs where the node's
model key is (the node's Jupyter, a worker)."""
import os

import nbformat

NOTEBOOK_NAME = "model.ipynb"


def write_notebook(path, config, conf):
    problem = str(config["problem_type"]).upper()
    metric = "accuracy" if problem == "CLASSIFICATION" else "mean absolute error"
    setup = "\n".join([
        "import os",
        "from hlv_engine.models import build, registry",
        "",
        "# This notebook's folder: the build's model folder on the node.",
        "FOLDER = os.path.abspath(\"\")",
        "MODEL_URI = %r" % conf["model_uri"],
        "STORE = %r" % conf.get("tracking_uri"),
        "TARGET = %r" % config["target"],
        "FEATURES = %r" % list(config["features_list"]),
        "PROBLEM_TYPE = %r" % problem,
        "SAMPLE_DTYPES = %r" % dict((config.get("_build") or {}).get("sample_dtypes") or {}),
    ])
    score = "\n".join([
        "model = registry.load_model(MODEL_URI, STORE)",
        "X_test, y_test = build.holdout(FOLDER, TARGET, FEATURES, PROBLEM_TYPE, SAMPLE_DTYPES)",
        "score = build.score_of(PROBLEM_TYPE, y_test, model.predict(X_test))",
        "print(\"Hold-out %s of %%s: %%.6g\" %% (MODEL_URI, score))" % metric,
    ])
    nb = nbformat.v4.new_notebook()
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    nb.cells = [
        nbformat.v4.new_markdown_cell("# %s\n\n%s model of `%s`, built on this node. The cells below load its "
                                      "training sample and model and compute the hold-out %s again."
                                      % (_md(config["model_name"]), problem.capitalize(), _md(config["target"]),
                                         metric)),
        nbformat.v4.new_code_cell(setup),
        nbformat.v4.new_code_cell(score),
        nbformat.v4.new_code_cell("model"),
    ]
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        nbformat.write(nb, f)
    os.replace(tmp, path)


def _md(text):
    return "".join("\\" + c if c in "\\`*_[]<>#" else c for c in str(text))
