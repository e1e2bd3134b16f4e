#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The browser build's figures: builds the site if needed and plays the show in real time
# for N seconds (default 60) in each engine named (default: headless Chromium, then
# headless Firefox ESR; one whose browser is missing is skipped with one line).
#   bench/web_bench.sh [SECONDS] [chromium|firefox...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
site=$("$root/scripts/build-web" | tail -n 1)
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
engines=("$@")
[ ${#engines[@]} -gt 0 ] || engines=(chromium firefox)
for engine in "${engines[@]}"; do
  case $engine in
    chromium) browser=${STARWRITER_CHROMIUM:-/usr/bin/chromium} ;;
    firefox) browser=${STARWRITER_FIREFOX:-/usr/bin/firefox-esr} ;;
    *) echo "bench/web_bench.sh: unknown engine '$engine' (chromium, firefox)" >&2; exit 2 ;;
  esac
  if [ ! -x "$browser" ]; then echo "$engine: skipped, $browser not found (scripts/deps installs it)"; continue; fi
  echo "--- $engine"
  node "$root/bench/web_realtime.mjs" "$site" "$seconds" "$engine"
done
