# Sourced by the scripts that run the launcher with its web view outside
# CTest (benchmark.sh, soak.sh), once they have set $root and $build.

# A Linux path as Wine's Z: drive names it.
win() { printf 'Z:%s' "${1//\//\\}"; }

# Installs what is missing, builds the installation, the test WebView2
# runtime and the given targets, makes the scratch folder $out (removed when
# the script ends; Windows programs under Wine do not write to a Linux pipe
# reliably, so their reports go to files) and installs the runtime.
prepareWebRun() {
    "$root/tools/setup.sh"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
    cmake --build "$build" --target installation testRuntime testRuntimeSetup "$@"
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    ensureTestRuntime
}

# Installs the test WebView2 runtime per machine, as the tests'
# testRuntimeInstall does it. An installation first removes the one in
# place, under any test running in the same prefix: only when the runtime is
# missing or not the one just built.
ensureTestRuntime() {
    local version=120.0.2210.91
    local prefix=${KALNORA_WINEPREFIX:-$build/wineprefix}
    local dll="Program Files (x86)/Microsoft/EdgeWebView/Application/$version/EBWebView/x64/EmbeddedBrowserWebView.dll"
    if ! cmp -s "$build/tests/webview2/EmbeddedBrowserWebView.dll" "$prefix/drive_c/$dll" ||
        ! "$build/wine-run" reg query \
            'HKLM\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' /v pv /reg:32 \
            </dev/null >"$out/pv.txt" 2>/dev/null ||
        ! grep -q "REG_SZ *$version" "$out/pv.txt"; then
        echo "$(basename "$0"): installing the test WebView2 runtime $version into $prefix"
        "$build/wine-run" "$build/tests/webview2/testRuntimeSetup.exe" machine "$version" </dev/null
    fi
}
