#!/usr/bin/env bash
# Builds the installation and runs the launcher's commands on a demo home
# under Wine, printing what each command answered and what it left behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALNORA_BUILD:-$root/build}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target installation

demo=$build/demo
rm -rf "$demo" && mkdir -p "$demo/Finance"
echo "my own notes" >"$demo/Finance/notes.txt"
win() { printf 'Z:%s' "${1//\//\\}"; }
home=$(win "$demo/home")

kalnora() {
    local code=0
    "$build/wine-run" "$build/install/Kalnora.exe" --home "$home" "$@" || code=$?
    printf '%-58s exit %s\n' "Kalnora.exe $*" "$code"
}

kalnora --check-data-dir 'relative\budget'
kalnora --check-data-dir "$(win "$demo/Finance")"
kalnora --set-data-dir "$(win "$demo/Finance")"
echo "location.json: $(cat "$demo/home/location.json")"
kalnora --smoke-test
echo "launcher.log:" && sed 's/^/  /' "$demo/home/logs/launcher.log"
kalnora --quit
kalnora --uninstall keep
echo "home folder after uninstall keep: $(ls -A "$demo/home" | tr '\n' ' ')"
kalnora --bad-option
