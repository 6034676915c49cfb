#!/bin/sh
# Runs end-to-end test files (all of tests/e2e/ without arguments), or skips
# (status 77) when a program they need is missing. Each file starts its own
# Xvfb, session bus and driver (harness.mjs), so several runs of this script
# may go at once.
cd "$(dirname "$0")/../.." || exit 1

skip() { echo "e2e skipped: $1"; exit 77; }

[ -n "$NODE" ] && [ -x "$NODE" ] || NODE=$(command -v node) || skip "node is not installed"
[ -n "$WEBKIT_WEBDRIVER" ] && [ -x "$WEBKIT_WEBDRIVER" ] || skip "WebKitWebDriver is not installed (webkit2gtk-driver)"
[ -n "$XVFB" ] && [ -x "$XVFB" ] || skip "Xvfb is not installed (xvfb)"
[ -n "$DBUS_DAEMON" ] && [ -x "$DBUS_DAEMON" ] || skip "dbus-daemon is not installed (dbus-daemon)"
[ -n "$VOREL_DEMO" ] && [ -x "$VOREL_DEMO" ] || skip "the demo program was not built"
[ -d node_modules/selenium-webdriver ] || skip "selenium-webdriver is not installed (npm ci)"

[ $# -gt 0 ] || set -- tests/e2e/
exec "$NODE" --test --test-concurrency=1 "$@"
