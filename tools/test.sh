#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the core's
# native build and its tests first, then the Windows build and its tests under
# Wine. Extra arguments go to the Wine run's CTest (such as -R PageWindows to
# run one group).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

"$root/tools/setup.sh"
# The core first: built with the build machine's own compiler under
# AddressSanitizer and UndefinedBehaviorSanitizer, its tests run in seconds.
native=$build/native
cmake -S "$root" -B "$native" -G Ninja >/dev/null
cmake --build "$native"
ctest --test-dir "$native" --output-on-failure
# Every fuzz target for a few seconds from its corpus: a fault once found
# cannot come back unnoticed.
"$root/tools/fuzz.sh" 15
# Then the Windows build and everything under Wine.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build"
# The stand-in server's own tests, on the build machine's Node.js.
NODE_PATH="$build/downloads/standin/node_modules" node --test "$root/standin/test/"
# Wine's desktop is started by a program of ours that holds no test's pipes,
# and stays until this script ends (tests/wine/desktop_keeper.cpp says why).
coproc keeper { "$build/wine-run" "$build/tests/desktopKeeper.exe" 2>/dev/null; }
if ! read -r -t 300 ready <&"${keeper[0]}" || [ "${ready%$'\r'}" != ready ]; then
    echo "Wine's desktop did not start" >&2
    exit 1
fi
cd "$build"
ctest --output-on-failure -j2 --timeout 600 "$@"
