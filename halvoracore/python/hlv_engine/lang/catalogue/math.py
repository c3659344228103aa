"""MATH: rounding, powers, logarithms and remainders."""
import numpy as np
import pandas as pd

from .args import num
from .registry import D, I, N, entry


def _scale(ctx, digits, fn):
    d = 0 if digits is None else num(ctx, digits, fn, "digits")
    return np.power(10.0, d)


def _round_with(op):
    def impl(ctx, value, digits=None, _fn="ROUND"):
        x = num(ctx, value, _fn, "value")
        m = _scale(ctx, digits, _fn)
        # round to 9 places first so 2.345 * 100 is 234.5, not 234.4999...
        y = np.round(np.abs(x) * m, 9)
        return np.sign(x) * op(y) / m
    return impl


def _round_half_up(y):
    return np.floor(y + 0.5)


def f_round(ctx, value, digits=None):
    return _round_with(_round_half_up)(ctx, value, digits, "ROUND")


def f_roundup(ctx, value, digits=None):
    return _round_with(np.ceil)(ctx, value, digits, "ROUNDUP")


def f_rounddown(ctx, value, digits=None):
    return _round_with(np.floor)(ctx, value, digits, "ROUNDDOWN")


def _unary(fn_name, op, domain=None):
    def impl(ctx, value):
        x = num(ctx, value, fn_name, "value")
        with np.errstate(all="ignore"):
            if domain is not None:
                x = x.where(domain(x)) if isinstance(x, pd.Series) else (x if domain(x) else np.nan)
            return op(x)
    return impl


def f_power(ctx, base, exponent):
    b, e = num(ctx, base, "POWER", "base"), num(ctx, exponent, "POWER", "exponent")
    with np.errstate(all="ignore"):
        return np.power(b, e)


def f_mod(ctx, number, divisor):
    n, d = num(ctx, number, "MOD", "number"), num(ctx, divisor, "MOD", "divisor")
    with np.errstate(all="ignore"):
        if isinstance(d, pd.Series):
            d = d.where(d != 0)
        elif d == 0:
            d = np.nan
        return np.mod(n, d)


def _step_round(fn_name, op):
    def impl(ctx, value, significance=None):
        x = num(ctx, value, fn_name, "value")
        s = 1.0 if significance is None else num(ctx, significance, fn_name, "significance")
        with np.errstate(all="ignore"):
            if isinstance(s, pd.Series):
                s = s.where(s != 0)
            elif s == 0:
                return x * 0.0
            return op(np.round(x / s, 9)) * s
    return impl


ENTRIES = [
    entry("ROUND", "MATH", "Rounds a number to a number of decimal places; halves round away "
       "from zero.\nExample: ROUND(2.345, 2) = 2.35", D,
       [("!value", N, "The number to round"), ("digits", I, "Decimal places, 0 when left out")],
       f_round),
    entry("ROUNDUP", "MATH", "Rounds a number away from zero.\nExample: ROUNDUP(3.141, 1) = 3.2", D,
       [("!value", N, "The number to round"), ("digits", I, "Decimal places, 0 when left out")],
       f_roundup),
    entry("ROUNDDOWN", "MATH", "Rounds a number towards zero.\nExample: ROUNDDOWN(-3.19, 1) = -3.1",
       D, [("!value", N, "The number to round"), ("digits", I, "Decimal places, 0 when left out")],
       f_rounddown),
    entry("ABS", "MATH", "The absolute value of a number.\nExample: ABS(-4) = 4", D,
       [("!value", N, "A number")], _unary("ABS", np.abs)),
    entry("SQRT", "MATH", "The square root; blank for a negative number.\nExample: SQRT(16) = 4", D,
       [("!value", N, "A number")], _unary("SQRT", np.sqrt, lambda x: x >= 0)),
    entry("POWER", "MATH", "A number raised to a power.\nExample: POWER(2, 10) = 1024", D,
       [("!base", N, "The base"), ("!exponent", N, "The power")], f_power),
    entry("EXP", "MATH", "e raised to a power.\nExample: EXP(0) = 1", D,
       [("!value", N, "The power")], _unary("EXP", np.exp)),
    entry("LN", "MATH", "The natural logarithm; blank for zero or less.\nExample: LN(1) = 0", D,
       [("!value", N, "A positive number")], _unary("LN", np.log, lambda x: x > 0)),
    entry("LOG10", "MATH", "The base-10 logarithm; blank for zero or less.\n"
       "Example: LOG10(1000) = 3", D,
       [("!value", N, "A positive number")], _unary("LOG10", np.log10, lambda x: x > 0)),
    entry("MOD", "MATH", "The remainder of a division, with the sign of the divisor; blank when "
       "dividing by zero.\nExample: MOD(-7, 3) = 2", D,
       [("!number", N, "The number to divide"), ("!divisor", N, "The number to divide by")],
       f_mod),
    entry("SIGN", "MATH", "1 for a positive number, -1 for a negative one, 0 for zero.\n"
       "Example: SIGN(-2.5) = -1", D, [("!value", N, "A number")], _unary("SIGN", np.sign)),
    entry("CEILING", "MATH", "Rounds a number up to a multiple of significance.\n"
       "Example: CEILING(4.2, 0.5) = 4.5", D,
       [("!value", N, "The number to round"), ("significance", N, "The multiple, 1 when left out")],
       _step_round("CEILING", np.ceil)),
    entry("FLOOR", "MATH", "Rounds a number down to a multiple of significance.\n"
       "Example: FLOOR(4.7, 2) = 4", D,
       [("!value", N, "The number to round"), ("significance", N, "The multiple, 1 when left out")],
       _step_round("FLOOR", np.floor)),
]
