// Throughput of the serial pop-out window in the real program: how fast a
// board's output reaches the window's terminal, against the line rate of
// 921600 baud (92,160 bytes/s).
//
//   node bench/serial_popout.mjs <lunaric-desktop> <stand-in bin dir>
//
// The program runs under WebKitWebDriver and Xvfb (tests/e2e/harness.mjs)
// with the CLI stand-in on PATH. A socat pair of pseudo-terminals stands
// for the board's adapter: the main page opens the pop-out on its near end
// with `open_serial_monitor_window`, and the rate is set to 921600 in the
// pop-out's picker as a person would (pseudo-terminals ignore it). In the
// pop-out, the bench adds a listener of its own for "serial-monitor-bytes"
// through window.__VOREL__.event.listen, beside the page's: it counts the
// device's bytes, and a worker of the bench counts every ESC "c" in them
// (0x1b 0x63, the reset a forwarder sends after losing output; the written
// lines hold no ESC).
//
// Each round (SERIAL_POPOUT_ROUNDS, 3) writes SERIAL_POPOUT_MIB (64) MiB of
// numbered printable lines, the last a marker unique to the round, into the
// far end with `cat`, and is timed from the start of the write:
// - written: `cat` has written every byte into the pseudo-terminal;
// - events in: the listener has counted every byte;
// - shown: the marker is on the terminal's screen. Bytes per second at the
//   page are the bytes over this time.
// A round shows all of it when every byte came, no ESC "c" came, the page
// dropped nothing (it tells drops on its console) and xterm.js threw no
// write away (it throws while more than 50 MB wait in it; the page's event
// handler then logs the error, which the bench counts). Beside the figures:
// how many scripts brought the events, how long the page's timers (in which
// xterm.js parses) were held off while they came, and the processor time of
// the program and its web processes in the round. A round gives up when no
// byte came and the screen did not move for 15 s, or after
// SERIAL_POPOUT_LIMIT_S (600) seconds.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Harness, delay, invoke, switchToTitle, until } from '../tests/e2e/harness.mjs';

const [APP, FAKE_BIN] = process.argv.slice(2);
const MIB = Number(process.env.SERIAL_POPOUT_MIB || 64);
const ROUNDS = Number(process.env.SERIAL_POPOUT_ROUNDS || 3);
const LIMIT_MS = Number(process.env.SERIAL_POPOUT_LIMIT_S || 600) * 1000;
const STILL_MS = 15000;
const BAUD = 921600;
const LINE_RATE = BAUD / 10; // bytes/s: 8 data bits, a start and a stop bit

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

function tree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = Number(stat(entry)[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) || []));
  return out;
}

// Processor seconds (user + system) of the program and its WebKit processes
// below the driver, by "name pid".
function cpuByProcess(driverPid) {
  const out = {};
  for (const pid of tree(driverPid).slice(1)) {
    const name = comm(pid);
    if (!/^(lunaric-desktop|WebKitWebProces|WebKitNetworkPr)/.test(name)) continue;
    try {
      const s = stat(pid);
      out[`${name} ${pid}`] = (Number(s[11]) + Number(s[12])) / ticksPerSecond;
    } catch { /* gone */ }
  }
  return out;
}

function cpuSpent(before, after) {
  const out = {};
  for (const [name, s] of Object.entries(after)) out[name] = s - (before[name] || 0);
  return out;
}

