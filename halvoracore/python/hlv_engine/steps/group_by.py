"""GROUP_BY: groups of the key columns, each summarized column named
<column>_<aggregation>.

Follows pandas 1.5.3 in ``na_value_for_dtype``, ``Series._values`` and
``Index._with_infer``: a pandas change there fails
tests/steps/test_group_by_equal.py (each case says whether the kernel grouped
it) and tests/test_pandas_internals.py."""
import numpy as np
import pandas as pd
from pandas.api import types as pdt
from pandas.core.dtypes.missing import na_value_for_dtype

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C

from .common import names_of, param, shallow
from .sort import key_of


TEXT_AGGS = ("count", "min", "max")


# what the native kernel computes, for float64 and int64 columns (count for any)
NATIVE_AGGS = ("sum", "mean", "median", "min", "max", "count", "std", "var", "prod")


AGGS = ("sum", "mean", "median", "min", "max", "count", "std", "var", "prod", "skew", "mad")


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
    key_names = C.dedupe(names_of(param(params, "COLUMN_LIST")))
    agg = param(params, "GROUP_BY_AGG_DICT") or {}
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
        # "sum" and "SUM" are one aggregation, as "sum" twice is
        for code in C.dedupe([str(c).lower() for c in names_of(codes)]):
            if code not in AGGS:
                raise EngineError(f"unknown aggregation '{code}'")
            if not numeric and code not in TEXT_AGGS:
                raise EngineError(f"'{code}' cannot summarize column '{col_name}' ({dt}); use count, min or max")
            plan.append((col, code))
    if len(set(map(str, keys))) != len(keys):
        raise EngineError("a group-by column appears more than once")
    frame = df
    if any(pdt.is_bool_dtype(df[c].dtype) for c, code in plan if code in ("mean", "std", "var", "skew", "mad", "median")):
        frame = shallow(df)
        for c, code in plan:
            if pdt.is_bool_dtype(df[c].dtype):
                frame[c] = df[c].astype("float64")
    native = native_groups(frame, keys, plan)
    if native is not None:
        results = [(f"{col}_{code}", native[(col, code)]) for col, code in plan]
        return _assemble(results, frame, keys)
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
    return _assemble(results, frame, keys)


def _assemble(results, frame, keys):
    out_labels = [str(k) for k in keys] + [l for l, _ in results]
    if len(set(out_labels)) != len(out_labels):
        raise EngineError("two result columns would have the same name")
    body = pd.concat([s for _, s in results], axis=1, copy=False, ignore_index=True)
    body.columns = [l for l, _ in results]
    # the body is this step's own: its keys go in without reset_index's copy of it
    out = body
    out.reset_index(inplace=True)
    out.columns = list(keys) + [l for l, _ in results]
    out = _keys_back(out, frame, keys)
    return out, f"Grouped by {', '.join(map(str, keys))}: {len(out):,} groups"


def _text_extreme(frame, keys, col, code, groups):
    """min or max of a text column per group over its present values; missing for a group with none."""
    present = frame[frame[col].notna().to_numpy()]
    g = _grouped(present, keys)[col]
    return getattr(g, code)().reindex(groups)



def native_groups(frame, keys, plan, dropna=False):
    """Each (column, aggregation)'s result under the groups' index, as
    grouped.agg gives it, from the native kernel; None where it does not cover
    the step (pandas then groups, or says why it cannot). dropna: the groups
    with a missing key left out, as pandas' default grouping does."""
    try:
        import hlv_native
    except ImportError:
        return None
    if not hasattr(hlv_native, "group_by") or len(frame) == 0:
        return None
    key_series = [k if isinstance(k, pd.Series) else frame[k] for k in _group_keys(frame, keys)]
    key_arrays = []
    for s in key_series:
        key = key_of(s) if isinstance(s, pd.Series) else None
        if key is None:
            return None
        key_arrays.append(key)
    columns = []
    for col, code in plan:
        s = frame[col]
        if not isinstance(s, pd.Series) or code not in NATIVE_AGGS:
            return None
        if isinstance(s.dtype, np.dtype) and s.dtype in (np.float64, np.int64):
            columns.append((s.to_numpy(), code))
        elif code == "count":
            columns.append((s.notna().to_numpy(), code))
        else:
            return None
    done = hlv_native.group_by(key_arrays, columns)
    if done is None:
        return None
    first, key_info, values = done
    ngroups = len(first)
    key_info = [(rows, missing, np.arange(ngroups) if codes is None else codes) for rows, missing, codes in key_info]
    if dropna and any(missing for _, missing, _ in key_info):
        keep = np.ones(ngroups, dtype=bool)
        for rows, missing, codes in key_info:
            if missing:
                keep &= codes != len(rows) - 1
        key_info = [(rows[:-1] if missing else rows, False, codes[keep]) for rows, missing, codes in key_info]
        values = [v[keep] for v in values]
    names = [s.name for s in key_series]
    levels = [_level(s, rows, missing, name) for s, (rows, missing, _), name in zip(key_series, key_info, names)]
    if len(levels) == 1:
        index = levels[0]
    else:
        index = pd.MultiIndex(levels=levels, codes=[codes for _, _, codes in key_info], verify_integrity=False,
                              names=names)
    return {pair: pd.Series(v, index=index, name=pair) for pair, v in zip(plan, values)}


def _level(s, rows, missing, name):
    """A key's distinct values in order, as pandas' factorize gives them: each
    the value of its first row, the missing value last as the dtype's own."""
    if missing:
        rows = rows.copy()
        rows[-1] = -1
        uniques = pd.api.extensions.take(s._values, rows, allow_fill=True,
                                         fill_value=na_value_for_dtype(s.dtype, compat=False))
    else:
        uniques = s._values.take(rows)
    return pd.Index._with_infer(uniques, name=name)
