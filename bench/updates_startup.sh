#!/usr/bin/env bash
# Start-up with slow update checks: first paint and the first Settings view
# of the real program when the CLI and every network request answer at once,
# against launches where they take as long as they may (see
# updates_startup.mjs), under Xvfb and WebKitWebDriver like the end-to-end
# suite.
#   bench/updates_startup.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in node WebKitWebDriver Xvfb dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "updates start-up bench: $tool not found; skipped"; exit 0; }
done
[ -d "$root/node_modules/selenium-webdriver" ] || { echo "updates start-up bench: npm ci first; skipped"; exit 0; }
export WEBKIT_WEBDRIVER=$(command -v WebKitWebDriver) XVFB=$(command -v Xvfb) E2E_OUT_DIR=$build/bench-out
cd "$root"
for program in "$build/src-vorel/lunaric-desktop" "$build/tests/fakes/bin/lunaric"; do
  [ -x "$program" ] || { echo "updates start-up bench: $program is not built; skipped"; exit 0; }
done
exec node bench/updates_startup.mjs "$build/src-vorel/lunaric-desktop" "$build/tests/fakes/bin"
