"""One pure function per step kind: frame and parameters in, new frame out.
A frame handed in is never changed; grids and charts still hold it."""
import re
import traceback

import numpy as np
import pandas as pd
from pandas.api import types as pdt

from . import columns as C
from . import convert
from .errors import EngineError
from .meta import frame_meta

FRIENDLY = {
    "LOAD": "Load", "SAVE": "Save", "SORT": "Sort", "RUN_FILTER": "Filter",
    "RUN_FORMULA": "Formula", "RUN_CODE": "Custom code", "UPDATE_COLUMN": "Change value",
    "HANDLE_MISSING": "Missing values", "CHANGE_COLUMN_TYPE": "Change type",
    "SPLIT_COLUMN": "Split", "ONE_HOT": "One hot encoding", "CATEGORICAL_MAP": "Categorical map",
    "GROUP_BY": "Group by", "RENAME_COLUMN": "Rename", "DELETE_COLUMNS": "Delete columns",
    "JOIN": "Join", "NODE_PREDICT": "Prediction",
}
JOIN_TECHNIQUES = ("inner", "left", "right", "outer", "cross")
TEXT_AGGS = ("count", "min", "max")
AGGS = ("sum", "mean", "median", "min", "max", "count", "std", "var", "prod", "skew", "mad")


def _p(params, key, default=None):
    return params.get(key, default) if params else default


def _names(value):
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return list(value)
    return [value]


def _shallow(df):
    return df.copy(deep=False)


def _replace_column(df, name, series):
    """df with one column swapped, on a shallow copy (assigning a whole column never writes through)."""
    pos = C.positions(df, name)[0]
    values = pd.Series(series.array, index=df.index) if isinstance(series, pd.Series) else series
    out = _shallow(df)
    if df.columns.is_unique:
        out[df.columns[pos]] = values
    else:
        out.isetitem(pos, values)
    return out


def _fresh_index(out):
    """out is our own new frame: give it 0..n-1 without copying its data."""
    if not (isinstance(out.index, pd.RangeIndex) and out.index.start == 0 and out.index.step == 1):
        out.index = pd.RangeIndex(len(out))
    return out


def _append_columns(df, new):
    """new: list of (label, Series) appended at the end; a clash fails."""
    for label, _ in new:
        if C.exists(df, label):
            raise EngineError(f"column '{label}' already exists")
    labels = [l for l, _ in new]
    if len(set(labels)) != len(labels):
        raise EngineError("the new columns' names are not all different")
    out = _shallow(df)
    for label, s in new:
        out[label] = pd.Series(s.array, index=df.index) if isinstance(s, pd.Series) else s
    return out


# --- step kinds -------------------------------------------------------------

def load_step(df, params, ctx):
    from . import load
    frame, _ = load.read_source(_p(params, "CONN_CONF"), ctx.get("on_node", False))
    return frame, f"Loaded {len(frame):,} rows"


def save_step(df, params, ctx):
    return df, "Saved"


def sort(df, params, ctx):
    cols = _names(_p(params, "COLUMN_LIST"))
    asc = _names(_p(params, "ASCENDING_LIST"))
    if len(cols) != len(asc):
        raise EngineError("the column list and the direction list differ in length")
    if not cols:
        return df, "Nothing to sort"
    by, direction, seen = [], [], set()
    for c, a in zip(cols, asc):
        if str(c) in seen:
            continue
        seen.add(str(c))
        by.append(C.resolve(df, c))
        direction.append(bool(a))
    try:
        out = df.sort_values(by=by, ascending=direction, kind="stable", na_position="last",
                             ignore_index=True)
    except TypeError:
        bad = next((str(b) for b in by if df[b].dtype == object), by[0])
        raise EngineError(f"column '{bad}' holds values of different types that cannot be ordered") from None
    desc = ", ".join(f"{b} ({'A to Z' if a else 'Z to A'})" for b, a in zip(by, direction))
    return out, f"Sorted by {desc}"


def _lang(module, func):
    import importlib
    try:
        mod = importlib.import_module(f"hlv_engine.{module}")
        return getattr(mod, func)
    except (ImportError, AttributeError):
        return None


def run_filter(df, params, ctx):
    text = _p(params, "FILTER_EXPRESSION")
    if not isinstance(text, str) or not text.strip():
        raise EngineError("the filter is empty")
    apply_filter = _lang("filter_eval", "apply_filter")
    if apply_filter is None:
        raise EngineError("filters are not available in this build")
    out = apply_filter(df, text)
    return out, f"Filter kept {len(out):,} of {len(df):,} rows"


