"""The type stubs match the built module, and typed code using them passes mypy --strict."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is not installed (pip install mypy)"
)

ROOT = Path(__file__).resolve().parents[1]
USAGE = ROOT / "tests" / "typed_usage_check.py"


def run(args, cwd, **env):
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600,
        env={**os.environ, **env},
    )


@needs_mypy
def test_stubtest_against_built_module(tmp_path):
    # The runtime side is imported from a scratch cwd (the installed build); MYPYPATH makes
    # mypy read the checkout's stub rather than a possibly older installed copy.
    res = run(["-m", "mypy.stubtest", "vorn.native_pid"], tmp_path, MYPYPATH=str(ROOT))
    assert res.returncode == 0, res.stdout + res.stderr


@needs_mypy
def test_mypy_strict_on_typed_usage_and_demo(tmp_path):
    res = run(
        ["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(USAGE), "vorn"],
        ROOT,
    )
    assert res.returncode == 0, res.stdout + res.stderr


def test_typed_usage_runs(tmp_path):
    # What mypy accepts must also work: the usage file asserts convergence and round trips.
    res = run([str(USAGE)], tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.strip() == "ok"
