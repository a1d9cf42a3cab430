#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into its own venv
# and runs the whole test suite under it. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON_SYS=$(tools/find-python.sh)
VENV=.venv-sanitize
PIP="$VENV/bin/python -m pip --disable-pip-version-check -q"
if [ ! -f "$VENV/.ready" ] || [ pyproject.toml -nt "$VENV/.ready" ]; then
  "$PYTHON_SYS" -m venv "$VENV"
  $PIP install --upgrade pip
  $PIP install --group build --group test  # pyproject.toml's dependency groups
  touch "$VENV/.ready"
fi
VORN_SANITIZE=ON $PIP install --no-build-isolation --no-deps -C build-dir=build/sanitize .

CXX=${CXX:-g++}
asan=$($CXX -print-file-name=libasan.so)
ubsan=$($CXX -print-file-name=libubsan.so)
log=build/sanitize/reports
rm -rf "$log" && mkdir -p "$log"
# The interpreter is not instrumented: its allocations go through malloc so that ASan sees
# every object, and leak detection is off because CPython keeps memory until exit by design
# (reference and memory leaks of the module are checked by the leak tests instead).
export LD_PRELOAD="$asan $ubsan"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$PWD/$log/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$log/ubsan"
status=0
"$VENV/bin/pytest" -q -p no:cacheprovider "$@" || status=$?
unset LD_PRELOAD
# Huge requests that return null (the MemoryError tests) log a warning; only errors count.
if compgen -G "$log/*" >/dev/null && grep -l -E "ERROR: AddressSanitizer|runtime error:" "$log"/* >/dev/null; then
  echo "sanitizer reports:"
  grep -l -E "ERROR: AddressSanitizer|runtime error:" "$log"/* | xargs cat
  exit 1
fi
exit $status
