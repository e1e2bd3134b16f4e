#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The window's figures on a virtual X display, each beside its limit: CPU use of the program
# and of its own X server while the show runs at 70 Hz (from /proc/PID/stat), beside DOSBox
# playing the DOS build of the show under an X server of its own, silent and with the same
# music (where dosbox and the DOS build's compiler are installed); the window's peak memory
# and threads; the time from start to the first text screen; the ticks missed with music;
# then the presentation benchmarks over X11, with the X server's CPU per frame. Needs Xvfb
# (Debian: xvfb).
#
#   bench/window_bench.sh BUILD_DIR [SECONDS]
set -eu
build=${1:?usage: window_bench.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "$build/src/starwriter")
work=$(mktemp -d /tmp/starwriter-window-bench-XXXXXX)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
SDL_AUDIODRIVER=dummy
export SDL_AUDIODRIVER
hz=$(getconf CLK_TCK)

# A fresh X server for each program measured, so that its CPU is that program's alone.
x_start() {
    rm -f "$work/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb=$!
    while [ ! -s "$work/display" ]; do sleep 0.1; done
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
}
x_stop() {
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    xvfb=
}

# CPU ticks (user + system, all threads) of process $1.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
percent() { echo "scale=2; 100 * $1 / $hz / $seconds" | bc; }
# $1 <= $2 ?
within() { [ "$(echo "$1 <= $2" | bc)" = 1 ] && echo "within" || echo "OVER"; }

# Measures the program started by "$@" (in $work) after `settle` seconds, for $seconds:
# sets own_pct and x_pct.
measure() {
    settle=$1
    shift
    x_start
    (cd "$work" && exec "$@" >/dev/null 2>&1) &
    pid=$!
    sleep "$settle"
    p0=$(ticks $pid) x0=$(ticks $xvfb)
    sleep "$seconds"
    p1=$(ticks $pid) x1=$(ticks $xvfb)
    kill -TERM $pid 2>/dev/null || true  # the window: Esc, the fade-out and the end screen
    wait $pid 2>/dev/null || true
    x_stop
    own_pct=$(percent $((p1 - p0)))
    x_pct=$(percent $((x1 - x0)))
}

# The references: the DOS build with the show's keys compiled in, in DOSBox at its usual
# speed setting (cycles=auto), with the project's DOSBox settings otherwise; once silent and
# once playing the same music as the window's runs below (the Covox on LPT1 at rate 9).
# reference LABEL KEYS: sets ref_total (empty without dosbox or the DOS build's compiler).
reference() {
    ref_total=
    if command -v dosbox >/dev/null && "$root/scripts/build-dos" --keys "$2" "$work/dos" >/dev/null 2>&1; then
        printf '[cpu]\ncycles=auto\n[autoexec]\nmount c "%s"\nc:\nSTWTEST.EXE\nexit\n' "$work/dos" >"$work/ref.conf"
        measure 6 dosbox -conf "$root/src/dos/dosbox.conf" -conf "$work/ref.conf"
        ref_total=$(echo "$own_pct + $x_pct" | bc)
        echo "reference, DOSBox playing the DOS build ($1): $own_pct % + its X server $x_pct % = $ref_total % of one core"
    else
        echo "reference ($1): none (needs dosbox and the DOS build's clang and ld.lld)"
    fi
}

cpu() {  # label, reference total, keys, options
    label=$1 ref=$2 keys=$3
    shift 3
    measure 3 "$bin" --keys "$keys" "$@"
    total=$(echo "$own_pct + $x_pct" | bc)
    echo "$label: $own_pct % of one core (limit 3 %: $(within "$own_pct" 3)), its X server $x_pct %, together $total %"
    if [ -n "$ref" ]; then
        ratio=$(echo "scale=3; $total / $ref" | bc)
        echo "    together / reference: $ratio (limit 0.25: $(within "$ratio" 0.25))"
    fi
    if [ -n "$silent_ref" ] && [ "$ref" != "$silent_ref" ]; then
        echo "    (together / the silent reference: $(echo "scale=3; $total / $silent_ref" | bc))"
    fi
}
reference "no music" "y n @1000000 esc"
silent_ref=$ref_total
reference "with music" "y y 1 9 @1000000 esc"
music_ref=$ref_total
cpu "show with scroller, no music" "$silent_ref" "y n @1000000 esc"
cpu "show with scroller and music" "$music_ref" "y y 1 9 @1000000 esc"
cpu "show with scroller and music, nearest-neighbour" "$music_ref" "y y 1 9 @1000000 esc" --scaling nearest

# Peak memory and threads of the window in the show with music, and the ticks it missed
# (with the music's shut-down) in a run of its own.
x_start
(cd "$work" && exec "$bin" --keys "y y 1 9 @1000 esc" --stats 2>"$work/stats.txt" >/dev/null) &
pid=$!
sleep 6
rss_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
wait $pid || true
x_stop
rss_mb=$(echo "scale=1; $rss_kb / 1024" | bc)
echo "window peak memory in the show with music: $rss_mb MB (limit 25 MB: $(within "$rss_mb" 25)), $threads threads"
missed=$(sed -n 's/.*ticks missed \([0-9]*\).*/\1/p' "$work/stats.txt")
echo "ticks missed in a run with music, to the end screen: ${missed:-?} (limit 0: $(within "${missed:-1}" 0))"
echo "    its --stats: $(sed -n 's/^starwriter: frames run/frames run/p' "$work/stats.txt")"

# Start to the first text screen: the window is up and its first picture goes out at the
# first retrace's tick, at most one frame (14.3 ms) later.
x_start
for i in 1 2 3 4 5; do
    rm -rf "$work/frames"
    start=$(date +%s%N)
    (cd "$work" && exec "$bin" --dump-frames frames) &
    pid=$!
    while [ ! -e "$work/frames/000001.png" ]; do sleep 0.001; done
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    echo "start to the first text screen: $ms ms (limit 80 ms: $(within "$ms" 80))"
    kill -TERM $pid  # a background job of a script ignores SIGINT
    wait $pid || true
done

# The presentation benchmarks, with the X server's CPU per frame beside the program's.
STARWRITER_BENCH_X_PID=$xvfb SDL_VIDEODRIVER=x11 "$build/bench/window_bench"
x_stop
