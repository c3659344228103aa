"""Parsed filter and formula trees as pandas expressions.

A tree's meaning follows the engine's evaluator: a missing value satisfies
no comparison, quoted texts compared with a column take the column's type,
lists mean membership. Quoted texts are converted here, once, into literals
of the column's type, so the exported code holds plain values.
"""

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from hlv_engine.lang import decimal_arith, filter_eval, formula_eval

from . import helpers
from .blocks import Val
from .catalogue_code import Calls
from .common import CodegenError, lit, paren

_NULLABLE = ("Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
             "Float32", "Float64", "boolean", "string")


def _paren(code):
    return paren(code)


class _FormulaMixin:
    """Formula values: a column (Series over the frame's rows) or a scalar broadcast to it."""

    def value(self, tree):
        v = self.eval(tree)
        if v.kind == "list":
            raise CodegenError("A formula's value cannot be a list")
        return v

    def as_column(self, v):
        if v.kind == "scalar":
            return lit(v.value)
        if v.kind == "blank":
            return "np.nan"
        return v.code

    def _e_call(self, node):
        _t, name, args = node
        vals = [self.eval(a) for a in args]
        if str(name).upper().startswith("UDF_"):
            return self.udf_call(str(name), vals, node)
        return self.catalogue_call(str(name).upper(), vals, node)

    def udf_call(self, name, vals, node):
        fname = name.lower()
        if not any(_defines(code, fname) for code in self.udf_code):
            raise CodegenError("The formula calls %s, whose code is not in the step" % name)
        if not any(v.kind in ("series", "mask") for v in vals):
            # fixed arguments only: one call, its value on every row
            return Val("series", "%s(%s)" % (fname, ", ".join(
                "None" if v.kind == "blank" else lit(v.value) for v in vals)), sample=self.sample_of(node))
        cols = []
        for v in vals:
            if v.kind == "scalar":
                cols.append("[%s] * len(%s)" % (lit(v.value), self.frame))
            elif v.kind == "blank":
                cols.append("[None] * len(%s)" % self.frame)
            elif v.kind == "mask":
                cols.append("list(%s)" % _paren(v.code))
            else:
                cols.append("%s.tolist()" % (v.code if " " not in v.code else _paren(v.code)))
        args = ", ".join("v%d" % i for i in range(len(vals)))
        code = "pd.Series([%s(%s) for %s in zip(%s)], index=%s.index)" % (
            fname, args, args + ("," if len(vals) == 1 else ""), ", ".join(cols), self.frame)
        return Val("series", code, sample=self.sample_of(node))

    def catalogue_call(self, name, vals, node):
        return Calls(self).call(name, vals, node)


def _defines(code, fname):
    import ast
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return False
    return any(isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name.lower() == fname
               for n in tree.body)



