"""The units a code writer produces: one block per step, plus what the file needs around it."""

import base64
import binascii
from dataclasses import dataclass, field

from .common import CodegenError, one_line


@dataclass
class Block:
    """Code of one step, written against a frame named df."""
    title: str
    code: str
    imports: list = field(default_factory=list)
    # module-level helper definitions, written once per file (keyed by name)
    helpers: dict = field(default_factory=dict)
    # constants the block reads (name -> (literal text, comment lines))
    constants: dict = field(default_factory=dict)
    # the block holds code the user wrote; it stays at module level if it cannot be nested
    user_code: bool = False


class Val:
    """A translated value: its code, its kind and, for columns, a sample Series."""

    def __init__(self, kind, code=None, value=None, sample=None):
        self.kind = kind      # "series", "mask", "scalar", "blank", "list"
        self.code = code
        self.value = value    # python value for scalars, list of values for lists
        self.sample = sample  # pandas Series of the value on the worksheet's frame (for dtypes)

    @property
    def dtype(self):
        return None if self.sample is None else self.sample.dtype


@dataclass
class FrameInfo:
    """What a writer may know of the frame before a step: labels and dtypes."""
    labels: list
    dtypes: list

    @classmethod
    def of(cls, df):
        return cls(list(df.columns), [str(t) for t in df.dtypes])

    @property
    def names(self):
        return [str(c) for c in self.labels]

    def positions(self, name):
        exact = [i for i, c in enumerate(self.labels) if type(c) is str and c == name]
        if exact:
            return exact
        return [i for i, c in enumerate(self.labels) if str(c) == str(name)]

    def label(self, name, what="Column"):
        found = self.positions(name)
        if not found:
            raise CodegenError("%s '%s' not found" % (what, name))
        if len(found) > 1:
            raise CodegenError("Column '%s' appears more than once" % (name,))
        return self.labels[found[0]]

    def labels_of(self, names):
        """Every label each name means (a name on several columns means them all)."""
        out = []
        for name in names:
            found = self.positions(name)
            if not found:
                raise CodegenError("Column '%s' not found" % (name,))
            for i in found:
                if self.labels[i] not in out:
                    out.append(self.labels[i])
        return out

    def dtype(self, name):
        return self.dtypes[self.positions(name)[0]]


def params(step):
    return step.get("step_params") or {}


def step_type(step):
    t = step.get("step_type")
    t = getattr(t, "name", t)
    return str(t).rsplit(".", 1)[-1]


def dedupe(names):
    seen, out = set(), []
    for n in names:
        if str(n) not in seen:
            seen.add(str(n))
            out.append(n)
    return out


def decode_code(p):
    code = p.get("CODE_BLOCK") or ""
    if p.get("CODE_BLOCK_IS_ENCODED", True) and code:
        try:
            code = base64.b64decode(code.encode("ascii"), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeError, ValueError):
            raise CodegenError("The custom code of the step is not valid base64 text") from None
    return code


def describe(step):
    """A one-line description of a step, for its comment."""
    t = step_type(step)
    p = params(step)
    if t == "SORT":
        cols = p.get("COLUMN_LIST") or []
        asc = p.get("ASCENDING_LIST") or []
        if not cols:
            return "Sort: nothing to sort"
        parts = ["%s (%s)" % (c, "A to Z" if a else "Z to A") for c, a in zip(cols, asc)]
        return "Sort by " + ", ".join(parts)
    if t == "RUN_FILTER":
        return "Filter: " + one_line(p.get("FILTER_EXPRESSION", ""))
    if t == "RUN_FORMULA":
        return "Formula: %s = %s" % (p.get("NEW_COLUMN_NAME", ""), one_line(p.get("FORMULA_EXPRESSION", "")))
    if t == "RUN_CODE":
        return "Custom code"
    if t == "DELETE_COLUMNS":
        return "Delete columns " + ", ".join(map(str, p.get("COLUMN_LIST") or []))
    if t == "RENAME_COLUMN":
        return "Rename column %s to %s" % (p.get("FROM_COLUMN_NAME"), p.get("TO_COLUMN_NAME"))
    if t == "CHANGE_COLUMN_TYPE":
        return "Change type of %s to %s" % (p.get("COLUMN_NAME"), p.get("COLUMN_TYPE"))
    if t == "ONE_HOT":
        return "One hot encoding of %s" % (p.get("COLUMN_NAME"),)
    if t == "CATEGORICAL_MAP":
        return "Categorical mapping of %s" % (p.get("COLUMN_NAME"),)
    if t == "SPLIT_COLUMN":
        return "Split %s at %r" % (p.get("COLUMN_NAME"), p.get("SPLIT_USING"))
    if t == "GROUP_BY":
        return "Group by " + ", ".join(map(str, p.get("COLUMN_LIST") or []))
    if t == "JOIN":
        tech = p.get("JOIN_TECHNIQUE")
        if tech == "cross":
            return "Cross join"
        return "%s join on %s = %s" % (str(tech).capitalize(), p.get("LEFT_KEY_COLUMN_NAME"),
                                       p.get("RIGHT_KEY_COLUMN_NAME"))
    if t == "HANDLE_MISSING":
        cols = p.get("COLUMN_LIST") or []
        where = ", ".join(map(str, cols)) if cols else "all columns"
        return "Missing values (%s) in %s" % (p.get("HANDLE_MISSING_TECHNIQUE"), where)
    if t == "UPDATE_COLUMN":
        return "Change values of %s" % (p.get("COLUMN_NAME"),)
    if t == "NODE_PREDICT":
        return "Predict %s" % (p.get("NEW_COLUMN_NAME") or "prediction",)
    if t == "SAVE":
        return "Save"
    return t.replace("_", " ").capitalize()


class StepDispatch:
    """Writers turn a step into its block through their step_<kind> method."""

    def block(self, step, info):
        t = step_type(step)
        fn = getattr(self, "step_" + t.lower(), None)
        if fn is None:
            raise CodegenError("Step kind %s cannot be exported as code" % t)
        b = fn(params(step), info)
        if not b.title:
            b.title = describe(step)
        return b
