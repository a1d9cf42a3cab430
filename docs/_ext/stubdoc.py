"""``stubdoc``: an API reference rendered from a ``.pyi`` stub.

`vorn.native_pid` has a fixed contract that keeps docstrings off its runtime objects, so autodoc
has nothing to show for it. Its stub carries the signatures, the types and short docstrings;
this directive parses the stub with :mod:`ast` and emits the ``py:`` directives for it.

    .. stubdoc:: ../vorn/native_pid.pyi
       :module: vorn.native_pid
"""

from __future__ import annotations

import ast
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective

# Private aliases of the stub, spelled out for readers.
ALIASES = {"_F64": "numpy.ndarray[float64]", "_numpy": "numpy"}


def _readable(text: str) -> str:
    for alias, full in ALIASES.items():
        text = text.replace(alias, full)
    return text


def _signature(fn: ast.FunctionDef, *, method: bool) -> str:
    args = fn.args
    params = list(args.posonlyargs) + list(args.args)
    if method and params and params[0].arg == "self":
        params = params[1:]
    defaults = [None] * (len(params) - len(args.defaults)) + list(args.defaults)
    parts = []
    for p, default in zip(params, defaults, strict=True):
        text = p.arg + (f": {ast.unparse(p.annotation)}" if p.annotation else "")
        if default is not None:
            text += f" = {ast.unparse(default)}"
        parts.append(text)
    returns = f" -> {ast.unparse(fn.returns)}" if fn.returns else ""
    type_params = ""
    if getattr(fn, "type_params", None):
        type_params = "[" + ", ".join(ast.unparse(t) for t in fn.type_params) + "]"
    return _readable(f"{fn.name}{type_params}({', '.join(parts)}){returns}")


def _comment_above(lines: list[str], lineno: int) -> list[str]:
    """The ``#`` comment block right above line `lineno` (1-based), without the hashes."""
    out: list[str] = []
    i = lineno - 2
    while i >= 0 and lines[i].lstrip().startswith("#"):
        out.insert(0, lines[i].lstrip()[1:].strip())
        i -= 1
    return out


class StubDoc(SphinxDirective):
    required_arguments = 1
    option_spec = {"module": directives.unchanged_required}

    def run(self) -> list[nodes.Node]:
        path = Path(self.env.relfn2path(self.arguments[0])[1])
        self.env.note_dependency(str(path))
        source = path.read_text(encoding="utf-8")
        lines = source.splitlines()
        tree = ast.parse(source, filename=str(path))
        module = self.options["module"]
        rst = [f".. py:module:: {module}", ""]
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                rst += self._class(node)
            elif isinstance(node, ast.FunctionDef):
                rst += [f".. py:function:: {_signature(node, method=False)}", ""]
                rst += ["   " + line for line in _comment_above(lines, node.lineno)] + [""]
        content = StringList(rst, source=str(path))
        holder = nodes.section()
        holder.document = self.state.document
        self.state.nested_parse(content, self.content_offset, holder)
        return holder.children

    def _class(self, node: ast.ClassDef) -> list[str]:
        init = next(
            (n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"), None
        )
        sig = _signature(init, method=True).removeprefix("__init__") if init else ""
        sig = sig.removesuffix(" -> None")
        out = [f".. py:class:: {node.name}{sig}", ""]
        doc = ast.get_docstring(node)
        if doc:
            out += ["   " + line for line in doc.splitlines()] + [""]
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name != "__init__":
                out += [f"   .. py:method:: {_signature(item, method=True)}", ""]
                doc = ast.get_docstring(item)
                if doc:
                    out += ["      " + line for line in doc.splitlines()] + [""]
        return out


def setup(app):  # noqa: ANN001, ANN201 - the Sphinx extension entry point
    app.add_directive("stubdoc", StubDoc)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