def run_formula(df, params, ctx):
    name = _p(params, "NEW_COLUMN_NAME")
    text = _p(params, "FORMULA_EXPRESSION")
    if not isinstance(name, str) or name == "":
        raise EngineError("the new column has no name")
    if not isinstance(text, str) or not text.strip():
        raise EngineError("the formula is empty")
    apply_formula = _lang("formula_eval", "apply_formula")
    if apply_formula is None:
        raise EngineError("formulas are not available in this build")
    out = apply_formula(df, name, text, list(_p(params, "UDF_DEF_CODE_LIST") or []))
    return out, f"Formula written to column {name}"


def run_code(df, params, ctx):
    run_code_step = _lang("custom_code", "run_code_step")
    if run_code_step is None:
        raise EngineError("custom code is not available in this build")
    out = run_code_step(df, dict(params or {}))
    if not isinstance(out, pd.DataFrame):
        raise EngineError("the code did not return a data frame")
    return out, "Custom code applied"


def delete_columns(df, params, ctx):
    names = C.dedupe(_names(_p(params, "COLUMN_LIST")))
    if not names:
        return df, "No columns to delete"
    drop = set()
    for n in names:
        pos = C.positions(df, n)
        if not pos:
            raise EngineError(f"column '{n}' not found")
        drop.update(pos)
    keep = [i for i in range(df.shape[1]) if i not in drop]
    out = df.iloc[:, keep]
    return out, f"Deleted column{'s' if len(names) > 1 else ''} {', '.join(map(str, names))}"


def rename_column(df, params, ctx):
    old = _p(params, "FROM_COLUMN_NAME")
    new = _p(params, "TO_COLUMN_NAME")
    pos = C.positions(df, old)
    if not pos:
        raise EngineError(f"column '{old}' not found")
    if not isinstance(new, str) or not new.strip():
        raise EngineError(f"the new name of column '{old}' is empty")
    if C.exists(df, new) and str(old) != new:
        raise EngineError(f"column '{new}' already exists")
    labels = list(df.columns)
    labels[pos[0]] = new
    out = _shallow(df)
    out.columns = pd.Index(labels, dtype=object)
    return out, f"Renamed column {old} to {new}"


def change_column_type(df, params, ctx):
    name = _p(params, "COLUMN_NAME")
    kind = _p(params, "COLUMN_TYPE")
    if kind not in convert.CONVERTERS:
        raise EngineError(f"unknown type '{kind}'; use Text, Integer, Decimal, Date Time or Boolean")
    s = C.column(df, name)
    new = convert.CONVERTERS[kind](s, name)
    if new is s:
        return df, f"Column {name} is already {kind}"
    return _replace_column(df, name, new), f"Column {name} converted to {kind}"


def one_hot(df, params, ctx):
    name = _p(params, "COLUMN_NAME")
    prefix = _p(params, "COLUMN_PREFIX")
    prefix = str(name) if prefix is None else str(prefix)
    s = C.column(df, name)
    dummies = pd.get_dummies(s, prefix=prefix, prefix_sep="_", dtype="uint8")
    new = [(label, dummies.iloc[:, i]) for i, label in enumerate(dummies.columns)]
    return _append_columns(df, new), f"Added {len(new)} one hot column{'s' if len(new) != 1 else ''} for {name}"


def categorical_map(df, params, ctx):
    name = _p(params, "COLUMN_NAME")
    suffix = _p(params, "COLUMN_SUFFIX")
    suffix = "category" if suffix is None else str(suffix)
    s = C.column(df, name)
    codes = s.astype("category").cat.codes.astype("int64")
    label = f"{name}_{suffix}"
    return _append_columns(df, [(label, codes)]), f"Added column {label} with the codes of {name}"


def split_column(df, params, ctx):
    name = _p(params, "COLUMN_NAME")
    sep = _p(params, "SPLIT_USING")
    n = _p(params, "NUMBER_OF_SPLITS", -1)
    n = -1 if n is None else int(n)
    if not isinstance(sep, str) or sep == "":
        raise EngineError("the delimiter is empty")
    s = C.column(df, name)
    if not (s.dtype == object and pdt.infer_dtype(s, skipna=True) in ("string", "empty")):
        s = convert.to_text(s, name)
    parts = s.str.split(sep, n=n if n > 0 else -1, expand=True, regex=False)
    if isinstance(parts, pd.Series):
        parts = parts.to_frame()
    if parts.shape[1] == 0:
        parts = pd.DataFrame({0: pd.Series([None] * len(s), index=s.index, dtype=object)})
    new = [(f"{name}_{i + 1}", parts.iloc[:, i].astype(object)) for i in range(parts.shape[1])]
    return _append_columns(df, new), f"Split {name} into {len(new)} column{'s' if len(new) != 1 else ''}"


