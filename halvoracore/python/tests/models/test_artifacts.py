"""What a build leaves for people: the Excel model, recalculated by
LibreOffice against the tree's own predictions; the notebook, run by
nbclient; the index page."""
import os
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

from hlv_engine.models import build, excel, registry

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")


def recalculated(path, tmp_path):
    """The "Model" sheet as LibreOffice computes it."""
    out = tmp_path / "calc"
    profile = tmp_path / "lo-profile"
    subprocess.run([SOFFICE, "-env:UserInstallation=file://%s" % profile, "--headless", "--calc", "--convert-to",
                    "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,1", "--outdir",
                    str(out), str(path)], check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
    produced = [f for f in os.listdir(out) if f.endswith(".csv")]
    assert produced, os.listdir(out)
    model_csv = [f for f in produced if "Model" in f] or produced
    return pd.read_csv(out / sorted(model_csv)[0], keep_default_na=False)


needs_soffice = pytest.mark.skipif(SOFFICE is None, reason="LibreOffice (libreoffice-calc-nogui) is not installed")


@needs_soffice
def test_the_excel_tree_computes_what_the_tree_predicts(tmp_path):
    rng = np.random.default_rng(3)
    n = 400
    colour = rng.choice(["red", "Red", "blue", 'say "hi"', "=1+1"], n)
    size = rng.normal(10, 3, n)
    flag = rng.random(n) < 0.4
    level = pd.Categorical(rng.choice(["low", "mid", "high"], n))
    y = np.where((colour == "red") & (size > 9), "yes", np.where(flag, "maybe", "no"))
    df = pd.DataFrame({"colour": pd.array(colour, dtype="string"), "size": size, "flag": flag, "level": level,
                       "y": y})
    df.loc[::7, "size"] = np.nan
    df.loc[::11, "colour"] = pd.NA
    nums, bools, cats, _ = build.select_features(df, "y")
    features = [c for c in df.columns if c in nums + bools + cats]
    tree = build.make_pipeline(build.excel_estimator("CLASSIFICATION"), nums + bools, cats, scale=False)
    tree.fit(df[features], df["y"])
    rows = df.head(120)
    path = tmp_path / "xl_model.xlsx"
    excel.write_model(path, tree, rows[features], rows["y"], "y", "m", "CLASSIFICATION", 0.9)
    sheet = recalculated(path, tmp_path)
    assert list(sheet["y_predicted"]) == list(tree.predict(rows[features]))
    # texts stay texts, never formulas
    assert "=1+1" in set(sheet["colour"])


@needs_soffice
def test_the_builds_excel_model_and_notebook(built_iris, tmp_path):
    import nbformat
    from nbclient import NotebookClient
    from traitlets.config import Config
    node, rec = built_iris
    folder = node.home / "models/iris_csv_target/v1"
    tree = registry.load_model("runs:/%s/model" % rec["log_exp_excel_final_run_id"])
    sheet = recalculated(folder / "xl_model.xlsx", tmp_path)
    features = rec["features_list"]
    assert len(sheet) == 30
    assert list(sheet["target_predicted"]) == list(tree.predict(sheet[features]))
    nb = nbformat.read(folder / "model.ipynb", as_version=4)
    # The kernel's channels on local sockets of this test's own: free TCP
    # ports picked before the kernel binds them can be taken meanwhile by the
    # tests running beside it. The path is absolute, as the kernel runs in
    # the model's folder.
    ipc = Config({"KernelManager": {"transport": "ipc", "ip": str(tmp_path / "kernel")}})
    NotebookClient(nb, timeout=300, kernel_name="python3", resources={"metadata": {"path": str(folder)}},
                   config=ipc).execute()
    printed = "".join(o.get("text", "") for c in nb.cells if c.cell_type == "code" for o in c.get("outputs", []))
    assert "Hold-out accuracy of runs:/%s/model: %.6g" % (rec["log_exp_full_final_run_id"], rec["score"]) in printed


def test_the_index_page_escapes_names_and_has_its_fragments(node):
    with registry.open_store() as s:
        exp = s.experiment_id("<b>exp</b>")
        run = s.start_run(exp, "<script>x</script>", {"p": "<i>"})
        s.end_run(run, {"accuracy": 0.5})
        s.register("<img src=x onerror=alert(1)>", run)
    page = (node.home / "models" / "index.html").read_text(encoding="utf-8")
    assert "<img" not in page and "<script" not in page and "<b>" not in page and "<i>" not in page
    assert "&lt;img src=x onerror=alert(1)&gt;" in page
    assert 'id="/models"' in page and 'id="/experiments/%s/runs/%s"' % (exp, run) in page
    assert 'href="#/experiments/%s/runs/%s"' % (exp, run) in page
