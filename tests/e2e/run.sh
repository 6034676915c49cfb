#!/bin/sh
# Runs the end-to-end suite, or skips it (status 77) when a program it needs
# is missing. The suite itself starts Xvfb, a session bus and the driver.
cd "$(dirname "$0")/../.." || exit 1

skip() { echo "e2e skipped: $1"; exit 77; }

[ -n "$NODE" ] && [ -x "$NODE" ] || NODE=$(command -v node) || skip "node is not installed"
[ -n "$WEBKIT_WEBDRIVER" ] && [ -x "$WEBKIT_WEBDRIVER" ] || skip "WebKitWebDriver is not installed (webkit2gtk-driver)"
[ -n "$XVFB" ] && [ -x "$XVFB" ] || skip "Xvfb is not installed (xvfb)"
[ -n "$DBUS_RUN_SESSION" ] && [ -x "$DBUS_RUN_SESSION" ] || skip "dbus-run-session is not installed (dbus)"
[ -n "$VOREL_DEMO" ] && [ -x "$VOREL_DEMO" ] || skip "the demo program was not built"
[ -d node_modules/selenium-webdriver ] || skip "selenium-webdriver is not installed (npm ci)"

exec "$NODE" --test --test-concurrency=1 tests/e2e/
