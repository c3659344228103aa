"""Evaluates the parsed filter language over whole columns.

The text is parsed by hlv_native (one parser for the studio, the node and the
code export); here only its tree is walked, with pandas operations on whole
columns. Nothing of the text is ever run as Python.
"""
import math
import operator
import re

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from hlv_engine import limits
from hlv_engine.frame.rows import native_take_available, take_rows

from . import decimal_arith


class _Blank:
    """The missing value as the languages write it."""

    def __repr__(self):
        return "BLANK"


BLANK = _Blank()

_CMP = {
    "==": operator.eq, "!=": operator.ne, "<": operator.lt,
    "<=": operator.le, ">": operator.gt, ">=": operator.ge,
}
_SWAPPED = {"==": "==", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}
_ARITH = {
    "+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
    "//": operator.floordiv, "%": operator.mod, "**": operator.pow,
}

_NUMBER_RE = re.compile(r"^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$")
_INT_RE = re.compile(r"^[+-]?\d+$")
_ISO_RE = re.compile(
    r"^\d{4}-\d{2}-\d{2}([T ]\d{2}(:\d{2}(:\d{2}([.,]\d+)?)?)?)?"
    r"\s*(Z|[+-]\d{2}(:?\d{2})?)?$")

NUMBER_HELP = "numbers are written with digits, one '.' and an optional exponent, e.g. 1234.5"


def parser():
    try:
        import hlv_native
    except ImportError as exc:
        raise RuntimeError("The filter and formula parser (hlv_native) is not available") from exc
    if not hasattr(hlv_native, "parse_filter"):
        raise RuntimeError("The filter and formula parser is not available in this build")
    return hlv_native


def check_text(text, what="The expression"):
    """Refuses, before any parsing, a text past the length limit or one
    holding a lone surrogate (which is not text at all)."""
    if not isinstance(text, str):
        return
    most = limits.limit("max_expression_chars")
    if len(text) > most:
        raise ValueError("%s is %s characters long; at most %s are read" % (what, f"{len(text):,}", f"{most:,}"))
    if _SURROGATE_RE.search(text):
        at = _SURROGATE_RE.search(text).start()
        raise ValueError("%s is not text: U+%04X at position %d is half of a character pair, which no text "
                         "holds; retype that character" % (what, ord(text[at]), at + 1))


_SURROGATE_RE = re.compile("[\ud800-\udfff]")


def column_texts(df):
    return [str(c) for c in df.columns]


def apply_filter(df, text):
    """The rows of df for which the filter text holds, in order, with a
    fresh index."""
    if not isinstance(text, str) or not text.strip():
        raise ValueError("The filter is empty")
    check_text(text, "The filter")
    tree = parser().parse_filter(text, column_texts(df))
    try:
        return filter_by_tree(df, tree)
    except MemoryError:
        raise MemoryError(NO_MEMORY) from None


NO_MEMORY = "Not enough memory to evaluate this formula"


def filter_by_tree(df, tree):
    mask = Evaluator(df, ne_missing=True).mask(tree)
    # Rows taken under an index of their own: through df's RangeIndex the take
    # would leave df keeping an int64 copy of it. The result is our own frame,
    # so it gets 0..n-1 in place rather than through reset_index's full copy.
    rows = df.copy(deep=False)
    rows.index = pd.RangeIndex(len(df))
    if native_take_available():
        # by positions, block by block: a frame read from a file holds a block
        # per column, which pandas' boolean take would first merge into one
        return take_rows(rows, np.flatnonzero(mask))
    out = rows[mask]
    out.index = pd.RangeIndex(len(out))
    return out


def describe(value):
    if isinstance(value, pd.Series):
        if decimal_arith.is_decimal(value):
            return "decimal column '%s'" % value.name if value.name is not None else "a decimal column"
        if value.name is not None:
            return "column '%s' (%s)" % (value.name, value.dtype)
        return "a column of %s" % value.dtype
    if value is BLANK or value is None:
        return "BLANK"
    if isinstance(value, str):
        return "'%s'" % value
    if isinstance(value, list):
        return "a list"
    return str(value)


def is_missing(value):
    if value is BLANK or value is None:
        return True
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def to_bool_array(values):
    """A boolean ndarray; missing counts as False."""
    if isinstance(values, np.ndarray) and values.dtype == bool:
        return values
    if isinstance(values, pd.Series):
        if values.dtype == bool:
            return values.to_numpy()
        return values.to_numpy(dtype=bool, na_value=False)
    return np.asarray(values, dtype=bool)


