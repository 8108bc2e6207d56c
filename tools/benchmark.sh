#!/usr/bin/env bash
# Installs what is missing, builds the installation and the benchmark, and
# runs the benchmark once under Wine: the server output pipeline (against a
# drain that also appends what it reads to a file), memory under long lines,
# the time to ready, the launcher's start-up and memory against a minimal
# Win32 program that shows one task dialog, and the launcher with its web
# view against Chromium and the server started alone, with the launcher's own
# start-up steps (its timeline). Writes the named figures to
# build/benchmark.json as well, and ends with each goal, the figure it is
# judged on and whether it was met. Takes a few minutes.
#
#   tools/benchmark.sh [--only pipeline|memory|ready|startup|webview]...
#
# The progress shows on the terminal while it runs; a step that runs past its
# limit ends the run with a message that names it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

# The report and the progress go to files (Windows programs under Wine do not
# write to a Linux pipe reliably); the progress is followed as it is written.
. "$root/tools/test-runtime.sh"
prepareWebRun benchmark minimal
echo "benchmark: running; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
code=0
rm -f "$build/benchmark.json"
: >"$out/progress.txt"
# The benchmark limits each of its steps; this limit of the whole run only
# catches a Wine that no longer runs it at all.
timeout --kill-after=30 5400 "$build/wine-run" "$build/tests/benchmark.exe" "$@" "$(win "$build/install")" \
    "$(win "$build/benchmark.json")" </dev/null >"$out/report.txt" 2>>"$out/progress.txt" &
runner=$!
tail -n +1 -f --pid="$runner" "$out/progress.txt" >&2 || true
wait "$runner" || code=$?
cat "$out/report.txt"
[ -f "$build/benchmark.json" ] && cat "$build/benchmark.json"
echo "benchmark: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    echo "benchmark: the whole run took more than 90 minutes; its last step: $(grep '^benchmark: ' "$out/progress.txt" | tail -n 1)" >&2
fi
if [ "$code" -ne 0 ]; then
    echo "benchmark: failed with exit code $code" >&2
fi
exit "$code"
