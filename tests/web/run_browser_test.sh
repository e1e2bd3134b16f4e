#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The browser test as CTest runs it: builds the web site if needed, then drives it in one
# headless engine (chromium or firefox) against the native build. Exit 77 (CTest's skip)
# with one line when emscripten, node, the browser or playwright-core is missing.
#   tests/web/run_browser_test.sh NATIVE_BUILD_DIR NATIVE_BINARY [chromium|firefox]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
native=$2
engine=${3:-chromium}
case $engine in
  chromium) browser=${STARWRITER_CHROMIUM:-/usr/bin/chromium} ;;
  firefox) browser=${STARWRITER_FIREFOX:-/usr/bin/firefox-esr} ;;
  *) echo "FAIL  unknown engine '$engine' (chromium, firefox)"; exit 1 ;;
esac

skip() { echo "SKIPPED: browser test ($engine): $1 (scripts/deps installs it)"; exit 77; }
command -v emcc >/dev/null 2>&1 || skip "emcc not found"
command -v node >/dev/null 2>&1 || skip "node not found"
[ -x "$browser" ] || skip "$browser not found"
[ -f "$root/tests/web/node_modules/playwright-core/package.json" ] || skip "playwright-core not installed in tests/web"

# Both engines' tests may start at once: one builds the site, the other waits for it.
log=$build/web-build.log
exec 9>"$build/web-build.lock"
flock 9
if ! STARWRITER_BUILD_DIR=$build "$root/scripts/build-web" >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "FAIL  scripts/build-web (log: $log)"
  exit 1
fi
flock -u 9
exec node "$root/tests/web/browser_test.mjs" --site "$root/build-web/site" --native "$native" \
  --work "$build/web-test-$engine" --engine "$engine" --browser "$browser"
