#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, over the core; the native build, build/native,
# that also holds the core's tests) and runs each for the given seconds
# (default 60), starting from its seed corpus in tests/fuzz/corpus. What a
# run finds that adds coverage stays in build/fuzz/corpus for the next run.
# Exits with 1 on a finding, after printing the input that caused it; the
# input is kept in build/fuzz/findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}
seconds=${1:-60}
native=$build/native
fuzz=$build/fuzz

"$root/tools/setup.sh"
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKALNORA_FUZZ=ON >/dev/null
cmake --build "$native"

mkdir -p "$fuzz/findings"
export UBSAN_OPTIONS=print_stacktrace=1
found=0
for seeds in "$root"/tests/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    corpus=$fuzz/corpus/$target
    mkdir -p "$corpus"
    log=$fuzz/$target.log
    rm -f "$fuzz/findings/$target-"*
    echo "fuzz: $target for ${seconds}s"
    if "$native/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -max_len=4096 -print_final_stats=1 -artifact_prefix="$fuzz/findings/$target-" \
            "$corpus" "$seeds" >"$log" 2>&1; then
        # The run's figures: executions per second, coverage, corpus size.
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" | sed 's/^/  /'
        grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed 's/^/  /' || true
    else
        found=1
        echo "fuzz: $target found a fault:" >&2
        grep -E 'ERROR|property does not hold|runtime error|SUMMARY' "$log" | head -n 20 >&2 || true
        for input in "$fuzz/findings/$target-"*; do
            [ -f "$input" ] || continue
            echo "  input $input ($(stat -c %s "$input") bytes):" >&2
            od -A d -t x1z -v "$input" | head -n 40 >&2
        done
        echo "  the whole report: $log" >&2
    fi
done
exit $found
