#!/usr/bin/env bash
# Lints the Python (ruff) and C++ (clang-format, clang-tidy) sources. Every linter runs even
# if an earlier one reports, so one pass shows everything; the exit status is non-zero if any
# of them reported. Missing tools are installed: ruff into the venv, clang-* through apt-get
# (only when running as root).
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
PIP="$PY -m pip --disable-pip-version-check -q"

if ! "$PY" -m ruff --version >/dev/null 2>&1; then
  $PIP install --group lint || { echo "lint: cannot install ruff into $PY's environment" >&2; exit 1; }
fi
if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && apt-get install -y -qq clang-format clang-tidy >/dev/null
  fi
  if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
    echo "lint: clang-format and clang-tidy are needed (apt-get install clang-format clang-tidy)" >&2
    exit 1
  fi
fi

status=0
section() { printf '\n== %s ==\n' "$1"; }

section "ruff"
"$PY" -m ruff check --no-cache vorn tests benchmarks tools fuzz examples docs || status=1

shopt -s nullglob
cxx_all=(core/*.cpp core/*.hpp native_pid/*.cpp native_pid/*.hpp pid/*.cpp pid/*.hpp tests/*.cpp fuzz/*.cpp)
section "clang-format ($(clang-format --version | grep -o '[0-9][0-9.]*' | head -1))"
clang-format --dry-run -Werror "${cxx_all[@]}" || status=1

# The same include dirs and definitions as CMakeLists.txt, as system headers so that only
# our own code is reported.
py_inc=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
np_inc=$("$PY" -c 'import numpy; print(numpy.get_include())')
# Older clang reports no __atomic_load to __has_builtin, and pyatomic.h then finds no
# implementation; clang does have the GCC atomic builtins, so say so.
section "clang-tidy ($(clang-tidy --version | grep -o '[0-9][0-9.]*' | head -1))"
tidy() {  # NumPy C API level, then the files (the levels of CMakeLists.txt)
  local level=$1
  shift
  clang-tidy --quiet --warnings-as-errors='*' "$@" -- -std=c++20 -x c++ \
    -isystem "$py_inc" -isystem "$np_inc" -D_Py_USE_GCC_BUILTIN_ATOMICS=1 \
    -DNPY_TARGET_VERSION="$level" -DNPY_NO_DEPRECATED_API=NPY_1_23_API_VERSION \
    2>&1 | grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$'
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
}
tidy NPY_1_21_API_VERSION core/*.cpp pid/*.cpp
tidy NPY_1_23_API_VERSION native_pid/*.cpp

exit $status
