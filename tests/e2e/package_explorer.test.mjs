// The package explorer from the real window, against a package repository
// on a loopback HTTP server (LUNARIC_REPO_URL): a project opens, Ctrl+E
// opens the palette on the project's target, the search narrows the list,
// a package's details show, and adding it to a runtime changes exactly the
// inserted line of lunaric.yaml, which the editor reloads and highlights;
// the same add again says the package is already there. The editor's
// "Add to {ext}" button opens the palette scoped to that extension. Feed
// texts, however they look, are shown as text.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, openProjectCard, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const MONACO = path.resolve('node_modules/monaco-editor');
const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

const MARKUP_SUMMARY = '<img src=x onerror="window.__pwned=1">';
const MARKUP_DESCRIPTION = '<script>window.__pwned=2</script>Plain words.';
const MARKUP_URL = 'javascript:window.__pwned=3';
const MARKUP_PACKAGER = '<a href="https://example.invalid">Packager</a>';

// The repositories: base and extra; qemux86-64 reads both, raspberrypi4-64
// only extra. curl 8.10 is in both (one group row, from base) and 8.4 only
// in base; htop has an epoch.
const PACKAGES = {
  base: [
    { name: 'curl', ver: '8.4', rel: 'r0', summary: 'Command line tool for transferring data with URLs', installed: 512000 },
    { name: 'zlib', ver: '1.3', rel: 'r0', summary: 'Compression library', installed: 102400 },
    { name: 'curl', ver: '8.10', rel: 'r0', summary: 'Command line tool for transferring data with URLs',
      description: 'curl is a tool for transferring data with URL syntax.', url: 'https://curl.se', packager: 'Lunaric CI',
      installed: 524288 },
    { name: 'markup-demo', ver: '1.0', rel: 'r0', summary: MARKUP_SUMMARY, description: MARKUP_DESCRIPTION,
      url: MARKUP_URL, packager: MARKUP_PACKAGER, installed: 0 },
  ],
  extra: [
    { name: 'curl', ver: '8.10', rel: 'r0', summary: 'curl from extra' },
    { name: 'htop', epoch: '1', ver: '3.3', rel: 'r0', summary: 'Interactive process viewer', installed: 204800 },
  ],
};
const TARGETS = { 'qemux86-64': ['base', 'extra'], 'raspberrypi4-64': ['extra'] };

const YAML = [
  'name: board',
  '# the board\'s project file',
  'distro:',
  '  release: scarthgap',
  '  channel: stable',
  'default_target: qemux86-64',
  'supported_targets: [qemux86-64, raspberrypi4-64]',
  'runtimes:',
  '  dev:',
  '    target: qemux86-64',
  '    packages:',
  '      busybox: "1.36"   # pinned',
  '  prod:',
  '    target: qemux86-64',
  'extensions:',
  '  tools:',
  '    types: [sysext]',
  'sdk:',
  '  image: base',
  '',
].join('\n');

const xml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function primaryXml(packages) {
  const body = packages.map((p) => [
    '<package type="rpm">',
    `  <name>${xml(p.name)}</name>`,
    '  <arch>noarch</arch>',
    `  <version epoch="${p.epoch ?? '0'}" ver="${xml(p.ver)}" rel="${xml(p.rel)}"/>`,
    `  <summary>${xml(p.summary ?? '')}</summary>`,
    `  <description>${xml(p.description ?? '')}</description>`,
    p.packager ? `  <packager>${xml(p.packager)}</packager>` : '',
    p.url ? `  <url>${xml(p.url)}</url>` : '',
    `  <size package="1000" installed="${p.installed ?? 0}" archive="2000"/>`,
    `  <location href="${xml(p.name)}-${xml(p.ver)}-${xml(p.rel)}.noarch.rpm"/>`,
    '  <format><rpm:license>MIT</rpm:license></format>',
    '</package>',
  ].filter(Boolean).join('\n')).join('\n');
  return '<?xml version="1.0" encoding="UTF-8"?>\n'
    + '<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm"'
    + ` packages="${packages.length}">\n${body}\n</metadata>\n`;
}