# --- quoted texts compared with a column ------------------------------------

def parse_number(text, where):
    t = text.strip()
    if not _NUMBER_RE.match(t):
        raise ValueError("'%s' is not a number for %s; %s" % (text, where, NUMBER_HELP))
    return int(t) if _INT_RE.match(t) else float(t)


def parse_timestamp(text, tz=None, where="a date and time"):
    t = text.strip()
    if not _ISO_RE.match(t):
        raise ValueError(
            "'%s' is not a date and time for %s; write it as ISO 8601, e.g. "
            "'2021-03-04 10:15:00'" % (text, where))
    try:
        ts = pd.Timestamp(t.replace(",", "."))
    except (ValueError, OverflowError) as exc:
        raise ValueError("'%s' is not a valid date and time for %s: %s" % (text, where, exc)) from None
    if tz is not None:
        try:
            ts = ts.tz_localize(tz) if ts.tz is None else ts.tz_convert(tz)
        except Exception as exc:  # nonexistent or ambiguous local times
            raise ValueError("'%s' is not a time in zone %s: %s" % (text, tz, exc)) from None
    elif ts.tz is not None:
        raise ValueError("'%s' has a time zone but %s has none" % (text, where))
    return ts


def convert_text_for(series, text):
    """A quoted text as a value of the series' dtype."""
    dtype = series.dtype
    where = describe(series)
    if isinstance(dtype, pd.CategoricalDtype):
        cat_dtype = dtype.categories.dtype
        if ptypes.is_object_dtype(cat_dtype) or ptypes.is_string_dtype(cat_dtype):
            return text
        return convert_text_for(pd.Series([], dtype=cat_dtype, name=series.name), text)
    if ptypes.is_bool_dtype(dtype):
        if text.strip() in ("True", "False"):
            return text.strip() == "True"
        raise ValueError("'%s' is not True or False for %s" % (text, where))
    if ptypes.is_datetime64_any_dtype(dtype):
        return parse_timestamp(text, getattr(dtype, "tz", None), where)
    if ptypes.is_timedelta64_dtype(dtype):
        try:
            return pd.Timedelta(text.strip())
        except ValueError:
            raise ValueError("'%s' is not a duration for %s, e.g. '1 days 02:00:00'"
                             % (text, where)) from None
    if ptypes.is_numeric_dtype(dtype):
        return parse_number(text, where)
    return text


def _convert_operand(series, value):
    if isinstance(value, str):
        return convert_text_for(series, value)
    if isinstance(value, list):
        return [convert_text_for(series, v) if isinstance(v, str) else v for v in value]
    return value


# --- element-wise comparisons -------------------------------------------------

def _notna(value):
    if isinstance(value, pd.Series):
        return value.notna().to_numpy()
    return not is_missing(value)


def compare(op, left, right, ne_missing=False):
    """left op right, element-wise. A missing value on either side makes the
    comparison False, except "!=" when ne_missing (the filter's rule: a
    missing value is not equal to any value)."""
    if isinstance(left, list) or isinstance(right, list):
        if isinstance(left, list):
            left, right = right, left
        return _in_list(op, left, right, ne_missing)
    if left is BLANK or right is BLANK:
        other = right if left is BLANK else left
        if op not in ("==", "!="):
            return _all(other, False)
        if isinstance(other, pd.Series):
            present = _notna(other)
            return ~present if op == "==" else present
        return is_missing(other) == (op == "==")
    l_series, r_series = isinstance(left, pd.Series), isinstance(right, pd.Series)
    if l_series and not r_series:
        right = _convert_operand(left, right)
    elif r_series and not l_series:
        left = _convert_operand(right, left)
    missing_result = op == "!=" and ne_missing
    if not l_series and not r_series:
        if is_missing(left) or is_missing(right):
            return missing_result
        try:
            return bool(_CMP[op](left, right))
        except TypeError:
            raise TypeError("Cannot compare %s with %s" % (describe(left), describe(right))) from None
    if (l_series and not r_series and is_missing(right)) or \
            (r_series and not l_series and is_missing(left)):
        return _all(left if l_series else right, missing_result)
    result = _series_compare(op, left, right)
    if op == "!=":
        present = _notna(left) if l_series else True
        if r_series:
            present = present & _notna(right)
        result = (result | ~present) if ne_missing else (result & present)
    return result


