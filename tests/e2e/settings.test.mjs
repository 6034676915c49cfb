// The Settings pane in the real window: the VM's size changed with the
// sliders reaches the stand-in CLI's configuration and vm_settings.json, the
// projects location is chosen in the native folder dialog, a CLI override
// and the CLI binary are typed in, and each is shown again after a fresh
// read. The stand-in CLI keeps its VM configuration in its own file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, answerFolderDialog, delay, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };

describe('settings pane', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let settingsFile;
  let recordFile;

  const stored = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  const cliConfig = () => JSON.parse(fs.readFileSync(path.join(harness.home, '.lunaric/fake-cli/vm-config.json'), 'utf8'));
  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args) : []);
  const text = (id) => driver.findElement(By.id(id)).getText();
  const value = (id) => driver.findElement(By.id(id)).getAttribute('value');

  async function openSettings() {
    await driver.findElement(By.css('.nav-row[data-pane="settings"]')).click();
  }

  // A person's way to move a slider by steps: the arrow keys (sending keys
  // focuses it first).
  async function nudge(id, key, times) {
    const slider = driver.findElement(By.id(id));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', slider);
    for (let i = 0; i < times; i += 1) await slider.sendKeys(key);
  }


  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'settings-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\n`);
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    delete process.env.LUNARIC_REPO_URL;
    await harness.start();
    settingsFile = path.join(harness.home, '.config/lunaric/vm_settings.json');
    // Members of other parts of the program must survive every write.
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
    fs.writeFileSync(settingsFile, JSON.stringify({ agent: { provider: 'local' }, externalProjects: ['/a', '/b'] }));
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('shows the CLI\'s VM size, the host, the paths and the tool server', LIMIT, async () => {
    await openSettings();
    await until('the CPU count', async () => (await text('settings-vm-cpus-value')) === '4');
    assert.equal(await value('settings-vm-cpus'), '4');
    assert.equal(await text('settings-vm-memory-value'), '4 GiB');
    assert.match(await text('settings-vm-host'), /^Host: \d+ logical cores · \d+ GiB RAM\. Zone colours scale to your machine\.$/);
    assert.equal(await text('settings-external-projects'), '2');
    assert.equal(await text('settings-settings-file'), settingsFile);
    assert.equal(await text('settings-mcp-url'), `http://127.0.0.1:${harness.mcpPort}/mcp`);
    // Apply waits for a running VM.
    assert.equal(await driver.findElement(By.id('settings-vm-apply')).isEnabled(), false);
  });

  test('the CPU and memory sliders store their values in the CLI and the settings file', LIMIT, async () => {
    await nudge('settings-vm-cpus', Key.ARROW_RIGHT, 2);
    await nudge('settings-vm-memory', Key.ARROW_RIGHT, 1);
    assert.equal(await text('settings-vm-cpus-value'), '6');
    assert.equal(await text('settings-vm-memory-value'), '4.5 GiB');
    await until('both stored', () => fs.existsSync(settingsFile) && stored().cpus === 6 && stored().memoryMiB === 4608);
    assert.equal(cliConfig()['runtime.cpus'], 6);
    assert.ok(runs().some((a) => a.join(' ') === 'vm config set runtime.cpus 6'), JSON.stringify(runs()));
    assert.ok(runs().some((a) => a.join(' ') === 'vm config set runtime.memory_mib 4608'), JSON.stringify(runs()));
    // The rest of the file is as it was, and the file is the user's alone.
    assert.deepEqual(stored().agent, { provider: 'local' });
    assert.deepEqual(stored().externalProjects, ['/a', '/b']);
    assert.equal(fs.statSync(settingsFile).mode & 0o777, 0o600);
    // A fresh read shows what the CLI now holds.
    await openSettings();
    // The two values may be drawn apart: wait for both.
    await until('the read', async () => (await text('settings-vm-cpus-value')) === '6'
      && (await text('settings-vm-memory-value')) === '4.5 GiB');
  });

  test('a CPU count the CLI refuses shows on the card, and the slider goes back to what is stored', LIMIT, async () => {
    const scenario = path.join(work, 'scenario');
    fs.writeFileSync(scenario, `set record ${recordFile}\nset config.set.exit 1\n`);
    const cardError = () => driver.executeScript(`
      const line = document.getElementById('settings-vm-card-error');
      return line && !line.hidden ? line.textContent : null;`);
    await nudge('settings-vm-cpus', Key.ARROW_RIGHT, 1);
    await until('the card\'s error line', async () => (await cardError())?.startsWith('VM CPU set failed: '));
    await until('the slider back at 6', async () => (await text('settings-vm-cpus-value')) === '6');
    assert.equal(await value('settings-vm-cpus'), '6');
    assert.equal(stored().cpus, 6);
    assert.equal(cliConfig()['runtime.cpus'], 6);
    // The next thing done on the card takes the line away.
    fs.writeFileSync(scenario, `set record ${recordFile}\n`);
    await driver.findElement(By.css('#settings-vm-card .card-title')).click();
    assert.equal(await cardError(), null);
  });

  test('the projects location is chosen in the folder dialog, stored and shown', LIMIT, async () => {
    const chosen = path.join(harness.home, 'My Projects');
    fs.mkdirSync(chosen);
    const choose = driver.findElement(By.id('settings-projects-location-choose'));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', choose);
    await choose.click();
    await answerFolderDialog(harness, 'Choose projects location', chosen);
    await until('stored', () => stored().projectsLocation === chosen);
    await until('shown', async () => (await text('settings-projects-location')).includes(chosen));
    assert.equal(await driver.findElement(By.id('settings-projects-location-reset')).isDisplayed(), true);
  });

  test('a CLI override typed in is stored and shown after a fresh read', LIMIT, async () => {
    const field = driver.findElement(By.id('settings-cli-cliRepoUrl'));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', field);
    await field.click();
    await field.sendKeys('https://repo.example/lunaric');
    await until('stored', () => stored().cliRepoUrl === 'https://repo.example/lunaric');
    await driver.findElement(By.id('settings-mcp-url')).click(); // leave the field
    await openSettings();
    await delay(500);
    assert.equal(await field.getAttribute('value'), 'https://repo.example/lunaric');
  });

  test('the CLI binary field takes a program file, not a directory', LIMIT, async () => {
    const field = driver.findElement(By.id('settings-cli-binary'));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', field);
    await field.click();
    await field.sendKeys(FAKE_BIN, Key.ENTER);
    await until('the refusal', async () => (await text('settings-cli-binary-status')) === `Failed: not a regular file: ${FAKE_BIN}`);
    assert.equal(stored().cliBinaryOverride, undefined);
    const program = path.join(FAKE_BIN, 'lunaric');
    await field.clear();
    await field.sendKeys(program, Key.ENTER);
    await until('the switch', async () => (await text('settings-cli-binary-status')) === `✓ Now using ${program}.`);
    assert.equal(stored().cliBinaryOverride, program);
    fs.writeFileSync(path.join(OUT_DIR, 'settings.png'), await driver.takeScreenshot(), 'base64');
  });

  test('Reset /var asks first and does nothing when cancelled', LIMIT, async () => {
    const before = runs().length;
    const reset = driver.findElement(By.id('settings-vm-reset'));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', reset);
    await reset.click();
    await until('the question', () => driver.findElement(By.id('confirm-modal-message')).isDisplayed());
    await driver.findElement(By.id('confirm-modal-cancel')).click();
    await delay(1000);
    assert.equal(runs().slice(before).some((a) => a.join(' ').startsWith('vm reset')), false);
    assert.equal(await text('settings-vm-disk-status'), '');
    assert.deepEqual(await invoke(driver, 'get_vm_state_view', {}), { ok: { kind: 'stopped', label: 'Stopped' } });
  });
});
