"""Steps whose work is written in a language: RUN_FILTER and RUN_FORMULA in
the studio's own (parsed, never run as Python), RUN_CODE in the user's
Python."""
import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.lang.filter_eval import apply_filter
from hlv_engine.lang.formula_eval import apply_formula
from hlv_engine.usercode.custom_code import run_code_step

from .common import param


def run_filter(df, params, ctx):
    text = param(params, "FILTER_EXPRESSION")
    if not isinstance(text, str) or not text.strip():
        raise EngineError("the filter is empty")
    out = apply_filter(df, text)
    return out, f"Filter kept {len(out):,} of {len(df):,} rows"


def run_formula(df, params, ctx):
    name = param(params, "NEW_COLUMN_NAME")
    text = param(params, "FORMULA_EXPRESSION")
    if not isinstance(name, str) or name == "":
        raise EngineError("the new column has no name")
    if not isinstance(text, str) or not text.strip():
        raise EngineError("the formula is empty")
    out = apply_formula(df, name, text, list(param(params, "UDF_DEF_CODE_LIST") or []))
    return out, f"Formula written to column {name}"


def run_code(df, params, ctx):
    out = run_code_step(df, dict(params or {}))
    if not isinstance(out, pd.DataFrame):
        raise EngineError("the code did not return a data frame")
    return out, "Custom code applied"
