"""The three file templates: a Jupyter notebook, a Python library module and an Airflow DAG."""

import ast
import html
import json
from dataclasses import dataclass, field

from .common import comment, indent_code, lit, one_line

ENGINE_TITLES = {"PANDAS": "pandas", "DASK": "Dask", "RAPIDS": "RAPIDS (cuDF)",
                 "RAPIDS_MULTI": "RAPIDS multi-GPU (dask-cuDF)", "SPARK": "Spark"}


@dataclass
class Program:
    engine: str
    worksheet_name: str
    user_name: str
    exported_at: str
    imports: list
    constants: list          # [(name, literal text, [comment lines])]
    helpers: list            # [code]
    load_lines: list         # statements reading `source` into df (library form)
    nb_load_lines: list      # the same reading SOURCE (notebook form)
    steps: list              # [(title, code, user_code)]
    setup_lines: list = field(default_factory=list)   # e.g. the Spark session, before the load
    summary: str = "print(df.head())"
    databases: list = field(default_factory=list)     # header lines: the variables databases are reached by


def _header(p, what):
    lines = comment("Data preparation steps of worksheet %s: %s for %s."
                    % (one_line(p.worksheet_name), what, ENGINE_TITLES[p.engine]))
    if p.user_name:
        lines += comment("Exported for %s on %s." % (one_line(p.user_name), p.exported_at))
    else:
        lines += comment("Exported on %s." % p.exported_at)
    if p.databases:
        lines += ["#"] + p.databases
    return lines


def _constants(p):
    out = []
    for name, value, notes in p.constants:
        out.extend(notes)
        out.append("%s = %s" % (name, value))
    return out


def _nestable(code):
    # "import *" is refused inside a function, so such user code stays at module level
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return True
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and any(a.name == "*" for a in node.names):
            return False
    return True


def _step_comment(n, title):
    """n counts the steps after the load; the Steps review counts the load as 1."""
    return comment("%d) %s" % (n + 1, title))


def library(p, module):
    """The module text: SOURCE and SAMPLE at the top, load(), prepare(df) and run(source=SOURCE)."""
    out = ['"""Data preparation steps exported from the studio; run() gives the prepared frame."""', ""]
    out += _header(p, "a library")
    out.append("")
    out += _unique(p.imports)
    out.append("")
    out += _constants(p)
    for h in p.helpers:
        out += ["", ""] + h.rstrip("\n").split("\n")
    hoisted = [(n, title, code) for n, (title, code, user) in enumerate(p.steps, start=1)
               if user and not _nestable(code)]
    for n, title, code in hoisted:
        out += ["", ""] + _step_comment(n, title) + ["# (kept at module level: it imports with *)"]
        out += _user_part(code)
    out += ["", "", "def load(source=SOURCE):", '    """Reads the source as the worksheet did."""']
    out += ["    " + line if line else "" for line in p.setup_lines]
    out += ["    " + line if line else "" for line in p.load_lines]
    out += ["    return df", "", "", "def prepare(df):", '    """The worksheet\'s steps, in order."""']
    out += ["    " + line if line else "" for line in p.setup_lines]
    hoisted_no = {n for n, _t, _c in hoisted}
    for n, (title, code, user) in enumerate(p.steps, start=1):
        out += ["    " + c for c in _step_comment(n, title)]
        body = _call_part(code) if n in hoisted_no else code
        out.append(indent_code(body))
        out.append("")
    out += ["    return df", "", "", "def run(source=SOURCE):",
            '    """Reads the source and applies the steps; returns the prepared frame."""',
            "    return prepare(load(source))", "", "",
            'if __name__ == "__main__":',
            "    df = run()",
            "    " + p.summary, ""]
    return "\n".join(out)


def _user_part(code):
    """The user's definitions of a custom-code block (all but its last statement, the call)."""
    lines = code.split("\n")
    return lines[:-1]


def _call_part(code):
    return code.split("\n")[-1]


def notebook(p):
    """The notebook as JSON text (nbformat 4); its cells run top to bottom in one namespace."""
    cells = []
    title = html.escape(one_line(p.worksheet_name), quote=False)
    for ch in "\\`*_{}[]()#+-.!|":
        title = title.replace(ch, "\\" + ch)
    md = ["# Data preparation: %s" % title, "",
          "Steps exported for %s. Set `SAMPLE = None` to process all rows." % ENGINE_TITLES[p.engine]]
    cells.append(_cell("markdown", "\n".join(md)))
    cells.append(_cell("code", "\n".join(_header(p, "a notebook") + [""] + _unique(p.imports))))
    cells.append(_cell("code", "\n".join(_constants(p))))
    if p.helpers:
        cells.append(_cell("code", "\n\n\n".join(h.rstrip("\n") for h in p.helpers)))
    cells.append(_cell("code", "\n".join(["# Load the data"] + p.setup_lines + p.nb_load_lines + ["df"])))
    for n, (title, code, _user) in enumerate(p.steps, start=1):
        cells.append(_cell("code", "\n".join(_step_comment(n, title) + [code])))
    cells.append(_cell("code", "\n".join(["# The prepared data", p.summary.replace("print(", "display(")
                                          if p.summary.startswith("print(") else p.summary])))
    for i, c in enumerate(cells, start=1):
        c["id"] = "cell-%d" % i
    nb = {
        "cells": cells,
        "metadata": {
            "kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"},
            "language_info": {"name": "python"},
        },
        "nbformat": 4,
        "nbformat_minor": 5,
    }
    return json.dumps(nb, indent=1, ensure_ascii=False) + "\n"


def _cell(kind, text):
    lines = text.split("\n")
    src = [line + "\n" for line in lines[:-1]] + [lines[-1]]
    cell = {"cell_type": kind, "metadata": {}, "source": src}
    if kind == "code":
        cell["execution_count"] = None
        cell["outputs"] = []
    return cell


def dag(p, library_module, dag_id, params=None):
    """An Airflow DAG file that imports the library module and runs it as one task."""
    out = _header(p, "an Airflow job")
    out += comment("It runs %s.run(); keep that module beside this file in the DAG folder." % library_module)
    if params:
        out.append("#")
        out.append("# Settings of the cloud node the code was exported on:")
        for k, v in params.items():
            out += comment("  %s: %s" % (k, lit(v) if _is_literal(v) else str(v)))
    out += ["", "from datetime import datetime", "", "from airflow import DAG",
            "from airflow.operators.python import PythonOperator", "",
            "from %s import run" % library_module, "", "",
            "def run_data_prep():", '    """Runs the data preparation steps."""', "    df = run()",
            "    " + p.summary, "", "",
            "with DAG(",
            "    dag_id=%s," % lit(dag_id),
            "    default_args={\"owner\": %s}," % lit(p.user_name or "airflow"),
            "    start_date=datetime(2024, 1, 1),",
            "    schedule=None,",
            "    catchup=False,",
            ") as dag:",
            "    PythonOperator(task_id=\"run_data_prep\", python_callable=run_data_prep)", ""]
    return "\n".join(out)


def _is_literal(v):
    try:
        lit(v)
        return True
    except ValueError:
        return False


def _unique(lines):
    seen, out = set(), []
    for line in lines:
        if line not in seen:
            seen.add(line)
            out.append(line)
    return out