// `bytes` bytes of numbered printable lines, CR LF ended, into `file`.
function writeLines(file, bytes) {
  const fd = fs.openSync(file, 'w');
  try {
    let left = bytes;
    let n = 0;
    while (left > 0) {
      let text = '';
      while (text.length < 1 << 20) {
        text += `${String(n++).padStart(8, '0')} serial pop-out bench: the quick brown fox jumps over the lazy dog 0123456789\r\n`;
      }
      const chunk = Buffer.from(text.slice(0, Math.min(left, text.length)), 'latin1');
      if (chunk.length === left && left >= 2) chunk.write('\r\n', left - 2, 'latin1');
      fs.writeSync(fd, chunk);
      left -= chunk.length;
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Installed in the pop-out's page: the bench's listener and counters. The
// listener only counts (the bytes from the base64's length) and hands the
// payloads, one message per script of events, to a worker that decodes them
// and looks for ESC "c", so the bench takes little from the page's thread.
const PROBE = `
  const done = arguments[arguments.length - 1];
  const p = window.__serialBench = { path: arguments[0], target: Infinity, marker: null };
  p.restart = (target, marker) => {
    Object.assign(p, {
      target, marker, bytes: 0, events: 0, scripts: 0, doneAt: 0, shownAt: 0, changedAt: 0, timerGap: 0,
      errors: 0, discards: 0, pageDrops: 0,
    });
    scan('restart');
  };
  const error = console.error.bind(console);
  console.error = (...args) => {
    p.errors++;
    if (args.some((a) => String((a && a.message) || a).includes('discarded'))) p.discards++;
    error(...args);
  };
  const warn = console.warn.bind(console);
  console.warn = (...args) => {
    for (const a of args) {
      const m = /output dropped: (\\d+) bytes/.exec(String(a));
      if (m) p.pageDrops += Number(m[1]);
    }
    warn(...args);
  };

  // The ESC "c" count, over the payloads in order (also across two of them).
  const scanner = () => {
    let prev = -1;
    let resets = 0;
    const decode = typeof Uint8Array.fromBase64 === 'function'
      ? (b64) => Uint8Array.fromBase64(b64)
      : (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    return (message) => {
      if (message === 'restart') {
        prev = -1;
        resets = 0;
        return undefined;
      }
      if (message === 'report') return resets;
      for (const b64 of message) {
        const bytes = decode(b64);
        if (!bytes.length) continue;
        if (prev === 0x1b && bytes[0] === 0x63) resets++;
        for (let at = bytes.indexOf(0x1b); at >= 0; at = bytes.indexOf(0x1b, at + 1)) {
          if (bytes[at + 1] === 0x63) resets++;
        }
        prev = bytes[bytes.length - 1];
      }
      return undefined;
    };
  };
  let scan;
  let reported = null;
  try {
    const source = 'const handle = (' + scanner + ')();'
      + 'onmessage = (m) => { const r = handle(m.data); if (r !== undefined) postMessage(r); };';
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    worker.onmessage = (m) => { if (reported) reported(m.data); };
    scan = (message) => worker.postMessage(message);
    p.resets = () => new Promise((resolve) => { reported = resolve; worker.postMessage('report'); });
  } catch {
    const handle = scanner();
    scan = handle;
    p.resets = () => Promise.resolve(handle('report'));
  }

  // The terminal's screen, looked at until the round's marker is on it.
  let screen = '';
  const watch = () => {
    const rows = document.querySelector('#sm-term .xterm-rows');
    const now = rows ? rows.textContent : '';
    if (now !== screen) {
      screen = now;
      p.changedAt = Date.now();
    }
    if (p.marker && !p.shownAt && now.includes(p.marker)) p.shownAt = Date.now();
    setTimeout(watch, p.doneAt && !p.shownAt ? 5 : 100);
  };
  watch();
  // How long the page's timers (the terminal parses in them) were held off
  // while events came.
  let tickAt = 0;
  const tick = () => {
    const now = performance.now();
    if (tickAt && p.events && !p.doneAt) p.timerGap = Math.max(p.timerGap, now - tickAt);
    tickAt = now;
    setTimeout(tick, 0);
  };
  tick();

  let payloads = null;
  window.__VOREL__.event.listen('serial-monitor-bytes', (e) => {
    const payload = e && e.payload;
    if (!payload || payload.path !== p.path || typeof payload.b64 !== 'string') return;
    const b64 = payload.b64;
    const pad = b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0;
    p.bytes += Math.floor(((b64.length - pad) * 3) / 4);
    p.events++;
    if (!payloads) {
      // The first of a script's events: the rest of them come before this.
      payloads = [];
      p.scripts++;
      queueMicrotask(() => {
        scan(payloads);
        payloads = null;
      });
    }
    payloads.push(b64);
    if (p.bytes >= p.target && !p.doneAt) p.doneAt = Date.now();
  }).then(() => done(null), (err) => done(String(err)));`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'serial-popout-bench-'));
const device = path.join(work, 'ttyUSB0');
const peer = path.join(work, 'peer');
const body = path.join(work, 'lines');
const title = `Serial Monitor \u2014 ${device}`;

// The stand-in CLI is the one the program finds; no login shell reorders PATH.
process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
process.env.SHELL = '/bin/false';

const harness = new Harness();
let socat = null;
let driver = null;
const rounds = [];
try {
  const total = MIB * (1 << 20);
  const markerLength = 'serial-popout-end-0-0123456789abcdef\r\n'.length;
  writeLines(body, total - markerLength);

  await harness.start();
  socat = spawn('socat', [`pty,raw,echo=0,link=${device}`, `pty,raw,echo=0,link=${peer}`], { stdio: 'ignore' });
  await until('the socat pair', () => fs.existsSync(device) && fs.existsSync(peer), 10000);
  driver = await harness.session(APP);
  const mainHandle = await switchToTitle(driver, 'Lunaric');
  const opened = await invoke(driver, 'open_serial_monitor_window', { path: device });
  if (!('ok' in opened)) throw new Error(`open_serial_monitor_window: ${opened.err}`);
  await until('the pop-out window', async () => {
    try {
      return await switchToTitle(driver, title);
    } catch {
      return null;
    }
  });
  await until('the monitor connected', () => driver.executeScript(
    'return document.getElementById("sm-pill").textContent === "connected"'));
  // The rate, picked in the header as a person would.
  await driver.executeScript(`
    const select = document.getElementById('sm-baud');
    select.value = '${BAUD}';
    select.dispatchEvent(new Event('change'));`);
  const failed = await driver.executeAsyncScript(PROBE, device);
  if (failed) throw new Error(`the bench's listener: ${failed}`);
  const popHandle = await driver.getWindowHandle();
  await driver.switchTo().window(mainHandle);
  const monitors = (await invoke(driver, 'list_serial_monitors', {})).ok;
  if (!monitors || monitors.length !== 1 || monitors[0].baud !== BAUD) {
    throw new Error(`the monitor is not at ${BAUD} baud: ${JSON.stringify(monitors)}`);
  }
  await driver.switchTo().window(popHandle);

  for (let round = 1; round <= ROUNDS; round++) {
    const marker = `serial-popout-end-${round}-${crypto.randomBytes(8).toString('hex')}`;
    const markerFile = path.join(work, 'marker');
    fs.writeFileSync(markerFile, `${marker}\r\n`, 'latin1');
    const size = fs.statSync(body).size + fs.statSync(markerFile).size;
    await driver.executeScript('window.__serialBench.restart(arguments[0], arguments[1])', size, marker);
    await delay(500); // what was on its way before the round
    const cpuBefore = cpuByProcess(harness.driver.pid);
    const out = fs.openSync(peer, 'w');
    const t0 = Date.now();
    const writer = spawn('cat', [body, markerFile], { stdio: ['ignore', out, 'inherit'] });
    fs.closeSync(out);
    let writtenAt = 0;
    writer.once('exit', () => { writtenAt = Date.now(); });
    let p = null;
    let lastBytes = 0;
    let movedAt = t0;
    const deadline = t0 + LIMIT_MS;
    for (;;) {
      p = await driver.executeScript(`
        const { restart, resets, ...figures } = window.__serialBench;
        return figures;`);
      if (p.shownAt || Date.now() > deadline) break;
      // No byte came and the screen did not move for a while: the marker is
      // not coming (thrown away on its way).
      if (p.bytes !== lastBytes) {
        lastBytes = p.bytes;
        movedAt = Date.now();
      }
      if (Date.now() - Math.max(movedAt, p.changedAt) > STILL_MS) break;
      await delay(250);
    }
    const cpu = cpuSpent(cpuBefore, cpuByProcess(harness.driver.pid));
    if (!writtenAt) writer.kill('SIGKILL');
    // The page tells what it dropped a second after it dropped it.
    await delay(1200);
    const after = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const p = window.__serialBench;
      p.resets().then((resets) => done({ resets, pageDrops: p.pageDrops }));`);
    const r = {
      round,
      size,
      ...p,
      ...after,
      written: writtenAt ? (writtenAt - t0) / 1000 : NaN,
      came: p.doneAt ? (p.doneAt - t0) / 1000 : NaN,
      shown: p.shownAt ? (p.shownAt - t0) / 1000 : NaN,
      cpu,
    };
    rounds.push(r);
    if (!p.shownAt) {
      const why = Date.now() > deadline ? `within ${LIMIT_MS / 1000} s` : `after the screen was still for ${STILL_MS / 1000} s`;
      console.log(`round ${round}: the marker was not shown ${why} (${p.bytes} of ${size} bytes at the listener)`);
      break;
    }
  }
} finally {
  if (socat) socat.kill('SIGTERM');
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
  fs.rmSync(work, { recursive: true, force: true });
}

const rate = (r) => r.size / r.shown;
const cpuText = (cpu) => Object.entries(cpu).sort((a, b) => b[1] - a[1]).map(([n, t]) => `${n} ${t.toFixed(1)}`).join(', ');
console.log(`serial pop-out throughput, ${MIB} MiB of printable lines through a socat pair into the real program's `
  + `pop-out (xterm.js), monitor at ${BAUD} baud, ${rounds.length} rounds`);
for (const r of rounds) {
  r.whole = r.bytes >= r.size && !r.pageDrops && !r.discards && !r.resets;
  console.log(`  round ${r.round}: written ${r.written.toFixed(2)} s  events in ${r.came.toFixed(2)} s  `
    + `shown ${r.shown.toFixed(2)} s  ${(rate(r) / (1 << 20)).toFixed(2)} MiB/s  ${(rate(r) / LINE_RATE).toFixed(1)} x line rate  `
    + `ESC c ${r.resets}  ${r.whole ? 'all of it shown' : `NOT all shown: ${r.bytes} of ${r.size} bytes came, `
      + `${r.pageDrops} dropped by the page, ${r.discards} writes discarded by xterm`}`);
  console.log(`    ${r.events} events in ${r.scripts} scripts, the page's timers held off up to ${r.timerGap.toFixed(0)} ms `
    + `while they came; processor s: ${cpuText(r.cpu)}`);
}
const whole = rounds.filter((r) => r.shown > 0 && r.whole);
if (whole.length) {
  const best = whole.reduce((a, b) => (rate(b) > rate(a) ? b : a));
  console.log(`  best round that showed all of it: ${rate(best).toFixed(0)} bytes/s at the page, `
    + `${(rate(best) / LINE_RATE).toFixed(1)} x the ${BAUD}-baud line rate (${LINE_RATE} bytes/s; target 20 x)`);
} else {
  console.log('  no round showed all of it');
}
console.log(`  ESC c resets seen in all rounds: ${rounds.reduce((n, r) => n + r.resets, 0)} (target 0)`);
