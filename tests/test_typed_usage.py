"""The typed usage files run. Their type checks (mypy --strict, stubtest against the built
modules) are `make typecheck`'s, so `make test` does not run them again."""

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
