#!/usr/bin/env bash
# vorn.PID on every supported CPython found (tools/find-python.sh --all), each with the oldest
# NumPy that the package's metadata allows there (the first release for that Python) and with
# the newest: a venv per pair with that NumPy and the `test` dependency group, the wheel of
# `make wheel` for that Python installed into it (the wheels are built first if dist/ lacks
# one), and the test suite run from the checkout, whose conftest selects what applies on every
# Python (VORN_TESTS=any-python: vorn.PID's tests, the packaging and the examples).
# 3.13 with the newest NumPy is `make test`'s own venv, not repeated here.
# Prints a table of the results; any failure gives a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# The first NumPy release with wheels for each Python: the lower bounds in pyproject.toml.
declare -A OLDEST=([3.10]=1.21.2 [3.11]=1.23.2 [3.12]=1.26.0 [3.13]=2.1.0)
# Pairs tested at once: one per two processors, so that the threads tests (another Python thread
# must run while a long call has released the interpreter lock) are not starved.
JOBS=${VERSIONS_JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
[ "$JOBS" -le 4 ] || JOBS=4
mapfile -t PYTHONS < <(tools/find-python.sh --all || echo FAILED)
[[ " ${PYTHONS[*]} " != *" FAILED "* ]] || exit 1

wheel_for() { compgen -G "dist/vorn-*-cp${1/./}-cp${1/./}-manylinux*.whl" | head -n 1; }
for entry in "${PYTHONS[@]}"; do
  if [ -z "$(wheel_for "${entry%% *}")" ]; then
    tools/check_wheel.sh
    break
  fi
done

out=build/versions
mkdir -p "$out"
cells=()
for entry in "${PYTHONS[@]}"; do
  v=${entry%% *}
  for which in oldest newest; do
    [ "$v" = 3.13 ] && [ "$which" = newest ] && continue
    cells+=("$v $which ${entry#* }")
  done
done

run_cell() {  # VERSION oldest|newest PYTHON
  local v=$1 which=$2 python=$3 venv=".venv-versions/$1-$2" pin=numpy
  [ "$which" = oldest ] && pin="numpy==${OLDEST[$v]}"
  local log="$out/$v-$which.log" wheel
  wheel=$(wheel_for "$v")
  {
    if [ ! -f "$venv/.ready" ] || [ pyproject.toml -nt "$venv/.ready" ]; then
      rm -rf "$venv"
      "$python" -m venv "$venv"
      "$venv/bin/python" -m pip --disable-pip-version-check -q install --upgrade pip
      touch "$venv/.ready"
    fi
    # The wheel without its dependencies, so that the pinned NumPy stays; then pip checks that
    # the metadata's bounds admit it.
    "$venv/bin/python" -m pip --disable-pip-version-check -q install --upgrade "$pin" \
      --group test
    "$venv/bin/python" -m pip --disable-pip-version-check -q install --force-reinstall \
      --no-deps "$wheel"
    "$venv/bin/python" -m pip --disable-pip-version-check check
    "$venv/bin/python" -c 'import sys, numpy; print("==", sys.version.split()[0], "NumPy", numpy.__version__)'
    VORN_TESTS=any-python "$venv/bin/pytest" -q -p no:cacheprovider tests
  } >"$log" 2>&1
}

start=$SECONDS
names=()
for cell in "${cells[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  # shellcheck disable=SC2086
  (
    read -r v which _ <<<"$cell"
    t0=$SECONDS rc=0
    run_cell $cell || rc=$?
    echo "$rc $((SECONDS - t0))" >"$out/$v-$which.rc"
  ) &
  names+=("$cell")
done
wait || true

status=0
printf '\n%-8s %-8s %-8s %-10s %-8s %s\n' Python NumPy which result seconds summary
for cell in "${names[@]}"; do
  read -r v which _ <<<"$cell"
  log="$out/$v-$which.log"
  read -r rc secs <"$out/$v-$which.rc" || { rc=1; secs=?; }
  np=$(sed -n 's/^== .* NumPy //p' "$log" | head -n 1)
  summary=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -n 1 | tr -d '=')
  result=ok; [ "$rc" = 0 ] || { result=FAILED; status=1; }
  printf '%-8s %-8s %-8s %-10s %-8s %s\n' "$v" "${np:-?}" "$which" "$result" "$secs" "$summary"
done
echo "test-versions: $((SECONDS - start)) s; logs in $out/"
[ "$status" = 0 ] || echo "test-versions: a pair failed; its log is $out/VERSION-oldest|newest.log" >&2
exit $status
