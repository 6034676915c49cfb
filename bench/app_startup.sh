#!/usr/bin/env bash
# Start-up to first paint and idle memory of the real program against a
# minimal WebKitGTK window (see app_startup.mjs), under Xvfb and
# WebKitWebDriver like the end-to-end suite.
#   bench/app_startup.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in node WebKitWebDriver Xvfb dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "app start-up bench: $tool not found; skipped"; exit 0; }
done
[ -d "$root/node_modules/selenium-webdriver" ] || { echo "app start-up bench: npm ci first; skipped"; exit 0; }
export WEBKIT_WEBDRIVER=$(command -v WebKitWebDriver) XVFB=$(command -v Xvfb) E2E_OUT_DIR=$build/bench-out
cd "$root"
demo=$build/vorel/vorel-demo
[ -x "$demo" ] || demo=$build/tests/e2e/vorel-demo
for program in "$build/src-vorel/lunaric-desktop" "$demo" "$build/bench/minimal_webkit"; do
  [ -x "$program" ] || { echo "app start-up bench: $program is not built; skipped"; exit 0; }
done
exec node bench/app_startup.mjs "$build/src-vorel/lunaric-desktop" "$demo" "$build/tests/fakes/bin" \
  "$build/bench/minimal_webkit"
