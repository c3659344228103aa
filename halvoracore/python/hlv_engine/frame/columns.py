"""Column names arrive as text; frames may carry other labels."""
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
