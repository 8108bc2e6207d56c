#!/usr/bin/env bash
# Assembles the portable installation in the build tree (Kalnora.exe,
# runtime\node.exe, app\dist\main.js) and starts it under Wine on a demo home.
# With a display (DISPLAY set) it shows the real windows and dialogs; headless
# it runs the smoke test in browser mode and prints logs\smoke.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target installation

demo=$build/demo
mkdir -p "$demo"
home="Z:${demo//\//\\}\\home"

if [ -n "${DISPLAY:-}" ]; then
    # A prefix of its own that draws on the display; the tests' prefix stays headless.
    export KALNORA_WINEPREFIX=$build/wineprefix-display KALNORA_DISPLAY=x11
    exec "$build/wine-run" "$build/install/Kalnora.exe" --home "$home" "$@"
fi

code=0
"$build/wine-run" "$build/install/Kalnora.exe" --home "$home" --smoke-test --browser "$@" || code=$?
echo "Kalnora.exe --smoke-test --browser: exit code $code"
echo "launcher.log:"
sed 's/^/  /' "$demo/home/logs/launcher.log"
echo "smoke.json:"
cat "$demo/home/logs/smoke.json"
echo
exit $code
