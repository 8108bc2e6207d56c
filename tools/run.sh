#!/usr/bin/env bash
# Assembles the portable installation in the build tree (Kalnora.exe,
# runtime\node.exe, app\dist\main.js) and starts it under Wine on a demo home,
# with its web view on the test WebView2 runtime (Chromium behind the
# WebView2 interfaces; see tests/webview2). With a display (DISPLAY set) it
# shows the real windows and dialogs, the pages drawn in the launcher's window
# by the test runtime's Chromium, and waits until the launcher ends;
# `./tools/run.sh --quit` (from another terminal) asks that copy to close.
# Headless it runs the smoke test, prints logs\smoke.json and saves a
# picture of the page once the page has drawn itself (when it answers the
# smoke test's probe as ready). Extra arguments go to Kalnora.exe
# (--browser: browser mode instead).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}
demo=$build/demo
home="Z:${demo//\//\\}\\home"
displayPrefix=$build/wineprefix-display

if [ "${1:-}" = --quit ]; then
    # The copy that the display mode started: same prefix, same home.
    [ -f "$displayPrefix/.kalnora-ready" ] || { echo "run.sh: no display run to quit" >&2; exit 1; }
    export KALNORA_WINEPREFIX=$displayPrefix KALNORA_DISPLAY=x11
    exec "$build/wine-run" "$build/install/Kalnora.exe" --home "$home" --quit
fi

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target installation testRuntime testRuntimeSetup

rm -rf "$demo" && mkdir -p "$demo"

if [ -n "${DISPLAY:-}" ]; then
    # A prefix of its own that draws on the display; the tests' prefix stays headless.
    export KALNORA_WINEPREFIX=$displayPrefix KALNORA_DISPLAY=x11
    "$build/wine-run" "$build/tests/webview2/testRuntimeSetup.exe" machine 120.0.2210.91
    exec "$build/wine-run" "$build/install/Kalnora.exe" --home "$home" "$@"
fi

"$build/wine-run" "$build/tests/webview2/testRuntimeSetup.exe" machine 120.0.2210.91
code=0
KALNORA_TEST_WEBVIEW2_SCREENSHOT="Z:${demo//\//\\}\\page.png" \
    "$build/wine-run" "$build/install/Kalnora.exe" --home "$home" --smoke-test "$@" || code=$?
echo "Kalnora.exe --smoke-test $*: exit code $code"
echo "launcher.log:"
sed 's/^/  /' "$demo/home/logs/launcher.log"
echo "smoke.json:"
if [ -f "$demo/home/logs/smoke.json" ]; then cat "$demo/home/logs/smoke.json"; else echo "  (none: the run ended before its report)"; fi
echo
if [ -f "$demo/page.png" ]; then echo "The page as the web view drew it: $demo/page.png"; fi
exit $code
