"""Code export: a worksheet's recorded steps as runnable code.

generate() writes, for one engine (PANDAS, DASK, RAPIDS, RAPIDS_MULTI, SPARK)
and each asked template, one file:

    JUPYTER     <module>_<engine>.ipynb     a notebook, one cell per step
    PYTHON_LIB  <module>_<engine>.py        SOURCE = ..., SAMPLE = ..., run(source=SOURCE)
    AIRFLOW     <module>_<engine>_dag.py    a DAG that imports the library (written with it)

<module> is the file prefix reduced to [A-Za-z0-9_], so names stay inside the
target folder and the DAG's import works. Values reach the code only as
literals and user texts only as "# " comment lines; secrets are never written
(readers take them from the environment). Each step's code is written against
the frame the worksheet had before it, tracked through the engine's own step
functions, so column names and dtypes are those of the worksheet.

The Dask translation lives in dask_code; the node runs it too (node.dask_steps).
"""

import datetime
import os

from .common import CodegenError, TEMPLATES, check_dag_id, engine_name, module_name
from .generator import Generation
from .source import databases_header
from . import templates

__all__ = ["generate", "CodegenError", "file_names", "build_program"]


def _writer(engine):
    if engine == "PANDAS":
        from .pandas_code import PandasWriter
        return PandasWriter
    if engine == "DASK":
        from .dask_code import DaskWriter
        return DaskWriter
    try:
        if engine == "RAPIDS":
            from .rapids_code import CudfWriter
            return CudfWriter
        if engine == "RAPIDS_MULTI":
            from .rapids_code import DaskCudfWriter
            return DaskCudfWriter
        from .spark_code import SparkWriter
        return SparkWriter
    except ImportError:
        raise CodegenError("Code export for %s is not available in this build" % engine) from None


def file_names(file_prefix, engine, worksheet_name=None):
    """{template: file name} for one engine."""
    base = "%s_%s" % (module_name(file_prefix, module_name(worksheet_name or "worksheet")),
                      engine_name(engine).lower())
    return {"JUPYTER": base + ".ipynb", "PYTHON_LIB": base + ".py", "AIRFLOW": base + "_dag.py"}


def build_program(step_dicts, engine, worksheet_name="", user_name="", original_df=None,
                  context=None, on_node=True, data_file=None, exported_at=None):
    """The Program (see templates) for the steps, and the Generation that tracked them."""
    engine = engine_name(engine)
    writer_class = _writer(engine)
    gen = Generation(step_dicts, writer_class, original_df=original_df, context=context,
                     on_node=on_node, data_file=data_file)
    blocks = gen.run()
    w = gen.writer
    src = gen.source
    imports = list(w.imports())
    helpers = {}
    steps = []
    for _step, b in blocks:
        for i in b.imports:
            imports.append(i)
        helpers.update(b.helpers)
        steps.append((b.title, b.code, b.user_code))
    imports += w.source_imports(src)
    for r in gen.right:
        imports += w.source_imports(r.src)
    # the load's helpers first: a join's may be the same ones
    helpers = dict(w.source_helpers(src), **helpers)
    constants = w.source_constants(src)
    for name, (value, notes) in gen.constants.items():
        constants.append((name, value, notes))
    p = templates.Program(
        engine=engine, worksheet_name=worksheet_name or "", user_name=user_name or "",
        exported_at=exported_at or datetime.date.today().isoformat(),
        imports=_ordered_imports(imports), constants=constants, helpers=list(helpers.values()),
        load_lines=w.load_lines(src, "source"), nb_load_lines=w.load_lines(src, "SOURCE"),
        steps=steps, setup_lines=list(w.setup_lines()), summary=w.summary(),
        databases=databases_header(list(gen.databases.values())))
    return p, gen


def _ordered_imports(lines):
    seen, plain, froms = set(), [], []
    for line in lines:
        if line in seen:
            continue
        seen.add(line)
        (froms if line.startswith("from ") else plain).append(line)
    return plain + froms


def generate(step_dicts, engine, template_list, file_prefix, out_dir, user_name=None, params=None,
             dag_id=None, worksheet_name=None, original_df=None, context=None, on_node=True,
             exported_at=None):
    """Writes one file per template into out_dir and returns their paths, in template order.

    step_dicts: the worksheet's steps in dict form, LOAD first. original_df:
    the worksheet's loaded frame (written beside the code when its source is
    gone). context: as for the engine's run_steps ("frames" of open
    worksheets) plus "sources": {ws_uuid: that worksheet's LOAD conn conf}
    for joins with in-memory worksheets.
    """
    engine = engine_name(engine)
    asked = []
    for t in template_list or []:
        t = str(getattr(t, "name", t)).upper()
        if t not in TEMPLATES:
            raise CodegenError("Unknown code template %r" % (t,))
        if t not in asked:
            asked.append(t)
    if not asked:
        raise CodegenError("No code template was chosen")
    if "AIRFLOW" in asked:
        check_dag_id(dag_id) if dag_id is not None else None
    names = file_names(file_prefix, engine, worksheet_name)
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    data_file = os.path.join(out_dir, names["PYTHON_LIB"][:-3] + "_data.csv")
    program, gen = build_program(step_dicts, engine, worksheet_name or file_prefix or "", user_name,
                                 original_df, context, on_node, data_file, exported_at)
    written = []
    data_paths = []
    for name, src in gen.beside.items():
        path = os.path.join(out_dir, name)
        _write_atomic(path, None, frame=src.frame)
        data_paths.append(path)
    lib_module = names["PYTHON_LIB"][:-3]
    for t in asked:
        if t == "JUPYTER":
            text = templates.notebook(program)
        elif t == "PYTHON_LIB":
            text = templates.library(program, lib_module)
        else:
            text = templates.dag(program, lib_module, dag_id if dag_id is not None else lib_module, params)
        path = os.path.join(out_dir, names[t])
        _write_atomic(path, text)
        written.append(path)
    if "AIRFLOW" in asked and "PYTHON_LIB" not in asked:
        # the DAG imports the library, so it is always written with it
        path = os.path.join(out_dir, names["PYTHON_LIB"])
        _write_atomic(path, templates.library(program, lib_module))
        written.append(path)
    return written + data_paths


def _write_atomic(path, text, frame=None):
    tmp = path + ".tmp"
    if frame is not None:
        from hlv_engine.io import csv_write
        csv_write.write(frame, tmp)
    else:
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    os.replace(tmp, path)
