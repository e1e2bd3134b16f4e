#!/usr/bin/env bash
# The browser test as CTest runs it: builds the web site if needed, then drives it in
# headless Chromium against the native build. Exit 77 (CTest's skip) with one line when
# emscripten, node, chromium or playwright-core is missing.
#   tests/web/run_browser_test.sh NATIVE_BUILD_DIR NATIVE_BINARY
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
native=$2
chromium=${STARWRITER_CHROMIUM:-/usr/bin/chromium}

skip() { echo "SKIPPED: browser test: $1 (scripts/deps installs it)"; exit 77; }
command -v emcc >/dev/null 2>&1 || skip "emcc not found"
command -v node >/dev/null 2>&1 || skip "node not found"
[ -x "$chromium" ] || skip "$chromium not found"
[ -f "$root/tests/web/node_modules/playwright-core/package.json" ] || skip "playwright-core not installed in tests/web"

log=$build/web-build.log
if ! STARWRITER_BUILD_DIR=$build "$root/scripts/build-web" >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "FAIL  scripts/build-web (log: $log)"
  exit 1
fi
exec node "$root/tests/web/browser_test.mjs" --site "$root/build-web/site" --native "$native" \
  --work "$build/web-test" --chromium "$chromium"
