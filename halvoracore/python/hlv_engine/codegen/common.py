"""Pieces every engine's code writer shares: literals, comments, names, indentation."""

import datetime
import io
import math
import re
import tokenize

import numpy as np
import pandas as pd


class CodegenError(ValueError):
    """A step or setting that cannot be written as code; the message is for the user."""


ENGINES = ("PANDAS", "DASK", "RAPIDS", "RAPIDS_MULTI", "SPARK")
TEMPLATES = ("JUPYTER", "PYTHON_LIB", "AIRFLOW")

_DAG_ID_RE = re.compile(r"[A-Za-z0-9_.\-]+")


def engine_name(engine):
    """Accepts "PANDAS", "pandas", an enum member or its value 1..5."""
    if isinstance(engine, str):
        name = engine.strip().upper()
        if "." in name:
            name = name.rsplit(".", 1)[1]
    elif isinstance(engine, int) and not isinstance(engine, bool):
        if not 1 <= engine <= len(ENGINES):
            raise CodegenError("Unknown engine %r" % (engine,))
        name = ENGINES[engine - 1]
    else:
        name = str(getattr(engine, "name", engine)).upper()
    if name not in ENGINES:
        raise CodegenError("Unknown engine %r" % (engine,))
    return name


def module_name(file_prefix, fallback="worksheet"):
    """The prefix as a Python module name: only [A-Za-z0-9_], never starting with a digit.

    The name is used both as a file name and in the DAG's import, so nothing
    in it can reach another folder or break the import line.
    """
    text = file_prefix if file_prefix else fallback
    name = re.sub(r"[^A-Za-z0-9_]", "_", str(text))
    if not name:
        name = fallback
    if name[0].isdigit():
        name = "_" + name
    return name


def check_dag_id(dag_id):
    if dag_id is None:
        return None
    if not isinstance(dag_id, str) or not dag_id:
        raise CodegenError("The Airflow DAG id is empty")
    if not _DAG_ID_RE.fullmatch(dag_id):
        raise CodegenError(
            "The Airflow DAG id %r may hold only letters, digits, '_', '.' and '-'" % (dag_id,))
    if len(dag_id) > 250:
        raise CodegenError("The Airflow DAG id is longer than 250 characters")
    return dag_id


_BIDI = {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}


def _inert(line):
    out = []
    for ch in line:
        o = ord(ch)
        if (o < 0x20 and ch != "\t") or o == 0x7F or o in _BIDI:
            out.append("\\x%02x" % o if o < 0x100 else "\\u%04x" % o)
        else:
            out.append(ch)
    return "".join(out)


def comment(text):
    """User text as comment lines: each line break of any kind starts a new "# " line."""
    lines = str(text).splitlines() or [""]
    return [("# " + _inert(line)).rstrip() for line in lines]


def one_line(text, limit=200):
    """A user text folded onto one line, for titles built into a comment."""
    s = " ".join(str(text).split())
    return s if len(s) <= limit else s[:limit - 3] + "..."


def lit(value, style="pandas"):
    """A value as a Python literal; never the value's text pasted into code.

    style "pandas" writes timestamps as pd.Timestamp(...), "python" as
    datetime.datetime(...) for code without pandas.
    """
    if value is None:
        return "None"
    if isinstance(value, (bool, np.bool_)):
        return repr(bool(value))
    if isinstance(value, (int, np.integer)):
        return repr(int(value))
    if isinstance(value, (float, np.floating)):
        f = float(value)
        if math.isnan(f):
            return "float('nan')"
        if math.isinf(f):
            return "float('inf')" if f > 0 else "-float('inf')"
        return repr(f)
    if isinstance(value, str):
        return repr(str(value))
    if value is pd.NaT:
        return "pd.NaT" if style == "pandas" else "None"
    if isinstance(value, (pd.Timestamp, datetime.datetime, np.datetime64)):
        ts = pd.Timestamp(value)
        if style == "pandas":
            if ts.tz is not None:
                return "pd.Timestamp(%r, tz=%r)" % (ts.tz_localize(None).isoformat(), str(ts.tz))
            return "pd.Timestamp(%r)" % ts.isoformat()
        return "datetime.datetime.fromisoformat(%r)" % ts.isoformat()
    if isinstance(value, datetime.date):
        return lit(pd.Timestamp(value), style)
    if isinstance(value, (pd.Timedelta, datetime.timedelta, np.timedelta64)):
        td = pd.Timedelta(value)
        if style == "pandas":
            return "pd.Timedelta(%d, unit='ns')" % td.value
        return "datetime.timedelta(microseconds=%d)" % (td.value // 1000)
    if isinstance(value, tuple):
        inner = ", ".join(lit(v, style) for v in value)
        return "(" + inner + ("," if len(value) == 1 else "") + ")"
    if isinstance(value, (list, np.ndarray)):
        return "[" + ", ".join(lit(v, style) for v in list(value)) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join("%s: %s" % (lit(k, style), lit(v, style))
                               for k, v in value.items()) + "}"
    raise CodegenError("Cannot write a value of type %s into code" % type(value).__name__)


def _python_lines(code):
    # Python's own line breaks only; str.splitlines would also split at \x0c and \u2028.
    code = code.replace("\r\n", "\n").replace("\r", "\n")
    return code.split("\n")


def indent_code(code, prefix="    "):
    """Indents a code block, leaving alone the lines that continue a multi-line string."""
    lines = _python_lines(code)
    skip = set()
    try:
        for tok in tokenize.generate_tokens(io.StringIO("\n".join(lines) + "\n").readline):
            if tok.type == tokenize.STRING and tok.end[0] > tok.start[0]:
                skip.update(range(tok.start[0] + 1, tok.end[0] + 1))
    except (tokenize.TokenError, IndentationError, SyntaxError):
        pass
    out = []
    for n, line in enumerate(lines, start=1):
        if n in skip or not line.strip():
            out.append(line if n in skip else "")
        else:
            out.append(prefix + line)
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out)


def normalise_code(code):
    lines = _python_lines(code)
    while lines and not lines[-1].strip():
        lines.pop()
    return "\n".join(lines)


_OPEN, _CLOSE = "([{", ")]}"


def needs_parens(code):
    """True when an expression has an operator outside brackets, so it must be bracketed as an operand."""
    depth = 0
    try:
        for tok in tokenize.generate_tokens(io.StringIO(code).readline):
            if tok.type == tokenize.OP:
                if tok.string in _OPEN:
                    depth += 1
                elif tok.string in _CLOSE:
                    depth -= 1
                elif depth == 0 and tok.string not in (".",):
                    return True
            elif tok.type == tokenize.NAME and depth == 0 and tok.string in ("and", "or", "not", "if", "in", "is"):
                return True
    except (tokenize.TokenError, IndentationError, SyntaxError):
        return True
    return False


def paren(code):
    return "(" + code + ")" if needs_parens(code) else code
