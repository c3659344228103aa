"""RUN_CODE: the frame the user's own Python function returns."""
import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.usercode.custom_code import run_code_step


def run_code(df, params, ctx):
    out = run_code_step(df, dict(params or {}))
    if not isinstance(out, pd.DataFrame):
        raise EngineError("the code did not return a data frame")
    return out, "Custom code applied"
