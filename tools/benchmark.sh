#!/usr/bin/env bash
# Installs what is missing, builds the installation and the benchmark, and
# runs the benchmark once under Wine: the server output pipeline (against a
# drain that also appends what it reads to a file), memory under long lines,
# the time to ready, the launcher's start-up and memory against a minimal
# Win32 program that shows one task dialog, and the launcher with its web
# view against Chromium and the server started alone. Takes a few minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target installation benchmark minimal testRuntime testRuntimeSetup

# Windows programs under Wine do not write to a Linux pipe reliably: the
# report and the progress go to files, printed afterwards.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

# The web view runs on the test WebView2 runtime installed per machine, as
# the tests' testRuntimeInstall does it. An installation first removes the
# one in place, under any test running in the same prefix: only when the
# runtime is missing or not the one just built.
version=120.0.2210.91
prefix=${KALNORA_WINEPREFIX:-$build/wineprefix}
dll="Program Files (x86)/Microsoft/EdgeWebView/Application/$version/EBWebView/x64/EmbeddedBrowserWebView.dll"
registered() {
    "$build/wine-run" reg query \
        'HKLM\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' /v pv /reg:32 \
        </dev/null >"$out/pv.txt" 2>/dev/null && grep -q "REG_SZ *$version" "$out/pv.txt"
}
if ! cmp -s "$build/tests/webview2/EmbeddedBrowserWebView.dll" "$prefix/drive_c/$dll" || ! registered; then
    echo "benchmark: installing the test WebView2 runtime $version into $prefix"
    "$build/wine-run" "$build/tests/webview2/testRuntimeSetup.exe" machine "$version" </dev/null
fi
echo "benchmark: running; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
code=0
"$build/wine-run" "$build/tests/benchmark.exe" "$(win "$build/install")" \
    </dev/null >"$out/report.txt" 2>"$out/progress.txt" || code=$?
cat "$out/report.txt"
echo "benchmark: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$code" -ne 0 ]; then
    cat "$out/progress.txt" >&2
    echo "benchmark: failed with exit code $code" >&2
fi
exit "$code"
