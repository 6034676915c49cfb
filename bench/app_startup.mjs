// Start-up and idle memory of the real program, beside the window shell's own
// demo host measured the same way.
//
//   node bench/app_startup.mjs <lunaric-desktop> <vorel-demo> <stand-in bin dir>
//
// Start-up: from the process's start (its start time in /proc) to the main
// page's first contentful paint (the page's Paint Timing entry), each program
// launched by WebKitWebDriver under Xvfb. Memory: after 60 s of idle, the
// resident and proportional set sizes of the program and every process below
// it (WebKit's web and network processes).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { Harness, delay } from '../tests/e2e/harness.mjs';

const [APP, DEMO, FAKE_BIN] = process.argv.slice(2);
const LAUNCHES = Number(process.env.STARTUP_LAUNCHES || 5);
const IDLE_MS = Number(process.env.IDLE_SECONDS || 60) * 1000;

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const bootTimeMs = Number(/^btime (\d+)/m.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// Start of a process, in ms since the epoch (to the clock tick).
function startedAtMs(pid) {
  return bootTimeMs + (Number(stat(pid)[19]) / ticksPerSecond) * 1000;
}

function children(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (Number(stat(entry)[1]) === pid) out.push(Number(entry));
    } catch { /* gone */ }
  }
  return out;
}

function tree(pid) {
  return [pid, ...children(pid).flatMap(tree)];
}

// The program the driver launched: its child of that name.
function launched(driverPid, name) {
  const pid = tree(driverPid).find((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === name.slice(0, 15);
    } catch {
      return false;
    }
  });
  if (!pid) throw new Error(`${name} not found under the driver`);
  return pid;
}

function kib(pid, file, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function firstPaint(driver) {
  for (let i = 0; i < 200; i++) {
    const at = await driver.executeScript(`
      const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
      return e ? performance.timeOrigin + e.startTime : null;`);
    if (at) return at;
    await delay(50);
  }
  throw new Error('no first-contentful-paint entry');
}

async function measure(binary, name, { idle = false } = {}) {
  const harness = new Harness();
  await harness.start();
  try {
    const times = [];
    let memory;
    for (let i = 0; i < LAUNCHES; i++) {
      const driver = await harness.session(binary);
      const pid = launched(harness.driver.pid, name);
      times.push((await firstPaint(driver)) - startedAtMs(pid));
      if (idle && i === LAUNCHES - 1) {
        await delay(IDLE_MS);
        const pids = tree(pid);
        memory = {
          processes: pids.map((p) => fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim()),
          rssMiB: pids.reduce((s, p) => s + kib(p, 'status', 'VmRSS'), 0) / 1024,
          pssMiB: pids.reduce((s, p) => s + kib(p, 'smaps_rollup', 'Pss'), 0) / 1024,
        };
      }
      await driver.quit();
    }
    return { times: times.slice(1), memory }; // the first launch fills the page cache
  } finally {
    await harness.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The stand-in CLI is the one the program finds; no login shell reorders PATH.
process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
process.env.SHELL = '/bin/false';

const demo = await measure(DEMO, 'vorel-demo');
const app = await measure(APP, 'lunaric-desktop', { idle: true });
const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
console.log(`start-up to first contentful paint (ms, ${LAUNCHES - 1} launches after one warm-up, clock tick ${1000 / ticksPerSecond} ms):`);
console.log(`  lunaric-desktop  median ${median(app.times).toFixed(0)}  [${fmt(app.times)}]`);
console.log(`  vorel-demo       median ${median(demo.times).toFixed(0)}  [${fmt(demo.times)}]`);
console.log(`  ratio ${(median(app.times) / median(demo.times)).toFixed(2)}x`);
const m = app.memory;
console.log(`idle after ${IDLE_MS / 1000} s, lunaric-desktop and its ${m.processes.length - 1} child processes (${m.processes.join(', ')}):`);
console.log(`  RSS ${m.rssMiB.toFixed(1)} MiB, PSS ${m.pssMiB.toFixed(1)} MiB`);
