"""Entry points of the worksheet engine. The C++ WorksheetManager and the node
call only these; everything else in hlv_engine is private to the package.

Contract (stable; a change is noted here with the date):

Errors
    Every call raises hlv_engine.errors.EngineError (a ValueError) with a text
    a user can read on its own; the caller shows str(e) and may add the
    traceback as details. Other exceptions are faults of ours.

Dict forms
    step       {"step_type": "SORT", "step_params": {"COLUMN_LIST": [...], ...}}
    conn_conf  {"conn_conf_type": "LocalFileConnConf", "file_path": ...,
                "sampling_method": ..., "sample_size": ..., "sample_size_app": ...,
                "random_seed": int or absent, ...}
               an InMemoryConnConf carries "df" (the frame) and "ws_uuid".
    JOIN's CONN_CONF may be the reference {"in_memory_ws_uuid": uuid}.
    context    {"original_df": frame or None,          # the worksheet's loaded frame
                "frames": {ws_uuid: frame},            # loaded frames of open worksheets
                "ws_names": {ws_uuid: tab name},       # for messages only
                "on_node": bool}                       # all keys optional
    meta       {"columns": [str(label), ...], "dtypes": [str(dtype), ...],
                "row_count": int}

load(conn_conf, on_node=False) -> dict
    {"df": frame, "original_df": frame (the same object unless a ".ws" stored
     both), "conn_conf": conn_conf as recorded (a drawn "random_seed" added),
     "steps": [step dict] to record (a LOAD step of conn_conf for a plain
     source; the file's own steps for a ".ws"), "pending_steps": [step dict]
     (".ws" without data: steps not replayed because they carry code, for the
     studio to show for review; else []), "replay_results": [result dicts of
     run_steps] (".ws" without data; else []), "view_state": list or None,
     "activity_log": list or None, "ws_uuid": str or None (a ".ws"'s stored
     uuid), "frames": {uuid: frame} (right sides of in-memory joins a ".ws"
     stored), "meta": meta of df}

run_step(df, step, context=None) -> dict
    {"df": new frame, "msg": success text, "meta": meta of the new frame}.
    df is never changed. LOAD loads its CONN_CONF; SAVE changes nothing.

run_steps(df, steps, context=None, stop_at_code=False) -> dict
    {"df": final frame, "results": [{"success": bool, "msg": str,
     "details": str}] one per step, "applied": [step dicts that succeeded],
     "pending": [steps not run because stop_at_code met a code step]}.
    A failed step is reported and skipped; the next runs on the frame before it.

step_carries_code(step) -> bool     RUN_CODE, or RUN_FORMULA with UDF code
is_node_only(step) -> bool          NODE_PREDICT

frame_meta(df) -> meta

column_stats(df, col_name) -> dict or None
    {"col_name": str, "hist_values": [int] (10), "bin_edges": [float] (11),
     "stats": {"count": int, "mean", "std", "min", "25%", "50%", "75%",
     "max": float}}; None for a column without numeric values.

unique_values(df, col_name, rows_to_return) -> list
    Most frequent distinct values, each in its type (bool, int, float,
    pandas.Timestamp, str), ordered bool < number < date-time < text, then
    one None when the column has missing values; at most rows_to_return items.
unique_values_count(df, col_name) -> int
unique_value_less(a, b) -> bool     the order above, for two such values

save_ws(path, state, sampling_method="ALL", sample_size=None) -> None
    state: {"df": frame, "original_df": frame or None, "steps": [step dict],
            "view_state": list, "activity_log": list, "ws_uuid": str,
            "tab_name": str, "frames": {uuid: frame}}  (lists hold JSON-able
    values; step values may also be Timestamps, Timedeltas or frames).
    sample_size 0 stores no data. Written atomically.
read_ws(path) -> dict
    The state as saved plus "has_data": bool (frames None without data).
save_hlv(path, df) -> None / read_hlv(path) -> frame

export_to_csv(df, path) -> None
export_to_xl(df, path, sampling_method="all", sample_size=50000) -> int rows written
    Both raise EngineError on failure; more than MAX_EXCEL_ROWS rows fails.

file_read_stats(path) -> {"preview_df": frame, "file_size": int,
                          "estimated_rows": int}
    Reads at most KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS KB of a csv; never
    unpickles (a pickle raises EngineError), never runs code.

sample_frame(df, sampling_method, sample_size, seed=None) -> frame
    "random" without a seed draws a new one (a load records its seed in the
    conn conf; pass that to draw the same rows again).
"""
from . import load as _load
from . import save as _save
from . import sampling as _sampling
from . import stats as _stats
from . import steps as _steps
from .errors import EngineError  # noqa: F401  (part of the contract)
from .meta import frame_meta  # noqa: F401

API_VERSION = 1
MAX_EXCEL_ROWS = _save.MAX_EXCEL_ROWS
KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS = _load.KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS


def load(conn_conf, on_node=False):
    return _load.load(conn_conf, on_node=on_node)


def run_step(df, step, context=None):
    return _steps.run_step(df, step, context)


def run_steps(df, steps, context=None, stop_at_code=False):
    return _steps.run_steps(df, steps, context, stop_at_code=stop_at_code)


def step_carries_code(step):
    return _steps.step_carries_code(step)


def is_node_only(step):
    return _steps.is_node_only(step)


def column_stats(df, col_name):
    return _stats.column_stats(df, col_name)


def unique_values(df, col_name, rows_to_return):
    return _stats.unique_values(df, col_name, rows_to_return)


def unique_values_count(df, col_name):
    return _stats.unique_values_count(df, col_name)


def unique_value_less(a, b):
    return _stats.unique_value_less(a, b)


def save_ws(path, state, sampling_method="ALL", sample_size=None):
    _save.save_ws(path, state, sampling_method=sampling_method, sample_size=sample_size)


def read_ws(path):
    return _save.read_ws(path)


def save_hlv(path, df):
    _save.save_hlv(path, df)


def read_hlv(path):
    return _save.read_hlv(path)


def export_to_csv(df, path):
    _save.export_to_csv(df, path)


def export_to_xl(df, path, sampling_method="all", sample_size=50000, step_dicts=None):
    return _save.export_to_xl(df, path, sampling_method=sampling_method, sample_size=sample_size,
                              step_dicts=step_dicts)


def file_read_stats(path):
    return _load.file_read_stats(path)


def sample_frame(df, sampling_method, sample_size, seed=None):
    return _sampling.sample_frame(df, sampling_method, sample_size, seed=seed)
