// The development VM driven from the real window: the stand-in CLI starts a
// real QEMU (no guest, a host qemu-ga beside it), the page hibernates, wakes
// and stops it through the commands, and every state change and log line
// comes back as an event. Containers come from the docker stand-in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, inPage, invoke, running, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const FAKE_DOCKER = process.env.FAKE_DOCKER_DIR;
const LIMIT = { timeout: 120000 };

// Alive and not a zombie that nobody has collected.
// Starts collecting "vm-state-changed" and "event-logged" in the page.
async function collectEvents(driver) {
  await inPage(driver, async (done) => {
    const api = window.__VOREL__;
    window.__vm = { states: [], logs: [], logKeys: [] };
    await api.event.listen('vm-state-changed', (e) => window.__vm.states.push(e.payload));
    await api.event.listen('event-logged', (e) => {
      window.__vm.logs.push(e.payload);
      // The key order as the page sees it (WebDriver's transfer loses it).
      window.__vm.logKeys.push(Object.keys(e.payload).join(','));
    });
    done(true);
  });
}

async function seen(driver) {
  return driver.executeScript('return window.__vm');
}

// Waits until the page has received a state of `kind`; returns it.
async function waitForState(driver, kind, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const { states, logs } = await seen(driver);
    const hit = states.find((s) => s.kind === kind);
    if (hit) return hit;
    if (Date.now() > deadline) {
      throw new Error(`no "${kind}" state; saw ${JSON.stringify(states)}; log ${JSON.stringify(logs.map((l) => l.message))}`);
    }
    await delay(100);
  }
}

async function clearStates(driver) {
  await driver.executeScript('window.__vm.states = []');
}

