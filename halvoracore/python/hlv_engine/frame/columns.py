"""Column names arrive as text; frames may carry other labels."""
import pandas as pd
from pandas.api import types as pdt

from hlv_engine.errors import EngineError


def positions(df, name):
    """Positions of the columns a name means: the label equal to it, else those whose text equals it."""
    cols = df.columns
    exact = [i for i, c in enumerate(cols) if type(c) is str and c == name]
    if exact:
        return exact
    return [i for i, c in enumerate(cols) if str(c) == str(name)]


def resolve(df, name):
    """The one label a name means."""
    found = positions(df, name)
    if not found:
        raise EngineError(f"column '{name}' not found")
    if len(found) > 1:
        raise EngineError(f"column '{name}' appears more than once")
    return df.columns[found[0]]


def column(df, name):
    """The column as a Series, by position so duplicate labels elsewhere do no harm."""
    found = positions(df, name)
    if not found:
        raise EngineError(f"column '{name}' not found")
    if len(found) > 1:
        raise EngineError(f"column '{name}' appears more than once")
    return df.iloc[:, found[0]]


def exists(df, name):
    return bool(positions(df, name))


def dedupe(names):
    seen = set()
    out = []
    for n in names:
        key = str(n)
        if key not in seen:
            seen.add(key)
            out.append(n)
    return out


def type_words(s):
    """A column's type as the user reads it."""
    if pdt.is_bool_dtype(s):
        return "true/false"
    if pdt.is_integer_dtype(s):
        return "a whole number"
    if pdt.is_numeric_dtype(s):
        return "a decimal number"
    if pdt.is_datetime64_any_dtype(s):
        return "a date"
    if pdt.is_timedelta64_dtype(s):
        return "a duration"
    if isinstance(s.dtype, pd.CategoricalDtype):
        return "a category"
    return "text"
