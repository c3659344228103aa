"""User defined functions: the store (one UTF-8 file <name>.py per UDF under
~/.halvora/udf/), their validation, their catalogue entries, and running them.

A UDF's code runs only when a formula names it or the editor tests it, and
always in a namespace of its own."""
import ast
import builtins
import os
import re
import tempfile
import threading

from hlv_engine import limits

from .errors import user_code_error

NAME_RE = re.compile(r"udf_[a-z0-9_]+\Z")
# Finds the UDF calls of a formula: word boundary first, so "MY_UDF_X(" is no
# UDF call; either case, so a hand-typed udf_x( is found too.
UDF_FORMULA_REGEX = r"\b[Uu][Dd][Ff]_[A-Za-z0-9_]+\("

SUPPORTED_TYPES = {"int": "Integer", "float": "Decimal", "str": "Text", "bool": "Boolean",
                   "datetime": "DateTime"}

_store_lock = threading.Lock()


def udf_dir():
    return os.path.join(os.path.expanduser("~"), ".halvora", "udf")


def _path_for(name):
    """The store file of a UDF name in either case; None for a name that is
    no UDF name (so it can never point outside the folder)."""
    if not isinstance(name, str):
        return None
    key = name.lower()
    if not NAME_RE.match(key):
        return None
    return os.path.join(udf_dir(), key + ".py")


def function_defs(code):
    """Top-level function definitions of the code, without running it."""
    tree = ast.parse(code)
    return [n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]


def get_method_name_in_code(code):
    """The first top-level function not starting with "_"; "" when none (or
    when the code does not parse)."""
    try:
        defs = function_defs(code)
    except (SyntaxError, ValueError):
        return ""
    for d in defs:
        if not d.name.startswith("_"):
            return d.name
    return ""


def is_valid_method_name(name):
    return isinstance(name, str) and bool(name) and not name.startswith("_")


def _annotation_name(node):
    if node is None:
        return None
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute) and node.attr == "datetime":
        return "datetime"
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    return ast.unparse(node)


def validate_udf(code):
    """An error text, "" when the code is a valid UDF. Nothing is run."""
    if not isinstance(code, str) or not code.strip():
        return "The UDF has no code"
    try:
        defs = function_defs(code)
    except SyntaxError as exc:
        return "SyntaxError: %s (line %s)" % (exc.msg, exc.lineno)
    except ValueError as exc:
        return "ValueError: %s" % exc
    name = get_method_name_in_code(code)
    if not name:
        return ("Please define a function whose name starts with udf_, such as:\n\n"
                "def udf_my_function(x):\n    return x")
    if not NAME_RE.match(name):
        return ("UDF names are udf_ followed by small letters, digits and _ only, "
                "not %s" % name)
    fdef = next(d for d in defs if d.name == name)
    args = fdef.args
    for a in list(args.posonlyargs) + list(args.args) + list(args.kwonlyargs) + \
            ([args.vararg] if args.vararg else []):
        t = _annotation_name(a.annotation)
        if t is not None and t not in SUPPORTED_TYPES:
            return ("Parameter %s of %s has the type %s; supported types are int, float, str, "
                    "bool and datetime, or none" % (a.arg, name, t))
    t = _annotation_name(fdef.returns)
    if t is not None and t not in SUPPORTED_TYPES:
        return ("%s returns the type %s; supported types are int, float, str, bool and "
                "datetime, or none" % (name, t))
    return ""


def _param_docs(doc):
    out = {}
    for m in re.finditer(r":param\s+(\w+)\s*:\s*(.*)", doc or ""):
        out[m.group(1)] = m.group(2).strip()
    return out


def udf_entry(code):
    """The catalogue entry (HLVFunction as a dict) of a UDF's code."""
    fdef = next(d for d in function_defs(code) if d.name == get_method_name_in_code(code))
    doc = ast.get_docstring(fdef) or ""
    description = doc.split(":param", 1)[0].split(":return", 1)[0].strip()
    docs = _param_docs(doc)
    args = fdef.args
    positional = list(args.posonlyargs) + list(args.args)
    first_default = len(positional) - len(args.defaults)
    params = []
    for i, a in enumerate(positional):
        mark = "!" if i < first_default else ""
        t = SUPPORTED_TYPES.get(_annotation_name(a.annotation), "Any")
        params.append([mark + a.arg, t, docs.get(a.arg, "")])
    if args.vararg is not None:
        a = args.vararg
        params.append(["*" + a.arg, SUPPORTED_TYPES.get(_annotation_name(a.annotation), "Any"),
                       docs.get(a.arg, "")])
    return {"name": fdef.name.upper(), "category": "UDF", "description": description,
            "return_type": SUPPORTED_TYPES.get(_annotation_name(fdef.returns), "Any"),
            # never taken from the user's code: it is opened in the browser
            "help_url": "", "arr_param": params}


# --- the store -------------------------------------------------------------------

