"""A group-by of a parquet file on the Dask engine's cluster, row group by
row group: each task reads only the key and summarized columns of its row
group and gives its groups' partial sums, counts and extremes, which are
merged into the step's result. Dask's own group-by would first select the
columns of every piece again, a copy that costs more than the read. No Dask
here: the cluster's processes run these functions."""
import warnings

import numpy as np
import pandas as pd

from hlv_engine.io import parquet

# codes merged exactly from the partial results of the row groups
_CODES = ("sum", "mean", "count", "min", "max")
# each task's results merged by ...
_MERGE = {"sum": "sum", "fsum": "sum", "count": "sum", "min": "min", "max": "max"}
# ... a handful at a time, so no process holds every piece's groups at once
SPLIT_EVERY = 32
# the groups a piece is first expected to hold; the table grows past it
_DISTINCT_HINT = 1024


def _key_ok(dtype):
    return isinstance(dtype, np.dtype) and dtype.kind in "iufbO"


def _value_ok(dtype, code):
    if code == "count":
        return True
    if not isinstance(dtype, np.dtype):
        return False
    if code in ("min", "max"):
        return dtype.kind in "iuf"
    # sums of these only: pandas adds smaller types in their own width
    return dtype in (np.dtype("int64"), np.dtype("float64"))


def plan(meta, params):
    """(keys, [(column, code)]) of a group-by this module runs on a frame
    like meta (its columns, no rows), as the engine's step names them; None
    when the step is one to leave to Dask (other codes or types, or one the
    engine refuses, whose error Dask's path then reports)."""
    # the engine's steps here only: the cluster's processes never plan
    from hlv_engine.frame import columns as C
    from hlv_engine.steps import group_by as _group_by
    from hlv_engine.steps.common import names_of, param
    try:
        _group_by.group_by(meta, params, None)
    except Exception:  # noqa: BLE001 -- the usual path reports it
        return None
    keys = [C.resolve(meta, k) for k in C.dedupe(names_of(param(params, "COLUMN_LIST")))]
    out = []
    for col_name, codes in (param(params, "GROUP_BY_AGG_DICT") or {}).items():
        col = C.resolve(meta, col_name)
        for code in C.dedupe(names_of(codes)):
            out.append((col, str(code).lower()))
    if not all(_key_ok(meta[k].dtype) for k in keys):
        return None
    if not all(code in _CODES and _value_ok(meta[c].dtype, code) for c, code in out):
        return None
    if any(c in keys for c, _ in out):
        return None
    return keys, out


def _needs(summaries):
    """What each row group gives: (column, part) pairs, each once."""
    parts = []
    for col, code in summaries:
        for part in (("fsum", "count") if code == "mean" else (code,)):
            if (col, part) not in parts:
                parts.append((col, part))
    return parts


def _partial_label(col, part):
    return "%s\x00%s" % (col, part)


def partial(path, index, keys, summaries):
    """Row group index of the file, grouped: the keys as columns, then one
    column per (column, part). The summarized columns are read one at a
    time, each grouped by the keys' codes and let go before the next."""
    return _grouped_parts(lambda cols: parquet.read_row_group(path, index, cols), keys, _needs(summaries))


def _grouped_parts(read, keys, parts):
    keyframe = read(list(keys))
    group, key_dtype = _grouping(keyframe, keys)
    del keyframe
    data = {}
    for col in _once(c for c, _ in parts):
        values = read([col])[col]
        grouped = group(values)
        for c, part in parts:
            if c != col:
                continue
            if part == "fsum" and values.dtype.kind == "f" and _partial_label(col, "sum") in data:
                s = data[_partial_label(col, "sum")]
            elif part == "fsum":
                # a mean adds as floats, as pandas' does, so an integer sum cannot wrap
                s = grouped.sum() if values.dtype.kind == "f" else group(values.astype("float64")).sum()
            else:
                s = getattr(grouped, part)()
            data[_partial_label(col, part)] = s
        del values, grouped
    out = pd.DataFrame(data).reset_index()
    if key_dtype is not None:
        out[keys[0]] = np.asarray(out[keys[0]], dtype=key_dtype)
    return out


def _grouping(keyframe, keys):
    """(values -> their groups, the key's dtype where the groups' labels
    come back as categories). One integer key is numbered once, in a table
    sized for the distinct values rather than for the rows (pandas' own
    group-by sizes it for every row, and faults in a page per group)."""
    key = keys[0]
    if len(keys) == 1 and keyframe[key].dtype.kind in "iu":
        column = keyframe[key]
        codes, uniques = pd.factorize(column.to_numpy(), size_hint=_DISTINCT_HINT)
        labels = pd.Series(pd.Categorical.from_codes(codes, categories=pd.Index(uniques)), name=key)
        del codes
        # every category occurs: all of them are the groups, in their own order (sorted
        # by it, not renumbered as met); no second numbering
        return (lambda values: values.groupby(labels, sort=True, observed=False)), column.dtype
    grouper = keyframe.groupby(list(keys), sort=False, dropna=False).grouper
    return (lambda values: values.groupby(grouper)), None


def _once(items):
    out = []
    for item in items:
        if item not in out:
            out.append(item)
    return out


def _merged(pieces, keys, summaries, sort):
    """{(column, part): series by key} of the partial results of several row groups."""
    frame = pd.concat(pieces, ignore_index=True, copy=False) if len(pieces) > 1 else pieces[0]
    grouped = frame.groupby(list(keys), sort=sort, dropna=False)
    return {(col, part): getattr(grouped[_partial_label(col, part)], _MERGE[part])()
            for col, part in _needs(summaries)}


def merge(pieces, keys, summaries):
    """The partial results of several row groups as one."""
    data = {_partial_label(col, part): s for (col, part), s in _merged(pieces, keys, summaries, False).items()}
    return pd.DataFrame(data).reset_index()


def finish(pieces, keys, summaries):
    """The step's result from the partial results of all row groups."""
    # sorted, missing keys last, as the engine's own group-by gives them
    merged = _merged(pieces, keys, summaries, True)
    body = {}
    for col, code in summaries:
        if code == "mean":
            with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                body["%s_%s" % (col, code)] = merged[(col, "fsum")] / merged[(col, "count")]
        else:
            body["%s_%s" % (col, code)] = merged[(col, code)]
    out = pd.DataFrame(body).reset_index()
    out.columns = list(keys) + list(body)
    return out


def empty_result(meta, keys, summaries):
    """The columns and dtypes of the result, without rows."""
    parts = _needs(summaries)
    return finish([_grouped_parts(lambda cols: meta[cols], keys, parts)], keys, summaries).iloc[:0]


def warm_up():
    """Runs the pieces' code once on a few rows, in a process about to serve."""
    frame = pd.DataFrame({"k": [1, 2, 1], "v": [0.5, 1.0, 2.0]})
    summaries = [("v", "sum"), ("v", "mean"), ("v", "max")]
    finish([_grouped_parts(lambda cols: frame[cols], ["k"], _needs(summaries))], ["k"], summaries)
