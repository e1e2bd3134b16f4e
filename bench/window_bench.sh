#!/bin/sh
# The window's figures on a virtual X display: CPU use of the program while the show runs
# at 70 Hz (from /proc/PID/stat), the time from start to the first retrace, and the
# presentation benchmarks over X11. Needs Xvfb (Debian: xvfb).
#
#   bench/window_bench.sh BUILD_DIR [SECONDS]
set -eu
build=${1:?usage: window_bench.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
bin=$(realpath "$build/src/starwriter")
work=$(mktemp -d /tmp/starwriter-window-bench-XXXXXX)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
while [ ! -s "$work/display" ]; do sleep 0.1; done
DISPLAY=:$(cat "$work/display")
SDL_AUDIODRIVER=dummy
export DISPLAY SDL_AUDIODRIVER
hz=$(getconf CLK_TCK)

# CPU ticks (user + system, all threads) of process $1.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

cpu() {  # label, keys, options
    label=$1 keys=$2
    shift 2
    (cd "$work" && exec "$bin" --keys "$keys" "$@") &
    pid=$!
    sleep 3  # past the dialogue and the start of the player
    t0=$(ticks $pid)
    sleep "$seconds"
    t1=$(ticks $pid)
    kill -TERM $pid  # Esc: the fade-out and the end screen
    wait $pid || true
    echo "$label: $(echo "scale=2; 100 * ($t1 - $t0) / $hz / $seconds" | bc) % of one core over $seconds s"
}
cpu "show with scroller, no music" "y n @1000000 esc"
cpu "show with scroller and music" "y y 1 9 @1000000 esc"
cpu "show with scroller and music, nearest-neighbour" "y y 1 9 @1000000 esc" --scaling nearest

# Start to the first retrace: the window is up and its first picture goes out at that
# retrace's tick, at most one frame (14.3 ms) later.
for i in 1 2 3 4 5; do
    rm -rf "$work/frames"
    start=$(date +%s%N)
    (cd "$work" && exec "$bin" --dump-frames frames) &
    pid=$!
    while [ ! -e "$work/frames/000001.png" ]; do sleep 0.001; done
    echo "first retrace after $(( ($(date +%s%N) - start) / 1000000 )) ms"
    kill -INT $pid
    wait $pid || true
done

SDL_VIDEODRIVER=x11 "$build/bench/window_bench"
