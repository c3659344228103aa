"""Entry points of the worksheet engine. The C++ side (WorksheetManager, the
node, the cloud providers) calls only these, DataPrepC's in dataprep, and
the node's workers run node.worker; everything else in hlv_engine is private
to the package.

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
                "pickle_consent": [path],               # pickles a LOAD or JOIN may read
                "frames": {ws_uuid: frame},            # loaded frames of open worksheets
                "ws_names": {ws_uuid: tab name},       # for messages only
                "on_node": bool}                       # all keys optional
    meta       {"columns": [str(label), ...], "dtypes": [str(dtype), ...],
                "row_count": int}

load(conn_conf, on_node=False, pickle_consent=(), source_check=None) -> dict
    pickle_consent: paths of pickles the user agreed to read (a ".ws"'s
    LOAD included); reading any other raises PickleConsentNeeded (an
    EngineError with .pickle_path and .ws_path). source_check(conn_conf)
    sees every source a ".ws" names (its LOAD and JOINs) before anything is
    read: it raises to refuse one, or gives the configuration to read
    instead; the caller checks conn_conf itself.
    {"df": frame, "original_df": frame (the same object unless a ".ws" stored
     both), "conn_conf": conn_conf as recorded (a drawn "random_seed" added),
     "steps": [step dict] to record (a LOAD step of conn_conf for a plain
     source; the file's own steps for a ".ws"), "pending_steps": [step dict]
     (".ws" without data: steps not replayed because they carry code, for the
     studio to show for review; else []), "replay_results": [result dicts of
     run_steps] (".ws" without data; else []), "view_state": list or None,
     "activity_log": list or None, "ws_uuid": str or None (a ".ws"'s stored
     uuid), "frames": {uuid: frame} (right sides of in-memory joins a ".ws"
     stored), "meta": meta of df, and "reopen_note": str only when a ".ws"
     holds fewer rows than it was saved from}

run_step(df, step, context=None) -> dict
    {"df": new frame, "msg": success text, "meta": meta of the new frame}.
    df is never changed. LOAD loads its CONN_CONF; SAVE changes nothing.

run_steps(df, steps, context=None, stop_at_code=False) -> dict
    {"df": final frame, "results": [{"success": bool, "msg": str,
     "details": str}] one per step, "applied": [step dicts that succeeded],
     "pending": [steps not run because stop_at_code met a code step]}.
    A failed step is reported and skipped; the next runs on the frame before it.

step_carries_code(step) -> bool     RUN_CODE, RUN_FORMULA with UDF code, JOIN from a pickle
is_node_only(step) -> bool          NODE_PREDICT
step_kinds() -> [{"kind", "display_name", "carries_code", "node_only"}]
    the table of step kinds (steps.kinds), in StepType order

frame_meta(df) -> meta

column_stats(df, col_name) -> dict or None
    {"col_name": str, "hist_values": [int] (10), "bin_edges": [float] (11),
     "stats": {"count": int, "mean", "std", "min", "25%", "50%", "75%",
     "max": float}}; None for a column without numeric values.

quick_stats(df) -> frame            df.describe(), as pandas gives it

unique_values(df, col_name, rows_to_return) -> list
    Most frequent distinct values, each in its type (bool, int, float,
    pandas.Timestamp, str), ordered bool < number < date-time < text, then
    one None when the column has missing values; at most rows_to_return items.
unique_values_count(df, col_name) -> int
unique_value_less(a, b) -> bool     the order above, for two such values

quick_pivot(df, value_column, index, columns, agg_name, summary_method) -> frame
    pivot_table of value_column by the index columns (and the columns
    column's values, or None) with numpy's agg_name, reset and its labels
    text; the value column named "<summary_method> of <value_column>" when
    columns is None. Raises PivotError with the user's words.

save_ws(path, state, sampling_method="ALL", sample_size=None) -> None
    state: {"df": frame, "original_df": frame or None, "steps": [step dict],
            "view_state": list, "activity_log": list, "ws_uuid": str,
            "tab_name": str, "frames": {uuid: frame}}  (lists hold JSON-able
    values; step values may also be Timestamps, Timedeltas or frames).
    sample_size 0 stores no data. Written atomically.
read_ws(path) -> dict
    The state as saved plus "has_data": bool (frames None without data) and
    "rows_saved_from" / "original_rows_saved_from": the rows of df / of
    original_df before a sampled save (None if unknown: files of the earlier
    format record only the first).
save_hlv(path, df) -> None / read_hlv(path) -> frame

export_to_csv(df, path) -> None
export_to_xl(df, path, sampling_method="all", sample_size=50000) -> int rows written
    Both raise EngineError on failure; more than MAX_EXCEL_ROWS rows fails.

file_read_stats(path) -> {"preview_df": frame, "file_size": int,
                          "estimated_rows": int}
    Reads at most KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS KB of a csv; never
    unpickles (a pickle raises EngineError), never runs code.
csv_encoding(path) -> "utf-16", "utf-32" or None
    A csv that begins with a UTF-16 or UTF-32 byte-order mark is read in that
    encoding (loads, previews, the node); others as UTF-8.

sample_frame(df, sampling_method, sample_size, seed=None) -> frame
    "random" without a seed draws a new one (a load records its seed in the
    conn conf; pass that to draw the same rows again).

read_parquet(path) -> frame / write_parquet(df, path, row_group_size=None)
    Through DuckDB (io.parquet); the write is atomic.

set_limits({name: value}) -> None   the studio's core.conf [limits]; None restores a default
limit(name) -> number               the value in force; LIMIT_DEFAULTS {name: default}, the table

grid_plan(df) -> dict               what the studio's grid reads of a frame once (frame.grid)
grid_window(df, begin, end) / grid_texts(values) / grid_index_labels(df, begin, end) /
grid_is_null(value) -> bool         per cache window: what C++ cannot read in place
release_pieces(df) -> generator     frees df one piece per next(), for a caller that lets the
    interpreter lock go between pieces; it takes over the caller's reference (frame.release)

frame_to_wire(df) -> bytes / frame_from_wire(bytes-like) -> frame
    A frame as it travels between the studio and a node (parquet and the
    description of what parquet cannot carry).
steps_to_wire(step_dicts) -> str / steps_from_wire(str or list) -> list

AWS (boto3; each call fails within seconds with "AWS cannot be reached" when
it cannot be reached):
aws_ec2_client(region, profile, key_id, secret) -> client
aws_list_nodes(ec2) -> [node dict] / aws_node_state(ec2, instance_id) -> str
aws_launch_node(ec2, image_id, instance_type, name, uuid, key_pair_name, disk_size, username, user_data) -> node dict
aws_wait_until_status_ok(ec2, instance_id) / aws_list_images(ec2, is_public) -> [image dict]
aws_key_pair_for(region, profile, key_id, secret, keys_dir, user_name) -> (name, path, created)
cloud_session_package() -> (cert_pkg_str, srv_rootCA_pem, app_user_pem)
aws_start_node(ec2, instance_id, reboot=False) / aws_stop_node / aws_terminate_node
aws_get_my_instance_profile(region, profile, key_id, secret, profile_name, role_name) -> str
aws_available_profiles() -> [name]
aws_who_am_i(region, profile, key_id, secret) -> {account_id, username, arn}
aws_create_user(region, profile, key_id, secret, username, email, admin=True) -> the same
    These raise aws.AccountError (msg, code, details) for any failure.
"""
import os