def _all(series, value):
    if isinstance(series, pd.Series):
        return np.full(len(series), value, dtype=bool)
    return value


def _prepared(series, op):
    # Unordered categories only compare for equality; their values order fine.
    if op not in ("==", "!=") and isinstance(series, pd.Series) and \
            isinstance(series.dtype, pd.CategoricalDtype) and not series.dtype.ordered:
        return series.astype(series.dtype.categories.dtype if not series.hasnans else object)
    return series


def _series_compare(op, left, right):
    fn = _CMP[op]
    left, right = _prepared(left, op), _prepared(right, op)
    try:
        return to_bool_array(fn(left, right))
    except TypeError:
        pass
    # Object columns holding missing values refuse "<" on None; compare the rest.
    keep = _notna(left) if isinstance(left, pd.Series) else True
    if isinstance(right, pd.Series):
        keep = keep & _notna(right)
    result = np.zeros(len(left if isinstance(left, pd.Series) else right), dtype=bool)
    try:
        sub_l = left[keep] if isinstance(left, pd.Series) else left
        sub_r = right[keep] if isinstance(right, pd.Series) else right
        result[keep] = to_bool_array(fn(sub_l, sub_r))
    except TypeError:
        raise TypeError("Cannot compare %s with %s using '%s'"
                        % (describe(left), describe(right), op)) from None
    return result


def _in_list(op, value, items, ne_missing=False):
    if op not in ("==", "!="):
        raise ValueError("A list can only follow == or !=, not '%s'" % op)
    if isinstance(value, list):
        raise ValueError("Cannot compare a list with a list")
    with_blank = any(v is BLANK for v in items)
    items = [v for v in items if v is not BLANK]
    if isinstance(value, pd.Series):
        items = _convert_operand(value, items)
        present = value.notna().to_numpy()
        hit = to_bool_array(value.isin(items)) & present
        if op == "==":
            return hit | ~present if with_blank else hit
        return ~hit if ne_missing and not with_blank else ~hit & present
    if is_missing(value):
        return with_blank if op == "==" else (ne_missing and not with_blank)
    hit = any(not is_missing(v) and _scalar_eq(value, v) for v in items)
    return hit if op == "==" else not hit


def _scalar_eq(a, b):
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


# --- arithmetic ----------------------------------------------------------------

def _digits(n):
    """Decimal digits of a Python integer, from its bit length (never its text)."""
    return max(1, int(abs(n).bit_length() * 0.30103) + 1)


def _check_size(op, left, right):
    """Refuses a result that would be too large to compute, from its operands' size."""
    ints = all(isinstance(v, int) and not isinstance(v, bool) for v in (left, right))
    if ints and op == "**" and right > 0 and abs(left) > 1:
        digits = int(right * math.log10(abs(left))) + 1
        most = limits.limit("max_number_digits")
        if digits > most:
            raise ValueError("%s ** %s is too large (about %s digits; at most %s)"
                             % (left, right, f"{digits:,}", f"{most:,}"))
    elif ints and op == "*" and left and right:
        digits = _digits(left) + _digits(right) - 1
        most = limits.limit("max_number_digits")
        if digits > most:
            raise ValueError("%s * %s is too large (about %s digits; at most %s)"
                             % (describe(left), describe(right), f"{digits:,}", f"{most:,}"))
    if op == "*":
        _check_repetition(left, right)
        _check_repetition(right, left)


def _text_length(value):
    if isinstance(value, str):
        return len(value)
    if isinstance(value, pd.Series) and ptypes.is_object_dtype(value.dtype) and len(value):
        lengths = value.map(lambda v: len(v) if isinstance(v, str) else 0)
        return int(lengths.max()) if len(lengths) else 0
    return 0


def _check_repetition(text, times):
    if isinstance(times, bool):
        return
    if isinstance(times, (int, np.integer)):
        count = int(times)
    elif isinstance(times, pd.Series) and ptypes.is_integer_dtype(times.dtype) and len(times):
        count = int(times.max())
    else:
        return
    length = _text_length(text)
    most = limits.limit("max_text_chars")
    if length and count > 0 and length * count > most:
        raise ValueError("Repeating a text of %s characters %s times gives %s characters; at most %s"
                         % (f"{length:,}", f"{count:,}", f"{length * count:,}", f"{most:,}"))


