"""The benchmark script runs end to end on tiny sizes; it measures nothing here."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[1] / "benchmarks" / "bench.py"
OPTIONAL = ("numba", "simple_pid", "matplotlib")

# Runs the script with the optional packages made unimportable (None in sys.modules).
WITHOUT_OPTIONAL = (
    "import runpy, sys\n"
    f"for name in {OPTIONAL!r}:\n"
    "    sys.modules[name] = None\n"
    "sys.argv = sys.argv[1:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


def run(args, cwd, hide_optional=False):
    prefix = [sys.executable, "-c", WITHOUT_OPTIONAL, str(BENCH)] if hide_optional \
        else [sys.executable, str(BENCH)]
    # cwd is a scratch dir so the source tree's vorn/ never shadows the installed package.
    return subprocess.run(prefix + args, cwd=cwd, capture_output=True, text=True, timeout=600)


NATIVE = {"PIDController", "PIDControllerXd", "AdaptiveController"}


def check_results(path, expect):
    doc = json.loads(path.read_text())
    controllers = {r["controller"] for r in doc["results"]}
    # vorn.PID's section is there exactly when vorn.PID can be imported.
    import vorn
    tuner = {"RelayTuner"} if hasattr(vorn, "RelayTuner") else set()
    assert controllers == NATIVE | {"PID", "PID options"} | tuner
    for r in doc["results"]:
        if r["controller"] not in NATIVE:
            continue
        for name in expect:
            if name == "simple-pid" and r["controller"] == "AdaptiveController":
                continue
            t = r["times"][name]
            assert t["samples"] == 1 and t["calls_per_sample"] == 1
            assert t["median_s"] > 0
            assert t["faults_per_call"] >= 0 and t["peak_bytes_per_call"] > 0
        assert r["ratios"]["vorn/numpy"] > 0
    assert doc["import_time"]["numpy"]["samples"] == 1
    assert set(doc["resident_bytes"]) == controllers - {"PID options", "RelayTuner"}
    machine = doc["machine"]
    assert machine["cpu_model"] and machine["cpu_count"] >= 1 and machine["numpy"]
    return doc


def test_bench_quick_with_and_without_optional_packages(tmp_path):
    have = {name: importlib.util.find_spec(name) is not None for name in OPTIONAL}

    # As installed: every importable peer is verified and timed.
    args = ["--quick", "--json", str(tmp_path / "as_installed.json"),
            "--markdown", str(tmp_path / "table.md")]
    if have["matplotlib"]:
        args += ["--plot", str(tmp_path / "chart.png")]
    res = run(args, tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    expect = ["vorn", "numpy"] + (["numba"] if have["numba"] else []) \
        + (["simple-pid"] if have["simple_pid"] else [])
    doc = check_results(tmp_path / "as_installed.json", expect)
    assert "vorn ÷ numpy" in res.stdout
    assert doc["verification"]["PIDController/numpy"] == "bit-identical"
    assert "| size | vorn |" in (tmp_path / "table.md").read_text()
    if have["matplotlib"]:
        assert (tmp_path / "chart.png").stat().st_size > 0

    # Optional packages absent: their peers are skipped with a note, the run still succeeds.
    res = run(["--quick", "--json", str(tmp_path / "bare.json")], tmp_path, hide_optional=True)
    assert res.returncode == 0, res.stdout + res.stderr
    doc = check_results(tmp_path / "bare.json", ["vorn", "numpy"])
    assert all("numba" not in r["times"] and "simple-pid" not in r["times"]
               for r in doc["results"])
    assert any("numba" in n for n in doc["notes"])
    assert any("simple-pid" in n for n in doc["notes"])

    # --plot without matplotlib: a clear message and a non-zero exit, before any timing.
    res = run(["--quick", "--json", str(tmp_path / "never.json"), "--plot",
               str(tmp_path / "never.png")], tmp_path, hide_optional=True)
    assert res.returncode != 0
    assert "matplotlib" in res.stderr
    assert not (tmp_path / "never.json").exists()