from hlv_engine.analysis import pivot as _pivot
from hlv_engine.analysis import stats as _stats
from hlv_engine.analysis.pivot import PivotError  # noqa: F401  (part of the contract)
from hlv_engine.errors import EngineError  # noqa: F401  (part of the contract)
from hlv_engine.frame import grid as _grid
from hlv_engine.frame import sampling as _sampling
from hlv_engine.frame.meta import frame_meta
from hlv_engine.frame import release as _release
from hlv_engine.io import export as _export
from hlv_engine.io import load as _load
from hlv_engine.io import parquet as _parquet
from hlv_engine.io import ws_file as _ws_file
from hlv_engine.node import wire as _wire
from hlv_engine.sources import conf_types as _conf_types
from hlv_engine import steps as _steps
from hlv_engine.steps import kinds as _kinds
from hlv_engine import limits as _limits

API_VERSION = 1
MAX_EXCEL_ROWS = _export.MAX_EXCEL_ROWS
KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS = _load.KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS


PickleConsentNeeded = _load.PickleConsentNeeded
set_limits = _limits.set_limits
limit = _limits.limit
LIMIT_DEFAULTS = dict(_limits.DEFAULTS)
# The grid calls these per cache window and per cell: the functions
# themselves, with no call in between.
grid_plan = _grid.describe
grid_window = _grid.window
grid_texts = _grid.texts
grid_index_labels = _grid.index_labels
grid_is_null = _grid.is_null
release_pieces = _release.pieces


