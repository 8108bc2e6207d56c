#!/usr/bin/env bash
# Runs a test program through the Wine runner given first. CTest runs every
# test program once with --gtest_list_tests to learn its tests; under a heavy
# load Wine has been seen to end that run with 1 and no output, which fails
# the whole program without running a test. So a listing that fails, or that
# names no test, is tried again, three times in all, a few seconds apart
# (KALNORA_LIST_PAUSE seconds, 5 by default). A program that fails every time
# still fails, with its last output and exit code. Every other run, the
# tests themselves included, is handed to the runner unchanged and once.
set -u
runner=$1
shift
listing=false
for arg in "$@"; do
    if [ "$arg" = --gtest_list_tests ]; then listing=true; fi
done
if ! $listing; then exec "$runner" "$@"; fi

attempts=3
for ((attempt = 1; ; attempt++)); do
    output=$("$runner" "$@")
    code=$?
    # A listing names at least one test, on an indented line.
    if [ "$code" -eq 0 ] && grep -q '^  [^ ]' <<<"$output"; then
        printf '%s\n' "$output"
        exit 0
    fi
    if [ "$attempt" -ge "$attempts" ]; then
        printf '%s\n' "$output"
        if [ "$code" -eq 0 ]; then
            echo "the test program listed no test" >&2
            code=1
        fi
        exit "$code"
    fi
    echo "listing the tests failed (exit code $code, attempt $attempt of $attempts); trying again" >&2
    sleep "${KALNORA_LIST_PAUSE:-5}"
done
