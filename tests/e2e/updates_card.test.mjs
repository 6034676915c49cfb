// The Settings pane's Updates card and the Overview's getting-started card in
// the real window: the card shows a row per component from the update
// snapshot and Check now fills "Last checked"; the VM row's Update runs the
// stand-in CLI's `vm update --yes`, whose JSON event lines stream into the
// row's output with a progress bar up to "✓ done"; the application's own
// update fails on a machine without network with the back end's "! " line
// and the log hint, and its output survives the redraw that follows; the
// checklist is dismissed and shown again from Tips & Help.
//
// The machine counts as offline for the program: every HTTPS request goes
// to a proxy address where nothing listens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, desktopStatePath, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };

describe('updates card and getting-started card', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let recordFile;

  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args.join(' ')) : []);
  const stateFile = () => desktopStatePath(harness.home);
  const storedState = () => (fs.existsSync(stateFile()) ? JSON.parse(fs.readFileSync(stateFile(), 'utf8')) : {});

  // What the Updates card shows, row by row.
  const rows = () => driver.executeScript(`return [...document.querySelectorAll('#updates-rows .update-row')].map((row) => {
    const button = row.querySelector('.update-action button');
    const bar = row.querySelector('.update-bar');
    const output = row.querySelector('.update-output');
    return {
      component: row.dataset.component,
      name: row.querySelector('.update-name').textContent,
      versions: row.querySelector('.update-versions').textContent,
      badge: row.querySelector('.update-badge').textContent,
      button: button && !button.hidden ? { label: button.textContent, disabled: button.disabled } : null,
      bar: bar ? Number(bar.dataset.value) : null,
      banner: row.querySelector('.update-error-banner')?.textContent ?? null,
      outputShown: Boolean(output && !output.hidden),
      outputError: Boolean(output && output.classList.contains('has-error')),
      lines: output ? [...output.querySelectorAll('.update-line')].map((l) => ({ text: l.textContent, kind: l.className })) : [],
    };
  })`);
  const row = async (component) => (await rows()).find((r) => r.component === component);
  const lineTexts = (r) => r.lines.map((l) => l.text);

  // Waits until `check` holds for the row of `component` and returns the row;
  // a timeout reports what the row showed last.
  async function untilRow(component, what, check, timeoutMs) {
    let last;
    try {
      return await until(what, async () => {
        last = await row(component);
        return last && check(last) && last;
      }, timeoutMs);
    } catch (err) {
      err.message += `; the ${component} row showed ${JSON.stringify(last && { ...last, lines: lineTexts(last) })}`;
      throw err;
    }
  }

  async function openPane(name) {
    await driver.findElement(By.css(`.nav-row[data-pane="${name}"]`)).click();
  }

  async function clickRowButton(component) {
    const button = await driver.findElement(By.css(`.update-row[data-component="${component}"] .update-action button`));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', button);
    await button.click();
  }

  async function screenshotOf(id, file) {
    await driver.executeScript('document.getElementById(arguments[0]).scrollIntoView({block: "start"})', id);
    await delay(300);
    fs.writeFileSync(path.join(OUT_DIR, file), await driver.takeScreenshot(), 'base64');
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'updates-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    // The VM check takes a moment, long enough to see Check now at work.
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\nset vm.check.delay-ms 1500\n`);
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    for (const name of ['https_proxy', 'HTTPS_PROXY']) process.env[name] = 'http://127.0.0.1:9';
    process.env.no_proxy = '127.0.0.1,localhost';
    delete process.env.LUNARIC_REPO_URL;
    delete process.env.LUNARIC_CLI_PATH;
    await harness.start();
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('the Updates card shows a row per component and Check now fills "Last checked"', LIMIT, async () => {
    await openPane('settings');
    // The first check runs at start-up: the VM image is on offer, the CLI's
    // release cannot be fetched, and neither can the application's manifest.
    await until('the checked rows', async () => {
      const r = await rows();
      return r.length === 3 && r.every((x) => x.badge !== 'Pending');
    }, 60000).catch(async (err) => {
      // Say which check had not answered, and what the stand-in CLI was
      // asked; the program's stacks go to the log.
      harness.logProgramStacks(APP);
      throw new Error(`${err.message}; the rows showed ${JSON.stringify(await rows().catch(() => null))}; the CLI ran ${JSON.stringify(runs())}`);
    });
    const shown = await rows();
    assert.deepEqual(shown.map((r) => r.name), ['lunaric-cli', 'Lunaric VM', 'Lunaric Desktop']);
    const [cli, vm, desktop] = shown;
    assert.deepEqual([vm.versions, vm.badge, vm.button], ['2025.01.3 → 2025.02.1', 'Update', { label: 'Update', disabled: false }]);
    assert.deepEqual([cli.versions, cli.badge, cli.button?.label], ['—', 'Error', 'Retry']);
    assert.match(cli.banner, /^could not check latest CLI release: /);
    assert.deepEqual([desktop.versions, desktop.badge, desktop.button?.label], ['—', 'Error', 'Retry']);
    assert.ok(desktop.banner, 'the desktop check\'s error is shown');
    assert.ok(shown.every((r) => !r.outputShown), 'no output before a run');
    assert.equal(await driver.executeScript(
      'return document.querySelector(\'.nav-row[data-pane="settings"]\').classList.contains("has-updates")'), true);

    const refresh = await driver.findElement(By.id('updates-refresh'));
    assert.equal(await refresh.getAttribute('title'), 'Check for updates now');
    const checksBefore = runs().filter((a) => a === 'vm update --check --output json').length;
    const clickedAt = Date.now();
    await refresh.click();
    await until('the check at work', async () => (await refresh.getText()) === 'Checking…' && !(await refresh.isEnabled()), 5000);
    await until('the check done', async () => (await refresh.getText()) === 'Check now', 60000);
    assert.equal(await refresh.isEnabled(), true);
    assert.ok(runs().filter((a) => a === 'vm update --check --output json').length > checksBefore, 'Check now asked the CLI');
    const pad = (n) => String(n).padStart(2, '0');
    const times = [];
    for (let t = Math.floor(clickedAt / 1000) * 1000; t <= Date.now() + 1000; t += 1000) {
      const d = new Date(t);
      times.push(`Last checked ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`);
    }
    const checked = await driver.findElement(By.id('updates-last-checked')).getText();
    assert.ok(times.includes(checked), `${checked} is not a time since the click`);
    await screenshotOf('settings-updates-card', 'updates-card.png');
  });

  test('the VM row\'s Update streams the CLI\'s output and a bar up to "✓ done"', LIMIT, async () => {
    await clickRowButton('vm');
    const first = await untilRow('vm', 'the run\'s start', (r) => r.outputShown && r.lines.length > 0, 10000);
    assert.deepEqual(first.lines[0], { text: 'Starting…', kind: 'update-line is-step' });
    const done = await untilRow('vm', 'the end of the run',
      (r) => lineTexts(r).some((t) => t === '✓ done' || t.startsWith('! failed') || t.startsWith('! invoke failed')), 90000);
    const texts = lineTexts(done);
    assert.equal(texts.at(-1), '✓ done', texts.join('\n'));
    assert.ok(runs().includes('vm update --yes --output json'), runs().join('\n'));
    // The CLI's JSON events read as steps, downloads and completions.
    assert.ok(texts.some((t) => t.startsWith('→ ')), texts.join('\n'));
    assert.ok(texts.some((t) => t.startsWith('↓')), texts.join('\n'));
    assert.ok(texts.slice(1, -1).some((t) => t.startsWith('✓ ')), texts.join('\n'));
    assert.ok(!texts.some((t) => t.startsWith('{"event":"download_progress"')), 'progress events are not output lines');
    assert.equal(done.outputError, false);
    assert.equal(done.bar, 100);
    await screenshotOf('settings-updates-card', 'updates-card-vm-run.png');
    // The snapshot after the run draws fresh rows; the output stays.
    const redrawn = await untilRow('vm', 'the redraw', (r) => r.bar === null, 60000);
    assert.equal(lineTexts(redrawn).at(-1), '✓ done');
    assert.equal(redrawn.outputShown, true);
  });

  test('the application\'s own update fails offline with the back end\'s line and the log hint', LIMIT, async () => {
    await clickRowButton('desktop');
    const failed = await untilRow('desktop', 'the failure',
      (r) => lineTexts(r).some((t) => t === 'Full details saved to the Lunaric log file (events.log)' || t.startsWith('! invoke failed')),
      90000);
    const texts = lineTexts(failed);
    assert.deepEqual(texts.slice(0, 2), ['Starting…', 'Checking for updates…']);
    assert.match(texts[2], /^! update check failed: /);
    assert.deepEqual(texts.slice(3), ['! failed (exit ?)', 'Full details saved to the Lunaric log file (events.log)']);
    assert.deepEqual(failed.lines.slice(2).map((l) => l.kind), Array(3).fill('update-line is-error'));
    assert.equal(failed.outputError, true);
    await untilRow('desktop', 'the button back', (r) => r.button?.disabled === false, 30000);
    await screenshotOf('settings-updates-card', 'updates-card-desktop-failed.png');

    // A redraw (from Check now's snapshot) keeps the output and its outline.
    await driver.executeScript(`document.querySelector('.update-row[data-component="desktop"]').dataset.seen = '1'`);
    await driver.findElement(By.id('updates-refresh')).click();
    await until('a redraw', () => driver.executeScript(
      'return !document.querySelector(\'.update-row[data-component="desktop"]\').dataset.seen'), 60000);
    const kept = await row('desktop');
    assert.deepEqual(lineTexts(kept), texts);
    assert.equal(kept.outputError, true);

    // Clear empties and hides it, also for the next redraw.
    await driver.findElement(By.css('.update-row[data-component="desktop"] .update-output-clear')).click();
    const cleared = await row('desktop');
    assert.deepEqual([cleared.outputShown, cleared.lines.length, cleared.outputError], [false, 0, false]);
  });

  test('the checklist is dismissed and shown again from Tips & Help', LIMIT, async () => {
    await openPane('overview');
    const card = await driver.findElement(By.id('getting-started-card'));
    await until('the checklist', () => card.isDisplayed(), 30000);
    assert.equal(await driver.findElement(By.css('#getting-started-card .gs-title')).getText(), "You're all set — ready to build.");
    assert.equal(await driver.findElement(By.css('#getting-started-card .gs-line')).getText(), 'CLI — all ready');
    assert.equal((await driver.findElements(By.css('#getting-started-card .gs-steps'))).length, 0);
    await screenshotOf('getting-started-card', 'getting-started-card.png');

    const dismiss = await driver.findElement(By.id('gs-dismiss'));
    assert.equal(await dismiss.getAttribute('title'), 'Dismiss');
    await dismiss.click();
    await until('the card gone', async () => !(await card.isDisplayed()), 10000);
    await until('dismissal stored', () => storedState().onboarding_dismissed === true, 10000);
    assert.equal(storedState().first_run_completed, true, 'the other fields stay');

    await openPane('settings');
    const again = await driver.findElement(By.id('reset-onboarding-btn'));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', again);
    assert.equal(await again.getText(), 'Show getting started again');
    await again.click();
    await until('reset stored', () => storedState().onboarding_dismissed === false, 10000);
    await openPane('overview');
    await until('the card back', () => card.isDisplayed(), 30000);
  });
});