def _group_keys(frame, keys):
    """What to group by: category keys by their codes, a missing value coded last.
    pandas 1.5 drops the missing value of a category key from the groups even
    with dropna=False; the codes keep it, in the categories' order."""
    out = []
    for k in keys:
        s = frame[k]
        if isinstance(s.dtype, pd.CategoricalDtype):
            codes = s.cat.codes.to_numpy().astype("int64")
            codes[codes < 0] = len(s.cat.categories)
            out.append(pd.Series(codes, index=frame.index, name=k))
        else:
            out.append(k)
    return out


def _grouped(frame, keys):
    return frame.groupby(_group_keys(frame, keys), sort=True, dropna=False, observed=True)


def _keys_back(out, frame, keys):
    """The key columns of a grouped result in their own dtype again (category keys were codes)."""
    for k in keys:
        dt = frame[k].dtype
        if isinstance(dt, pd.CategoricalDtype):
            codes = out[k].to_numpy().astype("int64")
            codes[codes >= len(dt.categories)] = -1
            out[k] = pd.Categorical.from_codes(codes, dtype=dt)
    return out


def _mad(frame, keys, col):
    g = _grouped(frame, keys)[col]
    dev = (frame[col] - g.transform("mean")).abs()
    by = [k if isinstance(k, pd.Series) else frame[k] for k in _group_keys(frame, keys)]
    return dev.groupby(by, sort=True, dropna=False, observed=True).mean()


def group_by(df, params, ctx):
    key_names = C.dedupe(_names(_p(params, "COLUMN_LIST")))
    agg = _p(params, "GROUP_BY_AGG_DICT") or {}
    if not key_names:
        raise EngineError("no column to group by")
    if not agg:
        raise EngineError("no column to summarize")
    keys = [C.resolve(df, k) for k in key_names]
    plan = []
    for col_name, codes in agg.items():
        col = C.resolve(df, col_name)
        dt = df[col].dtype
        numeric = pdt.is_numeric_dtype(dt)
        for code in C.dedupe(_names(codes)):
            code = str(code).lower()
            if code not in AGGS:
                raise EngineError(f"unknown aggregation '{code}'")
            if not numeric and code not in TEXT_AGGS:
                raise EngineError(f"'{code}' cannot summarize column '{col_name}' ({dt}); use count, min or max")
            plan.append((col, code))
    if len(set(map(str, keys))) != len(keys):
        raise EngineError("a group-by column appears more than once")
    frame = df
    if any(pdt.is_bool_dtype(df[c].dtype) for c, code in plan if code in ("mean", "std", "var", "skew", "mad", "median")):
        frame = _shallow(df)
        for c, code in plan:
            if pdt.is_bool_dtype(df[c].dtype):
                frame[c] = df[c].astype("float64")
    grouped = _grouped(frame, keys)
    results = []
    plain = {}
    for col, code in plan:
        if code != "mad":
            plain.setdefault(col, []).append(code)
    # min and max of text columns skip missing values themselves: pandas
    # compares the texts with NaN and fails
    texty = {(c, code) for c, code in plan if code in ("min", "max") and pdt.is_object_dtype(df[c].dtype)
             and df[c].hasnans}
    for c, code in texty:
        plain[c].remove(code)
        if not plain[c]:
            del plain[c]
    table = grouped.agg(plain) if plain else None
    groups = grouped.size().index if texty else None
    for col, code in plan:
        if code == "mad":
            s = _mad(frame, keys, col)
        elif (col, code) in texty:
            s = _text_extreme(frame, keys, col, code, groups)
        else:
            s = table[(col, code)]
        results.append((f"{col}_{code}", s))
    out_labels = [str(k) for k in keys] + [l for l, _ in results]
    if len(set(out_labels)) != len(out_labels):
        raise EngineError("two result columns would have the same name")
    body = pd.concat([s for _, s in results], axis=1, copy=False)
    body.columns = [l for l, _ in results]
    out = body.reset_index()
    out.columns = list(keys) + [l for l, _ in results]
    out = _keys_back(out, frame, keys)
    return out, f"Grouped by {', '.join(map(str, keys))}: {len(out):,} groups"