// The files of the release and channel: targets.json and, per repository,
// repodata/repomd.xml naming its gzip'd primary metadata.
function repositoryFiles() {
  const files = new Map();
  files.set('/scarthgap/stable/targets.json', { type: 'application/json', body: Buffer.from(JSON.stringify(TARGETS)) });
  for (const [repo, packages] of Object.entries(PACKAGES)) {
    const primary = zlib.gzipSync(Buffer.from(primaryXml(packages)));
    const sum = crypto.createHash('sha256').update(primary).digest('hex');
    const href = `repodata/${sum}-primary.xml.gz`;
    const repomd = '<?xml version="1.0" encoding="UTF-8"?>\n'
      + '<repomd xmlns="http://linux.duke.edu/metadata/repo"><revision>1</revision>\n'
      + `<data type="primary"><checksum type="sha256">${sum}</checksum><location href="${href}"/>`
      + `<size>${primary.length}</size></data>\n</repomd>\n`;
    files.set(`/scarthgap/stable/${repo}/repodata/repomd.xml`, { type: 'text/xml', body: Buffer.from(repomd) });
    files.set(`/scarthgap/stable/${repo}/${href}`, { type: 'application/gzip', body: primary });
  }
  return files;
}

// `text` with `line` inserted so that it becomes line number `at` (1-based).
function insertLines(text, at, ...lines) {
  const all = text.split('\n');
  all.splice(at - 1, 0, ...lines);
  return all.join('\n');
}

const skip = (!APP && 'LUNARIC_DESKTOP is not set')
  || (!fs.existsSync(path.join(MONACO, 'package.json')) && 'monaco-editor is not installed (npm ci)');

