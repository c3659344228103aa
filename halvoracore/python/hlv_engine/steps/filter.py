"""RUN_FILTER: the rows a condition in the studio's filter language keeps
(parsed, never run as Python)."""
from hlv_engine.errors import EngineError
from hlv_engine.lang.filter_eval import apply_filter

from .common import param


def run_filter(df, params, ctx):
    text = param(params, "FILTER_EXPRESSION")
    if not isinstance(text, str) or not text.strip():
        raise EngineError("the filter is empty")
    out = apply_filter(df, text)
    return out, f"Filter kept {len(out):,} of {len(df):,} rows"
