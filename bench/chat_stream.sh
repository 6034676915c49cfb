#!/usr/bin/env bash
# The agent chat's throughput, first-token latency and answer-in-the-DOM
# figures in the real program under Xvfb and WebKitWebDriver, against the
# same ACP test agent on a bare pipe (see chat_stream.mjs).
#   bench/chat_stream.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in node WebKitWebDriver Xvfb dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "chat bench: $tool not found; skipped"; exit 0; }
done
for module in selenium-webdriver @agentclientprotocol/sdk; do
  [ -d "$root/node_modules/$module" ] || { echo "chat bench: npm ci first ($module); skipped"; exit 0; }
done
[ -x "$build/src-vorel/lunaric-desktop" ] || { echo "chat bench: $build/src-vorel/lunaric-desktop is not built; skipped"; exit 0; }
export WEBKIT_WEBDRIVER=$(command -v WebKitWebDriver) XVFB=$(command -v Xvfb) E2E_OUT_DIR=$build/bench-out
cd "$root"
exec node bench/chat_stream.mjs "$build/src-vorel/lunaric-desktop"
