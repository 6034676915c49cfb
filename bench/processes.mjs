// What the whole-process benches read of the processes they start, from
// /proc: start times, the tree below a process and the program a
// WebKitWebDriver launched; and when a launched page first painted.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

export const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// The boot time in ms since the epoch. /proc/uptime counts in 10 ms steps,
// rounded down, so the smallest of many readings is the closest (btime in
// /proc/stat is whole seconds).
function bootTimeMs() {
  let best = Infinity;
  for (let i = 0; i < 200; i++) {
    const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
    best = Math.min(best, Date.now() - uptime * 1000);
  }
  return best;
}
const BOOT_MS = bootTimeMs();

// The fields of /proc/<pid>/stat after the command name.
function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// Start of a process, in ms since the epoch (to the clock tick).
export function startedAtMs(pid) {
  return BOOT_MS + (Number(stat(pid)[19]) / ticksPerSecond) * 1000;
}

// The process and every process below it.
export function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (Number(stat(entry)[1]) === out[i]) out.push(Number(entry));
      } catch { /* gone */ }
    }
  }
  return out;
}

// The program the driver launched: the process of that name below it.
export function launched(driverPid, name) {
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

// When the driver's page first painted content, in ms since the epoch;
// polled every 50 ms for at most `limitMs`.
export async function firstPaint(driver, limitMs) {
  for (let waited = 0; waited < limitMs; waited += 50) {
    const at = await driver.executeScript(`
      const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
      return e ? performance.timeOrigin + e.startTime : null;`);
    if (at) return at;
    await delay(50);
  }
  throw new Error(`no first-contentful-paint entry within ${limitMs / 1000} s`);
}