def _text_extreme(frame, keys, col, code, groups):
    """min or max of a text column per group over its present values; missing for a group with none."""
    present = frame[frame[col].notna().to_numpy()]
    g = _grouped(present, keys)[col]
    return getattr(g, code)().reindex(groups)


def _right_frame(params, ctx):
    conf = _p(params, "CONN_CONF")
    uuid = None
    if isinstance(conf, dict) and "in_memory_ws_uuid" in conf:
        uuid = conf["in_memory_ws_uuid"]
    elif isinstance(conf, dict) and conf.get("conn_conf_type") == "InMemoryConnConf":
        if isinstance(conf.get("df"), pd.DataFrame):
            return conf["df"]
        uuid = conf.get("ws_uuid") or _p(params, "RIGHT_WS_UUID")
    elif isinstance(conf, dict) and conf.get("conn_conf_type"):
        from . import load
        frame, _ = load.read_source(conf, ctx.get("on_node", False))
        return frame
    else:
        uuid = _p(params, "RIGHT_WS_UUID")
    frames = ctx.get("frames") or {}
    frame = frames.get(uuid)
    if not isinstance(frame, pd.DataFrame):
        label = (ctx.get("ws_names") or {}).get(uuid) or uuid or "unknown"
        raise EngineError(f"the worksheet to join with ({label}) is not open")
    return frame


def join(df, params, ctx):
    how = str(_p(params, "JOIN_TECHNIQUE") or "").strip().lower()
    if how not in JOIN_TECHNIQUES:
        raise EngineError(f"unknown join technique '{how}'; use {', '.join(JOIN_TECHNIQUES)}")
    suffix = _p(params, "JOIN_SUFFIX_FOR_OVERLAP") or "_right"
    summary = bool(_p(params, "JOIN_SUMMARY_COLUMN"))
    right = _right_frame(params, ctx)
    kw = {}
    if how != "cross":
        lk, rk = _p(params, "LEFT_KEY_COLUMN_NAME"), _p(params, "RIGHT_KEY_COLUMN_NAME")
        if not lk:
            raise EngineError("no left column to join on")
        if not rk:
            raise EngineError("no right column to join on")
        try:
            kw = {"left_on": C.resolve(df, lk)}
        except EngineError as e:
            raise EngineError(f"left {e}") from None
        try:
            kw["right_on"] = C.resolve(right, rk)
        except EngineError as e:
            raise EngineError(f"right {e}") from None
    try:
        out = df.merge(right, how=how, suffixes=("", suffix), indicator=summary, **kw)
    except (ValueError, TypeError, pd.errors.MergeError) as e:
        raise EngineError(str(e)) from None
    labels = [str(c) for c in out.columns]
    if len(set(labels)) != len(labels):
        dup = next(l for l in labels if labels.count(l) > 1)
        raise EngineError(f"the result would hold column '{dup}' twice; choose another suffix")
    return _fresh_index(out), f"Joined ({how}): {len(out):,} rows"


def _fill_value(s, technique, name):
    dt = s.dtype
    if technique == "average":
        if not (pdt.is_numeric_dtype(dt) or pdt.is_datetime64_any_dtype(dt) or pdt.is_timedelta64_dtype(dt)) \
                or pdt.is_bool_dtype(dt):
            raise EngineError(f"column '{name}' ({dt}) has no average")
        return s.mean()
    if pdt.is_object_dtype(dt):
        s = s.dropna()  # texts are not compared with NaN
    try:
        return s.min() if technique == "minimum" else s.max()
    except TypeError:
        raise EngineError(f"column '{name}' holds values of different types; it has no {technique}") from None


