"""The engine's modules import each other without a loop: every import
statement, at module level or inside a function, read from the source.

A loop holds only while one side imports lazily or late; the next import
moved to the top of a file turns it into an ImportError at start-up."""
import ast
import os
import textwrap

import pytest

ENGINE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "hlv_engine")


def modules(package_dir):
    """{dotted name: (path, is_package)} of every module under package_dir."""
    root = os.path.dirname(package_dir)
    found = {}
    for folder, _dirs, files in os.walk(package_dir):
        for f in files:
            if not f.endswith(".py"):
                continue
            parts = os.path.relpath(os.path.join(folder, f), root)[:-3].split(os.sep)
            is_package = parts[-1] == "__init__"
            if is_package:
                parts = parts[:-1]
            found[".".join(parts)] = (os.path.join(folder, f), is_package)
    return found


def imports(mods):
    """{module: {imported module: line}}, as Python resolves each statement:
    "from P import n" imports the module P.n where there is one, else takes
    n from P; importing P.Q also runs the packages above it, except those the
    importer itself sits in (they are already running)."""
    graph = {}
    for name, (path, is_package) in mods.items():
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        here = name.split(".") if is_package else name.split(".")[:-1]
        own = {".".join(name.split(".")[:i]) for i in range(1, len(name.split(".")))}
        edges = graph.setdefault(name, {})

        def add(target, line):
            parts = target.split(".")
            for i in range(1, len(parts) + 1):
                t = ".".join(parts[:i])
                if t in mods and t != name and (t == target or t not in own):
                    edges.setdefault(t, line)

        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    add(alias.name, node.lineno)
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    base = here[:len(here) - node.level + 1] + ([node.module] if node.module else [])
                    source = ".".join(base)
                else:
                    source = node.module
                for alias in node.names:
                    sub = source + "." + alias.name
                    add(sub if sub in mods else source, node.lineno)
    return graph


def cycles(graph):
    """Each loop of imports as [a, b, ..., a], one per strongly connected group."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        # iterative Tarjan: the engine's import chains run deeper than is safe to recurse
        work = [(v, iter(sorted(graph.get(v, ()))))]
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            for w in children:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        w = stack.pop()
                        on_stack.discard(w)
                        group.append(w)
                        if w == node:
                            break
                    if len(group) > 1:
                        groups.append(group)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return [_loop(graph, set(g)) for g in groups]


def _loop(graph, group):
    """One loop through the group, from its first module back to it."""
    start = min(group)
    paths, seen = [[start]], {start}
    while paths:
        path = paths.pop(0)
        for w in sorted(graph[path[-1]]):
            if w == start:
                return path + [start]
            if w in group and w not in seen:
                seen.add(w)
                paths.append(path + [w])
    raise AssertionError("no loop in a strongly connected group")


def described(graph, loop):
    return " -> ".join("%s (line %d)" % (a, graph[a][b]) for a, b in zip(loop, loop[1:])) + " -> " + loop[-1]


def test_the_engine_imports_no_loop():
    graph = imports(modules(ENGINE))
    assert "hlv_engine.api" in graph and "hlv_engine.node.handlers.worksheet" in graph
    assert [described(graph, c) for c in cycles(graph)] == []


# (what the fixture's files hold, the loop expected or None)
FIXTURES = [
    ("module level", {"__init__.py": "", "a.py": "from pkg import b\n", "b.py": "import pkg.a\n"},
     ["pkg.a", "pkg.b", "pkg.a"]),
    ("inside a function, through a third", {
        "__init__.py": "", "a.py": "from . import b\n", "b.py": "from .c import f\n",
        "c.py": "def f():\n    from pkg.a import x\n    return x\n"},
     ["pkg.a", "pkg.b", "pkg.c", "pkg.a"]),
    ("a name taken from the package that imports the module", {
        "__init__.py": "from .a import run\nSETTING = 1\n", "a.py": "from . import SETTING\nrun = SETTING\n"},
     ["pkg", "pkg.a", "pkg"]),
    ("a package run by importing its module", {
        "__init__.py": "", "x/__init__.py": "from pkg.y import g\n", "x/m.py": "",
        "y.py": "def g():\n    import pkg.x.m\n"},
     ["pkg.x", "pkg.y", "pkg.x"]),
    ("relative, from a package below", {
        "__init__.py": "", "a.py": "from .sub import c\n", "sub/__init__.py": "", "sub/c.py": "from .. import a\n"},
     ["pkg.a", "pkg.sub.c", "pkg.a"]),
    # a module taken from the package is that module, not the package's own code
    ("none", {"__init__.py": "from . import a, b\n", "a.py": "from . import b\nimport os\n", "b.py": "import json\n"},
     None),
]


@pytest.mark.parametrize("files,expected", [f[1:] for f in FIXTURES], ids=[f[0] for f in FIXTURES])
def test_a_loop_in_a_fixture_package_is_found(tmp_path, files, expected):
    for rel, text in files.items():
        path = tmp_path / "pkg" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    found = cycles(imports(modules(str(tmp_path / "pkg"))))
    assert found == ([expected] if expected else [])
