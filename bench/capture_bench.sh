#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A .y4m capture beside dd writing the same bytes to the same disk, each figure beside its
# limit: the whole show (`y y 3 2 9 @2000 esc`) recorded at 960 x 720 and at 320 x 240, and
# dd writing as many bytes (the .y4m and its .wav) from /dev/zero in 1 MiB blocks into the
# same directory. The two take turns, each after a sync so that neither starts with the
# other's data still going to disk, and which goes first alternates from run to run; the
# figure is the median time of the .y4m over the median time of dd.
# The files are GBs: each is removed as soon as it is timed, and the script first checks
# that the disk has room for one of them twice over.
#
#   bench/capture_bench.sh BUILD_DIR [RUNS]        (RUNS: default 6)
#
# CAPTURE_BENCH_DIR: where the files go (default: a new directory in BUILD_DIR).
# CAPTURE_BENCH_CPUS: the processors both run on, for taskset (default: any; 0,1 for the
# two cores of the smallest machine we support).
# CAPTURE_BENCH_SIZES: the recording sizes (default: "960x720 320x240").
set -euo pipefail
build=${1:?usage: capture_bench.sh BUILD_DIR [RUNS]}
runs=${2:-6}
bin=$(realpath "$build/src/starwriter")
limit=1.2
keys="y y 3 2 9 @2000 esc"
cpus=${CAPTURE_BENCH_CPUS:-}
read -r -a sizes <<<"${CAPTURE_BENCH_SIZES:-960x720 320x240}"
pin=()
if [ -n "$cpus" ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpus"); fi
work=$(realpath "$(mktemp -d "${CAPTURE_BENCH_DIR:-$build}/capture-bench.XXXXXX")")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
cd "$work"

now() { echo "${EPOCHREALTIME/,/.}"; }

# Seconds the command takes, after a sync outside the timing. A command that fails ends the
# script (a run that did not record is no figure).
timed() {
  sync
  local start end
  start=$(now)
  "$@" || { echo "capture_bench: $* failed" >&2; exit 2; }
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

record() { "${pin[@]}" "$bin" --headless --keys "$keys" --record show.y4m --record-size "$1" >/dev/null; }
# shellcheck disable=SC2317  # called through timed
write_dd() { "${pin[@]}" dd if=/dev/zero of=dd.out bs=1M count="$1" iflag=count_bytes status=none; }

echo "$("$bin" --version | head -1), $runs runs a size, into $work${pin:+, on processors $cpus}"
failed=0
for size in "${sizes[@]}"; do
  # One run first for the number of bytes; the disk must take that twice.
  record "$size"
  bytes=$(( $(stat -c %s show.y4m) + $(stat -c %s show.wav) ))
  rm -f show.y4m show.wav
  free=$(( $(df -P -k . | awk 'NR == 2 { print $4 }') * 1024 ))
  if [ "$free" -lt $(( 2 * bytes )) ]; then
    echo "capture_bench: $bytes bytes a run and only $free free in $work" >&2
    exit 2
  fi
  ys=() ds=()
  for ((i = 1; i <= runs; i++)); do
    # Which goes first alternates: a disk that is faster early or late favours neither.
    if (( i % 2 )); then
      d=$(timed write_dd "$bytes"); rm -f dd.out
      y=$(timed record "$size"); rm -f show.y4m show.wav
    else
      y=$(timed record "$size"); rm -f show.y4m show.wav
      d=$(timed write_dd "$bytes"); rm -f dd.out
    fi
    ys+=("$y") ds+=("$d")
    printf '  %-8s run %d: .y4m %6.2f s, dd %6.2f s\n' "$size" "$i" "$y" "$d"
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  my=$(median "${ys[@]}") md=$(median "${ds[@]}")
  ratio=$(awk -v y="$my" -v d="$md" 'BEGIN { printf "%.2f", y / d }')
  verdict=$(awk -v r="$ratio" -v l="$limit" 'BEGIN { print (r <= l) ? "within" : "OVER" }')
  [ "$verdict" = within ] || failed=1
  printf '%-8s .y4m %.2f s, dd %.2f s for the same %d bytes (medians): %s x, limit %s: %s\n' \
    "$size" "$my" "$md" "$bytes" "$ratio" "$limit" "$verdict"
done
exit "$failed"
