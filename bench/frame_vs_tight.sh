#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One frame of the show beside the tight version of bench/frame_tight.cpp, each figure with
# its limit, for stars and writer and with the scroller: time a frame (Google Benchmark,
# median of 15 runs on one core, the real and the tight passes interleaved at random so that
# a change in the machine's load hits both alike) and instructions a frame (callgrind over
# 12,000 frames, with its simulated branch predictor's misses beside them).
#   bench/frame_vs_tight.sh [BUILD_DIR]      (default build/, configured with -DSTARWRITER_BENCH=ON)
# BENCH_CPU picks the core the timings run on (default 0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build}/bench
limit=1.20
frames=12000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The benchmark checks the tight pass against the real one over 12,000 frames first and
# reports an error instead of a time when they differ.
taskset -c "${BENCH_CPU:-0}" "$bench/starwriter_bench" --benchmark_filter='BM_(frame|tight)_pass' \
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=15 --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv \
  >"$work/times.csv" 2>/dev/null
if grep -q 'not the real one' "$work/times.csv"; then
  grep -o 'the tight pass is not the real one[^"]*' "$work/times.csv" | sort -u >&2
  exit 1
fi
median() { awk -F, -v n="\"$1_median\"" '$1 == n { print $4 }' "$work/times.csv"; }

# instructions FUNCTION ARGS...: instructions and mispredicted conditional branches of
# FUNCTION over $frames frames, per frame.
instructions() {
  local what=$1; shift
  valgrind --tool=callgrind --branch-sim=yes --callgrind-out-file="$work/cg" --toggle-collect="$what" \
    "$bench/frame_instructions" "$@" "$frames" >"$work/pixels" 2>/dev/null
  awk -v f="$frames" '/^totals:/ { printf "%.0f %.0f\n", $2 / f, $4 / f }' "$work/cg"
}

printf '%-40s %10s %10s %7s %7s\n' "a frame of" "real" "tight" "ratio" "limit"
for arg in 0 1; do
  name=$([ $arg = 0 ] && echo "stars + writer" || echo "stars + writer + scroller")
  real=$(median "BM_frame_pass/$arg")
  tight=$(median "BM_tight_pass/$arg")
  awk -v n="$name, ns" -v r="$real" -v t="$tight" -v l="$limit" 'BEGIN {
    printf "%-40s %10.0f %10.0f %6.2fx %6.2fx %s\n", n, r, t, r / t, l, (r / t <= l ? "ok" : "OVER") }'
done
if command -v valgrind >/dev/null; then
  for arg in 0 1; do
    name=$([ $arg = 0 ] && echo "stars + writer" || echo "stars + writer + scroller")
    read -r real real_miss < <(instructions 'shell::frame_pass()' real $arg)
    read -r tight tight_miss < <(instructions 'tight::frame_pass(bool)' tight $arg)
    awk -v n="$name, instr." -v r="$real" -v t="$tight" -v l="$limit" 'BEGIN {
      printf "%-40s %10d %10d %6.2fx %6.2fx %s\n", n, r, t, r / t, l, (r / t <= l ? "ok" : "OVER") }'
    awk -v n="$name, mispredicted" -v r="$real_miss" -v t="$tight_miss" 'BEGIN {
      printf "%-40s %10d %10d %6.2fx %7s\n", n, r, t, (t > 0 ? r / t : 0), "-" }'
  done
  read -r scroller _ < <(instructions 'effects::run_scroller()' real 1)
  awk -v b="$scroller" -v p="$(cat "$work/pixels")" 'BEGIN {
    printf "the scroller (feed, shift, bands): %d instructions a frame, %d pixels, %.1f a pixel\n", b, p, b / p }'
else
  echo "valgrind not installed (scripts/deps): no instruction counts" >&2
fi