def arith(op, left, right):
    l_series, r_series = isinstance(left, pd.Series), isinstance(right, pd.Series)
    if isinstance(left, list) or isinstance(right, list):
        raise TypeError("A list cannot be used with '%s'" % op)
    if left is BLANK or right is BLANK or (not l_series and left is None) or \
            (not r_series and right is None):
        other = right if (left is BLANK or left is None) else left
        if isinstance(other, pd.Series):
            return other.where(np.zeros(len(other), dtype=bool))
        return BLANK
    if l_series and isinstance(right, str) and not ptypes.is_object_dtype(left.dtype):
        right = _convert_operand(left, right) if ptypes.is_datetime64_any_dtype(left.dtype) \
            or ptypes.is_timedelta64_dtype(left.dtype) else right
    if decimal_arith.is_decimal(left) or decimal_arith.is_decimal(right):
        return _decimal_arith(op, left, right)
    fn = _ARITH[op]
    _check_size(op, left, right)
    try:
        if not l_series and not r_series:
            if is_missing(left) or is_missing(right):
                return BLANK
            return fn(left, right)
        return fn(left, right)
    except MemoryError:
        raise MemoryError(NO_MEMORY) from None
    except ZeroDivisionError:
        raise ZeroDivisionError("Division by zero in %s %s %s"
                                % (describe(left), op, describe(right))) from None
    except TypeError:
        raise TypeError("Cannot apply '%s' to %s and %s"
                        % (op, describe(left), describe(right))) from None


def _decimal_arith(op, left, right):
    series = left if isinstance(left, pd.Series) else right if isinstance(right, pd.Series) else None
    try:
        out = decimal_arith.arith(op, left, right, None if series is None else series.index)
    except TypeError:
        raise TypeError("Cannot apply '%s' to %s and %s: a decimal column computes with numbers only"
                        % (op, describe(left), describe(right))) from None
    except ZeroDivisionError:
        raise ZeroDivisionError("Division by zero in %s %s %s" % (describe(left), op, describe(right))) from None
    return BLANK if out is None else out


def negate(value):
    if value is BLANK:
        return BLANK
    if isinstance(value, pd.Series) and (decimal_arith.is_decimal(value) or
                                         (value.dtype == object and value.isna().all())):
        return decimal_arith.negate(value)
    if isinstance(value, (str, list)):
        raise TypeError("Cannot negate %s" % describe(value))
    try:
        return -value
    except TypeError:
        raise TypeError("Cannot negate %s" % describe(value)) from None


# --- the tree walk -------------------------------------------------------------

