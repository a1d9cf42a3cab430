#!/usr/bin/env bash
# Prints the path of a working CPython 3.13: python3.13 on PATH if it runs, else pyenv's.
set -u
if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
  command -v python3.13
  exit 0
fi
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for p in "$root"/versions/3.13*/bin/python3.13; do
  if [ -x "$p" ] && "$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
    echo "$p"
    exit 0
  fi
done
echo "CPython 3.13 not found (neither python3.13 on PATH nor under pyenv)" >&2
exit 1
