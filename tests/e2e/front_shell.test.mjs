// The main page's shell in the real program: navigation, zoom, the modals,
// the About box, the sidebar, shortcuts, the chat panel's frame bridge, the
// console forwarder and the window's way back after a close.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, inPage, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 90000 };

const shellReady = (driver) => until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));

// The name of the one active pane, and those of the marked navigation rows.
async function activeMarks(driver) {
  return driver.executeScript(`return {
    panes: [...document.querySelectorAll('.pane.active')].map((p) => p.dataset.pane),
    rows: [...document.querySelectorAll('.nav-row.active')].map((r) => r.dataset.pane),
  }`);
}

function emit(driver, name, payload) {
  return inPage(driver, (done, settle, n, p) => settle(window.__VOREL__.event.emit(n, p)).then(done), name, payload);
}

async function press(driver, ...keys) {
  const chord = driver.actions({ async: true });
  const mods = keys.slice(0, -1);
  for (const m of mods) chord.keyDown(m);
  chord.sendKeys(keys.at(-1));
  for (const m of mods.reverse()) chord.keyUp(m);
  await chord.perform();
}

const storedItem = (driver, key) => driver.executeScript('return localStorage.getItem(arguments[0])', key);
// The modals fade in: WebDriver reads their text once they are drawn.
const shown = (driver, id) => until(`${id} to show`, () => driver.findElement(By.id(id)).isDisplayed());
const modalOpen = (driver, id) => driver.executeScript(
  'const m = document.getElementById(arguments[0]); return m.classList.contains("open") && m.getAttribute("aria-hidden") === "false"', id);