describe('development VM', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let pid;
  let dockerDir;

  before(async () => {
    // The driver hands its own environment to the program it launches: the
    // stand-ins and their files must be set before it starts.
    dockerDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vm-e2e-docker-'));
    const state = path.join(dockerDir, 'state.json');
    fs.writeFileSync(state, JSON.stringify([{
      ID: 'c0ffee0123456789abcdef', Names: 'sdk-build', Image: 'lunaric/sdk:1.4',
      Status: 'Up 3 minutes', CreatedAt: '2026-12-13 09:15:02 +0000 UTC',
      Labels: 'org.lunaric.target=rpi4,other=1',
    }]));
    process.env.PATH = `${FAKE_BIN}:${FAKE_DOCKER}:${process.env.PATH}`;
    // No login shell: its PATH would come first and could hold a real docker.
    process.env.SHELL = '/bin/false';
    process.env.FAKE_DOCKER_STATE = state;
    process.env.FAKE_DOCKER_LOG = path.join(dockerDir, 'docker.log');
    await harness.start();
    driver = await harness.session(APP);
    await collectEvents(driver);
  }, LIMIT);

  after(async () => {
    // Whatever happened, neither QEMU nor its guest agent outlives the suite.
    harness.killOwn(pid);
    harness.killLeftoverVm();
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (dockerDir) fs.rmSync(dockerDir, { recursive: true, force: true });
  }, LIMIT);

  test('starts stopped; hibernating or waking a stopped VM is refused', LIMIT, async () => {
    assert.deepEqual(await invoke(driver, 'get_vm_state_view', {}), { ok: { kind: 'stopped', label: 'Stopped' } });
    assert.deepEqual(await invoke(driver, 'vm_pause', {}), { err: 'VM is not running' });
    assert.deepEqual(await invoke(driver, 'vm_wake', {}), { err: 'VM is not hibernated' });
    assert.deepEqual(await invoke(driver, 'get_vm_metrics', {}), { ok: null });
  });

  test('start runs the CLI and the page follows the VM to running', LIMIT, async () => {
    // The sidebar's Start button.
    await driver.findElement(By.id('sidebar-vm-start')).click();
    const state = await waitForState(driver, 'running');
    await until('the page to show it', async () => (await driver.findElement(By.id('sidebar-vm-title')).getText()) === 'VM Running');
    assert.equal(await driver.findElement(By.id('sidebar-vm-start')).isDisplayed(), false);
    assert.equal(await driver.findElement(By.id('sidebar-vm-stop')).isDisplayed(), true);
    assert.equal(await driver.findElement(By.id('sidebar-vm-pause')).isDisplayed(), true);
    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, 'vm-running.png'), await driver.takeScreenshot(), 'base64');
    pid = state.pid;
    assert.equal(state.label, 'Running');
    assert.match(state.started_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
    assert.ok(running(pid), `QEMU ${pid} runs`);
    const pidFile = path.join(harness.home, '.lunaric/vm/qemu.pid');
    assert.equal(Number(fs.readFileSync(pidFile, 'utf8').trim()), pid);
    const { states, logs, logKeys } = await seen(driver);
    assert.ok(states.some((s) => s.kind === 'starting'), JSON.stringify(states));
    const messages = logs.map((l) => l.message);
    const begun = messages.indexOf('Starting VM via `lunaric vm start`…');
    const ended = messages.findIndex((m) => m.startsWith('vm start: '));
    assert.ok(begun >= 0 && ended > begun, JSON.stringify(messages));
    for (const keys of logKeys) assert.equal(keys, 'id,timestamp,category,level,message');
    for (const l of logs.slice(begun)) assert.equal(l.category, 'vm');
    assert.deepEqual(await invoke(driver, 'vm_start', {}), { ok: null }, 'a second start is harmless');
  });

  test('metrics and containers answer from the real guest agent and docker', LIMIT, async () => {
    const metrics = await until('a metrics snapshot', async () => (await invoke(driver, 'get_vm_metrics', {})).ok);
    assert.equal(metrics.hostname, os.hostname());
    const list = await until('the container list', async () => {
      const r = await invoke(driver, 'list_containers', {});
      return r.ok && r.ok.length ? r.ok : null;
    });
    assert.equal(list[0].short_id, 'c0ffee012345');
    assert.equal(list[0].lunaric_target, 'rpi4');
    assert.deepEqual(await invoke(driver, 'kill_container', { id: list[0].id }), { ok: null });
    const rm = fs.readFileSync(process.env.FAKE_DOCKER_LOG, 'utf8').split('\n').filter(Boolean)
      .map((l) => JSON.parse(l)).filter((e) => e.args && e.args.includes('rm'));
    assert.deepEqual(rm.at(-1).args.slice(-4), ['rm', '-f', '--', list[0].id]);
  });

  test('hibernate and wake go straight to QEMU', LIMIT, async () => {
    await clearStates(driver);
    assert.deepEqual(await invoke(driver, 'vm_pause', {}), { ok: null });
    const hibernated = await waitForState(driver, 'paused');
    assert.deepEqual(hibernated, { kind: 'paused', label: 'Hibernated', pid, started_at: hibernated.started_at });
    assert.deepEqual(await invoke(driver, 'vm_pause', {}), { err: 'VM is not running' });
    await clearStates(driver);
    assert.deepEqual(await invoke(driver, 'vm_wake', {}), { ok: null });
    const woken = await waitForState(driver, 'running');
    assert.equal(woken.pid, pid);
    assert.equal(woken.started_at, hibernated.started_at, 'the start time is carried through hibernation');
    const messages = (await seen(driver)).logs.map((l) => l.message);
    assert.ok(messages.includes('Hibernating VM via QMP stop (user-requested)'));
    assert.ok(messages.includes('Waking hibernated VM via QMP cont'));
  });

  test('stop ends QEMU and the log is in the recent events', LIMIT, async () => {
    await clearStates(driver);
    assert.deepEqual(await invoke(driver, 'vm_stop', {}), { ok: null });
    await waitForState(driver, 'stopped');
    await until('QEMU to end', async () => !running(pid), 10000);
    assert.deepEqual(await invoke(driver, 'get_vm_state_view', {}), { ok: { kind: 'stopped', label: 'Stopped' } });
    const recent = (await invoke(driver, 'get_recent_events', {})).ok.map((e) => e.message);
    const logged = (await seen(driver)).logs.map((l) => l.message);
    assert.ok(logged.includes('Stopping VM via `lunaric vm stop`…'), JSON.stringify(logged));
    for (const m of logged) assert.ok(recent.includes(m), `"${m}" is in the recent events`);
    const log = fs.readFileSync(path.join(harness.home, '.local/state/lunaric/events.log'), 'utf8');
    assert.ok(log.includes('Stopping VM via `lunaric vm stop`…'), 'written to events.log');
  });
});
