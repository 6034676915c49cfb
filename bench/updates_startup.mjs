// Start-up of the real program while its update checks are as slow as they
// can be, against launches where every check answers at once.
//
//   node bench/updates_startup.mjs <lunaric-desktop> <stand-in bin dir>
//
// One harness (Xvfb, session bus, WebKitWebDriver), one home; launches
// alternate between two modes after one warm-up launch that is left out
// (UPDATES_LAUNCHES measured launches per mode, default 5):
//   instant  the stand-in CLI answers at once, and every request of the
//            program's HTTP client goes to a local proxy that answers
//            "503 Service Unavailable" at once;
//   checks   the stand-in's `vm update --check` sleeps 10 s first, and the
//            proxy accepts every connection and never answers: every update
//            check is as slow as it can be;
//   worst    as checks, and the stand-in's `--version` sleeps 10 s too. The
//            start-up chooses the CLI by asking each install for its
//            version before the window opens, so this mode shows that wait
//            (it is not an update check).
// The proxy is named to the program by https_proxy/http_proxy (and their
// upper-case forms), which libcurl honours; what reached it is printed, so a
// request that went around it shows. Loopback stays direct (no_proxy).
//
// Per launch, in ms since the program's process started (its start time in
// /proc, to the clock tick, against a boot time read from /proc/uptime):
//   paint     the main page's first contentful paint (its Paint Timing
//             entry);
//   settings  the arrival in the page of the answer to get_settings_view,
//             sent through window.__VOREL__.core.invoke by a script run as
//             soon as the WebDriver session hands over the page (the script
//             first waits for the page interface to exist); the time the
//             command was sent is printed beside it, so the driver's own
//             delay shows.
// Printed: the medians per mode and the ratio of each mode to instant (the
// target for checks is at most 1.05), and every launch's figures.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Harness, delay, inPage } from '../tests/e2e/harness.mjs';
import { firstPaint, launched, startedAtMs, ticksPerSecond } from './processes.mjs';

const [APP, FAKE_BIN] = process.argv.slice(2);
const LAUNCHES = Math.max(1, Number(process.env.UPDATES_LAUNCHES || 5));
const SLOW_MS = 10000;
const TARGET = 1.05;
// Longest wait for one answer in the page: the slow checks and then some.
const SCRIPT_LIMIT_MS = 3 * SLOW_MS + 30000;

// Sends get_settings_view from the page as soon as its interface exists;
// resolves with when it was sent and when its answer arrived (ms since the
// epoch, the page's clock) and how it settled.
async function settingsView(driver) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await inPage(driver, (done, settle) => {
        const now = () => performance.timeOrigin + performance.now();
        const send = () => {
          const core = window.__VOREL__ && window.__VOREL__.core;
          if (!core || typeof core.invoke !== 'function') {
            setTimeout(send, 1);
            return;
          }
          const sent = now();
          settle(core.invoke('get_settings_view')).then((r) => done({
            sent,
            answered: now(),
            ok: 'ok' in r && r.ok !== null && typeof r.ok === 'object' && 'vm' in r.ok,
            err: r.err === undefined ? null : String(r.err),
          }));
        };
        send();
      });
    } catch (e) {
      // A script the page's first load interrupted is sent again.
      if (attempt >= 3) throw e;
      await delay(20);
    }
  }
}

// The stand-in's scenario, rewritten whole before each launch.
function writeScenario(file, lines) {
  fs.writeFileSync(`${file}.tmp`, lines.map((l) => `${l}\n`).join(''));
  fs.renameSync(`${file}.tmp`, file);
}

// A local proxy whose behaviour follows `mode`: "refuse" answers every
// request at once with 503, "hold" accepts and never answers. It keeps the
// first line of each request (CONNECT host:port or the absolute URL).
function startProxy() {
  const proxy = { mode: 'refuse', requests: [], held: new Set() };
  proxy.server = net.createServer((socket) => {
    socket.on('error', () => {});
    let head = '';
    let noted = false;
    socket.on('data', (chunk) => {
      if (noted) return;
      head += chunk.toString('latin1');
      const end = head.indexOf('\r\n');
      if (end < 0 && head.length < 8192) return;
      noted = true;
      proxy.requests.push(head.slice(0, end < 0 ? 200 : end));
      if (proxy.mode === 'refuse') {
        socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      }
    });
    if (proxy.mode === 'hold') {
      proxy.held.add(socket);
      socket.on('close', () => proxy.held.delete(socket));
    }
  });
  return new Promise((resolve, reject) => {
    proxy.server.once('error', reject);
    proxy.server.listen(0, '127.0.0.1', () => {
      proxy.port = proxy.server.address().port;
      resolve(proxy);
    });
  });
}

const MODES = {
  instant: { proxy: 'refuse', settings: [] },
  checks: { proxy: 'hold', settings: [`vm.check.delay-ms ${SLOW_MS}`] },
  worst: { proxy: 'hold', settings: [`version.delay-ms ${SLOW_MS}`, `vm.check.delay-ms ${SLOW_MS}`] },
};

