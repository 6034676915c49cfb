#!/usr/bin/env bash
# Figures for the window shell: invoke round trips, event throughput against
# the bare evaluate-script floor, and start-up against a minimal GTK + WebKit
# window. Runs everything under a private X server and session bus.
#   bench/shell_bench.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
host=$build/bench/shell_host
minimal=$build/bench/minimal_webkit
launches=${SHELL_BENCH_LAUNCHES:-5}

if [ ! -x "$host" ] || [ ! -x "$minimal" ]; then
  echo "shell bench: $host or $minimal is not built; skipped"
  exit 0
fi

if [ -z "${SHELL_BENCH_INSIDE:-}" ]; then
  for tool in xvfb-run dbus-run-session node; do
    command -v "$tool" >/dev/null || { echo "shell bench: $tool not found; skipped"; exit 0; }
  done
  # The X server's and the bus's chatter goes to a log, shown on failure.
  log=$(mktemp "${TMPDIR:-/tmp}/shell-bench.XXXXXX.log")
  # (The accessibility registry the web process starts on the bus prints a
  # greeting on the bus's standard output.)
  set +e
  env SHELL_BENCH_INSIDE=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
    dbus-run-session -- "$0" "$build" 2>"$log" | grep -v '^SpiRegistry daemon is running'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "shell bench: failed with status $status; its standard error:"
    tail -n 40 "$log"
  fi
  rm -f "$log"
  exit "$status"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/shell-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

# One launch; the launch time goes in BENCH_LAUNCH_US (no fork between
# taking it and starting the program other than the one that starts it).
launch() {
  local out=$1
  shift
  BENCH_LAUNCH_US=${EPOCHREALTIME/[.,]/} timeout 120 "$@" >>"$out" 2>>"$work/stderr.log" || true
}

# Start-up, alternating the two programs so drift hits both alike. One
# launch of each first, unmeasured, to fill the page cache.
launch /dev/null "$minimal"
launch /dev/null "$host" --startup-only
for ((i = 0; i < launches; i++)); do
  launch "$work/minimal.txt" "$minimal"
  launch "$work/host_startup.txt" "$host" --startup-only
done

# The page's measurements, in one run; then WebKit's bare reply round trip
# in the minimal window, the floor under invoke.
launch "$work/host.txt" "$host"
launch "$work/roundtrip.txt" "$minimal" --roundtrip

node - "$work" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const read = (f) => { try { return fs.readFileSync(`${dir}/${f}`, 'utf8'); } catch { return ''; } };
const lines = (f, tag) => read(f).split('\n').filter((l) => l.startsWith(tag + ' '))
  .map((l) => JSON.parse(l.slice(tag.length + 1)));
const fix = (v, d = 3) => (typeof v === 'number' && isFinite(v) ? v.toFixed(d) : 'n/a');
const ratio = (a, b) => (a > 0 && b > 0 ? (a / b).toFixed(2) + 'x' : 'n/a');
const row = (cells, widths) => cells.map((c, i) => String(c).padEnd(widths[i])).join('  ');

const result = lines('host.txt', 'RESULT')[0];
if (!result) {
  console.log('shell bench: the host reported nothing; its standard error:');
  console.log(read('stderr.log').split('\n').slice(-30).join('\n'));
  process.exit(1);
}
console.log('invoke round trip (ms, measured in the page; performance.now() ticks in whole ms there)');
console.log('  per-call p50/p99; mean = wall time / calls; g10 = p50/p99 of means over 10 sequential calls');
const w1 = [28, 7, 7, 8, 8, 8, 6];
console.log(row(['case', 'p50', 'p99', 'mean', 'g10 p50', 'g10 p99', 'calls'], w1));
for (const [key, label] of [['ping_seq', 'ping, 1 outstanding'], ['ping_conc', 'ping, 100 outstanding'],
  ['ping_task_seq', 'ping_task, 1 outstanding'], ['ping_task_conc', 'ping_task, 100 outstanding']]) {
  const s = result[key];
  const g = s.groups10 || {};
  console.log(row([label, fix(s.p50, 1), fix(s.p99, 1), fix(s.mean), fix(g.p50), fix(g.p99), s.n], w1));
}
const bare = lines('roundtrip.txt', 'ROUNDTRIP')[0];
if (bare) {
  console.log(row(['bare WebKit, 1 outstanding', '', '', fix(bare.seq.mean), fix(bare.seq.g10_p50),
    fix(bare.seq.g10_p99), 2000], w1));
  console.log(row(['bare WebKit, 100 outstanding', fix(bare.conc.p50, 1), fix(bare.conc.p99, 1),
    fix(bare.conc.mean), 'n/a', 'n/a', 2000], w1));
  console.log(`mean vs bare WebKit reply: ping ${ratio(result.ping_seq.mean, bare.seq.mean)} (1 outstanding), ` +
    `${ratio(result.ping_conc.mean, bare.conc.mean)} (100 outstanding); ping_task ` +
    `${ratio(result.ping_task_seq.mean, bare.seq.mean)}, ${ratio(result.ping_task_conc.mean, bare.conc.mean)}`);
}
console.log('');
console.log(`events (${result.event_count} from a worker thread, best of 3)`);
const w2 = [34, 12];
console.log(row(['events/s to a listener', Math.round(result.events_per_s)], w2));
console.log(row(['floor: bare evaluate-script/s', Math.round(result.floor_per_s)], w2));
console.log(row(['events / floor (target >= 0.5x)', ratio(result.events_per_s, result.floor_per_s)], w2));
console.log('');

const best = (runs) => runs.reduce((b, r) => (!b || r.painted < b.painted ? r : b), null);
const host = best(lines('host_startup.txt', 'STARTUP'));
const min = best(lines('minimal.txt', 'STARTUP'));
console.log('start-up (ms since launch, best of ' + lines('minimal.txt', 'STARTUP').length + '/' +
  lines('host_startup.txt', 'STARTUP').length + ' launches by first painted frame)');
const w3 = [34, 10, 10, 8];
console.log(row(['mark', 'shell', 'minimal', 'ratio'], w3));
for (const [key, label] of [['main', 'main() entered'], ['ready', 'window made (loop next)'],
  ['load_finished', 'load finished'], ['painted', 'first frame painted (<= 1.3x)']]) {
  if (!host || !min) break;
  console.log(row([label, fix(host[key], 1), fix(min[key], 1), ratio(host[key], min[key])], w3));
}
if (!host || !min) console.log('start-up: a program reported nothing (see its standard error)');
JS
