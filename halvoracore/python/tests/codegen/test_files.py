"""Exported files: names, templates, golden examples, and the safe forms of names, values and secrets."""

import ast
import importlib
import json
import os
import shutil
import sys

import nbformat
import pytest

from codegen_support import load_step, run_library, step
from hlv_engine import codegen
from hlv_engine.codegen.common import CodegenError, check_dag_id, comment, module_name

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")

STEPS = [
    step("SORT", COLUMN_LIST=["price"], ASCENDING_LIST=[False]),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["price"],
         HANDLE_MISSING_CUSTOM_VALUE=None),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="qty", COLUMN_TYPE="Integer"),
    step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"price": ["sum", "mad"], "qty": ["max"]}),
]


@pytest.fixture
def in_golden_dir(monkeypatch):
    monkeypatch.chdir(GOLDEN)
    return GOLDEN


@pytest.mark.parametrize("prefix,expected", [
    ("sales", "sales"),
    ("my sales*", "my_sales_"),
    ("../../etc/passwd", "______etc_passwd"),
    ("a\\b/c", "a_b_c"),
    ("2020 report", "_2020_report"),
    ("Prévisions", "Pr_visions"),
    ("", "worksheet"),
])
def test_module_names_hold_only_identifier_characters(prefix, expected):
    assert module_name(prefix) == expected


@pytest.mark.parametrize("dag_id", ["a b", "x');import os;#", "../x", "a/b", "", "é", "x\ny", "a" * 251])
def test_dag_ids_outside_the_airflow_set_are_refused(dag_id):
    with pytest.raises(CodegenError, match="DAG id"):
        check_dag_id(dag_id)


def test_dag_ids_of_the_airflow_set_pass():
    assert check_dag_id("Sales.prep-2_x") == "Sales.prep-2_x"


def test_files_never_leave_the_target_folder(in_golden_dir, tmp_path):
    out = tmp_path / "code_export"
    steps = [load_step("sales.csv")] + STEPS[:1]
    paths = codegen.generate(steps, "PANDAS", ["JUPYTER", "PYTHON_LIB", "AIRFLOW"], "../../evil/x", str(out),
                             dag_id="d")
    assert [os.path.basename(p) for p in paths] == ["______evil_x_pandas.ipynb", "______evil_x_pandas.py",
                                                    "______evil_x_pandas_dag.py"]
    assert all(os.path.dirname(p) == str(out) for p in paths)
    assert sorted(os.listdir(str(tmp_path))) == ["code_export"]


def test_a_bad_dag_id_writes_nothing(in_golden_dir, tmp_path):
    with pytest.raises(CodegenError, match="DAG id"):
        codegen.generate([load_step("sales.csv")], "PANDAS", ["AIRFLOW"], "s", str(tmp_path),
                         dag_id="x\"); import os #")
    assert os.listdir(str(tmp_path)) == []


def test_unknown_engine_and_template_fail_clearly(in_golden_dir, tmp_path):
    with pytest.raises(CodegenError, match="engine"):
        codegen.generate([load_step("sales.csv")], "POLARS", ["PYTHON_LIB"], "s", str(tmp_path))
    with pytest.raises(CodegenError, match="template"):
        codegen.generate([load_step("sales.csv")], "PANDAS", ["WORD"], "s", str(tmp_path))


@pytest.mark.parametrize("text", ["x\nimport os", "x\rimport os", "x\x0bimport os", "x\x0cimport os",
                                  "x\u2028import os", "x\u2029import os", "x\x85import os", "x\r\nimport os"])
def test_every_line_break_of_a_comment_starts_a_comment_line(text):
    lines = comment(text)
    assert len(lines) == 2 and all(line.startswith("# ") for line in lines)
    assert "\n".join(lines).splitlines() == lines


def test_comment_neutralises_controls():
    (line,) = comment("a\x00b\x1b[2J\u202e")
    assert "\x00" not in line and "\x1b" not in line and "\u202e" not in line
    compile(line, "<c>", "exec")


def _only_our_imports(path):
    tree = ast.parse(open(path, encoding="utf-8").read())
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            names.add(node.module)
    return names


def test_user_texts_stay_inert(in_golden_dir, tmp_path):
    evil = "\"\"\"\nimport os\nos.system('touch PWNED')\n'''"
    steps = [load_step("sales.csv"),
             step("RENAME_COLUMN", FROM_COLUMN_NAME="city", TO_COLUMN_NAME=evil),
             step("UPDATE_COLUMN", COLUMN_NAME="qty", OLD_VALUE=3.0, NEW_VALUE=5),
             step("UPDATE_COLUMN", COLUMN_NAME=evil, OLD_VALUE="London",
                  NEW_VALUE="') or __import__('os').system('touch PWNED') or ('"),
             step("ONE_HOT", COLUMN_NAME=evil, COLUMN_PREFIX="p\nimport os")]
    paths = codegen.generate(steps, "PANDAS", ["PYTHON_LIB", "JUPYTER", "AIRFLOW"], "inert", str(tmp_path),
                             user_name="ann\nimport os", worksheet_name="w\u2028import os", dag_id="inert",
                             params={"instance_name": "n\nimport os"})
    lib, nb_path, dag_path = paths
    for p in (lib, dag_path):
        assert "os" not in _only_our_imports(p)
    df = run_library(lib)
    assert not os.path.exists(os.path.join(GOLDEN, "PWNED")) and not os.path.exists("PWNED")
    assert evil in df.columns
    assert "') or __import__('os').system('touch PWNED') or ('" in set(df[evil])
    nb = json.load(open(nb_path, encoding="utf-8"))
    for cell in nb["cells"]:
        if cell["cell_type"] == "code":
            assert "os" not in {n for node in ast.walk(ast.parse("".join(cell["source"])))
                                if isinstance(node, ast.Import) for n in (a.name for a in node.names)}


