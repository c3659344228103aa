"""The request fields each worker handler reads: p.get("x") and p["x"] in the
handler and in the functions of its module it hands p to."""
import ast
import inspect

from hlv_engine.node import worker


def _reads(fn_node, param):
    """(fields read from param, names of module functions param is handed to)."""
    fields, calls = set(), set()
    for n in ast.walk(fn_node):
        if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "get" \
                and isinstance(n.func.value, ast.Name) and n.func.value.id == param \
                and n.args and isinstance(n.args[0], ast.Constant):
            fields.add(n.args[0].value)
        elif isinstance(n, ast.Subscript) and isinstance(n.value, ast.Name) and n.value.id == param \
                and isinstance(n.slice, ast.Constant):
            fields.add(n.slice.value)
        if isinstance(n, ast.Call) and isinstance(n.func, ast.Name):
            for i, a in enumerate(n.args):
                if isinstance(a, ast.Name) and a.id == param:
                    calls.add((n.func.id, i))
    return fields, calls


def handler_fields():
    """{request type: sorted fields its handler reads}."""
    out = {}
    trees = {}
    for rtype, fn in worker.HANDLERS.items():
        module = inspect.getmodule(inspect.unwrap(fn))
        if module not in trees:
            tree = ast.parse(inspect.getsource(module))
            trees[module] = {d.name: d for d in tree.body if isinstance(d, ast.FunctionDef)}
        defs = trees[module]
        # By the module's name for it: a decorator's wrapper has a name of its own.
        name = next(n for n in defs if getattr(module, n, None) is fn)
        seen, todo, fields = set(), [(name, 1)], set()
        while todo:
            name, pos = todo.pop()
            if (name, pos) in seen or name not in defs:
                continue
            seen.add((name, pos))
            args = defs[name].args.args
            if pos >= len(args):
                continue
            got, calls = _reads(defs[name], args[pos].arg)
            fields |= got
            todo.extend(calls)
        out[rtype] = sorted(fields)
    return out
