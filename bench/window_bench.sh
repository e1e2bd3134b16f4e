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
# DOSBox shows only the pictures its emulated processor leaves it time for: at its usual
# setting (cycles=auto, 3,000 instructions a millisecond for a real-mode program) it sends
# its X server about 13 of the show's 70 pictures a second, a sixth of what the window sends.
# So the reference the limit is measured against is DOSBox at the lowest fixed speed, of a
# few tried, at which it shows (nearly) every picture; the usual setting is measured too,
# for comparison. How many pictures a second each program sends is counted with strace
# (Debian: strace) in a run of its own, each a flush of requests to the X server.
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

# Pictures a second the program started by "$@" (in $work) sends its X server, counted in a
# run of its own under strace over 3 s after `settle` seconds: one flush of requests a
# picture (empty without strace).
pictures_per_s() {
    settle=$1
    shift
    command -v strace >/dev/null || return 0
    x_start
    (cd "$work" && exec strace -f -qq -ttt -e trace=writev -o "$work/writes.txt" "$@" >/dev/null 2>&1) &
    pid=$!
    sleep "$settle"
    from=$(date +%s.%N)
    sleep 3
    # The program (strace's child) ends; strace with it.
    kill -TERM $(pgrep -P $pid) 2>/dev/null || true
    wait $pid 2>/dev/null || true
    x_stop
    awk -v from="$from" '/writev\(/ && $2 >= from && $2 < from + 3 { n++ } END { printf "%.0f", n / 3 }' "$work/writes.txt"
}

# The references: the DOS build with the show's keys compiled in, in DOSBox with the
# project's DOSBox settings but for its speed; once silent and once playing the same music
# as the window's runs below (the Covox on LPT1 at rate 9). First at its usual speed
# (cycles=auto), then at the first of a few fixed speeds at which it sends at least 67
# pictures a second (95 % of 70.086).
# reference LABEL KEYS: sets ref_total (empty without dosbox or the DOS build's compiler).
dosbox_run() {  # cycles: measures (or, with "pictures", counts the pictures of) DOSBox
    printf '[cpu]\ncycles=%s\n[autoexec]\nmount c "%s"\nc:\nSTWTEST.EXE\nexit\n' "$2" "$work/dos" >"$work/ref.conf"
    if [ "$1" = pictures ]; then
        pictures_per_s 6 dosbox -conf "$root/src/dos/dosbox.conf" -conf "$work/ref.conf"
    else
        measure 6 dosbox -conf "$root/src/dos/dosbox.conf" -conf "$work/ref.conf"
    fi
}
reference() {
    ref_total=
    if ! command -v dosbox >/dev/null || ! "$root/scripts/build-dos" --keys "$2" "$work/dos" >/dev/null 2>&1; then
        echo "reference ($1): none (needs dosbox and the DOS build's clang and ld.lld)"
        return
    fi
    shown=$(dosbox_run pictures auto)
    dosbox_run cpu auto
    auto_total=$(echo "$own_pct + $x_pct" | bc)
    echo "DOSBox playing the DOS build ($1), cycles=auto: $own_pct % + its X server $x_pct % = $auto_total % of one core, ${shown:-?} pictures a second"
    cycles=
    for c in 12000 16000 20000 24000 32000; do
        shown=$(dosbox_run pictures "fixed $c")
        if [ -z "$shown" ] || [ "$shown" -ge 67 ]; then
            cycles=$c
            break
        fi
    done
    if [ -z "$cycles" ]; then
        echo "    (no speed tried shows 67 pictures a second; the reference is the usual setting)"
        ref_total=$auto_total
        return
    fi
    dosbox_run cpu "fixed $cycles"
    ref_total=$(echo "$own_pct + $x_pct" | bc)
    echo "reference, DOSBox playing the DOS build ($1), cycles=fixed $cycles: $own_pct % + its X server $x_pct % = $ref_total % of one core, ${shown:-?} pictures a second"
}

cpu() {  # label, reference total, usual-speed reference total, keys, options
    label=$1 ref=$2 auto_ref=$3 keys=$4
    shift 4
    shown=$(pictures_per_s 3 "$bin" --keys "$keys" "$@")
    measure 3 "$bin" --keys "$keys" "$@"
    total=$(echo "$own_pct + $x_pct" | bc)
    echo "$label: $own_pct % of one core (limit 3 %: $(within "$own_pct" 3)), its X server $x_pct %, together $total %, ${shown:-?} pictures a second"
    if [ -n "$ref" ]; then
        ratio=$(echo "scale=3; $total / $ref" | bc)
        echo "    together / reference: $ratio (limit 0.25: $(within "$ratio" 0.25))"
        # A reference run that failed (DOSBox gone before it was measured) has no figure.
        if [ -n "$auto_ref" ] && [ "$(echo "$auto_ref > 0" | bc)" = 1 ]; then
            echo "    (together / DOSBox at its usual speed: $(echo "scale=3; $total / $auto_ref" | bc))"
        else
            echo "    (together / DOSBox at its usual speed: none, its run was not measured)"
        fi
    fi
}
reference "no music" "y n @1000000 esc"
silent_ref=$ref_total silent_auto=${auto_total:-}
reference "with music" "y y 1 9 @1000000 esc"
music_ref=$ref_total music_auto=${auto_total:-}
cpu "show with scroller, no music" "$silent_ref" "$silent_auto" "y n @1000000 esc"
cpu "show with scroller and music" "$music_ref" "$music_auto" "y y 1 9 @1000000 esc"
cpu "show with scroller and music, nearest-neighbour" "$music_ref" "$music_auto" "y y 1 9 @1000000 esc" --scaling nearest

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
