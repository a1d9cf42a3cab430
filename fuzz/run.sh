#!/usr/bin/env bash
# Builds the format-string fuzzer and runs it for the given number of seconds.
set -euo pipefail
seconds="${1:?usage: fuzz/run.sh SECONDS}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"

if ! command -v clang++ >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update && apt-get install -y clang
    else
        echo "clang++ is missing; install clang as root" >&2
        exit 2
    fi
fi

mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -o "$out/format_fuzzer" "$root/fuzz/format_fuzzer.cpp" "$root/native_pid/buffer_format.cpp"
cp "$root"/fuzz/seeds/* "$out/corpus/"

cd "$out"
set +e
./format_fuzzer -max_total_time="$seconds" -print_final_stats=1 corpus 2>fuzz.log
rc=$?
set -e
grep -E '^(stat::number_of_executed_units|INFO: -max_total_time|#[0-9]+ +DONE)' fuzz.log || true
echo "corpus files: $(ls corpus | wc -l)"
if [ "$rc" -ne 0 ]; then
    tail -n 40 fuzz.log >&2
    exit "$rc"
fi