class Evaluator:
    """Walks a parsed tree over one frame. Values are Series (one per row,
    the frame's index), boolean ndarrays (conditions) or scalars."""

    def __init__(self, df, ne_missing=False):
        self.df = df
        self.ne_missing = ne_missing
        self.index = df.index
        self._columns = {}

    def column(self, i):
        s = self._columns.get(i)
        if s is None:
            if not isinstance(i, int) or not 0 <= i < self.df.shape[1]:
                raise ValueError("Unknown column number %r" % (i,))
            s = self.df.iloc[:, i]
            self._columns[i] = s
        return s

    def mask(self, tree):
        value = self.eval(tree)
        if isinstance(value, (bool, np.bool_)):
            return np.full(len(self.df), bool(value), dtype=bool)
        if isinstance(value, np.ndarray) and value.dtype == bool:
            return value
        if isinstance(value, pd.Series) and ptypes.is_bool_dtype(value.dtype):
            return to_bool_array(value)
        raise ValueError("The filter must be a condition that is True or False on each row, "
                         "not %s" % describe(value))

    def condition(self, value, word):
        if isinstance(value, np.ndarray) and value.dtype == bool:
            return value
        if isinstance(value, (bool, np.bool_)):
            return np.full(len(self.df), bool(value), dtype=bool)
        if isinstance(value, pd.Series) and ptypes.is_bool_dtype(value.dtype):
            return to_bool_array(value)
        if value is BLANK:
            return np.zeros(len(self.df), dtype=bool)
        raise TypeError("'%s' joins conditions, not %s" % (word, describe(value)))

    def series(self, value):
        """A value as one Series over the frame's rows."""
        if isinstance(value, pd.Series):
            return value
        if isinstance(value, np.ndarray):
            return pd.Series(value, index=self.index, copy=False)
        if value is BLANK:
            return pd.Series(np.nan, index=self.index, dtype=float)
        if isinstance(value, list):
            raise TypeError("A list cannot stand as a value here")
        return pd.Series([value] * len(self.index), index=self.index) if len(self.index) \
            else pd.Series([], index=self.index, dtype=object if isinstance(value, str) else None)

    def eval(self, node):
        tag = node[0]
        handler = getattr(self, "_e_" + tag, None)
        if handler is None:
            raise ValueError("Unknown expression element %r" % (tag,))
        return handler(node)

    def _e_or(self, node):
        parts = [self.condition(self.eval(n), "or") for n in node[1]]
        out = parts[0]
        for p in parts[1:]:
            out = out | p
        return out

    def _e_and(self, node):
        parts = [self.condition(self.eval(n), "and") for n in node[1]]
        out = parts[0]
        for p in parts[1:]:
            out = out & p
        return out

    def _e_not(self, node):
        return ~self.condition(self.eval(node[1]), "not")

    def _e_cmp(self, node):
        _tag, op, left, right = node
        return compare(op, self.eval(left), self.eval(right), self.ne_missing)

    def _e_arith(self, node):
        _tag, op, left, right = node
        return arith(op, self._value(self.eval(left)), self._value(self.eval(right)))

    def _value(self, v):
        # Conditions take part in arithmetic as booleans per row.
        if isinstance(v, np.ndarray):
            return pd.Series(v, index=self.index, copy=False)
        return v

    def _e_neg(self, node):
        return negate(self._value(self.eval(node[1])))

    def _e_col(self, node):
        return self.column(node[1])

    def _e_method(self, node):
        _tag, name, target, text_node = node
        value = self.eval(target)
        text = self.eval(text_node)
        if not isinstance(text, str):
            raise TypeError("%s needs a quoted text, not %s" % (name, describe(text)))
        if not isinstance(value, pd.Series):
            if is_missing(value) or not isinstance(value, str):
                return False
            if name == "startswith":
                return value.startswith(text)
            if name == "endswith":
                return value.endswith(text)
            return text in value
        return text_method(value, name, text)

    def _e_num(self, node):
        return node[1]

    def _e_str(self, node):
        return node[1]

    def _e_bool(self, node):
        return bool(node[1])

    def _e_blank(self, node):
        return BLANK

    def _e_list(self, node):
        items = []
        for n in node[1]:
            v = self.eval(n)
            if isinstance(v, (pd.Series, np.ndarray, list)):
                raise TypeError("A list holds plain values, not %s" % describe(v))
            items.append(v)
        return items

    def _e_placeholder(self, node):
        raise ValueError("Parameter %s is missing" % node[1])


def is_text_like(dtype):
    if isinstance(dtype, pd.CategoricalDtype):
        return is_text_like(dtype.categories.dtype)
    return ptypes.is_object_dtype(dtype) or ptypes.is_string_dtype(dtype)


def text_method(series, name, text):
    """startswith / endswith / contains: literal, case-sensitive, missing False."""
    if not is_text_like(series.dtype):
        raise TypeError("%s works on text; %s does not hold text" % (name, describe(series)))
    if isinstance(series.dtype, np.dtype) and series.dtype.kind == "O" and name in _TEXT_METHODS:
        hits = _native_text_match(series.to_numpy(), name, text)
        if hits is not None:
            return hits
    acc = series.str
    if name == "startswith":
        out = acc.startswith(text, na=False)
    elif name == "endswith":
        out = acc.endswith(text, na=False)
    elif name == "contains":
        out = acc.contains(text, regex=False, na=False)
    else:
        raise ValueError("Unknown text method '%s'" % name)
    return to_bool_array(out)


_TEXT_METHODS = ("startswith", "endswith", "contains")


def _native_text_match(values, name, text):
    """The kernel's answer, or None where it leaves the column to pandas."""
    try:
        import hlv_native
    except ImportError:
        return None
    if not hasattr(hlv_native, "text_match") or type(text) is not str:
        return None
    return hlv_native.text_match(values, name, text)