def handle_missing(df, params, ctx):
    tech = str(_p(params, "HANDLE_MISSING_TECHNIQUE") or "").strip().lower()
    names = C.dedupe(_names(_p(params, "COLUMN_LIST")))
    if tech == "delete":
        subset = None
        if names:
            subset = []
            for n in names:
                pos = C.positions(df, n)
                if not pos:
                    raise EngineError(f"column '{n}' not found")
                subset.extend(pos)
            mask = df.iloc[:, subset].notna().all(axis=1)
        else:
            mask = df.notna().all(axis=1)
        if mask.all():
            return df, "No rows with missing values"
        out = _fresh_index(df[mask.to_numpy()])
        return out, f"Deleted {len(df) - len(out):,} rows with missing values"
    if tech not in ("average", "minimum", "maximum", "polynomial", "custom"):
        raise EngineError(f"unknown technique '{tech}'")
    if not names:
        raise EngineError("no column selected; only deleting rows works on every column")
    out = df
    filled = 0
    for n in names:
        s = C.column(out, n)
        missing = int(s.isna().sum())
        if missing == 0:
            continue
        if tech == "polynomial":
            new = _interpolate(s, n)
        elif tech == "custom":
            text = _p(params, "HANDLE_MISSING_CUSTOM_VALUE")
            if text is None:
                raise EngineError("no custom value given")
            new = _fill(s, convert.parse_for_column(s, text, n), n)
        else:
            value = _fill_value(s, tech, n)
            if pd.isna(value):
                continue
            new = _fill(s, value, n)
        filled += missing - int(new.isna().sum())
        out = _replace_column(out, n, new)
    return out, f"Filled {filled:,} missing values"


def _fill(s, value, name):
    dt = s.dtype
    if isinstance(dt, pd.CategoricalDtype):
        if value not in dt.categories:
            s = s.cat.add_categories([value])
        return s.fillna(value)
    if pdt.is_integer_dtype(dt) and isinstance(value, (float, np.floating)) and not float(value).is_integer():
        return s.astype("float64").fillna(value)
    if pdt.is_integer_dtype(dt) and isinstance(value, (float, np.floating)):
        value = int(value)
    return s.fillna(value)


def _interpolate(s, name):
    if not convert.is_numeric(s.dtype):
        raise EngineError(f"column '{name}' ({s.dtype}) is not numeric; it cannot be interpolated")
    vals = pd.Series(s.astype("float64").to_numpy(), index=pd.RangeIndex(len(s)))
    if int(vals.notna().sum()) < 3:
        raise EngineError(f"column '{name}' needs at least 3 known values to interpolate")
    try:
        res = vals.interpolate(method="polynomial", order=2, limit_area="inside")
    except ImportError:
        raise EngineError("interpolation needs scipy, which is not installed") from None
    return pd.Series(res.to_numpy(), index=s.index)


def _match_mask(s, old):
    if old is None or (isinstance(old, float) and np.isnan(old)):
        return s.isna().to_numpy()
    dt = s.dtype
    if pdt.is_datetime64_any_dtype(dt):
        try:
            ts = pd.Timestamp(old)
        except (ValueError, TypeError):
            return np.zeros(len(s), dtype=bool)
        if (ts.tzinfo is None) != (getattr(dt, "tz", None) is None):
            return np.zeros(len(s), dtype=bool)
        return (s == ts).fillna(False).to_numpy(dtype=bool)
    if convert.is_numeric(dt) or pdt.is_bool_dtype(dt):
        if isinstance(old, str):
            return np.zeros(len(s), dtype=bool)
        if pdt.is_bool_dtype(dt) != isinstance(old, (bool, np.bool_)):
            return np.zeros(len(s), dtype=bool)
        return (s == old).fillna(False).to_numpy(dtype=bool)
    try:
        mask = (s == old).fillna(False).to_numpy(dtype=bool)
    except TypeError:
        mask = np.array([v == old for v in s], dtype=bool)
    if dt == object and mask.any():
        kind = _kind(old)
        idx = np.flatnonzero(mask)
        vals = s.to_numpy()[idx]
        mask[idx] = [_kind(v) == kind for v in vals]
    return mask


def _kind(v):
    if isinstance(v, (bool, np.bool_)):
        return "bool"
    if isinstance(v, (int, float, np.integer, np.floating)):
        return "number"
    if isinstance(v, str):
        return "text"
    return type(v).__name__


def _refuse_text(value, dt, name):
    # the studio hands a whole number beyond int64 over as its text
    if re.fullmatch(r"[+-]?\d+", value.strip()):
        if pdt.is_bool_dtype(dt):
            raise EngineError(f"column '{name}' is Boolean; '{value}' is not True or False")
        if pdt.is_integer_dtype(dt):
            raise EngineError(f"'{value}' is too large for the whole-number column '{name}'")
        raise EngineError(f"'{value}' is too large a whole number for column '{name}'; "
                          "write it as a decimal, e.g. 1.5e20")
    raise EngineError(f"column '{name}' is numeric; '{value}' is not a number (convert the column to Text first)")


