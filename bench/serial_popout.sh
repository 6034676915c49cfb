#!/usr/bin/env bash
# Throughput of the serial pop-out window: the real program under Xvfb and
# WebKitWebDriver, a socat pair for the device, 64 MiB of printable lines
# written into its far end until the pop-out has shown all of it (see
# serial_popout.mjs; SERIAL_POPOUT_MIB lowers the amount).
#   bench/serial_popout.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in node WebKitWebDriver Xvfb dbus-daemon socat cat; do
  command -v "$tool" >/dev/null || { echo "serial pop-out bench: $tool not found; skipped"; exit 0; }
done
for module in selenium-webdriver @xterm/xterm; do
  [ -d "$root/node_modules/$module" ] || { echo "serial pop-out bench: npm ci first ($module); skipped"; exit 0; }
done
for program in "$build/src-vorel/lunaric-desktop" "$build/tests/fakes/bin/lunaric"; do
  [ -x "$program" ] || { echo "serial pop-out bench: $program is not built; skipped"; exit 0; }
done
export WEBKIT_WEBDRIVER=$(command -v WebKitWebDriver) XVFB=$(command -v Xvfb) E2E_OUT_DIR=$build/bench-out
cd "$root"
exec node bench/serial_popout.mjs "$build/src-vorel/lunaric-desktop" "$build/tests/fakes/bin"
