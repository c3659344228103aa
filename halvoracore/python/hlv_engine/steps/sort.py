"""SORT."""
from hlv_engine.errors import EngineError
from hlv_engine.frame import columns as C

from .common import names_of, param, rows_of


def sort(df, params, ctx):
    cols = names_of(param(params, "COLUMN_LIST"))
    asc = names_of(param(params, "ASCENDING_LIST"))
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
        out = rows_of(df).sort_values(by=by, ascending=direction, kind="stable", na_position="last",
                                      ignore_index=True)
    except TypeError:
        bad = next((str(b) for b in by if df[b].dtype == object), by[0])
        raise EngineError(f"column '{bad}' holds values of different types that cannot be ordered") from None
    desc = ", ".join(f"{b} ({'A to Z' if a else 'Z to A'})" for b, a in zip(by, direction))
    return out, f"Sorted by {desc}"