def _new_column(s, mask, value, name):
    dt = s.dtype
    if value is None:
        if pdt.is_integer_dtype(dt) and not pdt.is_extension_array_dtype(dt):
            s = s.astype("Int64")
        elif pdt.is_bool_dtype(dt) and not pdt.is_extension_array_dtype(dt):
            s = s.astype("boolean")
        out = s.copy()
        out[mask] = None
        return out
    if convert.is_numeric(dt) or pdt.is_bool_dtype(dt):
        if isinstance(value, str):
            _refuse_text(value, dt, name)
        if pdt.is_bool_dtype(dt):
            if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
                raise EngineError(f"column '{name}' is Boolean; {value!r} is not True or False")
            value = bool(value)
        elif pdt.is_integer_dtype(dt):
            if isinstance(value, (float, np.floating)) and not float(value).is_integer():
                s = s.astype("Float64" if pdt.is_extension_array_dtype(dt) else "float64")
            else:
                value = int(value)
                convert._check_range(dt, value, name)
    elif isinstance(dt, pd.CategoricalDtype):
        if value not in dt.categories:
            s = s.cat.add_categories([value])
    elif pdt.is_datetime64_any_dtype(dt):
        value = convert.parse_for_column(s, value, name) if isinstance(value, str) else pd.Timestamp(value)
    out = s.copy()
    if out.dtype == object:
        arr = out.to_numpy(copy=True)
        arr[mask] = value
        return pd.Series(arr, index=s.index, dtype=object)
    out[mask] = value
    return out


def update_column(df, params, ctx):
    name = _p(params, "COLUMN_NAME")
    old = _p(params, "OLD_VALUE")
    new = _p(params, "NEW_VALUE")
    s = C.column(df, name)
    mask = _match_mask(s, old)
    count = int(mask.sum())
    shown = "missing" if old is None else repr(old)
    if count == 0:
        return df, f"No rows held {shown} in column {name}"
    col = _new_column(s, mask, new, name)
    return _replace_column(df, name, col), f"Changed {count:,} values {shown} in column {name}"


def node_predict(df, params, ctx):
    raise EngineError("this step can only run on a cloud node")


STEP_FUNCTIONS = {
    "LOAD": load_step, "SAVE": save_step, "SORT": sort, "RUN_FILTER": run_filter,
    "RUN_FORMULA": run_formula, "RUN_CODE": run_code, "UPDATE_COLUMN": update_column,
    "HANDLE_MISSING": handle_missing, "CHANGE_COLUMN_TYPE": change_column_type,
    "SPLIT_COLUMN": split_column, "ONE_HOT": one_hot, "CATEGORICAL_MAP": categorical_map,
    "GROUP_BY": group_by, "RENAME_COLUMN": rename_column, "DELETE_COLUMNS": delete_columns,
    "JOIN": join, "NODE_PREDICT": node_predict,
}


def step_carries_code(step):
    kind = (step or {}).get("step_type")
    params = (step or {}).get("step_params") or {}
    return kind == "RUN_CODE" or (kind == "RUN_FORMULA" and bool(params.get("UDF_DEF_CODE_LIST")))


def is_node_only(step):
    return (step or {}).get("step_type") == "NODE_PREDICT"


def run_step(df, step, context=None):
    ctx = context or {}
    if not isinstance(step, dict):
        raise EngineError("The step is missing")
    kind = step.get("step_type")
    fn = STEP_FUNCTIONS.get(kind)
    if fn is None:
        raise EngineError(f"Unknown step kind '{kind}'")
    if df is None and kind != "LOAD":
        raise EngineError(f"{FRIENDLY[kind]} failed: there is no data")
    try:
        out, msg = fn(df, step.get("step_params") or {}, ctx)
    except EngineError as e:
        text = str(e)
        raise EngineError(f"{FRIENDLY[kind]} failed: {text[:1].lower() + text[1:]}") from e
    except Exception as e:
        raise EngineError(f"{FRIENDLY[kind]} failed: {e}") from e
    if not isinstance(out, pd.DataFrame):
        raise EngineError(f"{FRIENDLY[kind]} failed: the result is not a data frame")
    return {"df": out, "msg": msg, "meta": frame_meta(out)}


def run_steps(df, steps, context=None, stop_at_code=False):
    results, applied, pending = [], [], []
    steps = list(steps or [])
    for i, step in enumerate(steps):
        if stop_at_code and step_carries_code(step):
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
