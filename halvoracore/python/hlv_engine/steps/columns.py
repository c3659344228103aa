"""Steps on whole columns: DELETE_COLUMNS, RENAME_COLUMN, CHANGE_COLUMN_TYPE,
ONE_HOT, CATEGORICAL_MAP and SPLIT_COLUMN."""
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C
from hlv_engine.frame import convert

from .common import append_columns, names_of, param, replace_column, shallow


def delete_columns(df, params, ctx):
    names = C.dedupe(names_of(param(params, "COLUMN_LIST")))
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
    old = param(params, "FROM_COLUMN_NAME")
    new = param(params, "TO_COLUMN_NAME")
    pos = C.positions(df, old)
    if not pos:
        raise EngineError(f"column '{old}' not found")
    if not isinstance(new, str) or not new.strip():
        raise EngineError(f"the new name of column '{old}' is empty")
    if C.exists(df, new) and str(old) != new:
        raise EngineError(f"column '{new}' already exists")
    labels = list(df.columns)
    labels[pos[0]] = new
    out = shallow(df)
    out.columns = pd.Index(labels, dtype=object)
    return out, f"Renamed column {old} to {new}"


def change_column_type(df, params, ctx):
    name = param(params, "COLUMN_NAME")
    kind = param(params, "COLUMN_TYPE")
    if kind not in convert.CONVERTERS:
        raise EngineError(f"unknown type '{kind}'; use Text, Integer, Decimal, Date Time or Boolean")
    s = C.column(df, name)
    new = convert.CONVERTERS[kind](s, name)
    if new is s:
        return df, f"Column {name} is already {kind}"
    return replace_column(df, name, new), f"Column {name} converted to {kind}"


def one_hot(df, params, ctx):
    name = param(params, "COLUMN_NAME")
    prefix = param(params, "COLUMN_PREFIX")
    prefix = str(name) if prefix is None else str(prefix)
    s = C.column(df, name)
    dummies = pd.get_dummies(s, prefix=prefix, prefix_sep="_", dtype="uint8")
    new = [(label, dummies.iloc[:, i]) for i, label in enumerate(dummies.columns)]
    return append_columns(df, new), f"Added {len(new)} one hot column{'s' if len(new) != 1 else ''} for {name}"


def categorical_map(df, params, ctx):
    name = param(params, "COLUMN_NAME")
    suffix = param(params, "COLUMN_SUFFIX")
    suffix = "category" if suffix is None else str(suffix)
    s = C.column(df, name)
    codes = s.astype("category").cat.codes.astype("int64")
    label = f"{name}_{suffix}"
    return append_columns(df, [(label, codes)]), f"Added column {label} with the codes of {name}"


def split_column(df, params, ctx):
    name = param(params, "COLUMN_NAME")
    sep = param(params, "SPLIT_USING")
    n = param(params, "NUMBER_OF_SPLITS", -1)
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
    return append_columns(df, new), f"Split {name} into {len(new)} column{'s' if len(new) != 1 else ''}"

