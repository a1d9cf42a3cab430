"""The typed usage file runs. Its type checks (mypy --strict, stubtest against the built module)
are `make typecheck`'s, so `make test` does not run them again."""

import subprocess
import sys
from pathlib import Path

USAGE = Path(__file__).resolve().parent / "typed_usage_check.py"


def test_typed_usage_runs(tmp_path):
    # What mypy accepts must also work: the usage file asserts convergence and round trips.
    res = subprocess.run([sys.executable, str(USAGE)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.strip() == "ok"
