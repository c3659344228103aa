"""Arithmetic where a decimal column (decimal.Decimal values, as parquet
decimals and exact database numbers arrive) takes part. Sums, differences
and products are exact; a float operand counts as the number its shortest
text writes (0.5, 0.1), an integer as itself, a condition as 1 or 0; a
missing value on either side gives a missing value. A division keeps every
digit its operands have and at least 28 significant ones; a power works to
28 significant digits."""
import decimal
import math

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

_EXACT = decimal.Context(prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                         traps=[decimal.InvalidOperation, decimal.DivisionByZero, decimal.Overflow])
_ROUNDED = decimal.Context(prec=28, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                           traps=[decimal.InvalidOperation, decimal.DivisionByZero, decimal.Overflow])


def is_decimal(value):
    if isinstance(value, pd.Series):
        return value.dtype == object and len(value) > 0 and ptypes.infer_dtype(value, skipna=True) == "decimal"
    return isinstance(value, decimal.Decimal)


def _number(v):
    """v as a Decimal, None when missing; raises TypeError for what is no number."""
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, decimal.Decimal):
        return None if v.is_nan() else v
    if isinstance(v, (bool, np.bool_, int, np.integer)):  # a condition counts as 1 or 0
        return decimal.Decimal(int(v))
    if isinstance(v, (float, np.floating)):
        f = float(v)
        if math.isnan(f):
            return None
        return decimal.Decimal(repr(f)) if math.isfinite(f) else decimal.Decimal(f)
    raise TypeError


def _operand(value):
    if isinstance(value, pd.Series):
        if not (value.dtype == object or ptypes.is_float_dtype(value.dtype) or
                ptypes.is_integer_dtype(value.dtype) or ptypes.is_bool_dtype(value.dtype)):
            raise TypeError
        return [_number(v) for v in value.to_numpy(dtype=object)]
    return _number(value)


def _floor_divmod(a, b):
    # Decimal's // and % truncate towards zero; the language floors as it does for floats.
    q, r = _EXACT.divmod(a, b)
    if r and (r < 0) != (b < 0):
        q, r = _EXACT.subtract(q, 1), _EXACT.add(r, b)
    return q, r


def _divide(a, b):
    ctx = _ROUNDED.copy()
    ctx.prec = max(28, len(a.as_tuple().digits) + len(b.as_tuple().digits) + 2)
    return ctx.divide(a, b)


_OPS = {
    "+": _EXACT.add, "-": _EXACT.subtract, "*": _EXACT.multiply, "/": _divide,
    "//": lambda a, b: _floor_divmod(a, b)[0], "%": lambda a, b: _floor_divmod(a, b)[1],
    "**": _ROUNDED.power,
}


def arith(op, left, right, index):
    """The result of left op right as a column (index) or one Decimal (None
    when missing). TypeError: an operand is no number; ZeroDivisionError:
    a division by zero."""
    fn = _OPS[op]
    a, b = _operand(left), _operand(right)
    n = len(index) if isinstance(a, list) or isinstance(b, list) else None

    def one(x, y):
        if x is None or y is None:
            return None
        try:
            return fn(x, y)
        except decimal.DivisionByZero:
            raise ZeroDivisionError from None
        except decimal.InvalidOperation:
            if not y and op in ("/", "//", "%"):
                raise ZeroDivisionError from None
            raise ValueError("%s %s %s has no decimal result" % (x, op, y)) from None
        except decimal.Overflow:
            raise ValueError("%s %s %s is too large" % (x, op, y)) from None

    if n is None:
        return one(a, b)
    xs = a if isinstance(a, list) else [a] * n
    ys = b if isinstance(b, list) else [b] * n
    out = np.empty(n, dtype=object)
    out[:] = [one(x, y) for x, y in zip(xs, ys)]
    return pd.Series(out, index=index, dtype=object)


def negate(value):
    out = np.empty(len(value), dtype=object)
    out[:] = [None if v is None else _EXACT.minus(v) for v in (_number(v) for v in value.to_numpy(dtype=object))]
    return pd.Series(out, index=value.index, name=value.name, dtype=object)