// The stand-in's runs since `offset` of the record file: how many of each
// kind, and the new offset.
function cliRuns(recordFile, offset) {
  let text = '';
  try { text = fs.readFileSync(recordFile, 'utf8'); } catch { /* none yet */ }
  const runs = { version: 0, vmCheck: 0, other: 0 };
  for (const line of text.slice(offset).split('\n')) {
    if (!line) continue;
    const args = JSON.parse(line).args || [];
    if (args[0] === '--version' || args[0] === '-V') runs.version++;
    else if (args[0] === 'vm' && args[1] === 'update' && args.includes('--check')) runs.vmCheck++;
    else runs.other++;
  }
  return { runs, offset: text.length };
}

async function launch(harness, proxy, scenario, record, mode) {
  writeScenario(scenario, [`set record ${record.file}`, ...MODES[mode].settings.map((s) => `set ${s}`)]);
  proxy.mode = MODES[mode].proxy;
  proxy.requests = [];
  const driver = await harness.session(APP);
  try {
    const sessionAt = Date.now();
    const pid = launched(harness.driver.pid, 'lunaric-desktop');
    const start = startedAtMs(pid);
    await driver.manage().setTimeouts({ script: SCRIPT_LIMIT_MS });
    const view = await settingsView(driver);
    const paint = await firstPaint(driver, 60000);
    const { runs, offset } = cliRuns(record.file, record.offset);
    record.offset = offset;
    return {
      mode,
      paint: paint - start,
      settings: view.answered - start,
      sent: view.sent - start,
      session: sessionAt - start,
      ok: view.ok,
      err: view.err,
      runs,
      requests: [...proxy.requests],
    };
  } finally {
    await driver.quit().catch(() => {});
    for (const socket of proxy.held) socket.destroy();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'updates-startup-'));
const scenario = path.join(work, 'scenario');
const record = { file: path.join(work, 'cli-runs.jsonl'), offset: 0 };
writeScenario(scenario, []);
const proxy = await startProxy();

// The stand-in CLI is the one the program finds; no login shell reorders PATH.
process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
process.env.SHELL = '/bin/false';
process.env.FAKE_LUNARIC_SCENARIO = scenario;
const proxyUrl = `http://127.0.0.1:${proxy.port}`;
for (const name of ['https_proxy', 'http_proxy', 'HTTPS_PROXY', 'HTTP_PROXY']) process.env[name] = proxyUrl;
for (const name of ['no_proxy', 'NO_PROXY']) process.env[name] = 'localhost,127.0.0.1,::1';
delete process.env.all_proxy;
delete process.env.ALL_PROXY;

const harness = new Harness();
const results = [];
try {
  await harness.start();
  await launch(harness, proxy, scenario, record, 'instant'); // warm-up: fills the page cache
  for (let i = 0; i < LAUNCHES; i++) {
    const order = ['instant', 'checks', 'worst'];
    for (let k = 0; k < order.length; k++) {
      const mode = order[(i + k) % order.length];
      results.push(await launch(harness, proxy, scenario, record, mode));
    }
  }
} finally {
  await harness.stop();
  proxy.server.close();
  fs.rmSync(work, { recursive: true, force: true });
}

const of = (mode, key) => results.filter((r) => r.mode === mode).map((r) => r[key]);
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
console.log(`update checks at start-up: ms since the process started, median of ${LAUNCHES} launches per mode `
  + `(alternating, after one warm-up; clock tick ${1000 / ticksPerSecond} ms)`);
console.log(`  checks: vm update --check takes ${SLOW_MS / 1000} s, every request through a proxy that never answers;`
  + ` worst: as checks, and --version takes ${SLOW_MS / 1000} s too; instant: the CLI at once, the proxy refuses at once`);
let met = true;
for (const [key, label] of [['paint', 'first contentful paint'], ['settings', 'get_settings_view answered']]) {
  const instant = median(of('instant', key));
  const checks = median(of('checks', key));
  const worst = median(of('worst', key));
  met &&= checks / instant <= TARGET;
  console.log(`  ${label.padEnd(27)} instant ${instant.toFixed(0).padStart(6)}  checks ${checks.toFixed(0).padStart(6)}`
    + ` (ratio ${(checks / instant).toFixed(2)})  worst ${worst.toFixed(0).padStart(6)} (ratio ${(worst / instant).toFixed(2)})`);
  console.log(`    instant [${fmt(of('instant', key))}]  checks [${fmt(of('checks', key))}]  worst [${fmt(of('worst', key))}]`);
}
for (const mode of ['instant', 'checks', 'worst']) {
  console.log(`  ${mode}: get_settings_view sent at [${fmt(of(mode, 'sent'))}], WebDriver session ready at `
    + `[${fmt(of(mode, 'session'))}]`);
}
console.log(`  checks/instant target ${TARGET}: ${met ? 'met' : 'MISSED'}`);

console.log('per launch:');
for (const r of results) {
  const reqs = [...new Set(r.requests)].join('; ') || 'none';
  console.log(`  ${r.mode.padEnd(7)} paint ${r.paint.toFixed(0).padStart(6)}  settings ${r.settings.toFixed(0).padStart(6)}`
    + ` (${r.ok ? 'a view' : `failed: ${r.err}`})  CLI runs: --version ${r.runs.version}, vm update --check `
    + `${r.runs.vmCheck}, other ${r.runs.other}; proxy requests: ${reqs}`);
}
if (!results.some((r) => r.mode !== 'instant' && r.requests.length)) {
  console.log('  note: no request of a worst-case launch reached the proxy; the network was not slowed');
}
