#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# How fast a PC the DOS build needs: the lowest DOSBox `cycles` (fixed) at which the show
# keeps the VGA's 70 frames a second, found by bisection. A timing build of the DOS
# executable runs a key script and counts the show's retraces against the BIOS clock.
#   bench/dos_cycles.sh [KEY SCRIPT...]     default: the slow and the fast path without music,
#                                           then each with every device at 8 and at 20 kHz
# Prints one line per script: the script and the lowest cycles that keep 70 frames a second.
# With music the player mixes from the timer interrupt, as in the plain executable. At most
# $DOS_CYCLES_JOBS (default 6) DOSBox runs go at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v dosbox >/dev/null || { echo "dos_cycles: dosbox is not installed (scripts/deps)" >&2; exit 2; }
if [ $# -eq 0 ]; then
  set -- "n n @1200 esc" "y n @1200 esc"
  for path in n y; do
    # Devices: LPT1 DAC, Sound Blaster on IRQ 7, PC speaker; rates: 8 kHz (3), 20 kHz (9).
    for rate in 3 9; do
      set -- "$@" "$path y 1 $rate @1200 esc" "$path y 3 2 $rate @1200 esc" "$path y 4 $rate @1200 esc"
    done
  done
fi
jobs_at_once=${DOS_CYCLES_JOBS:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/build" data_module data_writer_assets data_scroller_assets data_end_screen >/dev/null

# frames a second of one run at `cycles`, e.g. "70.08"
rate_at() {
  local dir=$1 cycles=$2
  rm -f "$dir/c/TIMING.TXT"
  {
    echo "[cpu]"; echo "core=normal"; echo "cycles=fixed $cycles"
    echo "[autoexec]"; printf 'mount c "%s"\n' "$dir/c"; echo "c:"; echo "STWTEST.EXE"; echo "exit"
  } >"$dir/run.conf"
  # A run that takes longer than 90 s is far below 70 frames a second. The sound devices are
  # emulated (SDL's dummy audio takes their output), as the player waits on the card.
  HOME=$dir SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -k 5 90 \
    dosbox -conf "$root/src/dos/dosbox.conf" -conf "$dir/run.conf" -noconsole >/dev/null 2>&1 || true
  [ -f "$dir/c/TIMING.TXT" ] || { echo 0; return; }
  # passes - 1 frame intervals over ticks of 65536 / 1,193,180 s
  awk -F'[ =]' '{ printf "%.2f\n", ($2 - 1) * 1193180 / 65536 / ($4 > 0 ? $4 : 1) }' "$dir/c/TIMING.TXT"
}

# One bisection, its result line into $dir/result.
bisect() {
  local script=$1 dir=$2 low high mid rate
  mkdir -p "$dir/c"
  STARWRITER_DOS_GENERATED=${STARWRITER_BUILD_DIR:-$root/build}/generated \
    "$root/scripts/build-dos" --keys "$script" --timing "$dir/build" >/dev/null
  cp "$dir/build/STWTEST.EXE" "$dir/c/"
  low=100 high=64000
  while [ $((high - low)) -gt $((low / 50 + 50)) ]; do
    mid=$(((low + high) / 2))
    rate=$(rate_at "$dir" "$mid")
    # 70.086 Hz, less the BIOS clock's one-tick uncertainty over the run
    if awk -v r="$rate" 'BEGIN { exit !(r >= 69.5) }'; then high=$mid; else low=$mid; fi
  done
  printf '%-24s %6d cycles  (%s frames/s there)\n' "\"$script\"" "$high" "$(rate_at "$dir" "$high")" >"$dir/result"
}

# The scripts side by side: DOSBox's fixed cycles are emulated time, not the host's.
n=0
for script in "$@"; do
  n=$((n + 1))
  bisect "$script" "$work/$n" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n; done
done
wait
for i in $(seq 1 $n); do cat "$work/$i/result"; done
