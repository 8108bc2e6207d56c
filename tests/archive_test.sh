#!/usr/bin/env bash
# The portable archive as a Windows user gets it: unpacked into a fresh
# folder, it must hold real files only (no links into the build machine) and
# pass the smoke test from there.
# Usage: archive_test.sh ARCHIVE WINE-RUN
set -euo pipefail
archive=$1
wineRun=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$archive" "$work/Kalnora" <<'PY'
import stat, sys, zipfile
archive, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    names = set(z.namelist())
    for needed in ["Kalnora.exe", "runtime/node.exe", "app/dist/main.js", "app/node_modules/sql.js/package.json"]:
        if needed not in names:
            sys.exit(f"{archive} lacks {needed}")
    for entry in z.infolist():
        if stat.S_ISLNK(entry.external_attr >> 16):
            sys.exit(f"{entry.filename} is a link, not a file")
    z.extractall(target)
PY

if [ -n "$(find "$work/Kalnora" -type l)" ]; then
    echo "the unpacked copy holds links" >&2
    exit 1
fi
# The shipped launcher carries no debug sections.
if x86_64-w64-mingw32-objdump -h "$work/Kalnora/Kalnora.exe" | grep -q '\.debug_'; then
    echo "Kalnora.exe still has debug sections" >&2
    exit 1
fi

home=$work/home
windows() { echo "Z:$1" | tr / '\\'; }
code=0
"$wineRun" "$work/Kalnora/Kalnora.exe" --home "$(windows "$home")" --smoke-test --browser --smoke-hold 0 || code=$?
cat "$home/logs/smoke.json" 2>/dev/null || true
echo
if [ "$code" != 0 ]; then
    echo "the smoke test of the unpacked copy ended with $code" >&2
    cat "$home/logs/launcher.log" >&2 || true
    exit 1
fi
grep -q '"serverReady": true' "$home/logs/smoke.json"
grep -q '"pageReady": true' "$home/logs/smoke.json"
grep -q '"graceful": true' "$home/logs/smoke.json"
echo "the unpacked archive passed its smoke test"
