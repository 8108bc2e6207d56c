#!/usr/bin/env bash
# Installs what is missing, builds the installation and the benchmark, and
# runs the benchmark once under Wine: the server output pipeline (against a
# drain that also appends what it reads to a file), memory under long lines,
# the time to ready, the launcher's start-up and memory against a minimal
# Win32 program that shows one task dialog, and the launcher with its web
# view against Chromium and the server started alone, with the launcher's own
# start-up steps (its timeline). Writes the named figures to
# build/benchmark.json as well. Takes a few minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

# The report and the progress go to files, printed afterwards.
. "$root/tools/test-runtime.sh"
prepareWebRun benchmark minimal
echo "benchmark: running; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
code=0
rm -f "$build/benchmark.json"
"$build/wine-run" "$build/tests/benchmark.exe" "$(win "$build/install")" "$(win "$build/benchmark.json")" \
    </dev/null >"$out/report.txt" 2>"$out/progress.txt" || code=$?
cat "$out/report.txt"
[ -f "$build/benchmark.json" ] && cat "$build/benchmark.json"
echo "benchmark: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$code" -ne 0 ]; then
    cat "$out/progress.txt" >&2
    echo "benchmark: failed with exit code $code" >&2
fi
exit "$code"
