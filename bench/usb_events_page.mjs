// USB hot-plug latency through the whole program: an allowed board (0955:7523)
// plugged and unplugged CYCLES (200) times in a umockdev test bed while the
// real program runs in it under WebKitWebDriver, the stand-in CLI's VM up
// and a stand-in agent on its control.sock answering each offer with
// `attached`. Each step is timed from just before its command goes to the
// test bed's helper (which sends the uevent: after creating the device's
// sysfs files for a plug, at once for an unplug) to
//   - the bare libudev monitor (bench_usb_events --listen, under the same
//     helper, so in the same test bed) receiving the uevent: the floor;
//   - the agent reading `device_available` (plug) or `device_gone` (unplug);
//   - the main page's listener on "usb-devices-changed" (added by the bench
//     through window.__VOREL__.event.listen, after the devices pane's own)
//     being called with the board present (plug) or gone (unplug).
//
//   node bench/usb_events_page.mjs <lunaric-desktop> <stand-in bin dir> <umockdev-plug> <bench_usb_events>
//
// Clocks: the send, the bare monitor and the agent are read on
// CLOCK_MONOTONIC (node's process.hrtime, the listener's clock_gettime). The
// page stamps its calls with Date.now(), whole milliseconds of the wall
// clock; the send's wall-clock time is its monotonic time plus an offset
// measured at the tick of Date.now() just before the send (to a fraction of
// a microsecond), so page figures are floored to the page's millisecond (up
// to 1 ms low).
//
// Between steps the bench waits for the step to settle (the agent's line,
// the bare event, the page showing the board attached or gone), and until
// SETTLE_MS (500) after the send: under Xvfb the window's repaint after a
// change of the pane can keep the main thread waiting on the X server for
// 100-200 ms, and an event arriving meanwhile waits with it, so steps closer
// together than that measure the repaints queued by the earlier steps
// rather than one hot-plug event. No WebDriver call overlaps a step's
// measured events. WARMUP (3) cycles go first and are not counted.
//
// Settings: CYCLES, WARMUP, SETTLE_MS; PANE (devices) the pane shown during
// the cycles; USB_BENCH_DUMP a file to write every step's figures to, as
// JSON (the send time in CLOCK_MONOTONIC ns, the latencies in ms).
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { By } from 'selenium-webdriver';

import { ControlAgent } from '../tests/support/control-agent.mjs';
import { Harness, delay, invoke, running, switchToTitle, until } from '../tests/e2e/harness.mjs';

const [APP, FAKE_BIN, PLUG, LISTENER] = process.argv.slice(2);
const CYCLES = Number(process.env.CYCLES ?? 200);
const WARMUP = Number(process.env.WARMUP ?? 3);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 500);
const PANE = process.env.PANE || 'devices';
const BOARD = { name: '1-1', vid: '0955', pid: '7523', product: 'Orin Nano' };

const hr = () => process.hrtime.bigint();
const nsToMs = (ns) => Number(ns) / 1e6;

// Wall-clock ms minus monotonic ms, read at the moment Date.now() ticks.
function wallOffsetMs() {
  const start = Date.now();
  let now;
  let mono;
  do {
    mono = hr();
    now = Date.now();
  } while (now === start);
  return now - nsToMs(mono);
}

// The bare monitor's lines, from its connection on a Unix socket.
class BareMonitor {
  constructor() {
    this.events = [];  // {action, syspath, ns, read}: received by the monitor at ns, read here at read
    this.ready = false;
    this.waiters = [];
  }

  async listen(socketPath) {
    this.server = net.createServer((socket) => {
      let pending = '';
      socket.on('data', (chunk) => {
        const read = hr();  // as the agent stamps its lines
        pending += chunk.toString('utf8');
        let nl;
        while ((nl = pending.indexOf('\n')) !== -1) {
          const line = pending.slice(0, nl);
          pending = pending.slice(nl + 1);
          if (line === 'ready') {
            this.ready = true;
          } else {
            const [action, syspath, ns] = line.split(' ');
            this.events.push({ action, syspath, ns: BigInt(ns), read });
          }
        }
        this.waiters = this.waiters.filter((w) => !w());
      });
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(socketPath, resolve);
    });
  }

  // Resolves with the index `pred` gives once it gives one (not -1), or
  // rejects after `timeoutMs`.
  wait(what, pred, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const probe = () => {
        const i = pred();
        if (i === undefined || i < 0) return false;
        clearTimeout(timer);
        resolve(i);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== probe);
        reject(new Error(`bare monitor: no ${what}`));
      }, timeoutMs);
      if (!probe()) this.waiters.push(probe);
    });
  }

  next(from, action, syspath) {
    return this.wait(`${action} of ${syspath}`,
      () => this.events.findIndex((e, i) => i >= from && e.action === action && e.syspath === syspath));
  }

  close() {
    if (this.server) this.server.close();
  }
}

