#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Whole-run figures behind the README: frames a second and peak memory of headless runs,
# and how much faster than real time the captures are. Real time is 70.086 frames a second.
#   bench/whole_run.sh [BUILD_DIR]      (default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build}/src/starwriter
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# run NAME FRAMES KEYS [ARGS...]: prints frames/s, x real time and peak RSS.
run() {
  local name=$1 frames=$2 keys=$3; shift 3
  local out
  out=$( { /usr/bin/time -f '%e %M' taskset -c 0 "$bin" --headless --keys "$keys" "$@" >/dev/null; } 2>&1 | tail -1)
  local secs=${out% *} kb=${out#* }
  awk -v n="$name" -v f="$frames" -v s="$secs" -v kb="$kb" 'BEGIN {
    if (s < 0.001) s = 0.001
    printf "%-44s %9.0f frames/s %7.1fx real time %6.1f MB peak\n", n, f / s, f / s / 70.086, kb / 1024 }'
}

run "stars + writer (music off, no dumps)"       1000185 "n n @1000000 esc"
run "stars + writer + scroller"                  1000185 "y n @1000000 esc"
run "whole show with music at 20 kHz"             200188 "y y 3 2 9 @200000 esc"
run "whole show, frame dumps (PNG)"                 6188 "y y 3 2 9 @6000 esc" --dump-frames d
rm -rf d
run "record .y4m + .wav at 960x720"                 6188 "y y 3 2 9 @6000 esc" --record s.y4m
rm -f s.y4m s.wav
# A long dialogue (1,000 keys the rate menu ignores) before the show: the same memory.
run "record .y4m + .wav, 1,000 dialogue keys"       7188 "y y 3 2 $(printf '0 %.0s' $(seq 1000)) 9 @6000 esc" --record s.y4m
rm -f s.y4m s.wav
run "record .y4m + .wav at 320x240"                 6188 "y y 3 2 9 @6000 esc" --record s.y4m --record-size 320x240
rm -f s.y4m s.wav
if command -v ffmpeg >/dev/null; then
  # The encoder gets two cores, as on the smallest machine we support.
  out=$( { /usr/bin/time -f '%e %M' taskset -c 0,1 "$bin" --headless --keys "y y 3 2 9 @6000 esc" --record s.mp4 >/dev/null; } 2>&1 | tail -1)
  awk -v s="${out% *}" 'BEGIN { printf "%-44s %9.0f frames/s %7.1fx real time (2 cores)\n", "record .mp4 at 960x720", 6188 / s, 6188 / s / 70.086 }'
fi
