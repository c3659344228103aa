"""RUN_FORMULA: a column computed by a formula in the studio's own language
(parsed, never run as Python), calling the user's functions where it names them."""
from hlv_engine.errors import EngineError
from hlv_engine.lang.formula_eval import apply_formula

from .common import param


def run_formula(df, params, ctx):
    name = param(params, "NEW_COLUMN_NAME")
    text = param(params, "FORMULA_EXPRESSION")
    if not isinstance(name, str) or name == "":
        raise EngineError("the new column has no name")
    if not isinstance(text, str) or not text.strip():
        raise EngineError("the formula is empty")
    out = apply_formula(df, name, text, list(param(params, "UDF_DEF_CODE_LIST") or []))
    return out, f"Formula written to column {name}"
