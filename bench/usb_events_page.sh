#!/usr/bin/env bash
# USB hot-plug latency to the main page and to the agent in the VM, against a
# bare libudev monitor on the same umockdev test bed (see
# usb_events_page.mjs), with the real program under Xvfb and WebKitWebDriver
# like the end-to-end suite.
#   bench/usb_events_page.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
skip() { echo "usb events page bench: $1; skipped"; exit 0; }
for tool in node WebKitWebDriver Xvfb dbus-daemon umockdev-wrapper qemu-system-x86_64; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
[ -d "$root/node_modules/selenium-webdriver" ] || skip "npm ci first"
app=$build/src-vorel/lunaric-desktop
fake_bin=$build/tests/fakes/bin
plug=$build/src-vorel/umockdev-plug
listener=$build/bench/bench_usb_events
for program in "$app" "$fake_bin/lunaric" "$plug" "$listener"; do
  [ -x "$program" ] || skip "$program is not built"
done
export WEBKIT_WEBDRIVER=$(command -v WebKitWebDriver) XVFB=$(command -v Xvfb) E2E_OUT_DIR=$build/bench-out
cd "$root"
exec node bench/usb_events_page.mjs "$app" "$fake_bin" "$plug" "$listener"
