"""The quick pivot: one column's values summarised per group of rows, the
groups optionally spread over a column's values, as pandas' pivot_table
gives it.

Follows pandas 1.5.3 in ``maybe_downcast_to_dtype``, as pivot_table uses it: a
pandas change there fails tests/analysis/test_pivot.py and
tests/test_pandas_internals.py."""
import numpy as np
import pandas as pd
from pandas.api import types as pdt
from pandas.core.dtypes.cast import maybe_downcast_to_dtype

from hlv_engine.frame.columns import type_words
from hlv_engine.steps import group_by as _group_by


class PivotError(Exception):
    """What was wrong with the pivot asked for, in the user's terms."""


# what each aggregation does to the values, for a user's sentence
_NEEDS_NUMBERS = {"mean": "averaged", "sum": "added up", "median": "given a median",
                  "std": "given a standard deviation", "var": "given a variance", "prod": "multiplied"}


def quick_pivot(df, value_column, index, columns, agg_name, summary_method):
    index = list(index)
    asked = [value_column] + index + ([columns] if columns is not None else [])
    missing = [c for c in asked if c not in df.columns]
    if missing:
        raise PivotError("The worksheet has no column %s" % ", ".join(repr(c) for c in missing))
    if value_column in index or value_column == columns:
        raise PivotError("'%s' cannot be summarised and group the rows at once; choose "
                         "another column to summarise" % value_column)
    values = df[value_column]
    if agg_name in _NEEDS_NUMBERS and not pdt.is_numeric_dtype(values):
        raise PivotError("%s needs numbers, but '%s' holds %s, which cannot be %s; choose a "
                         "column of numbers" % (summary_method, value_column, type_words(values), _NEEDS_NUMBERS[agg_name]))
    try:
        out = _pivot(df, value_column, index, columns, agg_name)
        if out is None:
            out = pd.pivot_table(df, values=value_column, index=index, columns=columns,
                                 aggfunc=getattr(np, agg_name))
        out = out.reset_index()
    except Exception as e:
        raise PivotError("%s of '%s' could not be computed (%s)"
                         % (summary_method, value_column, str(e).splitlines()[0] if str(e) else type(e).__name__)) from e
    out.columns = out.columns.astype(str)
    if columns is None:
        out = out.rename(columns={value_column: summary_method + " of " + value_column})
    return out


def _pivot(df, value, index, columns, agg_name):
    """pivot_table's table with the groups' aggregation from the native
    kernel, shaped as pivot_table shapes it; None where the kernel does not
    cover it (category keys, which pivot_table spreads over every category)."""
    keys = index + ([columns] if columns is not None else [])
    if not keys or len(set(keys)) != len(keys) or not df.columns.is_unique:
        return None
    if any(isinstance(df[k].dtype, pd.CategoricalDtype) for k in keys):
        return None
    data = df[keys + [value]]
    done = _group_by.native_groups(data, keys, [(value, agg_name)], dropna=True)
    if done is None:
        return None
    agged = pd.DataFrame({value: done[(value, agg_name)]})
    # what pivot_table does with the groups' table (dropna=True, sort=True)
    agged = agged.dropna(how="all")
    v = data[value]
    if pdt.is_integer_dtype(v) and not pdt.is_integer_dtype(agged[value]) and isinstance(v.dtype, np.dtype):
        agged[value] = maybe_downcast_to_dtype(agged[value], v.dtype)
    table = agged
    if table.index.nlevels > 1 and index:
        index_names = agged.index.names[:len(index)]
        to_unstack = []
        for i in range(len(index), len(keys)):
            name = agged.index.names[i]
            to_unstack.append(i if name is None or name in index_names else name)
        table = agged.unstack(to_unstack)
    table = table.sort_index(axis=1)
    if table.columns.nlevels > 1:
        table = table.droplevel(0, axis=1)
    if len(index) == 0 and columns is not None:
        table = table.T
    table = table.dropna(how="all", axis=1)
    return table.__finalize__(df, method="pivot_table")
