#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build"
# The stand-in server's own tests, on the build machine's Node.js.
NODE_PATH="$build/downloads/standin/node_modules" node --test "$root/standin/test/"
cd "$build"
ctest --output-on-failure -j2 --timeout 600
