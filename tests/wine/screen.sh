#!/usr/bin/env bash
# A screen for the tests that look at windows as a user sees them: an Xvfb
# server, a Wine prefix of their own that draws on it (Wine's X11 driver;
# every other test prefix stays headless), that prefix's desktop held open by
# desktopKeeper.exe (tests/wine/desktop_keeper.cpp says why), and the test
# WebView2 runtime installed in it.
#
#   screen.sh start STATE WINE_RUN KEEPER SETUP  starts all of it; STATE is a folder for its state
#   screen.sh run STATE PROGRAM [ARGS...]        runs a Windows program on that screen, in that prefix
#   screen.sh stop STATE                         ends what start started
set -euo pipefail
mode=$1
state=$2
shift 2

# Sets the environment of a program that runs on the screen.
onScreen() {
    export DISPLAY=":$(cat "$state/display")" KALNORA_WINEPREFIX="$state/wineprefix" KALNORA_DISPLAY=x11
}

# Ends a process that this script started, when it still runs that program.
endProcess() {
    local pidFile=$1 program=$2 pid
    [ -f "$pidFile" ] || return 0
    pid=$(cat "$pidFile")
    if [ "$(ps -o comm= -p "$pid" 2>/dev/null)" = "$program" ]; then
        kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    fi
    rm -f "$pidFile"
}

case $mode in
start)
    wineRun=$1 keeper=$2 setup=$3
    "$0" stop "$state"
    mkdir -p "$state"
    echo "$wineRun" >"$state/wine-run"
    # Xvfb takes a free display number and writes it on descriptor 3. Each
    # background process leads a process group of its own, so that stop ends
    # it with everything it started.
    rm -f "$state/display"
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$state/display" </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 300); do
        [ -s "$state/display" ] && break
        sleep 0.1
    done
    if [ ! -s "$state/display" ]; then
        echo "screen.sh: Xvfb did not start:" >&2
        cat "$state/xvfb.log" >&2
        exit 1
    fi
    onScreen
    # The keeper ends when its input does: when stop ends its group.
    setsid bash -c 'sleep infinity | "$1" "$2"' keeper "$wineRun" "$keeper" </dev/null >"$state/keeper.out" 2>"$state/keeper.err" &
    echo $! >"$state/keeper.pid"
    for _ in $(seq 600); do
        grep -q ready "$state/keeper.out" 2>/dev/null && break
        sleep 0.5
    done
    if ! grep -q ready "$state/keeper.out"; then
        echo "screen.sh: Wine's desktop did not start:" >&2
        cat "$state/keeper.err" >&2
        exit 1
    fi
    # The set-up's own last line says it succeeded; its exit code alone does not.
    registered=$("$wineRun" "$setup" machine 120.0.2210.91 </dev/null | tr -d '\r') || true
    if ! grep -qx 'testRuntimeSetup: registered machine 120.0.2210.91' <<<"$registered"; then
        echo "screen.sh: the test runtime was not installed: $registered" >&2
        exit 1
    fi
    echo "screen.sh: display $DISPLAY, prefix $KALNORA_WINEPREFIX"
    ;;
run)
    onScreen
    exec "$(cat "$state/wine-run")" "$@"
    ;;
stop)
    endProcess "$state/keeper.pid" bash
    if [ -d "$state/wineprefix" ]; then
        WINEPREFIX="$state/wineprefix" wineserver -k 2>/dev/null || true
    fi
    endProcess "$state/xvfb.pid" Xvfb
    ;;
*)
    echo "usage: screen.sh start|run|stop STATE ..." >&2
    exit 64
    ;;
esac
