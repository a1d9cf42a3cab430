#!/usr/bin/env bash
# Prints the path of a working CPython of the given minor version (default 3.13): python3.X on
# PATH if it runs, else pyenv's. With --all, one "VERSION PATH" line for every supported
# version found (3.10 to 3.13), in order; the missing ones are named on stderr, and with
# VORN_ALL_PYTHONS=1 (CI) a missing one is an error.
set -u
SUPPORTED="3.10 3.11 3.12 3.13"

find_one() {
  local v=$1 p root
  if command -v "python$v" >/dev/null 2>&1 && "python$v" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$v'" >/dev/null 2>&1; then
    # The interpreter itself, not a launcher or pyenv shim in front of it.
    "python$v" -c 'import sys; print(sys.executable)'
    return 0
  fi
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for p in "$root"/versions/"$v".*/bin/python"$v"; do
    if [ -x "$p" ] && "$p" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$v'" >/dev/null 2>&1; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

if [ "${1:-}" = "--all" ]; then
  missing=""
  for v in $SUPPORTED; do
    if p=$(find_one "$v"); then echo "$v $p"; else missing="$missing $v"; fi
  done
  [ -z "$missing" ] && exit 0
  echo "CPython not found (neither on PATH nor under pyenv):$missing" >&2
  [ "${VORN_ALL_PYTHONS:-0}" = 1 ] && exit 1
  exit 0
fi
v=${1:-3.13}
find_one "$v" && exit 0
echo "CPython $v not found (neither python$v on PATH nor under pyenv)" >&2
exit 1
