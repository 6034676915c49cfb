#!/usr/bin/env bash
# Start-up to first paint and idle memory of the real program (see
# app_startup.mjs), under Xvfb and WebKitWebDriver like the end-to-end suite.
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
exec node bench/app_startup.mjs "$build/src-vorel/lunaric-desktop" "$build/tests/e2e/vorel-demo" "$build/tests/fakes/bin"
