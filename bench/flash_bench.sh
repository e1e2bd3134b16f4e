#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# How closely the music's flash follows the sound in the window, at 4, 12 and 20 kHz:
#   - the share of show frames on which the flash's level (vu3 in --trace) changes, in the
#     window with a sound device against headless, where the levels are exact;
#   - the delay from a tick's sound to its flash on screen, from a recording of the output:
#     SDL's "disk" audio driver writes what it plays to a file, in real time, and a small
#     preloaded library (flash_clock.c) notes the time of those writes and of each retrace's
#     frame dump, so the moment a sample is played and the moment a frame is shown are on
#     one clock.
# Needs Xvfb, python3 and a C compiler.
#
#   bench/flash_bench.sh BUILD_DIR [SHOW_FRAMES]
set -eu
build=${1:?usage: flash_bench.sh BUILD_DIR [SHOW_FRAMES]}
frames=${2:-2100}
bin=$(realpath "$build/src/starwriter")
here=$(dirname "$0")
work=$(mktemp -d /tmp/starwriter-flash-bench-XXXXXX)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
while [ ! -s "$work/display" ]; do sleep 0.1; done
DISPLAY=:$(cat "$work/display")
export DISPLAY
cc -shared -fPIC -O2 -o "$work/flash_clock.so" "$here/flash_clock.c" -ldl

for digit in 1 5 9; do  # the rate menu: 4,004, 12,052 and 19,886 Hz
    keys="y y 3 2 $digit @$frames esc"
    run="$work/$digit"
    mkdir -p "$run/frames"
    (cd "$run" && "$bin" --headless --keys "$keys" --trace headless.txt)
    (cd "$run" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$run/played.raw" \
        FLASH_CLOCK_LOG="$run/clock.txt" LD_PRELOAD="$work/flash_clock.so" \
        "$bin" --keys "$keys" --trace window.txt --dump-frames frames --scaling nearest --stats 2>"$run/log.txt")
    grep "frames run" "$run/log.txt" || true
    python3 "$here/flash_figures.py" "$run" "$digit"
    rm -rf "$run"
done