describe('main page shell', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;

  before(async () => {
    await harness.start();
    harness.env.PATH = `${FAKE_BIN}:${harness.env.PATH}`;
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await shellReady(driver);
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }, LIMIT);

  test('starts on the overview with the VM card stopped, and looks finished', LIMIT, async () => {
    assert.deepEqual(await activeMarks(driver), { panes: ['overview'], rows: ['overview'] });
    await until('the VM state', async () => (await driver.findElement(By.id('overview-vm-label')).getText()) === 'Stopped');
    assert.equal(await driver.findElement(By.id('sidebar-vm-title')).getText(), 'VM Stopped');
    assert.equal(await driver.findElement(By.id('sidebar-vm-start')).isDisplayed(), true);
    assert.equal(await driver.findElement(By.id('sidebar-vm-stop')).isDisplayed(), false);
    assert.equal(await driver.findElement(By.id('sidebar-profile-card')).getText(), 'Sign in');
    assert.equal(await driver.findElement(By.id('overview-vm-start')).isDisplayed(), true);
    assert.equal(await driver.findElement(By.id('overview-vm-stop')).isDisplayed(), false);
    assert.equal(await driver.findElement(By.id('overview-metrics-empty')).isDisplayed(), true);
    // Logged events arrive in the Events pane's log, after the session marker.
    const entry = { id: 'e1', timestamp: '2026-12-13T09:15:02+00:00', category: 'vm', level: 'warn', message: 'Disk almost full' };
    assert.deepEqual(await emit(driver, 'event-logged', entry), { ok: null });
    await driver.findElement(By.css('.nav-row[data-pane="events"]')).click();
    const lines = () => driver.executeScript(
      'return [...document.querySelectorAll("#events-log > span")].map((l) => [l.className, l.textContent])');
    const warned = ([, text]) => text.endsWith(' vm/warn Disk almost full\n');
    await until('the event log', async () => (await lines()).some(warned));
    const shownLines = await lines();
    const at = shownLines.findIndex(warned);
    assert.match(shownLines[at][1], /^\[\d\d:\d\d:\d\d\] vm\/warn Disk almost full\n$/);
    assert.equal(shownLines[at][0], 'meta');
    const marker = shownLines.findIndex(([, text]) => text.endsWith(' system/info Lunaric session started\n'));
    assert.ok(marker >= 0 && marker < at, JSON.stringify(shownLines));
    assert.equal(await driver.findElement(By.id('events-log')).isDisplayed(), true);
    assert.equal(await driver.findElement(By.id('events-empty')).isDisplayed(), false);
    await driver.findElement(By.css('.nav-row[data-pane="overview"]')).click();
  });

  test('the overview keeps its hibernation placeholders and yields Start to the getting-started card', LIMIT, async () => {
    const started = '2026-12-13T09:15:02+00:00';
    const snapshot = { timestamp: started, cpu_pct: 37.6, cpus: null, filesystems: [], hostname: 'guest-1', network: [] };
    const cpu = () => driver.executeScript(
      'return document.querySelector(".ov-meter[data-meter=\'cpu\'] .ov-meter-primary").textContent');
    // Events reach the page in the order they were sent: once a later log
    // line shows, the page has handled everything sent before it.
    const settled = async (message) => {
      const entry = { id: message, timestamp: started, category: 'vm', level: 'info', message };
      assert.deepEqual(await emit(driver, 'event-logged', entry), { ok: null });
      await until(message, () => driver.executeScript(
        'return document.getElementById("events-log").textContent.includes(arguments[0])', message));
    };
    await emit(driver, 'vm-state-changed', { kind: 'paused', label: 'Hibernated', pid: 4242, started_at: started });
    await until('the hibernation placeholders', async () => (await cpu()) === '💤');
    assert.equal(await driver.findElement(By.id('overview-meters')).isDisplayed(), true);
    assert.equal(await driver.findElement(By.id('overview-vm-line')).getText(), 'Wakes automatically when something needs it');
    assert.equal(await driver.findElement(By.id('overview-vm-pid')).getText(), '4242');
    await emit(driver, 'vm-metrics', snapshot);
    await settled('after a snapshot while hibernated');
    assert.equal(await cpu(), '💤', 'a snapshot does not paint over the hibernation');
    assert.equal(await driver.findElement(By.id('overview-guest-card')).isDisplayed(), false);

    await emit(driver, 'vm-state-changed', { kind: 'running', label: 'Running', pid: 4242, started_at: started });
    await emit(driver, 'vm-metrics', snapshot);
    await until('the snapshot after the wake', async () => (await cpu()) === '38%');
    assert.deepEqual(await driver.executeScript(
      'return [...document.querySelectorAll("#overview-guest-rows > *")].map((e) => e.textContent)'), ['Host', 'guest-1']);
    assert.equal(await driver.findElement(By.id('overview-guest-card')).isDisplayed(), true);
    assert.equal(await driver.findElement(By.id('overview-vm-terminal')).isDisplayed(), true);

    await emit(driver, 'vm-state-changed', { kind: 'stopped', label: 'Stopped' });
    await until('the Start glyph', () => driver.findElement(By.id('overview-vm-start')).isDisplayed());
    assert.equal(await driver.findElement(By.id('overview-guest-card')).isDisplayed(), false);
    assert.equal(await driver.findElement(By.id('overview-vm-facts')).isDisplayed(), false);
    await driver.executeScript(`const card = document.getElementById('getting-started-card');
      card.innerHTML = '<div data-gs-step="start-vm"><button>Start VM</button></div>';
      card.hidden = false;
      window.lunaricShell.reconcileVmActions();`);
    assert.equal(await driver.findElement(By.id('overview-vm-start')).isDisplayed(), false, 'the card holds the only Start');
    await driver.executeScript(`const card = document.getElementById('getting-started-card');
      card.hidden = true;
      card.replaceChildren();
      window.lunaricShell.reconcileVmActions();`);
    assert.equal(await driver.findElement(By.id('overview-vm-start')).isDisplayed(), true, 'dismissed: the Start glyph returns');
  });

  test('navigation rows, the profile card and agent navigation switch the pane', LIMIT, async () => {
    for (const name of ['projects', 'devices', 'events', 'settings', 'overview']) {
      await driver.findElement(By.css(`.nav-row[data-pane="${name}"]`)).click();
      assert.deepEqual(await activeMarks(driver), { panes: [name], rows: [name] });
      assert.equal(await driver.findElement(By.id(`pane-${name}`)).isDisplayed(), true);
    }
    await driver.findElement(By.id('sidebar-profile-card')).click();
    assert.deepEqual(await activeMarks(driver), { panes: ['profile'], rows: [] });

    const cases = [
      [{ kind: 'pane', pane: 'usb' }, { panes: ['devices'], rows: ['devices'] }],
      [{ kind: 'pane', pane: 'profile' }, { panes: ['profile'], rows: [] }],
      [{ kind: 'focus_project', name: 'nothing-by-this-name' }, { panes: ['projects'], rows: ['projects'] }],
      [{ kind: 'unknown_kind', pane: 'events' }, { panes: ['projects'], rows: ['projects'] }],
      [{ kind: 'pane', pane: 'events' }, { panes: ['events'], rows: ['events'] }],
    ];
    for (const [request, want] of cases) {
      assert.deepEqual(await emit(driver, 'mcp-navigation', request), { ok: null });
      await until(`navigation to ${JSON.stringify(want.panes)}`, async () => {
        const marks = await activeMarks(driver);
        return JSON.stringify(marks) === JSON.stringify(want);
      }, 5000).catch(async () => assert.deepEqual(await activeMarks(driver), want, JSON.stringify(request)));
    }
    await driver.findElement(By.css('.nav-row[data-pane="overview"]')).click();
  });

  test('zoom steps by key and by event, persists, and survives a reload', LIMIT, async () => {
    const width = () => driver.executeScript('return window.innerWidth');
    const base = await width();
    assert.equal(await storedItem(driver, 'lunaric.window.zoom'), '1');
    await press(driver, Key.CONTROL, '=');
    await press(driver, Key.CONTROL, '=');
    await until('two steps in', async () => (await storedItem(driver, 'lunaric.window.zoom')) === '1.2100000000000002');
    await until('the web view to zoom', async () => Math.abs((await width()) - base / 1.21) <= 2);
    await press(driver, Key.CONTROL, '-');
    await until('a step out', async () => Math.abs(Number(await storedItem(driver, 'lunaric.window.zoom')) - 1.1) < 1e-9);
    await press(driver, Key.CONTROL, Key.ALT, '=');
    await delay(200);
    assert.ok(Math.abs(Number(await storedItem(driver, 'lunaric.window.zoom')) - 1.1) < 1e-9, 'Ctrl+Alt+= changes nothing');
    await press(driver, Key.CONTROL, '0');
    await until('the reset', async () => (await storedItem(driver, 'lunaric.window.zoom')) === '1');
    assert.deepEqual(await emit(driver, 'window-zoom', 'in'), { ok: null });
    await until('"window-zoom" to step in', async () => (await storedItem(driver, 'lunaric.window.zoom')) === '1.1');

    // The stored factor is applied again at start.
    await driver.navigate().refresh();
    await shellReady(driver);
    assert.equal(await driver.executeScript('return window.lunaricShell.currentWindowZoom()'), 1.1);
    await until('the restored zoom', async () => Math.abs((await width()) - base / 1.1) <= 2);
    // Out of range values are clamped when applied.
    await driver.executeScript('window.lunaricShell.applyWindowZoom(7)');
    assert.equal(await storedItem(driver, 'lunaric.window.zoom'), '2.5');
    await driver.executeScript('localStorage.setItem("lunaric.window.zoom", "0.5")');
    await driver.navigate().refresh();
    await shellReady(driver);
    assert.equal(await storedItem(driver, 'lunaric.window.zoom'), '0.9');
    await press(driver, Key.CONTROL, '0');
    await until('the reset', async () => Math.abs((await width()) - base) <= 2);
  });

  test('the confirmation modal answers true, false, and false for a superseded one', LIMIT, async () => {
    await driver.executeScript(`window.__answers = [];
      window.lunaricShell.showConfirm({ title: 'Remove project?', message: 'It goes for good.', confirmLabel: 'Remove', danger: true })
        .then((v) => window.__answers.push(v));`);
    assert.equal(await modalOpen(driver, 'confirm-modal'), true);
    await shown(driver, 'confirm-modal-title');
    assert.equal(await driver.findElement(By.id('confirm-modal-title')).getText(), 'Remove project?');
    assert.equal(await driver.findElement(By.id('confirm-modal-ok')).getText(), 'Remove');
    assert.equal(await driver.executeScript('return document.activeElement.id'), 'confirm-modal-ok');
    await driver.findElement(By.id('confirm-modal-ok')).click();
    await until('the answer', () => driver.executeScript('return window.__answers.length === 1'));
    assert.equal(await modalOpen(driver, 'confirm-modal'), false);

    await driver.executeScript(`
      window.lunaricShell.showConfirm({}).then((v) => window.__answers.push(['first', v]));
      window.lunaricShell.showConfirm({ message: 'second' }).then((v) => window.__answers.push(['second', v]));`);
    await shown(driver, 'confirm-modal-title');
    assert.equal(await driver.findElement(By.id('confirm-modal-title')).getText(), 'Are you sure?');
    assert.equal(await driver.findElement(By.id('confirm-modal-cancel')).getText(), 'Cancel');
    await press(driver, Key.ESCAPE);
    await until('both answers', () => driver.executeScript('return window.__answers.length === 3'));
    assert.deepEqual(await driver.executeScript('return window.__answers'), [true, ['first', false], ['second', false]]);
    assert.equal(await modalOpen(driver, 'confirm-modal'), false);
  });

  test('the text-input modal answers the typed text or null', LIMIT, async () => {
    await driver.executeScript(`window.__answers = [];
      window.lunaricShell.showPrompt({ title: 'Project name', defaultValue: 'draft', confirmLabel: 'Create' })
        .then((v) => window.__answers.push(v));`);
    assert.equal(await modalOpen(driver, 'prompt-modal'), true);
    await shown(driver, 'prompt-modal-title');
    assert.equal(await driver.findElement(By.id('prompt-modal-title')).getText(), 'Project name');
    const input = driver.findElement(By.id('prompt-modal-input'));
    assert.equal(await input.getAttribute('value'), 'draft');
    assert.equal(await driver.executeScript('return document.activeElement.id'), 'prompt-modal-input');
    // The text is selected: typing replaces it. A shortcut key in the field does nothing.
    await driver.executeScript(`window.__drawers = [];
      window.lunaricShell.registerViewHooks({ activeProject: () => ({ name: 'demo' }),
        toggleStepDrawer: (step) => window.__drawers.push(step) });`);
    await driver.actions({ async: true }).sendKeys('rpi-gateway').perform();
    await press(driver, Key.CONTROL, 'b');
    await press(driver, Key.ENTER);
    await until('the answer', () => driver.executeScript('return window.__answers.length === 1'));
    assert.deepEqual(await driver.executeScript('return window.__answers'), ['rpi-gateway']);
    assert.deepEqual(await driver.executeScript('return window.__drawers'), [], 'no shortcut while typing');

    await driver.executeScript('window.lunaricShell.showPrompt().then((v) => window.__answers.push(v))');
    await shown(driver, 'prompt-modal-title');
    assert.equal(await driver.findElement(By.id('prompt-modal-title')).getText(), 'Enter a value');
    await driver.findElement(By.id('prompt-modal-cancel')).click();
    await until('the second answer', () => driver.executeScript('return window.__answers.length === 2'));
    assert.deepEqual(await driver.executeScript('return window.__answers'), ['rpi-gateway', null]);
    assert.equal(await modalOpen(driver, 'prompt-modal'), false);
  });

  test('keyboard shortcuts dispatch, and a recorded one replaces the default', LIMIT, async () => {
    await driver.executeScript(`window.__drawers = [];
      window.lunaricShell.registerViewHooks({ activeProject: () => ({ name: 'demo' }), isFleetActive: () => false,
        toggleStepDrawer: (step) => window.__drawers.push(step), toggleDeployDrawer: () => window.__drawers.push('deploy') });`);
    await driver.findElement(By.css('.nav-row[data-pane="settings"]')).click();
    const labels = () => driver.executeScript(
      'return [...document.querySelectorAll("#settings-shortcuts .shortcut-row")].map((r) => r.querySelector(".shortcut-label").textContent + "=" + r.querySelector(".shortcut-record").textContent)');
    assert.deepEqual(await labels(), ['Install=Ctrl+I', 'Build=Ctrl+B', 'Provision=Ctrl+P', 'Deploy=Ctrl+D', 'Search packages=Ctrl+E']);
    await press(driver, Key.CONTROL, 'b');
    await press(driver, Key.CONTROL, 'd');
    await until('two drawers', () => driver.executeScript('return window.__drawers.length === 2'));
    assert.deepEqual(await driver.executeScript('return window.__drawers'), ['build', 'deploy']);

    // Record Ctrl+Shift+K for Build: a letter without Ctrl asks for it first.
    await driver.findElement(By.css('.shortcut-row[data-action="build"] .shortcut-record')).click();
    const buildButton = () => driver.findElement(By.css('.shortcut-row[data-action="build"] .shortcut-record')).getText();
    assert.equal(await buildButton(), 'Press keys…');
    await press(driver, 'k');
    assert.equal(await buildButton(), 'Hold Ctrl…');
    await press(driver, Key.CONTROL, Key.SHIFT, 'k');
    await until('the new label', async () => (await buildButton()) === 'Ctrl+Shift+K');
    assert.deepEqual(JSON.parse(await storedItem(driver, 'lunaric.shortcuts')).build, { mod: true, shift: true, alt: false, key: 'k' });
    await driver.executeScript('window.__drawers = []');
    await press(driver, Key.CONTROL, 'b');
    await press(driver, Key.CONTROL, Key.SHIFT, 'k');
    await until('the recorded shortcut', () => driver.executeScript('return window.__drawers.length === 1'));
    assert.deepEqual(await driver.executeScript('return window.__drawers'), ['build']);
    await driver.findElement(By.css('.shortcut-row[data-action="build"] .shortcut-reset')).click();
    assert.equal(await buildButton(), 'Ctrl+B');
    await driver.findElement(By.css('.nav-row[data-pane="overview"]')).click();
  });

  test('the About box shows the program\'s facts, once however often it is asked for', LIMIT, async () => {
    const info = (await invoke(driver, 'get_about_info', {})).ok;
    assert.equal(await driver.findElement(By.id('about-version')).getAttribute('textContent'), 'Version…');
    assert.deepEqual(await emit(driver, 'open-about', null), { ok: null });
    assert.deepEqual(await emit(driver, 'open-about', null), { ok: null });
    await until('the rows', async () => (await driver.findElement(By.id('about-version')).getAttribute('textContent')) !== 'Version…');
    assert.equal(await modalOpen(driver, 'about-modal'), true);
    await shown(driver, 'about-version');
    assert.equal(await driver.findElement(By.id('about-version')).getText(), `Version ${info.version} · ${info.profile}`);
    const rows = await driver.executeScript(`const out = {};
      for (const dl of ['about-build-rows', 'about-system-rows']) {
        const cells = [...document.getElementById(dl).children];
        for (let i = 0; i < cells.length; i += 2) out[cells[i].textContent] = cells[i + 1].textContent;
      }
      return out;`);
    assert.deepEqual(rows, {
      Version: info.version, 'Build date': info.build_date, Commit: info.git_hash, Profile: info.profile,
      Vorel: info.vorel_version, OS: info.os || '—', Kernel: info.kernel, Architecture: info.arch,
      'Render backend': info.render_backend,
    });
    const diagnostics = await driver.executeScript('return window.lunaricShell.aboutDiagnosticsText()');
    assert.equal(diagnostics.split('\n')[7], `Architecture: ${info.arch}`);
    await driver.findElement(By.id('about-close')).click();
    assert.equal(await modalOpen(driver, 'about-modal'), false);
  });

  test('the sidebar collapses, remembers it, and the chat panel borrows its room', LIMIT, async (t) => {
    // Whatever happens here, the next subtests find the sidebar open and
    // the chat panel closed.
    t.after(() => driver.executeScript(
      'window.lunaricShell.toggleChatPanel(false); window.lunaricShell.setSidebarCollapsed(false, true)').catch(() => {}));
    const sidebarWidth = () => driver.executeScript('return document.getElementById("sidebar").getBoundingClientRect().width');
    assert.equal(await sidebarWidth(), 200);
    await driver.findElement(By.id('sidebar-collapse')).click();
    await until('the collapse', async () => (await sidebarWidth()) === 54);
    assert.equal(await storedItem(driver, 'lunaric.sidebar.collapsed'), '1');
    assert.equal(await driver.findElement(By.id('sidebar-collapse')).getAttribute('title'), 'Expand sidebar');
    await driver.navigate().refresh();
    await shellReady(driver);
    assert.equal(await driver.executeScript('return document.body.classList.contains("sidebar-collapsed")'), true);
    await until('the stored collapse', async () => (await sidebarWidth()) === 54);
    await driver.findElement(By.id('sidebar-collapse')).click();
    await until('the expansion', async () => (await sidebarWidth()) === 200);
    assert.equal(await storedItem(driver, 'lunaric.sidebar.collapsed'), '0');

    // Opening the chat collapses the sidebar without storing it; closing gives it back.
    await driver.findElement(By.id('agent-pill')).click();
    await until('the panel', () => driver.executeScript('return document.getElementById("chat-panel").getBoundingClientRect().width === 320'));
    assert.equal(await driver.executeScript('return document.getElementById("agent-pill").classList.contains("active")'), true);
    await until('the collapse', async () => (await sidebarWidth()) === 54);
    assert.equal(await storedItem(driver, 'lunaric.sidebar.collapsed'), '0');
    fs.writeFileSync(path.join(OUT_DIR, 'front-shell-chat.png'), await driver.takeScreenshot(), 'base64');
    await driver.findElement(By.id('agent-pill')).click();
    await until('the expansion', async () => (await sidebarWidth()) === 200);
    assert.equal(await driver.executeScript('return document.getElementById("chat-panel").classList.contains("open")'), false);
  });

  test('the frame bridge answers the chat frame only, to the page\'s own origin', LIMIT, async () => {
    assert.equal(await driver.executeScript('return window.location.origin'), 'vorel://localhost');
    await driver.executeScript('window.lunaricShell.toggleChatPanel(true)');
    const frame = await driver.findElement(By.id('chat-frame'));
    // The frame is on an origin of its own: its document is read from inside.
    await driver.switchTo().frame(frame);
    try {
      await until('the chat page in the frame', () => driver.executeScript(
        'return document.readyState === "complete" && location.pathname === "/chat.html"'));
      assert.equal(await driver.executeScript('return typeof window.__VOREL__'), 'undefined', 'the frame has no page interface');
      await driver.executeScript(`window.__replies = [];
        // The chat page's own requests (its ids are "inv-…") are not these.
        const mine = ['refused', 'also-refused', 'allowed'];
        window.addEventListener('message', (e) => { if (e.data && e.data.__chatBridge === 'invoke_result' && mine.includes(e.data.id)) window.__replies.push({ origin: e.origin, data: e.data }); });
        parent.postMessage({ __chatBridge: 'invoke', cmd: 'vm_start', id: 'refused' }, '*');
        parent.postMessage({ __chatBridge: 'invoke', cmd: 'get_about_info', id: 'also-refused' }, '*');
        parent.postMessage({ __chatBridge: 'invoke', cmd: 'list_scheduled_tasks', id: 'allowed' }, '*');`);
      await until('three replies', () => driver.executeScript('return window.__replies.length === 3'));
      const replies = await driver.executeScript('return window.__replies');
      for (const r of replies) assert.equal(r.origin, 'vorel://localhost');
      const byId = Object.fromEntries(replies.map((r) => [r.data.id, r.data]));
      assert.deepEqual(byId.refused, { __chatBridge: 'invoke_result', id: 'refused', error: "cmd 'vm_start' not allowed via iframe bridge" });
      assert.equal(byId['also-refused'].error, "cmd 'get_about_info' not allowed via iframe bridge");
      // The allowed command reaches the back end: its own answer (a value or its error) comes back.
      // The agent's port is the same for every program on this machine, and
      // another test file's VM may open or close a tunnel on it between the
      // two calls: the answers are compared when they are of one kind.
      const direct = await driver.switchTo().parentFrame().then(() => invoke(driver, 'list_scheduled_tasks', {}));
      assert.ok('value' in byId.allowed || typeof byId.allowed.error === 'string', JSON.stringify(byId.allowed));
      assert.ok(!String(byId.allowed.error ?? '').includes('not allowed'), byId.allowed.error);
      if ('ok' in direct && 'value' in byId.allowed) assert.deepEqual(byId.allowed.value, direct.ok);
      // libcurl's texts carry the time a refused connect took, which two
      // calls need not share.
      else if ('err' in direct && 'error' in byId.allowed) {
        assert.equal(byId.allowed.error.replace(/after \d+ ms/, 'after N ms'), direct.err.replace(/after \d+ ms/, 'after N ms'));
      }
    } finally {
      await driver.switchTo().defaultContent();
    }

    // The same envelope from the main page itself is not the chat frame's;
    // relayed events still reach the frame, from the same origin.
    await driver.switchTo().frame(frame);
    await driver.executeScript(`window.__replies = []; window.__events = [];
      window.addEventListener('message', (e) => {
        if (e.data && e.data.__chatBridge === 'event' && e.data.name === 'chat-notification') window.__events.push([e.origin, e.data.name, e.data.payload]);
        if (e.data && e.data.__chatBridge === 'invoke_result' && e.data.id === 'spoof') window.__replies.push(e.data);
      });`);
    await driver.switchTo().defaultContent();
    await driver.executeScript("window.postMessage({ __chatBridge: 'invoke', cmd: 'vm_start', id: 'spoof' }, '*')");
    assert.deepEqual(await emit(driver, 'chat-notification', { id: 'n1', message: 'hello' }), { ok: null });
    await driver.switchTo().frame(frame);
    try {
      await until('the relayed event', () => driver.executeScript('return window.__events.length === 1'));
      assert.deepEqual(await driver.executeScript('return window.__events'),
        [['vorel://localhost', 'chat-notification', { id: 'n1', message: 'hello' }]]);
      assert.deepEqual(await driver.executeScript('return window.__replies'), [], 'no answer to a message from outside the frame');
    } finally {
      await driver.switchTo().defaultContent();
    }
    await driver.executeScript('window.lunaricShell.toggleChatPanel(false)');
  });

  test('console lines reach the program\'s standard error', LIMIT, async () => {
    const marker = `front-shell ${Date.now()}`;
    await driver.executeScript('console.warn(arguments[0], { n: 1 })', marker);
    await driver.executeScript('console.info("second", arguments[0])', marker);
    const want = [`[webview/warn] ${marker} {"n":1}`, `[webview/info] second ${marker}`];
    await until('the forwarded lines', () => {
      const log = fs.readFileSync(harness.logPath, 'utf8');
      return want.every((w) => log.includes(w));
    });
    const log = fs.readFileSync(harness.logPath, 'utf8');
    assert.ok(log.indexOf(want[0]) < log.indexOf(want[1]), 'in order');
    assert.match(log, /\[webview\/info\] \[dev-console\] forwarder armed for vorel:\/\/localhost\/index\.html/);
  });

  test('the inspector buttons report what happened', LIMIT, async () => {
    await driver.findElement(By.css('.nav-row[data-pane="events"]')).click();
    try {
      const direct = await invoke(driver, 'open_devtools', { window: 'chat' });
      // The status clears itself 2.5 s after it shows: every text it takes is
      // kept, so that a slow poll cannot miss it.
      await driver.executeScript(`
        const status = document.getElementById('devtools-status');
        window.__devtoolsStatusSeen = [];
        new MutationObserver(() => window.__devtoolsStatusSeen.push(status.textContent))
          .observe(status, { childList: true, characterData: true, subtree: true });`);
      await driver.findElement(By.id('open-chat-devtools')).click();
      const want = 'ok' in direct ? 'Opened Chat inspector.' : `Chat inspector: ${direct.err}`;
      await until('the status', () => driver.executeScript('return window.__devtoolsStatusSeen.includes(arguments[0])', want))
        .catch(async (e) => {
          const seen = await driver.executeScript('return window.__devtoolsStatusSeen');
          throw new Error(`${e.message}; the status was ${JSON.stringify(seen)}`);
        });
    } finally {
      // The next test expects the window on the Overview.
      await driver.findElement(By.css('.nav-row[data-pane="overview"]')).click();
    }
  });

  test('closing the window hides it; a second launch brings the shell back', LIMIT, async () => {
    const visible = async () => (await invoke(driver, 'plugin:window|is_visible', {})).ok;
    await driver.findElement(By.id('win-close')).click();
    await until('the window to hide', async () => (await visible()) === false);
    const second = spawnSync(APP, [], { env: harness.env, timeout: 30000 });
    assert.equal(second.status, 0, String(second.stderr));
    await until('the window to return', async () => (await visible()) === true);
    assert.deepEqual(await activeMarks(driver), { panes: ['overview'], rows: ['overview'] });
    await until('the VM card', async () => (await driver.findElement(By.id('sidebar-vm-title')).getText()) === 'VM Stopped');
    const entry = { id: 'e2', timestamp: new Date().toISOString(), category: 'app', level: 'info', message: 'Main window shown again' };
    assert.deepEqual(await emit(driver, 'event-logged', entry), { ok: null });
    await until('the line', () => driver.executeScript(
      'return document.getElementById("events-log").textContent.includes("info Main window shown again")'));
    fs.mkdirSync(OUT_DIR, { recursive: true });
    await delay(1000); // let the window paint what the page now holds
    fs.writeFileSync(path.join(OUT_DIR, 'front-shell.png'), await driver.takeScreenshot(), 'base64');
  });
});
