"""The typed usage files run, and vorn.PID's stub carries the runtime docstrings. The type
checks (mypy --strict, stubtest against the built modules) are `make typecheck`'s, so `make test`
does not run them again."""

import ast
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize("usage", ["typed_usage_check.py", "typed_usage_pid.py"])
def test_typed_usage_runs(tmp_path, usage):
    # What mypy accepts must also work: the usage files assert results and round trips.
    res = subprocess.run([sys.executable, str(HERE / usage)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.strip() == "ok"


STUB = HERE.parent / "vorn" / "_pid.pyi"


def stub_docstrings():
    """{name: docstring} of the stub's module, classes, methods and property getters."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    docs = {"vorn._pid": ast.get_docstring(tree)}
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        docs[cls.name] = ast.get_docstring(cls)
        for fn in cls.body:
            setter = any(isinstance(d, ast.Attribute) and d.attr == "setter"
                         for d in fn.decorator_list) if isinstance(fn, ast.FunctionDef) else True
            # __new__'s text is the class's, as at run time.
            if not setter and fn.name != "__new__":
                docs[f"{cls.name}.{fn.name}"] = ast.get_docstring(fn)
    return docs


def paragraphs(doc):
    """The text without its line breaks: the stub wraps long lines to its own width."""
    return [" ".join(p.split()) for p in inspect.cleandoc(doc).split("\n\n")]


def runtime(name):
    import vorn._pid

    obj = vorn._pid
    for part in name.split(".") if name != "vorn._pid" else ():
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize(("name", "doc"), stub_docstrings().items())
def test_the_stub_has_the_runtime_docstrings(name, doc):
    want = runtime(name).__doc__
    assert want, f"{name} has no docstring at run time"
    assert doc is not None and paragraphs(doc) == paragraphs(want), (
        f"{name}: the stub's docstring is not the runtime one, which is:\n{inspect.cleandoc(want)}")


@pytest.mark.parametrize("name", ["PID", "RelayTuner"])
def test_every_documented_member_is_in_the_stub(name):
    import vorn._pid

    documented = {f"{name}.{k}" for k, v in vars(getattr(vorn._pid, name)).items()
                  if not k.startswith("__") or k in ("__call__", "__reduce__", "__setstate__",
                                                     "__copy__", "__deepcopy__")}
    assert documented <= stub_docstrings().keys()