def load(conn_conf, on_node=False, pickle_consent=(), source_check=None):
    path = _load.worksheet_file(conn_conf, on_node)
    if path is None:
        return _load.load(conn_conf, on_node=on_node, pickle_consent=pickle_consent)
    return _open_ws(path, on_node, pickle_consent, source_check)


def _open_ws(path, on_node, pickle_consent=(), source_check=None):
    """A ".ws" file as load gives it; without data its recorded steps run
    again on its source, up to the first that carries code (a JOIN from a
    pickle among them). Every source it names passes source_check."""
    state = _load.read_worksheet(path)
    recorded = list(state.get("steps") or [])
    out = {
        "conn_conf": None, "pending_steps": [], "replay_results": [],
        "view_state": state.get("view_state"), "activity_log": state.get("activity_log"),
        "ws_uuid": state.get("ws_uuid"), "frames": state.get("frames") or {},
    }
    if state["has_data"]:
        df = state["df"]
        original = state.get("original_df")
        out.update(df=df, original_df=original if original is not None else df, steps=recorded)
        if recorded and recorded[0].get("step_type") == "LOAD":
            out["conn_conf"] = recorded[0]["step_params"].get("CONN_CONF")
        out["meta"] = frame_meta(df)
        note = _reopen_note(df, out["original_df"], state)
        if note:
            out["reopen_note"] = note
        return out
    if not recorded or recorded[0].get("step_type") != "LOAD":
        name = os.path.basename(str(path)) or str(path)
        raise EngineError(f"'{name}' holds neither data nor the step that loads it")
    source = recorded[0]["step_params"].get("CONN_CONF")
    if source_check is not None:
        # all of them before anything is read
        source_check(source)
        for step in recorded[1:]:
            conf = (step.get("step_params") or {}).get("CONN_CONF")
            if isinstance(conf, dict) and conf.get("conn_conf_type") not in (None, _conf_types.IN_MEMORY) \
                    and "in_memory_ws_uuid" not in conf:
                source_check(conf)
    original, conf = _load.read_source(source, on_node, pickle_consent=pickle_consent, ws_path=path,
                                       source_check=source_check)
    ctx = {"original_df": original, "frames": out["frames"], "on_node": on_node,
           "source_check": source_check}
    run = _steps.run_steps(original, recorded[1:], ctx, stop_at_code=True)
    out.update(
        df=run["df"], original_df=original, conn_conf=conf,
        steps=[_load.load_step(conf)] + run["applied"], pending_steps=run["pending"],
        replay_results=run["results"], meta=frame_meta(run["df"]))
    return out


def _reopen_note(df, original, state):
    """What a sampled save left out, of the frame shown and of the frame undo
    and redo compute from (a file of the earlier format records the first
    alone)."""
    parts = []
    saved_from = state.get("rows_saved_from")
    if saved_from is not None and len(df) < saved_from:
        parts.append(f"Reopened with {len(df):,} of the {saved_from:,} rows it was saved from")
    original_from = state.get("original_rows_saved_from")
    if original is not df and original_from is not None and len(original) < original_from:
        rows = f"{len(original):,} of the {original_from:,} loaded rows"
        parts.append(f"its steps start from {rows}" if parts else f"Reopened with {rows} it was saved from")
        parts[-1] += ": undo and redo compute on these rows alone"
    return "; ".join(parts) or None


def run_step(df, step, context=None):
    return _steps.run_step(df, step, context)


def run_steps(df, steps, context=None, stop_at_code=False):
    return _steps.run_steps(df, steps, context, stop_at_code=stop_at_code)


