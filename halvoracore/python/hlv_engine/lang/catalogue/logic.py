"""LOGIC: conditions, choices and blanks."""
import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from ..filter_eval import BLANK, compare, is_missing
from .args import cond
from .registry import A, B, entry


def _pick(ctx, c, a, b):
    if isinstance(c, bool):
        return a if c else b
    return ctx.series(a).where(c, ctx.series(b))


def f_if(ctx, condition, value_if_true, value_if_false=False):
    return _pick(ctx, cond(ctx, condition), value_if_true, value_if_false)


def f_ifs(ctx, *pairs):
    if len(pairs) % 2:
        raise ValueError("IFS takes pairs of condition and value; the last value is missing")
    result = BLANK
    for i in range(len(pairs) - 2, -1, -2):
        result = _pick(ctx, cond(ctx, pairs[i]), pairs[i + 1], result)
    return result


def _fold(name, op, start):
    def impl(ctx, *values):
        out = start
        for v in values:
            c = cond(ctx, v)
            out = op(out, c) if not (isinstance(out, bool) and isinstance(c, bool)) \
                else bool(op(out, c))
        return out
    return impl


def f_not(ctx, value):
    c = cond(ctx, value)
    return (not c) if isinstance(c, bool) else ~c


def f_isblank(ctx, value):
    if isinstance(value, pd.Series):
        return value.isna()
    return is_missing(value)


def f_ifblank(ctx, value, value_if_blank):
    if not isinstance(value, pd.Series):
        return value_if_blank if is_missing(value) else value
    return value.where(value.notna(), ctx.series(value_if_blank))


def f_coalesce(ctx, *values):
    out = values[0] if values else BLANK
    for v in values[1:]:
        if isinstance(out, pd.Series):
            out = out.where(out.notna(), ctx.series(v))
        elif is_missing(out):
            out = v
    return out


def _is_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and \
        not isinstance(v, (bool, np.bool_)) and not is_missing(v)


def f_isnumber(ctx, value):
    if isinstance(value, pd.Series):
        if ptypes.is_bool_dtype(value.dtype):
            return pd.Series(False, index=value.index)
        if ptypes.is_numeric_dtype(value.dtype):
            return value.notna()
        if ptypes.is_object_dtype(value.dtype):
            return value.map(_is_number).astype(bool)
        return pd.Series(False, index=value.index)
    return _is_number(value)


def f_istext(ctx, value):
    if isinstance(value, pd.Series):
        if isinstance(value.dtype, pd.CategoricalDtype) or ptypes.is_object_dtype(value.dtype):
            return value.map(lambda v: isinstance(v, str)).astype(bool)
        if ptypes.is_string_dtype(value.dtype):
            return value.notna()
        return pd.Series(False, index=value.index)
    return isinstance(value, str)


def f_between(ctx, value, low, high):
    a, b = compare(">=", value, low), compare("<=", value, high)
    return a & b


def f_in(ctx, value, *options):
    fixed = [o for o in options if not isinstance(o, (pd.Series, np.ndarray))]
    out = compare("==", value, fixed) if fixed else False
    for o in options:
        if isinstance(o, (pd.Series, np.ndarray)):
            out = out | compare("==", value, ctx.series(o))
    return out


ENTRIES = [
    entry("IF", "LOGIC", "One value when a condition holds, another when not.\n"
       "Example: IF(3 > 2, 'yes', 'no') = 'yes'", A,
       [("!condition", B, "The condition"), ("!value_if_true", A, "Result when it holds"),
        ("value_if_false", A, "Result when not, False when left out")], f_if),
    entry("IFS", "LOGIC", "The value of the first condition that holds, given as pairs of "
       "condition and value; blank when none holds.\n"
       "Example: IFS(1 > 2, 'a', 2 > 1, 'b') = 'b'", A,
       [("*!condition_and_value", A, "A condition, then its value")], f_ifs),
    entry("AND", "LOGIC", "True when every condition holds; blank counts as False.\n"
       "Example: AND(True, 1 < 2) = True", B, [("*!logical", B, "A condition")],
       _fold("AND", lambda a, b: a & b, True)),
    entry("OR", "LOGIC", "True when any condition holds; blank counts as False.\n"
       "Example: OR(False, 1 < 2) = True", B, [("*!logical", B, "A condition")],
       _fold("OR", lambda a, b: a | b, False)),
    entry("NOT", "LOGIC", "True when the condition does not hold.\nExample: NOT(1 > 2) = True", B,
       [("!logical", B, "A condition")], f_not),
    entry("XOR", "LOGIC", "True when an odd number of the conditions hold.\n"
       "Example: XOR(True, True) = False", B, [("*!logical", B, "A condition")],
       _fold("XOR", lambda a, b: a ^ b, False)),
    entry("ISBLANK", "LOGIC", "True when the value is blank (missing).\n"
       "Example: ISBLANK(col[x]) = True, where x is 1, BLANK", B,
       [("!value", A, "A value")], f_isblank),
    entry("IFBLANK", "LOGIC", "The value, or a fallback where it is blank.\n"
       "Example: IFBLANK(col[x], 0) = 0, where x is 1, BLANK", A,
       [("!value", A, "A value"), ("!value_if_blank", A, "Result where it is blank")], f_ifblank),
    entry("COALESCE", "LOGIC", "The first value that is not blank.\n"
       "Example: COALESCE(col[x], 7) = 7, where x is BLANK", A,
       [("*!value", A, "A value")], f_coalesce),
    entry("ISNUMBER", "LOGIC", "True when the value is a number (not a text, not blank).\n"
       "Example: ISNUMBER(12) = True", B, [("!value", A, "A value")], f_isnumber),
    entry("ISTEXT", "LOGIC", "True when the value is a text.\nExample: ISTEXT('a') = True", B,
       [("!value", A, "A value")], f_istext),
    entry("BETWEEN", "LOGIC", "True when low <= value <= high; False for a blank.\n"
       "Example: BETWEEN(5, 1, 10) = True", B,
       [("!value", A, "A value"), ("!low", A, "Lowest allowed"), ("!high", A, "Highest allowed")],
       f_between),
    entry("IN", "LOGIC", "True when the value equals one of the options; False for a blank.\n"
       "Example: IN('b', 'a', 'b') = True", B,
       [("!value", A, "A value"), ("*!option", A, "An allowed value")], f_in),
]
