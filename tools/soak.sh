#!/usr/bin/env bash
# Installs what is missing, builds the installation and the soak program, and
# runs a long session of the real launcher with its web view on the test
# runtime under Wine: N starts (100 unless given) that each show "/app" and
# end with --quit from a second copy, each with exit code 0 and no server,
# browser or temporary file left; then one run with 30 page windows opened
# and closed and 500 bridge calls answered, whose handles, USER and GDI
# objects, threads and private memory are compared at its start and end.
# Writes build/soak.json; fails when a run fails or a figure breaks its bound.
#
#   tools/soak.sh [cycles]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}
cycles=${1:-100}

# The report and the progress go to files (the progress stays in the build
# tree, to be followed while the soak runs).
. "$root/tools/test-runtime.sh"
prepareWebRun soak desktopKeeper

# Wine's desktop is started by a program of ours that holds no pipes of the
# run (tests/wine/desktop_keeper.cpp says why), and stays until this script ends.
coproc keeper { "$build/wine-run" "$build/tests/desktopKeeper.exe" 2>/dev/null; }
if ! read -r -t 300 ready <&"${keeper[0]}" || [ "${ready%$'\r'}" != ready ]; then
    echo "soak: Wine's desktop did not start" >&2
    exit 1
fi

progress=$build/soak-progress.txt
echo "soak: $cycles cycles, then the long run; progress in $progress; load average $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$build/soak.json"
code=0
: >"$progress"
# The soak limits each of its steps; this limit of the whole run only
# catches a Wine that no longer runs it at all.
KALNORA_TEST_INSTALL=$(win "$build/install") timeout --kill-after=30 $((cycles * 600 + 3600)) \
    "$build/wine-run" "$build/tests/soak.exe" --cycles "$cycles" --report "$(win "$build/soak.json")" \
    </dev/null >>"$progress" 2>&1 &
runner=$!
# Its steps and verdicts show on the terminal as they are written.
tail -n +1 -f --pid="$runner" "$progress" | grep --line-buffered -E '^soak: |^\[ *(OK|FAILED|PASSED) ' || true
wait "$runner" || code=$?
echo "soak: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -f "$build/soak.json" ] && cat "$build/soak.json"
if [ "$code" -ne 0 ]; then
    grep -B2 -A12 'Failure' "$progress" | head -200 >&2 || true
    if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
        echo "soak: the whole run took too long; its last step: $(grep '^soak: ' "$progress" | tail -n 1)" >&2
    fi
    echo "soak: failed with exit code $code (the whole output: $progress)" >&2
fi
exit "$code"