describe('package explorer', { skip }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let server;
  let dir;
  let yamlPath;
  const requests = [];

  const byId = (id) => driver.findElement(By.id(id));
  const textOf = (id) => driver.executeScript('return document.getElementById(arguments[0]).textContent', id);
  const status = () => textOf('explore-status');
  const isOpen = () => driver.executeScript(
    'return document.getElementById("explore-modal").classList.contains("open")');
  // Open and done fading in: what a person can see and click.
  const isShown = () => driver.executeScript(`
    const modal = document.getElementById('explore-modal');
    return modal.classList.contains('open') && getComputedStyle(modal).opacity === '1';`);
  // The painted rows of the list, top to bottom, as their visible text parts.
  const rows = () => driver.executeScript(`
    return [...document.querySelectorAll('#explore-list .explore-row')]
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((r) => ({
        key: r.dataset.key,
        text: [...r.querySelectorAll('.explore-row-name, .explore-row-repo, .explore-row-version, .explore-row-count')]
          .map((e) => e.textContent).join(' '),
        summary: r.querySelector('.explore-row-summary')?.textContent ?? null,
        selected: r.classList.contains('selected'),
      }));`);
  const rowByKey = (key) => driver.findElement(By.css(`#explore-list .explore-row[data-key="${key}"]`));
  // The list redraws its rows as it settles: a row (or a part of it) found
  // a moment before its click may have been replaced, so it is looked up
  // again then.
  const clickFresh = (what, locate) => until(`${what} clicked`, async () => {
    try {
      await locate().click();
      return true;
    } catch (err) {
      if (err.name === 'StaleElementReferenceError') return false;
      throw err;
    }
  });
  const clickRow = (key) => clickFresh(`the row ${key}`, () => rowByKey(key));
  // Selects a row and waits for its detail. A click that met the list while
  // it was being redrawn (the search settles 80 ms after the last key)
  // selects nothing: a person clicks again.
  const selectRow = async (key) => {
    await clickRow(key);
    try {
      await until(`the detail of ${key}`, async () => {
        if ((await facts()) !== null) return true;
        if (!(await rows()).find((r) => r.key === key)?.selected) await clickRow(key);
        return false;
      });
    } catch (err) {
      const pane = await textOf('explore-detail');
      throw new Error(`${err.message} (detail pane: ${JSON.stringify(pane)}; rows: ${JSON.stringify(await rows())})`);
    }
  };
  const facts = () => driver.executeScript(`
    const dl = document.querySelector('#explore-detail .explore-facts');
    if (!dl) return null;
    const out = [];
    for (const dt of dl.querySelectorAll('dt')) out.push([dt.textContent, dt.nextElementSibling.textContent]);
    return out;`);
  const menu = () => driver.executeScript(`
    const m = document.getElementById('explore-add-menu');
    if (!m || m.hidden) return null;
    return {
      field: document.getElementById('explore-version')?.value ?? null,
      focused: document.activeElement?.id ?? null,
      sections: [...m.querySelectorAll('.explore-menu-section')].map((s) => s.textContent),
      targets: [...m.querySelectorAll('.explore-menu-target')].map((b) =>
        [b.dataset.kind, b.querySelector('.explore-menu-target-name').textContent,
          b.querySelector('.explore-menu-hint')?.textContent ?? '']),
      note: m.querySelector('.explore-menu-note, .explore-menu-error')?.textContent ?? null,
    };`);
  // Replaces the search text the way a person does: select all, delete, type.
  const setSearch = async (text) => {
    const field = await byId('explore-search');
    await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    if (text) await field.sendKeys(text);
  };
  const pressCtrlE = () => driver.actions().keyDown(Key.CONTROL).sendKeys('e').keyUp(Key.CONTROL).perform();
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  const requestsOf = (suffix) => requests.filter((u) => u.endsWith(suffix)).length;

  // Runs `script` (an async script body; `done` is its last argument) in the editor frame.
  async function inFrame(script, ...args) {
    await driver.switchTo().frame(await byId('monaco-frame'));
    try {
      return await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${script}`, ...args);
    } finally {
      await driver.switchTo().defaultContent();
    }
  }
  const editorText = () => inFrame('done(window.monaco.editor.getModels()[0]?.getValue() ?? null)');
  // Records in the frame every line range the editor highlights.
  // Records the highlights that show from now on: one an earlier subtest
  // made may still be on screen (a highlight fades after a while) and is
  // not counted.
  const watchHighlights = () => inFrame(`
    window.__highlights = [];
    clearInterval(window.__highlightTimer);
    const ours = (d) => d.options.className === 'lunaric-edit-highlight';
    const first = window.monaco.editor.getModels()[0];
    const earlier = new Set(first ? first.getAllDecorations().filter(ours).map((d) => d.id) : []);
    window.__highlightTimer = setInterval(() => {
      const model = window.monaco.editor.getModels()[0];
      if (!model) return;
      for (const d of model.getAllDecorations()) {
        if (!ours(d) || earlier.has(d.id)) continue;
        const r = [d.range.startLineNumber, d.range.endLineNumber];
        if (!window.__highlights.some((h) => h[0] === r[0] && h[1] === r[1])) window.__highlights.push(r);
      }
    }, 20);
    done(true);`);
  const highlights = () => inFrame('done(window.__highlights)');

  // Moves the focus out of the editor frame onto the page, as a click on the header does.
  const focusPage = async () => {
    await byId('project-detail-name').click();
    await driver.executeScript('document.activeElement?.blur?.()');
  };

  const openPalette = async () => {
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
  };
  // Opens the palette, unless it is open, with `key`'s detail shown.
  const showDetail = async (search, key) => {
    if (!(await isOpen())) await openPalette();
    if ((await rows()).find((r) => r.key === key)?.selected && (await facts()) !== null) return;
    await setSearch(search);
    await until(`the row ${key}`, async () => (await rows()).some((r) => r.key === key));
    await selectRow(key);
  };
  // The caret into the tools extension, by a click on its types line.
  const caretIntoTools = async () => {
    await driver.switchTo().frame(await byId('monaco-frame'));
    try {
      const line = await driver.executeScript(
        'return [...document.querySelectorAll(".view-line")].find((l) => l.textContent.includes("[sysext]"))');
      assert.ok(line, 'no editor line shows the types of tools');
      await line.click();
    } finally {
      await driver.switchTo().defaultContent();
    }
  };

  // A subtest that fails may leave the palette open (with a menu, a search
  // or a scope) or another target picked: the next one then starts again
  // from the page's first state (the board on its default target, the
  // palette closed, the keyboard on the page), so that one failure fails
  // one subtest.
  let dirty = false;
  const recover = async () => {
    await driver.switchTo().defaultContent();
    if (await isOpen()) {
      await byId('explore-search').sendKeys(Key.ESCAPE);
      await until('the palette closed', async () => !(await isOpen()));
    }
    await driver.executeScript(`const s = document.getElementById('project-target-select');
      if (s.value !== 'qemux86-64') { s.value = 'qemux86-64'; s.dispatchEvent(new Event('change', { bubbles: true })); }`);
    await focusPage();
  };
  const step = (name, fn) => test(name, LIMIT, async () => {
    if (dirty) await recover();
    dirty = true;
    await fn();
    dirty = false;
  });

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'explorer-e2e-'));
    const files = repositoryFiles();
    server = http.createServer((req, res) => {
      requests.push(req.url);
      const file = files.get(req.url);
      if (!file) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': file.type, 'content-length': file.body.length });
      res.end(file.body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    process.env.LUNARIC_REPO_URL = `http://127.0.0.1:${server.address().port}`;
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    await harness.start();
    const root = path.join(harness.home, 'Projects');
    dir = path.join(root, 'board');
    yamlPath = path.join(dir, 'lunaric.yaml');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(yamlPath, YAML);
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    await openProjectCard(driver, dir, 'board');
    await until('the editor ready', () => driver.executeScript(
      'return document.getElementById("monaco-loading").classList.contains("hidden")'), 60000);
    await until('lunaric.yaml in the editor', async () => (await editorText()) === YAML);
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (server) server.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  step('Ctrl+E opens the palette on the project\'s target with the grouped list', async () => {
    assert.equal(await isOpen(), false);
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
    assert.equal(await byId('explore-modal').getAttribute('aria-hidden'), 'false');
    await until('the search field focused', () => driver.executeScript(
      'return document.activeElement && document.activeElement.id === "explore-search"'));
    assert.equal(await textOf('explore-target-chip'), 'qemux86-64');
    await until('the list', async () => (await status()) === '4 packages');
    assert.equal(await byId('explore-refresh').isDisplayed(), true);
    assert.equal(await byId('explore-scope-banner').isDisplayed(), false);
    // Groups by lower-cased name; curl 8.10 (newest, from base) over its older build.
    assert.deepEqual((await rows()).map((r) => [r.key, r.text]), [
      ['curl', 'curl base 8.10-r0 +1'],
      ['htop', 'htop extra 1:3.3-r0'],
      ['markup-demo', 'markup-demo base 1.0-r0'],
      ['zlib', 'zlib base 1.3-r0'],
    ]);
    assert.equal(await driver.findElement(By.css('.explore-row[data-key="curl"] .explore-row-chevron')).getAttribute('title'),
      '1 prior revision');
  });

  step('the search narrows the list and a group expands to its older build', async () => {
    if (!(await isOpen())) await openPalette();
    await setSearch('CURL');
    await until('the filtered list', async () => (await status()) === '1 of 4 packages');
    assert.deepEqual((await rows()).map((r) => r.key), ['curl']);
    await clickFresh('the chevron of curl', () => driver.findElement(By.css('.explore-row[data-key="curl"] .explore-row-chevron')));
    await until('the revision row', async () => (await status()) === '1 of 4 packages · 1 revisions');
    assert.deepEqual((await rows()).map((r) => [r.key, r.text, r.selected]), [
      ['curl', 'curl base 8.10-r0 +1', false],
      ['curl|base|8.4-r0', '↳ curl base 8.4-r0', false],
    ]);
    assert.equal(await byId('explore-detail').isDisplayed(), false); // the chevron does not select
    await setSearch('nothing-like-this');
    await until('no matches', async () => (await status()) === 'No matches in 4 packages');
    await setSearch('transferring');
    await until('the summary match', async () => (await status()) === '1 of 4 packages · 1 revisions');
  });

  step('a selected package shows its details and adds to a runtime, once; the editor highlights the line', async () => {
    await showDetail('transferring', 'curl');
    assert.deepEqual((await rows()).filter((r) => r.selected).map((r) => r.key), ['curl']);
    assert.equal(await driver.executeScript('return document.querySelector("#explore-detail .explore-detail-name").textContent'), 'curl');
    assert.equal(await driver.executeScript('return document.querySelector("#explore-detail .explore-detail-repo").textContent'), 'base');
    assert.deepEqual(await facts(), [
      ['Version', '8.10-r0'], ['Arch', 'noarch'], ['URL', 'https://curl.se'], ['Packager', 'Lunaric CI'], ['Installed', '512 KB'],
    ]);
    assert.equal(await driver.executeScript('return document.querySelector("#explore-detail .explore-description").textContent'),
      'curl is a tool for transferring data with URL syntax.');
    assert.equal(await byId('explore-add-button').getText(), 'Add package ▾');

    await byId('explore-add-button').click();
    await until('the add menu', async () => (await menu())?.targets.length > 0);
    assert.deepEqual(await menu(), {
      field: '*',
      focused: 'explore-version',
      sections: ['Runtime', 'Extension', 'SDK'],
      targets: [
        ['runtime', 'dev', ''], ['runtime', 'prod', '+ packages:'], ['extension', 'tools', 'sysext'], ['sdk', 'sdk', '+ packages:'],
      ],
      note: null,
    });
    await shot('package-explorer');

    await watchHighlights();
    const before = fs.readFileSync(yamlPath, 'utf8');
    await driver.findElement(By.css('#explore-add-menu .explore-menu-target[data-kind="runtime"][data-name="dev"]')).click();
    await until('the add', async () => (await status()) === 'Added curl → dev');
    const want = insertLines(before, 13, '      curl: "*"');
    assert.equal(fs.readFileSync(yamlPath, 'utf8'), want);
    assert.equal(await isOpen(), true); // global mode stays open
    await until('the editor reloaded', async () => (await editorText()) === want);
    await until('the inserted line highlighted', async () => (await highlights()).length > 0);
    assert.deepEqual(await highlights(), [[13, 13]]);
    await shot('package-explorer-added');

    // The same add again says the package is already there and writes nothing.
    const mtime = fs.statSync(yamlPath).mtimeMs;
    await byId('explore-add-button').click();
    await until('the add menu', async () => (await menu())?.targets.length > 0);
    await driver.findElement(By.css('#explore-add-menu .explore-menu-target[data-name="dev"]')).click();
    await until('the answer', async () => (await status()) === 'curl already in dev');
    assert.equal(fs.readFileSync(yamlPath, 'utf8'), want);
    assert.equal(fs.statSync(yamlPath).mtimeMs, mtime);
    assert.equal(await isOpen(), true);
  });

  step('Escape closes the add menu, then the detail, and in the search field the palette', async () => {
    await showDetail('transferring', 'curl');
    await byId('explore-add-button').click();
    await until('the add menu', async () => (await menu())?.targets.length > 0);
    await driver.findElement(By.css('#explore-detail .explore-detail-name')).click(); // outside a text field
    assert.equal(await menu(), null); // a press outside the menu closes it
    await byId('explore-add-button').click();
    await until('the add menu', async () => (await menu())?.targets.length > 0);
    await driver.executeScript('document.activeElement.blur()');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await menu(), null);
    assert.equal(await byId('explore-detail').isDisplayed(), true);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await byId('explore-detail').isDisplayed(), false);
    assert.ok((await rows()).every((r) => !r.selected));
    assert.equal(await isOpen(), true);
    await byId('explore-search').click();
    await byId('explore-search').sendKeys(Key.ESCAPE);
    assert.equal(await isOpen(), false);
    assert.equal(await byId('explore-modal').getAttribute('aria-hidden'), 'true');
  });

  step('texts from the feed are shown as text, never as markup or links', async () => {
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
    await setSearch('markup');
    await until('the one row', async () => (await status()) === '1 of 4 packages');
    assert.equal((await rows())[0].summary, MARKUP_SUMMARY);
    await selectRow('markup-demo');
    assert.deepEqual(await facts(), [['Version', '1.0-r0'], ['Arch', 'noarch'], ['URL', MARKUP_URL], ['Packager', MARKUP_PACKAGER]]);
    assert.equal(await driver.executeScript('return document.querySelector("#explore-detail .explore-description").textContent'),
      MARKUP_DESCRIPTION);
    assert.deepEqual(await driver.executeScript(`return {
      elements: document.querySelectorAll('#explore-modal img, #explore-modal script, #explore-modal a').length,
      ran: window.__pwned ?? null,
    }`), { elements: 0, ran: null });
  });

  step('Ctrl+E outside a text field closes the palette; a target loaded before shows without a request', async () => {
    await showDetail('markup', 'markup-demo');
    await driver.findElement(By.css('#explore-detail .explore-detail-name')).click();
    await pressCtrlE();
    await until('the palette closed', async () => !(await isOpen()));

    // Another target: the other repository's packages.
    await until('the target picker filled', () => driver.executeScript(
      'return [...document.getElementById("project-target-select").options].some((o) => o.value === "raspberrypi4-64")'));
    await driver.executeScript(`const s = document.getElementById('project-target-select');
      s.value = 'raspberrypi4-64'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
    await setSearch('');
    await until('the other list', async () => (await status()) === '2 packages');
    assert.equal(await textOf('explore-target-chip'), 'raspberrypi4-64');
    assert.deepEqual((await rows()).map((r) => r.text), ['curl extra 8.10-r0', 'htop extra 1:3.3-r0']);
    await byId('explore-search').sendKeys(Key.ESCAPE);

    // Back to the first target: its list is the page's own, no download.
    const feedRequests = () => requests.filter((u) => u.includes('/repodata/')).length;
    const seen = feedRequests();
    await driver.executeScript(`const s = document.getElementById('project-target-select');
      s.value = 'qemux86-64'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
    assert.equal(await textOf('explore-target-chip'), 'qemux86-64');
    assert.equal(await status(), '4 packages · 1 revisions'); // curl is still expanded
    assert.equal(await byId('explore-detail').isDisplayed(), false); // the target change dropped the selection
    assert.equal(feedRequests(), seen);

    // Refresh goes to the feed again (the repository index at least) and
    // forgets the expansion.
    const repomd = requestsOf('/base/repodata/repomd.xml');
    await byId('explore-refresh').click();
    await until('the list again', async () => (await status()) === '4 packages' && requestsOf('/base/repodata/repomd.xml') > repomd);
    assert.deepEqual((await rows()).map((r) => r.key), ['curl', 'htop', 'markup-demo', 'zlib']);
    await byId('explore-search').sendKeys(Key.ESCAPE);
  });

  step('the editor\'s "Add to" button opens the palette scoped to the extension', async () => {
    await caretIntoTools();
    await until('the Add to button', () => driver.executeScript(`const b = document.getElementById('editor-browse-packages');
      return !b.hidden && !b.disabled && b.textContent.trim() === 'Add to tools';`));
    assert.equal(await byId('editor-browse-packages').getAttribute('title'), 'Browse packages to add to the tools extension');
    // Watching the editor's highlights goes through the frame: done before
    // the clicks that give the keyboard back to the page.
    await watchHighlights();
    await byId('editor-browse-packages').click();
    await until('the scoped palette', isShown);
    assert.equal(await byId('explore-scope-banner').isDisplayed(), true);
    assert.equal(await textOf('explore-scope-name'), 'tools');

    await setSearch('zlib');
    await until('zlib', async () => (await status()) === '1 of 4 packages');
    await selectRow('zlib');
    assert.equal(await byId('explore-add-button').getText(), 'Add to tools ▾');
    await byId('explore-add-button').click();
    await until('the scoped menu', async () => (await menu())?.targets.length > 0);
    const scoped = await menu();
    assert.deepEqual(scoped.sections, ['Extension']);
    assert.deepEqual(scoped.targets, [['extension', 'tools', 'sysext']]);
    await shot('package-explorer-scoped');

    const before = fs.readFileSync(yamlPath, 'utf8');
    // Typing replaces the pre-selected "*"; Enter adds to the one extension.
    await byId('explore-version').sendKeys('1.3', Key.ENTER);
    await until('the scoped add closes the palette', async () => !(await isOpen()));
    assert.equal(await status(), 'Added zlib → tools');
    // The block is made after the types line, with a separating empty line.
    const at = before.split('\n').findIndex((l) => l.includes('types: [sysext]')) + 2;
    const want = insertLines(before, at, '', '    packages:', '      zlib: "1.3"');
    assert.equal(fs.readFileSync(yamlPath, 'utf8'), want);
    await until('the editor reloaded', async () => (await editorText()) === want);
    await until('the inserted lines highlighted', async () => (await highlights()).length > 0);
    assert.deepEqual(await highlights(), [[at, at + 2]]);

    // Opened again, the palette is global: no banner, a plain add button.
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
    assert.equal(await byId('explore-scope-banner').isDisplayed(), false);
    await byId('explore-search').sendKeys(Key.ESCAPE);
  });

  step('"Browse all" drops the scope of an open palette', async () => {
    await caretIntoTools();
    await until('the Add to button', () => driver.executeScript(
      'const b = document.getElementById("editor-browse-packages"); return !b.hidden && !b.disabled;'));
    await byId('editor-browse-packages').click();
    await until('the scoped palette', isShown);
    await selectRow('zlib');
    assert.equal(await byId('explore-add-button').getText(), 'Add to tools ▾');
    await byId('explore-scope-clear').click();
    assert.equal(await byId('explore-scope-banner').isDisplayed(), false);
    assert.equal(await byId('explore-add-button').getText(), 'Add package ▾');
    assert.equal(await driver.executeScript('return document.activeElement.id'), 'explore-search');
    await byId('explore-search').sendKeys(Key.ESCAPE);
    await delay(100);
    assert.equal(await isOpen(), false);
  });

  step('the header\'s explore button opens the palette, which keeps where it was dragged', async () => {
    assert.equal(await byId('explore-open').getAttribute('title'), 'Explore packages');
    await byId('explore-open').click();
    await until('the palette', isShown);
    assert.equal(await byId('explore-scope-banner').isDisplayed(), false);
    const offset = () => driver.executeScript(`const r = document.getElementById('explore-panel').getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.top)];`);
    const [x0, y0] = await offset();
    // A press on the search row, off the field and the buttons, drags the panel.
    await driver.actions().move({ origin: await byId('explore-status') }).press()
      .move({ origin: 'pointer', x: -120, y: 60 }).release().perform();
    assert.deepEqual(await offset(), [x0 - 120, y0 + 60]);
    await byId('explore-search').sendKeys(Key.ESCAPE);
    await until('closed', async () => !(await isOpen()));
    await byId('explore-open').click();
    await until('the palette', isShown);
    assert.deepEqual(await offset(), [x0 - 120, y0 + 60]);
    await byId('explore-search').sendKeys(Key.ESCAPE);
  });

  step('a project without a release, channel or target has nothing to browse', async () => {
    await byId('project-detail-back').click();
    await until('the list', () => driver.executeScript('return document.getElementById("project-detail-view").hidden'));
    const bare = path.join(path.dirname(dir), 'bare');
    fs.mkdirSync(bare);
    fs.writeFileSync(path.join(bare, 'lunaric.yaml'), 'name: bare\n');
    await openProjectCard(driver, bare, 'bare');
    await focusPage();
    await pressCtrlE();
    await until('the palette', isShown);
    assert.deepEqual(await driver.executeScript(`const $ = (id) => document.getElementById(id);
      return { empty: $('explore-empty').hidden ? null : $('explore-empty').textContent, chip: $('explore-target-chip').hidden,
        refresh: $('explore-refresh').hidden, list: $('explore-list').hidden, detail: $('explore-detail').hidden,
        status: $('explore-status').textContent };`), {
      empty: 'Pick a target above to browse available packages.', chip: true, refresh: true, list: true, detail: true, status: '',
    });
    await shot('package-explorer-no-target');
    await byId('explore-search').sendKeys(Key.ESCAPE);
  });
});
