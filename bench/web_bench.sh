#!/usr/bin/env bash
# The browser build's figures: builds the site if needed and plays the show in headless
# Chromium in real time for N seconds (default 60).
#   bench/web_bench.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
site=$("$root/scripts/build-web" | tail -n 1)
exec node "$root/bench/web_realtime.mjs" "$site" "${1:-60}"
