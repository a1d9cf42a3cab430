"""The stubs of vorn.PID match the built module, and typed code using them passes mypy --strict."""
from pathlib import Path

from test_stubs import needs_mypy, run

ROOT = Path(__file__).resolve().parents[1]
USAGE = ROOT / "tests" / "typed_usage_pid.py"


@needs_mypy
def test_stubtest_against_built_module(tmp_path):
    res = run(["-m", "mypy.stubtest", "vorn._pid"], tmp_path, MYPYPATH=str(ROOT))
    assert res.returncode == 0, res.stdout + res.stderr


@needs_mypy
def test_mypy_strict_on_typed_usage(tmp_path):
    res = run(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(USAGE)],
              ROOT)
    assert res.returncode == 0, res.stdout + res.stderr


def test_typed_usage_runs(tmp_path):
    res = run([str(USAGE)], tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.strip() == "ok"
