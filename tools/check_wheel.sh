#!/usr/bin/env bash
# Builds the sdist and the wheel into dist/, installs the wheel into a fresh venv outside the
# checkout (so the source tree cannot stand in for the installed package), checks that the
# stubs are packaged and runs one control step. Any failure gives a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
PYTHON_SYS=${PYTHON_SYS:-$(tools/find-python.sh)}

if ! "$PY" -m build --version >/dev/null 2>&1; then
  "$PY" -m pip --disable-pip-version-check -q install build
fi
rm -rf dist
# Isolated build, wheel from the unpacked sdist: the build requirements come from
# pyproject.toml as for any user, a file missing from the sdist breaks the wheel, and the
# checkout's build/ directory is not touched.
"$PY" -m build --outdir dist .

wheels=(dist/vorn-*.whl)
[ "${#wheels[@]}" -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "expected one wheel in dist/" >&2; exit 1; }
ls dist/vorn-*.tar.gz >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$PYTHON_SYS" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip --disable-pip-version-check -q install "${wheels[0]}"
cd "$tmp"
"$tmp/venv/bin/python" - <<'PY'
import importlib.resources

import numpy as np
from vorn.native_pid import PIDController

pid = PIDController(np.array([1.0, 2.0]), np.array([0.5, 0.5]), np.array([0.1, 0.1]))
out = pid.compute_control(np.array([1.0, 0.0]), np.array([0.0, 2.0]), 0.1)
assert out.dtype == np.float64 and np.allclose(out, [2.05, -6.1]), out
files = {p.name for p in importlib.resources.files("vorn").iterdir()}
assert {"native_pid.pyi", "py.typed", "__main__.py"} <= files, files
print("wheel ok:", out)
PY
echo "checked ${wheels[0]}"
