// Start-up and idle memory of the real program, beside the window shell's own
// demo host and a minimal WebKitGTK window measured the same way.
//
//   node bench/app_startup.mjs <lunaric-desktop> <vorel-demo> <stand-in bin dir> <minimal_webkit>
//
// Start-up: from the process's start (its start time in /proc) to the main
// page's first contentful paint (the page's Paint Timing entry), each program
// launched by WebKitWebDriver under Xvfb (STARTUP_LAUNCHES=0 leaves it out).
// Memory: the program and the minimal window (one window, one small page),
// each launched on its own as a user would, one after the other, each under
// an X server and session bus of its own; after IDLE_SECONDS (30) of idle, the
// resident and proportional set sizes of the program and every process below
// it (WebKit's web and network processes), and the ratio of the two PSS sums.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { Harness, delay } from '../tests/e2e/harness.mjs';
import { firstPaint, launched, startedAtMs, ticksPerSecond, tree } from './processes.mjs';

const [APP, DEMO, FAKE_BIN, MINIMAL] = process.argv.slice(2);
const LAUNCHES = Number(process.env.STARTUP_LAUNCHES ?? 5);
const IDLE_MS = Number(process.env.IDLE_SECONDS || 30) * 1000;

function kib(pid, file, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function measure(binary, name) {
  const harness = new Harness();
  await harness.start();
  try {
    const times = [];
    for (let i = 0; i < LAUNCHES; i++) {
      const driver = await harness.session(binary);
      const pid = launched(harness.driver.pid, name);
      times.push((await firstPaint(driver, 10000)) - startedAtMs(pid));
      await driver.quit();
    }
    return times.slice(1); // the first launch fills the page cache
  } finally {
    await harness.stop();
  }
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// Sends `signal` to each process still there.
function signalAll(pids, signal) {
  for (const p of pids) {
    try { process.kill(p, signal); } catch { /* gone */ }
  }
}

// Launches `argv` on an X server and session bus of its own (a fresh
// harness: what an earlier program left on the bus, such as the
// accessibility services WebKit starts, would change the figures), waits
// IDLE_MS, and reads the memory of its process tree; then ends the tree.
async function idleMemory(argv) {
  const harness = new Harness();
  await harness.start();
  const proc = spawn(argv[0], argv.slice(1), { env: harness.env, stdio: ['ignore', 'ignore', harness.logFd] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  let pids = [];
  try {
    await delay(IDLE_MS);
    if (proc.exitCode !== null) throw new Error(`${argv[0]} ended early with status ${proc.exitCode}`);
    pids = tree(proc.pid);
    const each = pids.map((p) => ({
      name: comm(p),
      rssMiB: kib(p, 'status', 'VmRSS') / 1024,
      pssMiB: kib(p, 'smaps_rollup', 'Pss') / 1024,
    }));
    return {
      processes: each,
      rssMiB: each.reduce((s, p) => s + p.rssMiB, 0),
      pssMiB: each.reduce((s, p) => s + p.pssMiB, 0),
    };
  } finally {
    signalAll(pids.length ? pids : [proc.pid], 'SIGTERM');
    const ended = await Promise.race([exited.then(() => true), delay(10000).then(() => false)]);
    if (!ended) signalAll([proc.pid, ...pids], 'SIGKILL');
    await delay(500);
    signalAll(pids, 'SIGKILL'); // web processes left behind, if any
    await harness.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The stand-in CLI is the one the program finds; no login shell reorders PATH.
process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
process.env.SHELL = '/bin/false';

if (LAUNCHES > 1) {
  const demo = await measure(DEMO, 'vorel-demo');
  const app = await measure(APP, 'lunaric-desktop');
  const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  console.log(`start-up to first contentful paint (ms, ${LAUNCHES - 1} launches after one warm-up, clock tick ${1000 / ticksPerSecond} ms):`);
  console.log(`  lunaric-desktop  median ${median(app).toFixed(0)}  [${fmt(app)}]`);
  console.log(`  vorel-demo       median ${median(demo).toFixed(0)}  [${fmt(demo)}]`);
  console.log(`  ratio ${(median(app) / median(demo)).toFixed(2)}x`);
}

const m = { floor: await idleMemory([MINIMAL, '--idle']), app: await idleMemory([APP]) };
const line = (label, t) => {
  console.log(`  ${label.padEnd(16)} PSS ${t.pssMiB.toFixed(1)} MiB, RSS ${t.rssMiB.toFixed(1)} MiB in ${t.processes.length} processes`);
  console.log(`    ${t.processes.map((p) => `${p.name} ${p.pssMiB.toFixed(1)}`).join(', ')}`);
};
console.log(`idle memory after ${IDLE_MS / 1000} s, each process tree (PSS MiB per process):`);
line('lunaric-desktop', m.app);
line('minimal window', m.floor);
console.log(`  PSS ratio ${(m.app.pssMiB / m.floor.pssMiB).toFixed(2)}x the minimal window`);
