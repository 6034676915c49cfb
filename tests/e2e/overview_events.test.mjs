// The Overview and Events panes in the real window: the VM is started and
// hibernated with the Overview's buttons (the stand-in CLI starts a real
// QEMU), with the stored VM directory and CLI override of vm_settings.json
// in force from the launch on, and the Events pane shows the log's tail and
// every new line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const FAKE_DOCKER = process.env.FAKE_DOCKER_DIR;
const LIMIT = { timeout: 120000 };

describe('overview and events panes', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let recordFile;
  let artifactDir;

  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l)) : []);
  const text = (id) => driver.findElement(By.id(id)).getText();
  const shown = (id) => driver.findElement(By.id(id)).isDisplayed();
  const eventLines = () => driver.executeScript(
    'return [...document.querySelectorAll("#events-log > *")].map((l) => ({ text: l.textContent, cls: l.className }))');

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'overview-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    artifactDir = path.join(work, 'artifacts');
    fs.mkdirSync(artifactDir);
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\n`);
    const docker = path.join(work, 'docker.json');
    fs.writeFileSync(docker, '[]');
    process.env.PATH = `${FAKE_BIN}:${FAKE_DOCKER}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    process.env.FAKE_DOCKER_STATE = docker;
    process.env.FAKE_DOCKER_LOG = path.join(work, 'docker.log');
    delete process.env.LUNARIC_VM_DIR;
    delete process.env.LUNARIC_REPO_URL;
    await harness.start();
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ vmDirOverride: artifactDir, cliRepoUrl: ' https://repo.example ' }));
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  }, LIMIT);

  after(async () => {
    harness.killLeftoverVm();
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('a stopped VM shows Start only, no facts and the empty metrics text', LIMIT, async () => {
    await until('the state', async () => (await text('overview-vm-label')) === 'Stopped');
    assert.equal(await shown('overview-vm-start'), true);
    for (const id of ['overview-vm-stop', 'overview-vm-pause', 'overview-vm-wake', 'overview-vm-restart', 'overview-vm-terminal']) {
      assert.equal(await shown(id), false, id);
    }
    assert.equal(await shown('overview-vm-facts'), false);
    assert.equal(await text('overview-metrics-empty'), 'Start the VM to see CPU, memory, and disk utilization.');
    assert.equal(await text('overview-containers-empty'), 'No containers running.');
  });

  test('Start on the Overview starts the VM with the stored VM directory and CLI override', LIMIT, async () => {
    await driver.findElement(By.id('overview-vm-start')).click();
    await until('Running', async () => (await text('overview-vm-label')) === 'Running', 60000);
    const start = runs().find((r) => r.args[0] === 'vm' && r.args[1] === 'start');
    assert.ok(start, JSON.stringify(runs()));
    assert.deepEqual(start.args, ['vm', 'start', '--vm-source', artifactDir]);
    assert.equal(start.env.LUNARIC_REPO_URL, 'https://repo.example');
    assert.equal(await shown('overview-vm-pid-fact'), true);
    for (const id of ['overview-vm-pause', 'overview-vm-restart', 'overview-vm-stop', 'overview-vm-terminal']) {
      assert.equal(await shown(id), true, id);
    }
    assert.equal(await shown('overview-vm-start'), false);
  });

  test('Hibernate on the Overview pauses the VM and puts the meters to sleep', LIMIT, async () => {
    await driver.findElement(By.id('overview-vm-pause')).click();
    await until('Hibernated', async () => (await text('overview-vm-label')) === 'Hibernated', 30000);
    assert.equal(await shown('overview-vm-wake'), true);
    assert.equal(await text('overview-vm-line'), 'Wakes automatically when something needs it');
    fs.writeFileSync(path.join(OUT_DIR, 'overview-hibernated.png'), await driver.takeScreenshot(), 'base64');
  });

  test('the Events pane holds the start-up tail and every line since, once each', LIMIT, async () => {
    await driver.findElement(By.css('.nav-row[data-pane="events"]')).click();
    await until('the pane', () => shown('events-log'));
    assert.equal(await shown('events-empty'), false);
    const lines = await eventLines();
    const texts = lines.map((l) => l.text);
    const at = (needle) => texts.findIndex((t) => t.includes(needle));
    assert.ok(at('Lunaric session started') >= 0, texts.join(''));
    assert.ok(at('Starting VM via `lunaric vm start`…') > at('Lunaric session started'), texts.join(''));
    assert.ok(at('vm/info') >= 0, texts.join(''));
    // Each entry once: the backfill and the live stream do not overlap.
    const vmLines = texts.filter((t) => t.includes('Starting VM via `lunaric vm start`…'));
    assert.equal(vmLines.length, 1, texts.join(''));
    // A line logged now arrives live.
    const before = lines.length;
    assert.deepEqual(await invoke(driver, 'vm_wake', {}), { ok: null });
    await until('the wake lines', async () => (await eventLines()).length > before);
    fs.writeFileSync(path.join(OUT_DIR, 'events.png'), await driver.takeScreenshot(), 'base64');
  });

  test('Stop from the Overview ends QEMU', LIMIT, async () => {
    await driver.findElement(By.css('.nav-row[data-pane="overview"]')).click();
    await until('Running again', async () => (await text('overview-vm-label')) === 'Running', 30000);
    await driver.findElement(By.id('overview-vm-stop')).click();
    await until('Stopped', async () => (await text('overview-vm-label')) === 'Stopped', 60000);
    assert.equal(fs.existsSync(path.join(harness.home, '.lunaric/vm/qemu.pid')), false);
  });
});
