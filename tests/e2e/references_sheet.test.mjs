// The Reference mode of the new-project sheet in the real window: the list
// saved by an earlier run shows at once, the refresh that the first switch
// starts fails (every request goes to a proxy that refuses connections, so
// no test reaches GitHub) and shows as the notice line above the kept rows,
// a row fills the detail and the name field, and Create clones the chosen
// reference through the stand-in CLI's `init --reference`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };
// The shell's data directory for the application's identifier.
const DATA_DIR_NAME = 'com.corvane.lunaricdesktop';
const MARKUP = '<img src=x onerror=window.__injected=1>';

const cached = [
  {
    name: 'blinky', title: 'Blinky', description: 'Blinks an LED.', bullets: ['Toggles a GPIO', MARKUP],
    language: 'c', topics: ['gpio', 'embedded', 'led', 'starter', 'five'], loading_description: false,
  },
  {
    name: 'web-kiosk', title: null, description: null, bullets: [], language: null, topics: [],
    loading_description: false,
  },
];

describe('reference list of the new-project sheet', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let root;
  let recordFile;

  const byId = (id) => driver.findElement(By.id(id));
  const shown = (id) => byId(id).isDisplayed();
  // What the list pane shows, as a person reads it.
  const listPane = () => driver.executeScript(`
    const pane = document.getElementById('sheet-refs-list');
    const notice = pane.querySelector('.sheet-refs-notice');
    return {
      rows: [...pane.querySelectorAll('.ref-row')].map((r) => ({
        title: r.querySelector('.ref-row-title').textContent,
        slug: r.querySelector('.ref-row-slug').textContent,
        desc: r.querySelector('.ref-row-desc').textContent,
        badges: [...r.querySelectorAll('.ref-badge')].map((b) => b.textContent),
        active: r.classList.contains('active'),
      })),
      notice: notice ? { text: notice.textContent, tooltip: notice.title } : null,
      text: pane.textContent,
    };`);
  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args) : []);

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'references-sheet-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\n`);
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    // Every HTTPS request of the program goes to a proxy that is not there.
    for (const name of ['https_proxy', 'HTTPS_PROXY', 'http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY']) {
      process.env[name] = 'http://127.0.0.1:9';
    }
    // The driver reaches the program's automation socket on the loopback.
    process.env.no_proxy = 'localhost,127.0.0.1,::1';
    process.env.NO_PROXY = process.env.no_proxy;
    await harness.start();

    const dataDir = path.join(harness.env.XDG_DATA_HOME, DATA_DIR_NAME);
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'references-cache.json'), JSON.stringify(cached, null, 2));
    root = path.join(harness.home, 'Projects');
    fs.mkdirSync(root, { recursive: true });
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('the cached list shows at once and a failed refresh shows the notice line', LIMIT, async () => {
    // Before the sheet opens, the page has rendered the cached list.
    await until('the cached rows', async () => (await listPane()).rows.length === 2);
    await byId('projects-new').click();
    await until('the sheet', () => shown('new-project-sheet'));
    assert.equal(await shown('sheet-refs-refresh'), false, 'the refresh button belongs to the Reference mode');
    assert.equal(await byId('new-project-subtitle').getText(), 'Scaffolds a minimal lunaric.yaml for the chosen target.');
    await byId('new-project-mode-reference').click();
    assert.equal(await byId('new-project-subtitle').getText(),
      'Bootstraps an lunaric project by cloning a folder from github.com/lunaric-linux/references.');
    assert.equal(await shown('sheet-refs-list'), true);
    assert.equal(await shown('sheet-refs-refresh'), true);
    assert.equal(await byId('sheet-refs-refresh').getAttribute('title'), 'Refetch the references list');
    assert.equal(await shown('new-project-name'), false, 'the Blank body is hidden');

    const first = await listPane();
    assert.deepEqual(first.rows.map((r) => r.slug), ['blinky', 'web-kiosk']);
    assert.ok(!first.text.includes('Loading references…'), 'no loading text over a list');
    assert.deepEqual(first.rows[0], {
      title: 'Blinky', slug: 'blinky', desc: 'Blinks an LED.', badges: ['c', 'gpio', 'embedded', 'led'], active: false,
    });
    assert.deepEqual(first.rows[1], { title: 'web-kiosk', slug: 'web-kiosk', desc: '', badges: [], active: false });
    assert.equal(await byId('new-project-create').isEnabled(), false, 'nothing selected yet');

    const failed = await until('the notice line', async () => {
      const pane = await listPane();
      return pane.notice ? pane : null;
    });
    assert.equal(failed.notice.text, "Showing the last saved list. Couldn't refresh.");
    assert.match(failed.notice.tooltip, /^Could not fetch references list: ./);
    assert.deepEqual(failed.rows.map((r) => r.slug), ['blinky', 'web-kiosk'], 'the rows stay');
    await until('the refresh button back', () => byId('sheet-refs-refresh').isEnabled());

    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, 'references-sheet.png'), await driver.takeScreenshot(), 'base64');
  });

  test('a row fills the detail and Create clones it under the reference name', LIMIT, async () => {
    const rows = await driver.findElements(By.css('#sheet-refs-list .ref-row'));
    await rows[0].click();
    const detail = await driver.executeScript(`
      const d = document.getElementById('sheet-refs-detail');
      return {
        title: d.querySelector('.ref-detail-title').textContent,
        badges: [...d.querySelectorAll('.ref-badge')].map((b) => b.textContent),
        desc: d.querySelector('.ref-detail-desc').textContent,
        bullets: [...d.querySelectorAll('li')].map((li) => li.textContent),
        name: document.getElementById('np-ref-name').value,
        path: document.getElementById('np-ref-path').textContent,
        images: document.querySelectorAll('#new-project-sheet img').length,
      };`);
    assert.deepEqual(detail, {
      title: 'Blinky', badges: ['c', 'gpio', 'embedded', 'led', 'starter', 'five'], desc: 'Blinks an LED.',
      bullets: ['✓Toggles a GPIO', `✓${MARKUP}`], name: 'blinky', path: `Created at ${root}/blinky`, images: 0,
    });
    const pane = await listPane();
    assert.deepEqual(pane.rows.map((r) => r.active), [true, false]);
    assert.ok(pane.notice, 'the notice stays through row clicks');
    assert.equal(await driver.executeScript('return window.__injected === undefined'), true);

    const field = byId('np-ref-name');
    await field.clear();
    assert.equal(await byId('np-ref-path').getText(), `Created at ${root}/blinky`);
    assert.equal(await byId('new-project-create').isEnabled(), true);
    await byId('new-project-create').click();
    await until('the sheet to close', async () => !(await shown('new-project-sheet')));
    const init = runs().find((args) => args[0] === 'init');
    assert.deepEqual(init, ['init', root, '--name', 'blinky', '--output', 'json', '--reference', 'blinky']);
  });
});
