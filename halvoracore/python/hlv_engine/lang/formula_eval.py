"""Evaluates the parsed formula language: a whole column for the step, one
row for the live test, by the same code so both give the same value."""
import numpy as np
import pandas as pd

from hlv_engine import limits
from hlv_engine.usercode import udf

from . import catalogue
from .catalogue.args import Ctx
from .filter_eval import BLANK, NO_MEMORY, Evaluator, check_text, column_texts, describe, parser


def _param_bounds(fn):
    low, high = 0, 0
    for p in fn.arr_param:
        marks = p[0][:2]
        if "*" in marks:
            high = None
            if "!" in marks:
                low += 1
        else:
            high = None if high is None else high + 1
            if "!" in marks:
                low += 1
    return low, high


class FormulaEvaluator(Evaluator):
    def __init__(self, df, udfs=None):
        super().__init__(df)
        self.ctx = Ctx(self.index)
        self.udfs = udfs or {}

    def _e_call(self, node):
        _tag, name, args = node
        if name.upper().startswith("UDF_"):
            return self._udf_call(name, args)
        fn = catalogue.lookup(name)
        if fn is None:
            raise NameError("Unknown function '%s'" % name)
        low, high = _param_bounds(fn)
        if len(args) < low or (high is not None and len(args) > high):
            want = ("%d" % low) if low == high else \
                ("at least %d" % low) if high is None else ("%d to %d" % (low, high))
            raise TypeError("%s takes %s arguments, not %d" % (fn.name, want, len(args)))
        values = [self._value(self.eval(a)) for a in args]
        if fn.whole_column or fn.window_arg is not None or \
                any(isinstance(v, pd.Series) for v in values):
            return fn.impl(self.ctx, *values)
        # fixed values only: work on one row, not a column of copies
        return _scalar_of(fn.impl(Ctx(pd.RangeIndex(1)), *values))

    def _udf_call(self, name, args):
        f = self.udfs.get(name.lower())
        if f is None:
            raise NameError("Unknown function '%s': its code is not part of this formula" % name)
        values = [self._value(self.eval(a)) for a in args]
        series = [v for v in values if isinstance(v, pd.Series)]
        if not series:
            return udf.call_udf(f, values)
        columns = [v.tolist() if isinstance(v, pd.Series) else [v] * len(self.index)
                   for v in values]
        rows = [udf.call_udf(f, row) for row in zip(*columns)] if columns else \
            [udf.call_udf(f, []) for _ in range(len(self.index))]
        return pd.Series(rows, index=self.index, dtype=object if not rows else None)


def _scalar_of(value):
    if isinstance(value, pd.Series):
        return value.iloc[0] if len(value) else BLANK
    if isinstance(value, np.ndarray):
        return value[0] if len(value) else BLANK
    return value


def called_names(tree):
    """Function names a tree calls, as written."""
    out = []

    def walk(node):
        if isinstance(node, tuple) and node:
            if node[0] == "call":
                out.append(node[1])
                for a in node[2]:
                    walk(a)
                return
            for part in node[1:]:
                if isinstance(part, tuple):
                    walk(part)
                elif isinstance(part, list):
                    for p in part:
                        walk(p)
    walk(tree)
    return out


def rows_needed(tree):
    """How many rows up to and including a row its value depends on; None
    when it needs the whole column."""
    if not isinstance(tree, tuple) or not tree:
        return 1
    if tree[0] == "call":
        fn = catalogue.lookup(tree[1]) if not tree[1].upper().startswith("UDF_") else None
        if fn is not None and fn.whole_column:
            return None
        needs = [rows_needed(a) for a in tree[2]]
        if any(n is None for n in needs):
            return None
        base = max(needs, default=1)
        if fn is not None and fn.window_arg is not None:
            if len(tree[2]) <= fn.window_arg:
                return None
            width = tree[2][fn.window_arg]
            if width[0] != "num" or not float(width[1]).is_integer() or width[1] < 1:
                return None
            return base + int(width[1]) - 1
        return base
    need = 1
    for part in tree[1:]:
        parts = part if isinstance(part, list) else [part]
        for p in parts:
            if isinstance(p, tuple):
                n = rows_needed(p)
                if n is None:
                    return None
                need = max(need, n)
    return need


def parse(df, text):
    check_text(text, "The formula")
    return parser().parse_formula(text, column_texts(df))


def evaluate(df, tree, udf_def_code_list=None):
    """The formula's value over df: a Series on df's index, or one value."""
    udfs = udf.load_for_formula(udf_def_code_list or [], called_names(tree))
    try:
        value = FormulaEvaluator(df, udfs).eval(tree)
    except MemoryError:
        raise MemoryError(NO_MEMORY) from None
    if tree[0] == "list":
        raise TypeError("A formula gives one value per row, not a list")
    return value


def _as_column(df, value):
    if isinstance(value, pd.Series):
        return value
    if isinstance(value, np.ndarray):
        return value
    if value is BLANK or value is None:
        return np.nan
    return value


def apply_formula(df, new_column_name, text, udf_def_code_list=None):
    """df with the column new_column_name added or overwritten by the formula."""
    tree = parse(df, text)
    value = evaluate(df, tree, udf_def_code_list)
    out = df.copy(deep=False)
    out[_target_label(df, new_column_name)] = _as_column(df, value)
    return out


def _target_label(df, name):
    # a name is the label equal to it, else the one label whose text it is
    if name in df.columns:
        return name
    same = [c for c in df.columns if str(c) == name]
    return same[0] if len(same) == 1 else name


def instant_eval(text, df, row, udf_code_list=None, time_limit=limits.INSTANT_EVAL_TIME_LIMIT):
    """The formula's value on one row (0-based position), exactly as the step
    gives it there; reads only the rows that value depends on."""
    if isinstance(row, bool) or not isinstance(row, (int, np.integer)):
        raise TypeError("The row must be a whole number, not %r" % (row,))
    n = len(df)
    if not 0 <= row < n:
        raise IndexError("Row %d is outside the data (%s)" %
                         (row, "no rows" if n == 0 else "rows 0 to %d" % (n - 1)))

    def run():
        tree = parse(df, text)
        need = rows_needed(tree)
        part = df if need is None else df.iloc[max(0, row - need + 1):row + 1]
        value = evaluate(part, tree, udf_code_list)
        at = row if need is None else len(part) - 1
        if isinstance(value, pd.Series):
            return value.iloc[at]
        if isinstance(value, np.ndarray):
            return value[at]
        return None if value is BLANK else value

    with limits.warnings_as_errors(time_limit):
        return limits.run_with_time_limit(run, time_limit)


__all__ = ["apply_formula", "instant_eval", "evaluate", "rows_needed", "describe"]