class PandasExpr(_FormulaMixin):
    """Translates a tree against the frame named `frame`; sample_df is the frame before the step."""

    NOTNA = "notna"

    def __init__(self, info, ctx, frame="df", udf_code=None, ne_missing=False):
        # filters count a missing value as different from any value; formulas do not
        self.ne_missing = ne_missing
        self.formula = udf_code is not None
        self.info = info
        self.ctx = ctx
        self.frame = frame
        self.sample_df = ctx.frame_for(info) if ctx is not None else None
        self.udf_code = list(udf_code or [])
        self.helpers = {}
        self.imports = []
        self._evaluator = None

    def finish(self, block):
        block.helpers.update(self.helpers)
        for i in self.imports:
            if i not in block.imports:
                block.imports.append(i)

    # -- sample values, for dtypes --------------------------------------------------
    def sample_of(self, node):
        if self.sample_df is None:
            return None
        if self._evaluator is None:
            if self.formula:
                self._evaluator = formula_eval.FormulaEvaluator(self.sample_df)
            else:
                self._evaluator = filter_eval.Evaluator(self.sample_df)
        try:
            v = self._evaluator.eval(node)
        except Exception:
            return None
        if isinstance(v, np.ndarray):
            v = pd.Series(v, index=self.sample_df.index)
        return v if isinstance(v, pd.Series) else None

    # -- entry points ------------------------------------------------------------
    def mask(self, tree):
        v = self.cond(tree, top=True)
        if v.kind == "scalar":
            return "np.full(len(%s), %s)" % (self.frame, lit(bool(v.value)))
        return v.code

    def col_code(self, index):
        return "%s[%s]" % (self.frame, lit(self.info.labels[index]))

    # -- conditions ----------------------------------------------------------------
    def cond(self, node, top=False):
        v = self.eval(node)
        if v.kind == "mask":
            return v
        if v.kind == "scalar" and isinstance(v.value, (bool, np.bool_)):
            return v
        if v.kind == "series" and v.dtype is not None and ptypes.is_bool_dtype(v.dtype):
            if str(v.dtype) == "boolean" or v.dtype == object:
                return Val("mask", "%s.fillna(False).astype(bool)" % v.code)
            return Val("mask", v.code)
        if v.kind == "blank":
            return Val("scalar", value=False)
        if top:
            raise CodegenError("The filter must be a condition that is True or False on each row")
        raise CodegenError("'and', 'or' and 'not' join conditions")

    def eval(self, node):
        tag = node[0]
        fn = getattr(self, "_e_" + tag, None)
        if fn is None:
            raise CodegenError("Unknown expression element %r" % (tag,))
        return fn(node)

    def _e_or(self, node):
        return self._join(node, "|", "or")

    def _e_and(self, node):
        return self._join(node, "&", "and")

    def _join(self, node, op, word):
        parts = [self.cond(n) for n in node[1]]
        if all(p.kind == "scalar" for p in parts):
            vals = [bool(p.value) for p in parts]
            return Val("scalar", value=any(vals) if op == "|" else all(vals))
        codes = []
        for p in parts:
            if p.kind == "scalar":
                codes.append("np.full(len(%s), %s)" % (self.frame, lit(bool(p.value))))
            else:
                codes.append(_paren(p.code))
        return Val("mask", (" %s " % op).join(codes))

    def _e_not(self, node):
        v = self.cond(node[1])
        if v.kind == "scalar":
            return Val("scalar", value=not v.value)
        return Val("mask", "~" + _paren(v.code))

    def _e_col(self, node):
        i = node[1]
        s = self.sample_df.iloc[:, i] if self.sample_df is not None else None
        return Val("series", self.col_code(i), sample=s)

    def _e_num(self, node):
        return Val("scalar", value=node[1])

    def _e_str(self, node):
        return Val("scalar", value=node[1])

    def _e_bool(self, node):
        return Val("scalar", value=bool(node[1]))

    def _e_blank(self, node):
        return Val("blank")

    def _e_list(self, node):
        items = []
        for n in node[1]:
            v = self.eval(n)
            if v.kind == "blank":
                items.append(_BLANK)
            elif v.kind == "scalar":
                items.append(v.value)
            else:
                raise CodegenError("A list holds plain values")
        return Val("list", value=items)

    def _e_placeholder(self, node):
        raise CodegenError("Parameter %s is missing" % node[1])

    # -- comparisons ---------------------------------------------------------------
    def _convert(self, series_val, value):
        if not isinstance(value, str) or series_val.sample is None:
            return value
        try:
            return filter_eval.convert_text_for(series_val.sample, value)
        except (ValueError, TypeError) as e:
            raise CodegenError(str(e)) from None

    def _e_cmp(self, node):
        _t, op, ln, rn = node
        left, right = self.eval(ln), self.eval(rn)
        if left.kind == "list" or right.kind == "list":
            if left.kind == "list":
                left, right = right, left
            return self._in_list(op, left, right)
        if left.kind == "blank" or right.kind == "blank":
            other = right if left.kind == "blank" else left
            if op not in ("==", "!="):
                return Val("scalar", value=False) if other.kind == "scalar" else \
                    Val("mask", "np.full(len(%s), False)" % self.frame)
            if other.kind == "blank":
                return Val("scalar", value=(op == "=="))
            if other.kind == "scalar":
                missing = _is_missing(other.value)
                return Val("scalar", value=missing if op == "==" else not missing)
            return Val("mask", "%s.%s()" % (other.code, "isna" if op == "==" else self.NOTNA))
        ls, rs = left.kind in ("series", "mask"), right.kind in ("series", "mask")
        if not ls and not rs:
            a, b = left.value, right.value
            if _is_missing(a) or _is_missing(b):
                return Val("scalar", value=op == "!=" and self.ne_missing)
            try:
                return Val("scalar", value=bool(_OPS[op](a, b)))
            except TypeError:
                raise CodegenError("Cannot compare %r with %r" % (a, b)) from None
        missing_result = op == "!=" and self.ne_missing
        if ls and not rs:
            right = Val("scalar", value=self._convert(left, right.value))
            if _is_missing(right.value):
                return Val("mask", "np.full(len(%s), %s)" % (self.frame, lit(missing_result)))
        elif rs and not ls:
            left = Val("scalar", value=self._convert(right, left.value))
            if _is_missing(left.value):
                return Val("mask", "np.full(len(%s), %s)" % (self.frame, lit(missing_result)))
        lc = self._operand(left, op)
        rc = self._operand(right, op)
        code = "%s %s %s" % (lc, op, rc)
        nullable = any(v.kind == "series" and v.dtype is not None and str(v.dtype) in _NULLABLE
                       for v in (left, right))
        if op == "!=" and self.ne_missing:
            # a missing value counts as different from any value
            if nullable:
                code = "(%s).fillna(True).astype(bool)" % code
            return Val("mask", code)
        if nullable:
            code = "(%s).fillna(False).astype(bool)" % code
        if op == "!=":
            # a missing value is not "different" either
            for v in (left, right):
                if v.kind == "series":
                    code = "%s & %s.%s()" % (_paren(code), v.code, self.NOTNA)
        return Val("mask", code)

    def _operand(self, v, op):
        if v.kind == "scalar":
            return lit(v.value)
        code = v.code if v.kind == "series" and not v.code.startswith("(") else v.code
        if v.kind == "series" and v.dtype is not None and isinstance(v.dtype, pd.CategoricalDtype) \
                and not v.dtype.ordered and op not in ("==", "!="):
            target = "object" if v.sample.hasnans else str(v.dtype.categories.dtype)
            return "%s.astype(%s)" % (code, lit(target))
        if v.kind == "mask" or " " in code:
            return _paren(code)
        return code

    def _in_list(self, op, value, items):
        if op not in ("==", "!="):
            raise CodegenError("A list can only follow == or !=, not '%s'" % op)
        with_blank = any(v is _BLANK for v in items.value)
        vals = [v for v in items.value if v is not _BLANK]
        if value.kind == "scalar":
            if _is_missing(value.value):
                return Val("scalar", value=with_blank if op == "==" else (self.ne_missing and not with_blank))
            hit = any(not _is_missing(v) and _eq(value.value, v) for v in vals)
            return Val("scalar", value=hit if op == "==" else not hit)
        if value.kind == "blank" or value.kind == "list":
            raise CodegenError("Cannot compare a list with this value")
        vals = [self._convert(value, v) for v in vals]
        c = value.code if value.kind == "series" else _paren(value.code)
        hit = "%s.isin(%s)" % (c, lit(vals))
        if op == "==":
            code = "(%s & %s.%s())" % (hit, c, self.NOTNA)
            if with_blank:
                code = "%s | %s.isna()" % (code, c)
            return Val("mask", code)
        if self.ne_missing and not with_blank:
            return Val("mask", "~%s" % hit)
        return Val("mask", "~%s & %s.%s()" % (hit, c, self.NOTNA))

    def _e_method(self, node):
        _t, name, target, text_node = node
        v = self.eval(target)
        t = self.eval(text_node)
        if t.kind != "scalar" or not isinstance(t.value, str):
            raise CodegenError("%s needs a quoted text" % name)
        if v.kind == "scalar":
            s = v.value
            if not isinstance(s, str):
                return Val("scalar", value=False)
            res = s.startswith(t.value) if name == "startswith" else \
                s.endswith(t.value) if name == "endswith" else t.value in s
            return Val("scalar", value=res)
        if v.kind != "series":
            raise CodegenError("%s works on text" % name)
        if name == "contains":
            return Val("mask", "%s.str.contains(%s, regex=False, na=False)" % (v.code, lit(t.value)))
        if name in ("startswith", "endswith"):
            return Val("mask", "%s.str.%s(%s, na=False)" % (v.code, name, lit(t.value)))
        raise CodegenError("Unknown text method '%s'" % name)

    # -- arithmetic ------------------------------------------------------------------
    def _e_arith(self, node):
        _t, op, ln, rn = node
        left, right = self.eval(ln), self.eval(rn)
        if left.kind == "list" or right.kind == "list":
            raise CodegenError("A list cannot be used with '%s'" % op)
        if left.kind == "blank" or right.kind == "blank":
            other = right if left.kind == "blank" else left
            if other.kind in ("series", "mask"):
                return Val("series", "pd.Series(np.nan, index=%s.index)" % self.frame,
                           sample=self.sample_of(node))
            return Val("blank")
        if left.kind == "scalar" and right.kind == "scalar":
            try:
                return Val("scalar", value=_ARITH[op](left.value, right.value))
            except ZeroDivisionError:
                raise CodegenError("Division by zero in the expression") from None
            except TypeError:
                raise CodegenError("Cannot apply '%s' to %r and %r" % (op, left.value, right.value)) from None
        if left.kind == "series" and right.kind == "scalar" and isinstance(right.value, str) and \
                left.dtype is not None and (ptypes.is_datetime64_any_dtype(left.dtype)
                                            or ptypes.is_timedelta64_dtype(left.dtype)):
            right = Val("scalar", value=self._convert(left, right.value))
        lc = self._arith_operand(left)
        rc = self._arith_operand(right)
        if _is_decimal(left) or _is_decimal(right):
            self._exact_helpers()
            return Val("series", "exact_arith(%s, %s, %s)" % (lit(op), lc, rc), sample=self.sample_of(node))
        return Val("series", "%s %s %s" % (lc, op, rc), sample=self.sample_of(node))

    def _exact_helpers(self):
        """A decimal column computes exactly, as Decimal values, as in the worksheet."""
        self.helpers["arith"] = helpers.DECIMAL_ARITH
        self.helpers["exact_arith"] = helpers.EXACT_ARITH
        for i in helpers.DECIMAL_ARITH_IMPORTS + helpers.EXACT_ARITH_IMPORTS:
            if i not in self.imports:
                self.imports.append(i)

    def _arith_operand(self, v):
        if v.kind == "scalar":
            return lit(v.value)
        if v.kind == "mask":
            return "pd.Series(%s, index=%s.index)" % (v.code, self.frame) if not v.code.startswith("df[") \
                else _paren(v.code)
        return _paren(v.code) if " " in v.code else v.code

    def _e_neg(self, node):
        v = self.eval(node[1])
        if v.kind == "blank":
            return v
        if v.kind == "scalar":
            if isinstance(v.value, str):
                raise CodegenError("Cannot negate a text")
            return Val("scalar", value=-v.value)
        s = v.sample if v.kind == "series" else None
        if s is not None and s.dtype == object and len(s) and (_is_decimal(v) or s.isna().all()):
            self._exact_helpers()
            return Val("series", "exact_negate(%s)" % v.code, sample=self.sample_of(node))
        return Val("series", "-" + self._arith_operand(v), sample=self.sample_of(node))


class _Blank:
    def __repr__(self):
        return "BLANK"


_BLANK = _Blank()


def _is_decimal(v):
    """A column of the worksheet holding Decimal values."""
    return v.kind == "series" and v.sample is not None and decimal_arith.is_decimal(v.sample)


def _is_missing(v):
    if v is None or v is _BLANK:
        return True
    try:
        return bool(pd.isna(v))
    except (TypeError, ValueError):
        return False


def _eq(a, b):
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


import operator as _op  # noqa: E402

_OPS = {"==": _op.eq, "!=": _op.ne, "<": _op.lt, "<=": _op.le, ">": _op.gt, ">=": _op.ge}
_ARITH = {"+": _op.add, "-": _op.sub, "*": _op.mul, "/": _op.truediv, "//": _op.floordiv,
          "%": _op.mod, "**": _op.pow}



class DaskExpr(PandasExpr):
    """The same expressions for dask.dataframe, whose Series know notnull() but not notna()."""

    NOTNA = "notnull"