def step_carries_code(step):
    return _kinds.carries_code(step)


def is_node_only(step):
    return _kinds.is_node_only(step)


def step_kinds():
    return _kinds.table()


def column_stats(df, col_name):
    return _stats.column_stats(df, col_name)


def quick_stats(df):
    return _stats.quick_stats(df)


def unique_values(df, col_name, rows_to_return):
    return _stats.unique_values(df, col_name, rows_to_return)


def unique_values_count(df, col_name):
    return _stats.unique_values_count(df, col_name)


def unique_value_less(a, b):
    return _stats.unique_value_less(a, b)


def quick_pivot(df, value_column, index, columns, agg_name, summary_method):
    return _pivot.quick_pivot(df, value_column, index, columns, agg_name, summary_method)


def save_ws(path, state, sampling_method="ALL", sample_size=None):
    _ws_file.save_ws(path, state, sampling_method=sampling_method, sample_size=sample_size)


def read_ws(path):
    return _ws_file.read_ws(path)


def save_hlv(path, df):
    _ws_file.save_hlv(path, df)


def read_hlv(path):
    return _ws_file.read_hlv(path)


def export_to_csv(df, path):
    _export.export_to_csv(df, path)


def export_to_xl(df, path, sampling_method="all", sample_size=50000, step_dicts=None):
    return _export.export_to_xl(df, path, sampling_method=sampling_method, sample_size=sample_size,
                                step_dicts=step_dicts)


def file_read_stats(path):
    return _load.file_read_stats(path)


def csv_encoding(path):
    return _load.csv_encoding(path)


def sample_frame(df, sampling_method, sample_size, seed=None):
    return _sampling.sample_frame(df, sampling_method, sample_size, seed=seed)


def read_parquet(path):
    return _parquet.read_frame(path)


def write_parquet(df, path, row_group_size=None):
    _parquet.write_frame(df, path, row_group_size=row_group_size)


def frame_to_wire(df):
    return _wire.frame_to_wire(df)


def frame_from_wire(data):
    return _wire.frame_from_wire(data)


def steps_to_wire(step_dicts):
    return _wire.steps_to_wire(step_dicts)


def steps_from_wire(value):
    return _wire.steps_from_wire(value)


def _aws():
    # boto3 takes half a second to import: only what calls AWS pays for it
    from hlv_engine.cloud import aws
    return aws


def aws_ec2_client(region, profile=None, key_id=None, secret=None):
    return _aws().ec2_client(region, profile, key_id, secret)


def aws_list_nodes(ec2):
    return _aws().list_nodes(ec2)


def aws_launch_node(ec2, image_id, instance_type, name, uuid, key_pair_name, disk_size, username, user_data=""):
    return _aws().launch_node(ec2, image_id, instance_type, name, uuid, key_pair_name, disk_size, username, user_data)


def aws_wait_until_status_ok(ec2, instance_id):
    _aws().wait_until_status_ok(ec2, instance_id)


def aws_list_images(ec2, is_public=True):
    return _aws().list_images(ec2, is_public)


def aws_key_pair_for(region, profile, key_id, secret, keys_dir, user_name):
    return _aws().key_pair_for(region, profile, key_id, secret, keys_dir, user_name)


def cloud_session_package():
    from hlv_engine.cloud import session
    return session.final_package()


def aws_start_node(ec2, instance_id, reboot=False):
    _aws().start_node(ec2, instance_id, reboot)


def aws_stop_node(ec2, instance_id):
    _aws().stop_node(ec2, instance_id)


def aws_terminate_node(ec2, instance_id):
    _aws().terminate_node(ec2, instance_id)


def aws_node_state(ec2, instance_id):
    return _aws().node_state(ec2, instance_id)


def aws_get_my_instance_profile(region, profile, key_id, secret, profile_name, role_name):
    return _aws().get_my_instance_profile(region, profile, key_id, secret, profile_name, role_name)


def aws_available_profiles():
    return _aws().available_profiles()


def aws_who_am_i(region, profile, key_id, secret):
    return _aws().who_am_i(region, profile, key_id, secret)


def aws_create_user(region, profile, key_id, secret, username, email, admin=True):
    return _aws().create_user(region, profile, key_id, secret, username, email, admin)
