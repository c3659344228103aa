"""One pure function per step kind: frame and parameters in, new frame out.
A frame handed in is never changed; grids and charts still hold it.

The families live in their own modules; kinds holds the table of kinds."""
import traceback

import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.frame.meta import frame_meta
from hlv_engine.io import load

from . import columns, group_by, join, missing, predict, sort, values
from .common import param
from .custom_code import run_code
from .filter import run_filter
from .formula import run_formula
from .kinds import carries_code, display_name


def load_step(df, params, ctx):
    frame, _ = load.read_source(param(params, "CONN_CONF"), ctx.get("on_node", False),
                                pickle_consent=ctx.get("pickle_consent") or (),
                                source_check=ctx.get("source_check"))
    return frame, f"Loaded {len(frame):,} rows"


def save_step(df, params, ctx):
    return df, "Saved"


STEP_FUNCTIONS = {
    "LOAD": load_step, "SAVE": save_step, "SORT": sort.sort, "RUN_FILTER": run_filter,
    "RUN_FORMULA": run_formula, "RUN_CODE": run_code, "UPDATE_COLUMN": values.update_column,
    "HANDLE_MISSING": missing.handle_missing, "CHANGE_COLUMN_TYPE": columns.change_column_type,
    "SPLIT_COLUMN": columns.split_column, "ONE_HOT": columns.one_hot, "CATEGORICAL_MAP": columns.categorical_map,
    "GROUP_BY": group_by.group_by, "RENAME_COLUMN": columns.rename_column, "DELETE_COLUMNS": columns.delete_columns,
    "JOIN": join.join, "NODE_PREDICT": predict.node_predict,
}


def run_step(df, step, context=None):
    ctx = context or {}
    if not isinstance(step, dict):
        raise EngineError("The step is missing")
    kind = step.get("step_type")
    fn = STEP_FUNCTIONS.get(kind)
    if fn is None:
        raise EngineError(f"Unknown step kind '{kind}'")
    name = display_name(kind)
    if df is None and kind != "LOAD":
        raise EngineError(f"{name} failed: there is no data")
    try:
        out, msg = fn(df, step.get("step_params") or {}, ctx)
    except EngineError as e:
        text = str(e)
        raise EngineError(f"{name} failed: {text[:1].lower() + text[1:]}") from e
    except Exception as e:
        raise EngineError(f"{name} failed: {e}") from e
    if not isinstance(out, pd.DataFrame):
        raise EngineError(f"{name} failed: the result is not a data frame")
    return {"df": out, "msg": msg, "meta": frame_meta(out)}


def run_steps(df, steps, context=None, stop_at_code=False):
    results, applied, pending = [], [], []
    steps = list(steps or [])
    for i, step in enumerate(steps):
        if stop_at_code and carries_code(step):
            pending = steps[i:]
            break
        try:
            r = run_step(df, step, context)
        except EngineError as e:
            details = "".join(traceback.format_exception(type(e), e, e.__traceback__))
            results.append({"success": False, "msg": str(e), "details": details})
            continue
        df = r["df"]
        applied.append(step)
        results.append({"success": True, "msg": r["msg"], "details": ""})
    return {"df": df, "results": results, "applied": applied, "pending": pending}