def save_udf(name, code):
    """Stores (or replaces) the UDF under its lower-case name."""
    if not isinstance(name, str) or not NAME_RE.match(name):
        raise ValueError("UDF names are udf_ followed by small letters, digits and _ only, "
                         "not %r" % (name,))
    if not isinstance(code, str):
        raise TypeError("The UDF code must be text")
    folder = udf_dir()
    with _store_lock:
        os.makedirs(folder, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix="." + name, suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
                f.write(code)
            os.replace(tmp, os.path.join(folder, name + ".py"))
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
    return True


def get_udf_code(name):
    """The stored code of a UDF named in either case; "" when there is none."""
    path = _path_for(name)
    if path is None:
        return ""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def delete_udf(name):
    """Removes a UDF named in either case; False when there was none."""
    path = _path_for(name)
    if path is None:
        return False
    with _store_lock:
        try:
            os.remove(path)
            return True
        except FileNotFoundError:
            return False


def stored_udfs():
    """(name, code) of every stored UDF, by name."""
    folder = udf_dir()
    try:
        files = sorted(os.listdir(folder))
    except FileNotFoundError:
        return []
    out = []
    for fname in files:
        if not fname.endswith(".py") or not NAME_RE.match(fname[:-3]):
            continue
        try:
            with open(os.path.join(folder, fname), encoding="utf-8", newline="") as f:
                out.append((fname[:-3], f.read()))
        except (OSError, UnicodeDecodeError):
            continue
    return out


def udf_entries():
    """Catalogue entries of the stored UDFs; a file whose code does not parse
    shows as an entry saying so, so it can still be opened and mended."""
    out = []
    for name, code in stored_udfs():
        try:
            entry = udf_entry(code) if not validate_udf(code) else None
        except (SyntaxError, ValueError, StopIteration):
            entry = None
        if entry is None or entry["name"] != name.upper():
            entry = {"name": name.upper(), "category": "UDF",
                     "description": "This UDF's code is not valid: " + (validate_udf(code) or
                                                                       "its function is not "
                                                                       + name),
                     "return_type": "Any", "help_url": "", "arr_param": []}
        out.append(entry)
    return out


# --- running ----------------------------------------------------------------------

def _fresh_namespace():
    return {"__name__": "halvora_udf", "__builtins__": builtins}


def on_a_node():
    """Whether this process is a worker of a node (whose UDF store is the copy
    the studio sent it when the node became ready)."""
    return bool(os.environ.get("HALVORA_NODE_HOME"))


def load_for_formula(code_list, called):
    """{lower-case name: function} for the UDFs the formula calls: the code in
    the step first, else the code in this machine's UDF store; the code of any
    other UDF is not run."""
    wanted = {n.lower() for n in called if n.upper().startswith("UDF_")}
    if not wanted:
        return {}
    namespace = _fresh_namespace()
    found = {}
    in_step = [c for c in code_list or [] if isinstance(c, str)]
    named = {(get_method_name_in_code(c) or "").lower() for c in in_step}
    stored = [get_udf_code(n) for n in sorted(wanted - named)]
    for code in in_step + [c for c in stored if c]:
        name = get_method_name_in_code(code) if isinstance(code, str) else ""
        if name.lower() not in wanted or name.lower() in found:
            continue
        err = validate_udf(code)
        if err:
            raise ValueError("%s: %s" % (name, err))
        try:
            exec(compile(code, name, "exec"), namespace)
        except Exception as exc:
            raise user_code_error(exc, {name}, name) from exc
        found[name.lower()] = _Bound(namespace[name], name)
    missing = wanted - set(found)
    if missing:
        names = ", ".join(sorted(n.upper() for n in missing))
        if on_a_node():
            raise NameError("The code of %s is neither in this formula's step nor on this node: reset the "
                            "node's service (Reset on the Cloud Nodes tab) to send it the UDFs saved here" % names)
        raise NameError("The code of %s is neither in this formula's step nor among the saved UDFs" % names)
    return found


class _Bound:
    def __init__(self, fn, name):
        self.fn = fn
        self.name = name


def call_udf(bound, args):
    try:
        return bound.fn(*args)
    except limits.JobCancelled:
        raise
    except Exception as exc:
        raise user_code_error(exc, {bound.name}, bound.name) from exc


def run_udf_test(code, test_call, time_limit=limits.UDF_TEST_TIME_LIMIT):
    """The editor's test: the UDF's code, then the test call (a Python
    expression such as udf_my_sine(0)), in a namespace of their own, under
    the time limit; a warning raised by them fails the test."""
    err = validate_udf(code)
    if err:
        raise ValueError(err)
    if not isinstance(test_call, str) or not test_call.strip():
        raise ValueError("Please enter the name of your udf and the parameters to test with. "
                         "\nSuch as: udf_abc(123)")
    name = get_method_name_in_code(code)
    namespace = _fresh_namespace()

    def run():
        try:
            exec(compile(code, name, "exec"), namespace)
            return eval(compile(test_call.strip(), "test", "eval"), namespace)
        except Exception as exc:
            raise user_code_error(exc, {name, "test"}, name) from exc

    with limits.warnings_as_errors(time_limit):
        return limits.run_with_time_limit(run, time_limit)
