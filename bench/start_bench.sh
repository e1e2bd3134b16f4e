#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What it costs to start the program: the CPU time and wall time of a one-frame headless run
# (the questions, one frame of the show, the fade-out and the end pause: 186 retraces)
# against /bin/true, and the shared libraries each kind of run loads.
#   bench/start_bench.sh [BUILD_DIR] [RUNS]      (default build/, 200 runs)
# CPU time is user + system of the runs themselves (the shell's `times` for its children),
# wall time the loop's own clock; both are divided by RUNS. The libraries are those the
# dynamic loader maps (LD_DEBUG=files), also any loaded later with dlopen; a window run is
# counted under xvfb-run when it is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-200}
bin=$(cd "$build/src" && pwd)/starwriter
[ -x "$bin" ] || { echo "start_bench.sh: no program at $bin (scripts/build first)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/starwriter-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# per_run LABEL COMMAND...: CPU and wall milliseconds a run, over $runs runs after a warm-up.
per_run() {
  local label=$1; shift
  for _ in 1 2 3; do "$@" >/dev/null 2>&1; done
  local start end cpu
  start=$(date +%s%N)
  cpu=$( (for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1; done; times) | sed -n 2p)
  end=$(date +%s%N)
  # `times` prints the children's user and system time as 0m0.123s 0m0.045s.
  awk -v l="$label" -v c="$cpu" -v ns=$((end - start)) -v n="$runs" 'BEGIN {
    split(c, t, " "); s = 0
    for (k = 1; k <= 2; k++) { split(t[k], ms, /[ms]/); s += ms[1] * 60 + ms[2] }
    printf "%-36s CPU %6.2f ms   wall %6.2f ms   a run (%d runs)\n", l, s * 1000 / n, ns / 1e6 / n, n }'
}

# libraries LABEL COMMAND...: the shared objects the run loads, the program itself not counted.
libraries() {
  local label=$1; shift
  LD_DEBUG=files "$@" >/dev/null 2>"$work/ld.txt" || true
  # Only the program's own lines (a wrapper such as xvfb-run starts processes of its own).
  local pid names
  pid=$(grep -m 1 -F "needed by $bin [" "$work/ld.txt" | sed 's/^ *\([0-9]*\):.*/\1/')
  names=$(grep "^ *$pid:" "$work/ld.txt" |
          sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  generating link map.*/\1/p' | sort -u)
  printf "%-36s %3d libraries%s\n" "$label" "$(grep -c . <<< "$names")" \
    "$(grep -q 'libSDL2' <<< "$names" && echo ', libSDL2 among them' || true)"
}

keys="n n @1 esc"
per_run "one-frame headless run" "$bin" --headless --keys "$keys"
per_run "--help (start and exit only)" "$bin" --help
per_run "/bin/true" /bin/true
libraries "headless run" "$bin" --headless --keys "$keys"
libraries "--help" "$bin" --help
if command -v xvfb-run >/dev/null 2>&1; then
  libraries "window run (Xvfb, no audio device)" \
    xvfb-run -a env SDL_AUDIODRIVER=dummy "$bin" --keys "$keys"
fi