def test_filter_text_stays_inert(in_golden_dir, tmp_path):
    pytest.importorskip("hlv_native")
    steps = [load_step("sales.csv"),
             step("RUN_FILTER", FILTER_EXPRESSION="col[city] == 'London'\nimport os\n or col[price] > 1")]
    try:
        lib = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "f", str(tmp_path))[0]
    except CodegenError:
        return  # refused by the parser: also inert
    assert "os" not in _only_our_imports(lib)


def test_secrets_never_reach_the_code(tmp_path):
    s3 = {"conn_conf_type": "S3ConnConf", "s3_bucket": "b", "s3_keys": ["k/data.csv"],
          "aws_access_key_id": "AKIAEXAMPLE", "aws_secret_access_key": "s3cr3t-value",
          "credential_ref": "cred-1", "sampling_method": "Top", "sample_size": 10}
    db = {"conn_conf_type": "PostgreSQLConnConf", "sql_query": "select * from t where name = 'x'",
          "host": "db", "user": "u", "password": "pa55word", "credential_ref": "cred-2"}
    frame = __import__("pandas").DataFrame({"a": [1, 2]})
    for conf, word, engine in ((s3, "environment", "PANDAS"), (db, "HALVORA_POSTGRESQL_1_URL", "PANDAS"),
                               (db, "HALVORA_POSTGRESQL_1_URL", "RAPIDS")):
        steps = [{"step_type": "LOAD", "step_params": {"CONN_CONF": conf}}]
        paths = codegen.generate(steps, engine, ["PYTHON_LIB", "JUPYTER"], "sec", str(tmp_path / engine / word),
                                 original_df=frame)
        for p in paths:
            text = open(p, encoding="utf-8").read()
            assert "s3cr3t" not in text and "pa55word" not in text and "AKIA" not in text
            assert word in text
            compile(text, p, "exec") if p.endswith(".py") else None


def test_notebook_is_valid_nbformat(in_golden_dir, tmp_path):
    path = codegen.generate([load_step("sales.csv")] + STEPS, "PANDAS", ["JUPYTER"], "nb", str(tmp_path))[0]
    nb = nbformat.read(path, as_version=4)
    nbformat.validate(nb)
    code = [c for c in nb.cells if c.cell_type == "code"]
    assert code[-len(STEPS) - 1].source.startswith("# 2) Sort by price (Z to A)")


def test_dag_imports_the_library_and_registers_its_id(in_golden_dir, tmp_path):
    paths = codegen.generate([load_step("sales.csv")] + STEPS, "PANDAS", ["AIRFLOW"], "daily sales",
                             str(tmp_path), user_name="ann", dag_id="daily.sales-1",
                             params={"region_name": "eu-west-1", "disk_size": 10})
    assert [os.path.basename(p) for p in paths] == ["daily_sales_pandas_dag.py", "daily_sales_pandas.py"]
    text = open(paths[0], encoding="utf-8").read()
    assert "#   region_name: 'eu-west-1'" in text and "#   disk_size: 10" in text
    sys.path[:0] = [os.path.join(HERE, "support"), str(tmp_path)]
    try:
        airflow = importlib.import_module("airflow")
        before = len(airflow.created)
        mod = importlib.import_module("daily_sales_pandas_dag")
        dag = airflow.created[before]
        assert dag.dag_id == "daily.sales-1"
        assert dag.kwargs["default_args"]["owner"] == "ann"
        assert [t.task_id for t in dag.tasks] == ["run_data_prep"]
        dag.tasks[0].python_callable()
        assert mod.run().shape == (4, 4)
    finally:
        del sys.path[:2]
        for m in ("daily_sales_pandas_dag", "daily_sales_pandas", "airflow", "airflow.operators",
                  "airflow.operators.python"):
            sys.modules.pop(m, None)


def test_golden_examples(in_golden_dir, tmp_path):
    """One file of each template, as a user gets it (HALVORA_UPDATE_GOLDEN=1 rewrites them)."""
    steps = [load_step("sales.csv", "Random", 5, seed=42),
             step("RUN_FILTER", FILTER_EXPRESSION="col[price] > 3 and\ncol[city] != ['Rome', BLANK]"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="city code", FORMULA_EXPRESSION="UPPER(LEFT(col[city], 3))")] + STEPS
    paths = codegen.generate(steps, "PANDAS", ["JUPYTER", "PYTHON_LIB", "AIRFLOW"], "sales", str(tmp_path),
                             user_name="ann", dag_id="sales_prep", exported_at="2026-01-01",
                             params={"region_name": "eu-west-1", "instance_type_name": "t3.large",
                                     "disk_size": 10, "instance_name": "node 1"})
    for p in paths:
        golden = os.path.join(GOLDEN, os.path.basename(p))
        if os.environ.get("HALVORA_UPDATE_GOLDEN"):
            shutil.copyfile(p, golden)
        with open(p, encoding="utf-8") as a, open(golden, encoding="utf-8") as b:
            assert a.read() == b.read(), os.path.basename(p)
