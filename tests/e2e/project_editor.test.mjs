// The project detail view's editor from the real window: a project of the
// projects root is opened from its card, its tree lists the files, its
// lunaric.yaml opens in the Monaco editor framed on an origin of its own,
// typing and Ctrl+S write the file, changes made on disk reach a clean
// buffer and only warn over a dirty one, and switching away from a buffer
// whose file changed on disk asks first. The frame can reach neither the
// page interface nor the program, only the message bridge.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const MONACO = path.resolve('node_modules/monaco-editor');
const LIMIT = { timeout: 120000 };
const DIRTY_WARNING = 'File changed on disk; your unsaved edits are preserved. Reopen to reload.';

const YAML = [
  'name: board',
  'extensions:',
  '  app:',
  '    packages:',
  '      - curl',
  'runtimes:',
  '  dev:',
  '    target: qemux86-64',
  '',
].join('\n');

// A file name that would run script if it were taken as markup.
const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">.txt';

const skip = (!APP && 'LUNARIC_DESKTOP is not set')
  || (!fs.existsSync(path.join(MONACO, 'package.json')) && 'monaco-editor is not installed (npm ci)');

describe('project editor', { skip }, () => {
  const harness = new Harness();
  let driver;
  let mainHandle;
  let work;
  let dir;
  let yamlPath;

  const frame = () => driver.findElement(By.id('monaco-frame'));

  // Runs `script` (an async script body; `done` is its last argument) in the editor frame.
  async function inFrame(script, ...args) {
    await driver.switchTo().frame(await frame());
    try {
      return await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${script}`, ...args);
    } finally {
      await driver.switchTo().defaultContent();
    }
  }
  const editorText = () => inFrame('done(window.monaco.editor.getModels().map((m) => m.getValue()))');
  const byId = (id) => driver.findElement(By.id(id));
  const headerError = () => driver.executeScript(
    'const e = document.getElementById("monaco-error"); return e.hidden ? "" : e.textContent');
  const dirtyShown = () => driver.executeScript('return !document.getElementById("monaco-dirty-dot").hidden');
  const pathLabel = () => driver.executeScript('return document.getElementById("monaco-path").textContent.trim()');

  // Types into the editor, the way a person does: a click into the text,
  // then `ctrlKey` (if any) pressed with Control, then `text`.
  async function typeInEditor({ ctrlKey = null, text = '' }) {
    await driver.switchTo().frame(await frame());
    try {
      await driver.findElement(By.css('.monaco-editor .view-lines')).click();
      let keys = driver.actions();
      if (ctrlKey) keys = keys.keyDown(Key.CONTROL).sendKeys(ctrlKey).keyUp(Key.CONTROL);
      if (text) keys = keys.sendKeys(text);
      await keys.perform();
    } finally {
      await driver.switchTo().defaultContent();
    }
  }
  const textOf = (id) => driver.executeScript('return document.getElementById(arguments[0]).textContent.trim()', id);

  async function clickTreeRow(file) {
    const row = await driver.executeScript(
      'return [...document.querySelectorAll("#file-tree-scroll .file-row")].find((r) => r.dataset.path === arguments[0])',
      file);
    assert.ok(row, `no tree row for ${file}`);
    await row.click();
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-e2e-'));
    // A `code` command that fails, for the open-in buttons.
    fs.mkdirSync(path.join(work, 'bin'));
    fs.writeFileSync(path.join(work, 'bin', 'code'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    process.env.PATH = `${path.join(work, 'bin')}:${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    await harness.start();
    const root = path.join(harness.home, 'Projects');
    dir = path.join(root, 'board');
    yamlPath = path.join(dir, 'lunaric.yaml');
    fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
    fs.writeFileSync(yamlPath, YAML);
    fs.writeFileSync(path.join(dir, 'README.md'), '# Board\n');
    fs.writeFileSync(path.join(dir, MARKUP_NAME), 'plain text\n');
    fs.writeFileSync(path.join(dir, 'src', 'main.c'), 'int main(void) { return 0; }\n');
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root, externalProjects: [] }));

    driver = await harness.session(APP);
    mainHandle = await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('the project opens from its card: tree, header and lunaric.yaml in the editor', LIMIT, async () => {
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    const card = await until('the project\'s card', async () => {
      const cards = await driver.findElements(By.css(`.project-card[data-directory="${dir}"]`));
      return cards[0];
    });
    await card.click();
    await until('the detail view', () => driver.executeScript(
      'return !document.getElementById("project-detail-view").hidden'));
    assert.equal(await textOf('project-detail-name'), 'board');
    assert.equal(await textOf('project-detail-dir'), dir);

    await byId('monaco-tree-toggle').click();
    assert.equal(await byId('monaco-tree-toggle').getAttribute('title'), 'Hide file tree');
    const rows = await until('the tree rows', async () => {
      const names = await driver.executeScript(
        'return [...document.querySelectorAll("#file-tree-scroll .file-row .file-name")].map((r) => r.textContent)');
      return names.length ? names : null;
    });
    assert.deepEqual(rows, ['src', MARKUP_NAME, 'lunaric.yaml', 'README.md']);
    await clickTreeRow(path.join(dir, 'src'));
    await until('src expanded', async () => (await driver.executeScript(
      'return [...document.querySelectorAll("#file-tree-scroll .file-row .file-name")].map((r) => r.textContent)')).includes('main.c'));

    await until('the editor ready', () => driver.executeScript(
      'return document.getElementById("monaco-loading").classList.contains("hidden")'), 60000);
    await until('lunaric.yaml in the editor', async () => {
      const models = await editorText();
      return models.length === 1 && models[0] === YAML;
    });
    assert.equal(await pathLabel(), 'lunaric.yaml');
    assert.equal(await driver.executeScript(
      'return document.querySelector("#file-tree-scroll .file-row.selected").dataset.path'), yamlPath);
    assert.equal(await dirtyShown(), false);
    assert.equal(await inFrame('done(window.monaco.editor.getModels()[0].getLanguageId())'), 'yaml');
  });

  test('the frame runs on its own origin and reaches neither the page interface nor the program', LIMIT, async () => {
    const seen = await inFrame(`
      const seen = { origin: location.origin, own: typeof window.__VOREL__ };
      try { seen.parent = typeof parent.__VOREL__; } catch (err) { seen.parent = err.name; }
      try {
        const untaken = parent.dispatchEvent(new CustomEvent('__vorel:call', { detail: '1 {}', cancelable: true }));
        seen.callEvent = untaken ? 'not taken' : 'taken';
      } catch (err) { seen.callEvent = err.name; }
      seen.handlers = typeof (window.webkit && window.webkit.messageHandlers);
      done(seen);`);
    assert.deepEqual(seen, {
      origin: 'vorel://editor.localhost', own: 'undefined', parent: 'SecurityError', callEvent: 'SecurityError',
      handlers: 'undefined',
    });
    // The editor's font came through the packed assets byte for byte.
    const font = await inFrame(`
      fetch('assets/monaco/vs/base/browser/ui/codicons/codicon/codicon.ttf').then((r) => r.arrayBuffer()).then((b) => {
        let s = '';
        for (const byte of new Uint8Array(b)) s += String.fromCharCode(byte);
        done(btoa(s));
      }, (err) => done(String(err)));`);
    const want = fs.readFileSync(path.join(MONACO, 'min/vs/base/browser/ui/codicons/codicon/codicon.ttf'));
    assert.equal(font, want.toString('base64'));

    // The frame takes protocol messages from its parent only: one it posts to itself changes nothing.
    await inFrame(`window.postMessage({ type: 'updateContent', content: 'forged' }, '*'); setTimeout(done, 500);`);
    assert.deepEqual(await editorText(), [YAML]);
  });

  test('typing marks the buffer dirty and Ctrl+S writes the file', LIMIT, async () => {
    await typeInEditor({ ctrlKey: Key.END, text: '# typed here' });
    await until('the dirty dot', dirtyShown);
    await typeInEditor({ ctrlKey: 's' });
    await until('the file on disk', () => fs.readFileSync(yamlPath, 'utf8') === `${YAML}# typed here`);
    await until('a clean buffer', async () => !(await dirtyShown()));
    assert.equal(await headerError(), '');
  });

  test('a change on disk reaches a clean buffer and highlights what came in', LIMIT, async () => {
    const changed = `${YAML}# typed here\n# from elsewhere`;
    // The highlight lasts a few seconds: note it when it appears, however
    // slowly the checks below come round on a loaded machine.
    await inFrame(`window.__sawHighlight = false;
      new MutationObserver(() => {
        if (document.querySelector('.lunaric-edit-highlight')) window.__sawHighlight = true;
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
      done(true);`);
    fs.writeFileSync(yamlPath, changed);
    await until('the buffer follows the disk', async () => (await editorText())[0] === changed);
    assert.equal(await dirtyShown(), false);
    assert.ok(await until('the highlight', () => inFrame('done(window.__sawHighlight)')));
  });

  test('a change on disk under unsaved edits only warns; switching away asks before writing over it', LIMIT, async () => {
    await typeInEditor({ ctrlKey: Key.END, text: ' edited' });
    await until('the dirty dot', dirtyShown);
    const buffer = (await editorText())[0];
    assert.ok(buffer.endsWith('# from elsewhere edited'), buffer);
    const outside = `${YAML}# rewritten outside\n`;
    fs.writeFileSync(yamlPath, outside);
    await until('the warning', async () => (await headerError()) === DIRTY_WARNING);
    assert.equal((await editorText())[0], buffer);
    assert.equal(await dirtyShown(), true);

    // Switching files now asks; cancelling stays on lunaric.yaml with the outside change intact.
    const readme = path.join(dir, 'README.md');
    await clickTreeRow(readme);
    await until('the confirmation', () => driver.executeScript(
      'return document.getElementById("confirm-modal").classList.contains("open")'));
    assert.match(await textOf('confirm-modal-title'), /lunaric\.yaml/);
    await byId('confirm-modal-cancel').click();
    await delay(500);
    assert.equal(fs.readFileSync(yamlPath, 'utf8'), outside);
    assert.equal(await pathLabel(), 'lunaric.yaml');
    assert.equal((await editorText())[0], buffer);

    // Confirming writes the buffer and opens the other file, clean.
    await clickTreeRow(readme);
    await until('the confirmation again', () => driver.executeScript(
      'return document.getElementById("confirm-modal").classList.contains("open")'));
    await byId('confirm-modal-ok').click();
    await until('README.md in the editor', async () => (await pathLabel()) === 'README.md'
      && (await editorText())[0] === '# Board\n');
    assert.equal(fs.readFileSync(yamlPath, 'utf8'), buffer);
    assert.equal(await headerError(), '');
    assert.equal(await dirtyShown(), false);
    assert.equal(await inFrame('done(window.monaco.editor.getModels()[0].getLanguageId())'), 'markdown');
  });

  test('file names are shown as text, never as markup', LIMIT, async () => {
    await clickTreeRow(path.join(dir, MARKUP_NAME));
    await until('the file in the editor', async () => (await pathLabel()) === MARKUP_NAME
      && (await editorText())[0] === 'plain text\n');
    assert.deepEqual(await driver.executeScript(`return {
      images: document.querySelectorAll('#editor-column img, #project-detail-header img').length,
      ran: window.__pwned === 1,
    }`), { images: 0, ran: false });
  });

  test('the column folds away to a rail and comes back, remembering the choice', LIMIT, async () => {
    const layout = () => driver.executeScript(`return {
      collapsed: document.getElementById('project-detail-split').classList.contains('editor-collapsed'),
      rail: !document.getElementById('editor-expand-rail').hidden,
      stored: localStorage.getItem('lunaric.projectDetail.editorCollapsed'),
    }`);
    await byId('editor-collapse-toggle').click();
    assert.deepEqual(await layout(), { collapsed: true, rail: true, stored: '1' });
    await byId('editor-expand-rail').click();
    assert.deepEqual(await layout(), { collapsed: false, rail: false, stored: '0' });
  });

  test('the tree splitter sizes the tree within bounds and remembers the width', LIMIT, async () => {
    const width = () => driver.executeScript(`return {
      px: Math.round(document.getElementById('file-tree').getBoundingClientRect().width),
      stored: localStorage.getItem('lunaric.fileTree.width'),
    }`);
    // Widen the editor first: by default the right pane leaves it its
    // minimum width, too narrow for the tree's largest size.
    const seam = await byId('detail-splitter');
    const seamBox = await seam.getRect();
    const left = await driver.executeScript(
      'return document.getElementById("project-detail-split").getBoundingClientRect().left');
    await driver.actions().move({ origin: seam }).press()
      .move({ x: Math.round(left + 800 - (seamBox.x + seamBox.width / 2)), y: 0, origin: seam }).release().perform();
    const splitter = await byId('tree-splitter');
    const body = await driver.executeScript('return document.getElementById("monaco-body").getBoundingClientRect().left');
    const drag = async (x) => {
      const box = await splitter.getRect();
      await driver.actions().move({ origin: splitter }).press()
        .move({ x: Math.round(body + x - (box.x + box.width / 2)), y: 0, origin: splitter }).release().perform();
    };
    await drag(260);
    assert.deepEqual(await width(), { px: 260, stored: '260' });
    await drag(40);
    assert.deepEqual(await width(), { px: 140, stored: '140' });
    // A double-click puts the default back (sent as one event: the driver's
    // two clicks may come too far apart on a loaded machine).
    await driver.executeScript(
      'document.getElementById("tree-splitter").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }))');
    assert.deepEqual(await width(), { px: 200, stored: null });
  });

  test('an open-in failure is reported with its command\'s text', LIMIT, async () => {
    await byId('project-open-vscode').click();
    const want = 'Open in VSCode failed: `code` exited Some(3)';
    await until('the failure', async () => (await textOf('project-detail-error')) === want);
    assert.equal(await textOf('action-error'), want);
  });

  test('leaving and reopening the project watches its lunaric.yaml again', LIMIT, async () => {
    await clickTreeRow(yamlPath);
    await until('lunaric.yaml again', async () => (await pathLabel()) === 'lunaric.yaml');
    await byId('project-detail-back').click();
    await until('the list', () => driver.executeScript('return document.getElementById("project-detail-view").hidden'));
    const whileAway = `${YAML}# changed while the list showed\n`;
    fs.writeFileSync(yamlPath, whileAway);
    await delay(400);
    await driver.findElement(By.css(`.project-card[data-directory="${dir}"]`)).click();
    await until('the buffer read again', async () => (await editorText())[0] === whileAway);
    const watched = `${whileAway}# and watched again\n`;
    fs.writeFileSync(yamlPath, watched);
    await until('the next change', async () => (await editorText())[0] === watched);
  });

  test('the frame\'s zoom keys zoom the window and its console reaches the program\'s log', LIMIT, async () => {
    await driver.executeScript('window.lunaricShell.applyWindowZoom(1)');
    await typeInEditor({ ctrlKey: '=' });
    await until('the window zoom', async () => (await driver.executeScript(
      'return window.lunaricShell.currentWindowZoom()')) > 1);
    assert.equal(await inFrame('done(window.monaco.editor.EditorZoom.getZoomLevel())'), 0);
    await driver.executeScript('window.lunaricShell.applyWindowZoom(1)');

    await inFrame('console.warn("editor frame probe", { n: 1 }); done()');
    await until('the console line in the log', () => fs.readFileSync(harness.logPath, 'utf8')
      .includes('[webview/warn] editor frame probe {"n":1}'));

    // A save message from the page itself, not the frame, writes nothing.
    const before = fs.readFileSync(yamlPath, 'utf8');
    await driver.executeScript('window.postMessage({ type: "save", content: "forged" }, "*")');
    await delay(500);
    assert.equal(fs.readFileSync(yamlPath, 'utf8'), before);
  });

  test('screenshot of the editor', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    const shots = path.join(OUT_DIR, '..', 'screenshots');
    fs.mkdirSync(shots, { recursive: true });
    await delay(300);
    fs.writeFileSync(path.join(shots, 'project-editor.png'), await driver.takeScreenshot(), 'base64');
  });
});
