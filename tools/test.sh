#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the core's
# native build and its tests first, then the Windows build and its tests under
# Wine. Extra arguments go to the Wine run's CTest (such as -R PageWindows to
# run one group).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

"$root/tools/setup.sh"
native=$build/native
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKALNORA_FUZZ=ON >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
# In the background while the builds run (each takes about a processor for
# a quarter of a minute):
# the stand-in server's own tests, on the build machine's Node.js, and the
# Wine prefix, made on its first use.
standinLog=$build/standin-test.log
NODE_PATH="$build/downloads/standin/node_modules" node --test "$root/standin/test/" >"$standinLog" 2>&1 &
standinJob=$!
# (Wine's first start can hang on a broken machine: it gets five minutes.)
timeout --kill-after=10 300 "$build/wine-run" cmd /c exit >/dev/null 2>&1 &
prefixJob=$!
# A failed build or test ends the script; the jobs in the background end with it.
trap 'kill "$standinJob" "$prefixJob" 2>/dev/null || true' EXIT
# The core first: built natively with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, its tests run in seconds. The same build holds
# the fuzz targets (one compile of the core serves both); they run below.
# (Built beside the Windows build instead, the two took longer than one
# after the other.)
cmake --build "$native"
ctest --test-dir "$native" --output-on-failure
# Then the Windows build and everything under Wine.
cmake --build "$build"
standinCode=0
wait "$standinJob" || standinCode=$?
cat "$standinLog"
if [ "$standinCode" != 0 ]; then
    echo "the stand-in server's tests failed (exit code $standinCode)" >&2
    exit 1
fi
wait "$prefixJob" || { echo "the Wine prefix could not be made" >&2; exit 1; }
trap - EXIT
# Wine's desktop is started by a program of ours that holds no test's pipes,
# and stays until this script ends (tests/wine/desktop_keeper.cpp says why).
coproc keeper { "$build/wine-run" "$build/tests/desktopKeeper.exe" 2>/dev/null; }
if ! read -r -t 300 ready <&"${keeper[0]}" || [ "${ready%$'\r'}" != ready ]; then
    echo "Wine's desktop did not start" >&2
    exit 1
fi
# Every fuzz target for a few seconds from its corpus, so that a fault once
# found cannot come back unnoticed: while the Wine tests run, as much of
# their time is spent waiting (the smoke test's deadline alone waits three
# minutes) and each fuzz run lasts its seconds however busy the machine is.
fuzzLog=$build/fuzz-run.log
"$root/tools/fuzz.sh" 15 >"$fuzzLog" 2>&1 &
fuzzing=$!
cd "$build"
testsCode=0
# Five slots: two busy entries at a time and one that mostly waits beside
# them (PROCESSORS, tests/CMakeLists.txt), started in the order their COST
# gives; the times an earlier run measured would order them instead, the
# waiting ones (the longest) first, and those would take every slot.
rm -f Testing/Temporary/CTestCostData.txt
ctest --output-on-failure -j5 --timeout 600 "$@" || testsCode=$?
fuzzCode=0
wait "$fuzzing" || fuzzCode=$?
cat "$fuzzLog"
if [ "$fuzzCode" != 0 ]; then
    echo "the fuzz runs failed (exit code $fuzzCode)" >&2
fi
[ "$testsCode" = 0 ] && [ "$fuzzCode" = 0 ]
