// The projects list in the real window: the cards follow the projects root
// on disk, a project is created from the New sheet, renamed, duplicated
// and deleted from the context menu (answering the page's own prompt and
// confirmation dialogs), an outside project is imported through the native
// folder dialog and removed from the list again, and the empty notice
// shows once nothing is left. The stand-in CLI does `init` and `clean`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, answerFolderDialog, delay, inPage, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };
// A directory name that is also markup: it must show as text.
const MARKUP_NAME = '<img src=x onerror=window.__injected=1>';

describe('projects list page', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let root;
  let settingsFile;
  let recordFile;

  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args.join(' ')) : []);
  const text = (id) => driver.findElement(By.id(id)).getText();
  const shown = (id) => driver.findElement(By.id(id)).isDisplayed();

  // What the cards show, read from the page as a person sees them.
  const cards = () => driver.executeScript(`
    return [...document.querySelectorAll('#projects-list .project-card')].map((c) => ({
      name: c.querySelector('.project-name').textContent,
      directory: c.dataset.directory,
      badges: [...c.querySelectorAll('.project-card-head .project-badge')].map((b) => b.textContent),
      targets: [...c.querySelectorAll('.project-targets .project-badge')].map((b) => b.textContent),
      lines: [...c.querySelectorAll('.project-line')].map((l) => l.textContent),
      dir: c.querySelector('.project-dir').textContent,
    }));`);
  const names = async () => (await cards()).map((c) => c.name);
  async function untilNames(what, test_) {
    let last = [];
    try {
      return await until(what, async () => {
        last = await names();
        return test_(last) ? last : null;
      });
    } catch (err) {
      const line = await text('action-error');
      throw new Error(`${err.message}; listed: ${JSON.stringify(last)}; error line: ${JSON.stringify(line)}`);
    }
  }
  // Runs `fn` on the card named `name`. Every snapshot rebuilds the list,
  // so a card found a moment ago may be gone: look it up again then.
  async function onCard(name, fn) {
    for (let attempt = 1; ; attempt += 1) {
      try {
        const card = await driver.executeScript(`return [...document.querySelectorAll('#projects-list .project-card')]
          .find((c) => c.querySelector('.project-name').textContent === arguments[0]) || null;`, name);
        if (!card) throw new Error(`no card named ${name}`);
        return await fn(card);
      } catch (err) {
        if (attempt >= 5 || !/stale|not found/i.test(err.message)) throw err;
        await delay(200);
      }
    }
  }

  // The page's shared project state, read through its own module.
  const activeDirectory = () => inPage(driver, (done) => {
    import('./project-state.js').then((m) => done(m.getActiveProject()?.directory ?? null));
  });
  const backToList = () => inPage(driver, (done) => {
    import('./project-detail.js').then((m) => { m.showListView(); done(true); });
  });

  async function menuLabels() {
    await until('the menu', () => shown('project-context-menu'));
    return driver.executeScript(`return [...document.querySelectorAll('#project-context-menu > *')]
      .map((e) => (e.classList.contains('context-menu-separator') ? '---' : e.textContent));`);
  }
  async function chooseFromMenu(label) {
    await menuLabels();
    const items = await driver.findElements(By.css('#project-context-menu .context-menu-item'));
    for (const item of items) {
      if ((await item.getText()) === label) {
        await item.click();
        return;
      }
    }
    throw new Error(`no menu item ${label}`);
  }
  // A right-click on the X server's pointer (the driver's own right-click
  // ends in a left-button release, which a person's never does).
  async function rightClick(name) {
    const at = await onCard(name, (card) => driver.executeScript(`const r = arguments[0].getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, card));
    const win = await driver.manage().window().getRect();
    execFileSync('xdotool', ['mousemove', '--sync', String(win.x + at.x), String(win.y + at.y), 'click', '3'],
      { env: { ...process.env, DISPLAY: harness.env.DISPLAY } });
  }

  async function answerPrompt(title, value) {
    await until(`the prompt "${title}"`, async () => (await shown('prompt-modal-title')) && (await text('prompt-modal-title')) === title);
    const field = driver.findElement(By.id('prompt-modal-input'));
    const proposed = await field.getAttribute('value');
    await field.clear();
    await field.sendKeys(value);
    await driver.findElement(By.id('prompt-modal-ok')).click();
    return proposed;
  }
  async function answerConfirm(title) {
    await until(`the question "${title}"`, async () => (await shown('confirm-modal-title')) && (await text('confirm-modal-title')) === title);
    const message = await text('confirm-modal-message');
    await driver.findElement(By.id('confirm-modal-ok')).click();
    return message;
  }


  // A project directory made whole elsewhere and moved in, so the watcher
  // never sees it without its lunaric.yaml.
  function addProject(parent, name, yaml) {
    const staging = fs.mkdtempSync(path.join(work, 'staging-'));
    fs.writeFileSync(path.join(staging, 'lunaric.yaml'), yaml);
    fs.renameSync(staging, path.join(parent, name));
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'projects-list-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\n`);
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    delete process.env.LUNARIC_REPO_URL;
    await harness.start();

    root = path.join(harness.home, 'Projects');
    fs.mkdirSync(root, { recursive: true });
    addProject(root, 'alpha', [
      'name: alpha',
      'distro:',
      '  release: scarthgap',
      '  channel: stable',
      'default_target: qemux86-64',
      'supported_targets: [qemux86-64, raspberrypi4-64]',
      'runtimes: [dev, prod]',
      '',
    ].join('\n'));
    fs.mkdirSync(path.join(root, 'alpha', '.lunaric-state'));
    addProject(root, MARKUP_NAME, 'name: markup\n');
    settingsFile = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
    fs.writeFileSync(settingsFile, JSON.stringify({ projectsLocation: root }));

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

  test('the cards show the catalogued projects, names as text', LIMIT, async () => {
    await untilNames('both projects', (n) => n.length === 2);
    assert.equal(await text('projects-count'), '(2)');
    assert.match(await text('projects-status'), /^Scanned at \S/);
    assert.equal(await shown('projects-empty'), false);
    const [markup, alpha] = await cards();
    assert.deepEqual(alpha, {
      name: 'alpha',
      directory: path.join(root, 'alpha'),
      badges: ['scarthgap/stable'],
      targets: ['qemux86-64', 'raspberrypi4-64'],
      lines: ['default target: qemux86-64', 'runtimes: dev, prod'],
      dir: path.join(root, 'alpha'),
    });
    assert.equal(markup.name, MARKUP_NAME);
    assert.deepEqual(markup.badges, ['needs install']);
    assert.equal(markup.dir, path.join(root, MARKUP_NAME));
    assert.equal(await driver.executeScript('return document.querySelectorAll("#projects-list img").length'), 0);
    assert.equal(await driver.executeScript('return window.__injected === undefined'), true);

    // A click on a card opens its detail; the actions button opens the menu
    // without opening anything.
    await onCard('alpha', (card) => card.click());
    await until('the detail of alpha', async () => (await activeDirectory()) === path.join(root, 'alpha'));
    await backToList();
    await onCard('alpha', (card) => card.findElement(By.css('.project-actions')).click());
    assert.deepEqual(await menuLabels(), ['Rename…', 'Duplicate…', '---', 'Delete…']);
    assert.equal(await activeDirectory(), null);
    fs.mkdirSync(path.join(OUT_DIR, '..', 'screenshots'), { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, '..', 'screenshots', 'projects-list.png'), await driver.takeScreenshot(), 'base64');
    await driver.findElement(By.id('projects-status')).click();
    await until('the menu closed by a click elsewhere', async () => !(await shown('project-context-menu')));
  });

  test('the menu opened near the bottom right corner stays inside the window', LIMIT, async () => {
    const box = await driver.executeScript(`
      const card = document.querySelector('#projects-list .project-card');
      card.dispatchEvent(new MouseEvent('contextmenu', {
        bubbles: true, cancelable: true, clientX: window.innerWidth - 2, clientY: window.innerHeight - 2 }));
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const r = document.getElementById('project-context-menu').getBoundingClientRect();
        resolve({ left: r.left, top: r.top, right: r.right, bottom: r.bottom, w: window.innerWidth, h: window.innerHeight });
      })));`);
    assert.ok(box.left >= 0 && box.top >= 0, JSON.stringify(box));
    assert.ok(box.right <= box.w - 4 && box.bottom <= box.h - 4, JSON.stringify(box));
    await driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
    await until('the menu closed by Escape', async () => !(await shown('project-context-menu')));
  });

  test('projects added to and removed from the root on disk come and go', LIMIT, async () => {
    addProject(root, 'beta', 'name: beta\n');
    await untilNames('beta listed', (n) => n.includes('beta'));
    assert.equal(await text('projects-count'), '(3)');
    fs.rmSync(path.join(root, 'beta'), { recursive: true });
    await untilNames('beta gone', (n) => !n.includes('beta') && n.length === 2);
  });

  test('a blank project is created from the New sheet', LIMIT, async () => {
    await driver.findElement(By.id('projects-new')).click();
    await until('the sheet', () => shown('new-project-sheet'));
    assert.equal(await driver.findElement(By.id('new-project-create')).isEnabled(), false);
    assert.equal(await driver.findElement(By.id('new-project-mode-reference')).isEnabled(), true);
    const name = driver.findElement(By.id('new-project-name'));
    await until('the name field focused', () => driver.executeScript('return document.activeElement?.id === "new-project-name"'));
    await name.sendKeys('gamma');
    await until('the preview', async () => (await text('new-project-path')) === `Created at ${root}/gamma`);
    await driver.findElement(By.id('new-project-create')).click();
    await until('the sheet closed', async () => !(await shown('new-project-sheet')));
    await untilNames('gamma listed', (n) => n.includes('gamma'));
    assert.ok(runs().includes(`init ${root} --name gamma --output json`), JSON.stringify(runs()));

    // The CLI's refusal stays in the sheet, word for word.
    await driver.findElement(By.id('projects-new')).click();
    await until('the sheet', () => shown('new-project-sheet'));
    assert.equal(await driver.findElement(By.id('new-project-name')).getAttribute('value'), '');
    await driver.findElement(By.id('new-project-name')).sendKeys('gamma');
    await driver.findElement(By.id('new-project-create')).click();
    await until('the refusal', async () => (await text('new-project-status')) === `a project named 'gamma' already exists at ${root}`);
    assert.equal(await driver.findElement(By.id('new-project-status')).getAttribute('class'), 'sheet-status error');
    await driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
    await until('the sheet closed by Escape', async () => !(await shown('new-project-sheet')));
  });

  test('rename, duplicate and delete from the context menu', LIMIT, async () => {
    await rightClick('gamma');
    await chooseFromMenu('Rename…');
    assert.equal(await answerPrompt("Rename 'gamma' to:", 'delta'), 'gamma');
    await untilNames('renamed', (n) => n.includes('delta') && !n.includes('gamma'));

    // A refused rename is reported on the action error line.
    await rightClick('delta');
    await chooseFromMenu('Rename…');
    await answerPrompt("Rename 'delta' to:", 'alpha');
    await until('the refusal', async () => (await shown('action-error')) && (await text('action-error')).startsWith('Rename failed: '));

    await rightClick('delta');
    await chooseFromMenu('Duplicate…');
    assert.equal(await answerPrompt("Duplicate 'delta' as:", 'delta-copy'), 'delta-copy');
    await untilNames('the copy', (n) => n.includes('delta-copy') && n.includes('delta'));

    await rightClick('delta-copy');
    await chooseFromMenu('Delete…');
    assert.equal(await answerConfirm("Move 'delta-copy' to Trash?"),
      'Reversible via the system Trash. The project also drops its docker volume if it has one.');
    await untilNames('the copy deleted', (n) => !n.includes('delta-copy'));
    assert.equal(fs.existsSync(path.join(harness.home, '.local/share/Trash/files/delta-copy/lunaric.yaml')), true);
  });

  test('an outside project is imported with the folder dialog and removed from the list', LIMIT, async () => {
    const outside = path.join(harness.home, 'elsewhere');
    fs.mkdirSync(outside);
    addProject(outside, 'outside', 'name: outside\n');
    const bare = path.join(outside, 'not-a-project');
    fs.mkdirSync(bare);

    await driver.findElement(By.id('projects-import')).click();
    await answerFolderDialog(harness, 'Import an existing Lunaric project', bare);
    await until('the refusal', async () => (await text('action-error'))
      === `Import failed: ${bare} is not an Lunaric project (no lunaric.yaml found)`);

    await driver.findElement(By.id('projects-import')).click();
    await until('the error line cleared', async () => !(await shown('action-error')));
    await answerFolderDialog(harness, 'Import an existing Lunaric project', path.join(outside, 'outside'));
    await untilNames('outside listed', (n) => n.includes('outside'));
    assert.deepEqual((await cards()).find((c) => c.name === 'outside').badges, ['external', 'needs install']);
    assert.deepEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).externalProjects, [path.join(outside, 'outside')]);

    await rightClick('outside');
    assert.deepEqual(await menuLabels(), ['Rename…', 'Duplicate…', '---', 'Remove from list…', 'Delete…']);
    await chooseFromMenu('Remove from list…');
    assert.equal(await answerConfirm("Remove 'outside' from the list?"),
      'The project directory stays on disk. Only the desktop reference is removed, so you can re-import it any time.');
    await untilNames('outside gone', (n) => !n.includes('outside'));
    assert.equal(fs.existsSync(path.join(outside, 'outside', 'lunaric.yaml')), true);
    assert.deepEqual(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).externalProjects, []);
  });

  test('with nothing left the empty notice shows and the status line is empty', LIMIT, async () => {
    for (const entry of fs.readdirSync(root)) fs.rmSync(path.join(root, entry), { recursive: true });
    await until('the empty notice', () => shown('projects-empty'));
    assert.equal((await text('projects-empty')).replace(/\s+/g, ' '),
      'No projects found in the configured directory. Use New Project… or Import… to add one.');
    assert.equal(await shown('projects-list'), false);
    assert.equal(await text('projects-count'), '');
    assert.equal(await text('projects-status'), '');
  });
});
