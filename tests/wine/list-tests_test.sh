#!/usr/bin/env bash
# Tests list-tests.sh with a stand-in runner that fails as told: a listing
# that fails now and then is retried until it works, one that always fails
# still fails with its own output and code, and any other run goes through
# once, unchanged.
set -u
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export KALNORA_LIST_PAUSE=0
failures=0

# The stand-in runner: counts its calls, records its arguments, and answers
# the n-th call as the file answers.<n> says ("code output"), else answers.default.
cat >"$scratch/runner" <<'RUNNER'
#!/usr/bin/env bash
dir=$(dirname "$0")
n=$(($(cat "$dir/calls" 2>/dev/null || echo 0) + 1))
echo "$n" >"$dir/calls"
printf '[%s]' "$@" >"$dir/args"
answer="$dir/answers.$n"
[ -f "$answer" ] || answer="$dir/answers.default"
code=$(head -n1 "$answer")
tail -n +2 "$answer"
exit "$code"
RUNNER
chmod +x "$scratch/runner"

listing=$'Running main() from gtest_main.cc\nSuite.\n  First\n  Second'

# expect <name> <wanted code> <wanted calls> <wanted output> -- <arguments>
expect() {
    local name=$1 code=$2 calls=$3 output=$4
    shift 5
    rm -f "$scratch/calls"
    local got gotCode
    got=$("$script" "$scratch/runner" "$@" 2>/dev/null)
    gotCode=$?
    local gotCalls
    gotCalls=$(cat "$scratch/calls")
    if [ "$gotCode" != "$code" ] || [ "$gotCalls" != "$calls" ] || [ "$got" != "$output" ]; then
        echo "FAILED $name: code $gotCode (want $code), calls $gotCalls (want $calls), output:"
        printf '%s\n' "$got"
        failures=$((failures + 1))
    else
        echo "passed $name"
    fi
}

reset() { rm -f "$scratch"/answers.*; }

reset
printf '1\n' >"$scratch/answers.1"
printf '1\n' >"$scratch/answers.2"
printf '0\n%s\n' "$listing" >"$scratch/answers.default"
expect "a listing that fails twice is retried" 0 3 "$listing" -- prog.exe --gtest_list_tests --gtest_filter=-x

reset
printf '0\n%s\n' "$listing" >"$scratch/answers.default"
expect "a listing that works runs once" 0 1 "$listing" -- prog.exe --gtest_list_tests

reset
printf '3\nboom\n' >"$scratch/answers.default"
expect "a listing that always fails fails with its output and code" 3 3 "boom" -- prog.exe --gtest_list_tests

reset
printf '0\nRunning main() from gtest_main.cc\n' >"$scratch/answers.default"
expect "a listing without tests fails" 1 3 "Running main() from gtest_main.cc" -- prog.exe --gtest_list_tests

reset
printf '1\n[  FAILED  ] Suite.First\n' >"$scratch/answers.default"
expect "a failing test runs once" 1 1 "[  FAILED  ] Suite.First" -- prog.exe --gtest_filter=Suite.First
if [ "$(cat "$scratch/args")" != '[prog.exe][--gtest_filter=Suite.First]' ]; then
    echo "FAILED: the arguments changed on their way: $(cat "$scratch/args")"
    failures=$((failures + 1))
fi

reset
printf '0\n[  PASSED  ] 1 test.\n' >"$scratch/answers.default"
expect "a test's run goes through unchanged" 0 1 "[  PASSED  ] 1 test." -- "prog with space.exe" "--gtest_filter=A.B" ""
if [ "$(cat "$scratch/args")" != '[prog with space.exe][--gtest_filter=A.B][]' ]; then
    echo "FAILED: the arguments changed on their way: $(cat "$scratch/args")"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "all passed"