// The machine's CPU time so far, from /proc/stat: [busy, steal, total] ticks.
function cpuTicks() {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const [user, nice, system, idle, iowait, irq, softirq, steal] = f;
  return [user + nice + system + irq + softirq, steal, user + nice + system + idle + iowait + irq + softirq + steal];
}

const percentile = (xs, q) => {
  const v = [...xs].sort((a, b) => a - b);
  return v[Math.round(q * (v.length - 1))];
};

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'usb-page-bench-'));
const bare = new BareMonitor();
const harness = new Harness();
const agent = new ControlAgent();
let driver;
let vmDir;

process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
process.env.SHELL = '/bin/false';

try {
  const socketPath = path.join(tmp, `bare-${crypto.randomBytes(4).toString('hex')}.sock`);
  await bare.listen(socketPath);
  await harness.start({ wrapper: [PLUG, '--', LISTENER, '--listen', socketPath, '--'] });
  const answers = readline.createInterface({ input: harness.wrapperIo.stdout })[Symbol.asyncIterator]();
  await bare.wait('ready line', () => (bare.ready ? 0 : -1), 20000);

  vmDir = path.join(harness.home, '.lunaric/vm');
  fs.mkdirSync(vmDir, { recursive: true });
  await agent.start(path.join(vmDir, 'control.sock'), {
    attach: { [`${BOARD.vid}:${BOARD.pid}`]: { dev_paths: ['/dev/ttyACM0'] } },
    timestamps: true,
  });
  driver = await harness.session(APP);
  await switchToTitle(driver, 'Lunaric');
  await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  const started = await invoke(driver, 'vm_start', {});
  if (!('ok' in started)) throw new Error(`vm_start: ${JSON.stringify(started)}`);
  await agent.waitForConnections(1, 60000);
  await until('the control plane', async () => (await invoke(driver, 'get_control_status', {})).ok === 'connected');
  await driver.findElement(By.css(`.nav-row[data-pane="${PANE}"]`)).click();

  // The bench's listener: the call's wall-clock time and the state of every
  // row of the payload, by location label.
  const listening = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const bench = window.__usbBench = { events: [], waiters: [] };
    window.__VOREL__.event.listen('usb-devices-changed', (e) => {
      const at = Date.now();
      const states = {};
      for (const d of Array.isArray(e && e.payload) ? e.payload : []) states[d.location_label] = d.state_label;
      bench.events.push({ at, states });
      bench.waiters = bench.waiters.filter((w) => !w());
    }).then(() => done(true), (err) => done(String(err)));`);
  if (listening !== true) throw new Error(`listen: ${listening}`);
  // Resolves with the index of the first page event at `from` or later in
  // which the row at `loc` is in one of `states` (null: no row).
  const pageEvent = (from, loc, states) => driver.executeAsyncScript(`
    const [from, loc, states, done] = arguments;
    const bench = window.__usbBench;
    const probe = () => {
      const i = bench.events.findIndex((e, k) => k >= from && states.includes(e.states[loc] ?? null));
      if (i < 0) return false;
      done(i);
      return true;
    };
    if (!probe()) bench.waiters.push(probe);`, from, loc, states);

  const bed = async (line) => {
    harness.wrapperIo.stdin.write(`${line}\n`);
    const { value, done } = await answers.next();
    if (done) throw new Error(`the test bed ended at "${line}"`);
    if (!/^ok\b/.test(value)) throw new Error(`${line}: ${value}`);
    return value.split(' ').slice(1);
  };

  const PRESENT = ['available', 'attaching', 'attached'];
  const steps = { plug: [], unplug: [] };
  const cursor = { agent: 0, bare: 0, page: 0 };
  let syspath;
  let loc;
  let strays = 0;  // page events in a step before the one measured

  // One step: the command, then everything it should cause; its latencies
  // (ms) go to `steps` unless it is a warm-up step.
  const step = async (kind, counted) => {
    const offset = wallOffsetMs();
    const sent = hr();
    const answer = kind === 'plug'
      ? await bed(`add ${BOARD.name} ${BOARD.vid} ${BOARD.pid} 00 ${BOARD.product}`)
      : await bed(`unplug ${BOARD.name}`);
    if (kind === 'plug') [syspath, loc] = answer;
    const type = kind === 'plug' ? 'device_available' : 'device_gone';
    const agentLine = (l, i) => i >= cursor.agent && l.includes(`"type":"${type}"`) && l.includes(`"loc":"${loc}"`);
    await agent.waitFor(agentLine);
    const agentAt = agent.lines.findIndex(agentLine);
    const bareAt = await bare.next(cursor.bare, kind === 'plug' ? 'add' : 'remove', syspath);
    const rest = SETTLE_MS - nsToMs(hr() - sent);
    if (rest > 0) await delay(rest);
    const firstAt = await pageEvent(cursor.page, loc, kind === 'plug' ? PRESENT : ['gone']);
    // Settled: attached after a plug (the agent's answer applied), gone
    // after an unplug.
    const settledAt = kind === 'plug' ? await pageEvent(firstAt, loc, ['attached']) : firstAt;
    const pageAt = (await driver.executeScript('return window.__usbBench.events[arguments[0]].at', firstAt));
    strays += firstAt - cursor.page;
    cursor.agent = agentAt + 1;
    cursor.bare = bareAt + 1;
    cursor.page = settledAt + 1;
    if (!counted) return;
    steps[kind].push({
      sent: String(sent),
      bare: nsToMs(bare.events[bareAt].ns - sent),
      bareRead: nsToMs(bare.events[bareAt].read - sent),
      agent: nsToMs(agent.times[agentAt] - sent),
      page: pageAt - (nsToMs(sent) + offset),
    });
  };

  let ticks;
  for (let i = 0; i < WARMUP + CYCLES; i++) {
    if (i === WARMUP) ticks = cpuTicks();
    await step('plug', i >= WARMUP);
    await step('unplug', i >= WARMUP);
  }
  const used = cpuTicks().map((t, k) => t - ticks[k]);
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

  const fmt = (x) => x.toFixed(2).padStart(8);
  const row = (label, xs) => console.log(`  ${label.padEnd(32)} p50 ${fmt(percentile(xs, 0.5))}  p99 ${fmt(percentile(xs, 0.99))}  max ${fmt(Math.max(...xs))}`);
  const col = (kind, key) => steps[kind].map((s) => s[key]);
  console.log(`usb hot-plug to the agent and the page, ${CYCLES} plug/unplug cycles of ${BOARD.vid}:${BOARD.pid} `
    + `after ${WARMUP} warm-up cycles, from just before the command to the test bed (ms)`);
  row('bare monitor   add', col('plug', 'bare'));
  row('  read here', col('plug', 'bareRead'));
  row('agent          device_available', col('plug', 'agent'));
  row('page           board present', col('plug', 'page'));
  row('bare monitor   remove', col('unplug', 'bare'));
  row('  read here', col('unplug', 'bareRead'));
  row('agent          device_gone', col('unplug', 'agent'));
  row('page           board gone', col('unplug', 'page'));
  const against = (label, key, floor, target) => {
    for (const kind of ['plug', 'unplug']) {
      const d = percentile(col(kind, key), 0.99) - percentile(col(kind, floor), 0.99);
      console.log(`  ${label.padEnd(30)} ${kind.padEnd(6)} ${fmt(d)} ms (target ${target} ms): ${d <= target ? 'met' : 'MISSED'}`);
    }
  };
  against('agent p99 - bare p99', 'agent', 'bare', 10);
  // Both read by this process, so both carry its own wake-ups.
  against('agent p99 - bare read here p99', 'agent', 'bareRead', 10);
  against('page p99 - bare p99', 'page', 'bare', 50);
  // The same, cycle by cycle: what the program adds to the bare monitor's
  // time for the same uevent.
  console.log('  each step minus its bare monitor time (ms):');
  for (const [key, label] of [['agent', 'agent'], ['page', 'page ']]) {
    for (const kind of ['plug', 'unplug']) row(`${label} - bare, ${kind}`, steps[kind].map((s) => s[key] - s.bare));
  }
  // The agent's line and the bare monitor's line are both read by this
  // process: their difference leaves out this process's own wake-up.
  for (const kind of ['plug', 'unplug']) row(`agent - bare read here, ${kind}`, steps[kind].map((s) => s.agent - s.bareRead));
  if (process.env.USB_BENCH_DUMP) fs.writeFileSync(process.env.USB_BENCH_DUMP, JSON.stringify(steps));
  console.log(`  machine during the cycles: ${os.cpus().length} CPUs ${(100 * used[0] / used[2]).toFixed(0)}% busy, `
    + `${(100 * used[1] / used[2]).toFixed(1)}% stolen; load average ${load} at the end`);
  if (strays) console.log(`  (${strays} page events came before the one measured in their step)`);
} finally {
  for (const name of ['qemu.pid', 'qga.pid']) {
    const file = path.join(vmDir || '/nonexistent', name);
    const p = fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8')) : 0;
    if (p && running(p)) process.kill(p, 'SIGKILL');
  }
  await agent.stop().catch(() => {});
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
  bare.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}
