// The terminal workspace of a project's detail view in the real window: the
// Output and Session panes side by side with the launcher on the home tab; a
// local shell tab that runs commands in the project directory, follows the
// window's size, ends, is reconnected and closed; a serial tab on a socat
// pair that talks to the peer and follows the device's unplug and replug;
// the "+" picker and the connect dialog; and the split between Output and
// Session (collapse by dragging, reopening, orientation); the VM tab, which
// runs the real ssh against a real sshd on a loopback port once the VM runs;
// and the end of every session when the program ends. Screenshots of each
// state.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, invoke, openProjectCard, running, settled, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const XTERM = path.resolve('node_modules/@xterm/xterm');
const LIMIT = { timeout: 150000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

const YAML = [
  'name: board',
  'default_target: qemux86-64',
  'supported_targets: [qemux86-64]',
  'runtimes:',
  '  dev:',
  '    target: qemux86-64',
  '',
].join('\n');

const SSHD = '/usr/sbin/sshd';
const which = (prog) => (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, prog)));

const skip = (!APP && 'LUNARIC_DESKTOP is not set')
  || (!fs.existsSync(path.join(XTERM, 'package.json')) && '@xterm/xterm is not installed (npm ci)')
  || (!which('socat') && 'socat is not installed')
  || (!which('xdotool') && 'xdotool is not installed')
  || (!fs.existsSync('/bin/bash') && 'bash is not installed');

// The VM's ssh logs in as root, so the test sshd (which can only log a user
// in as itself) must run as root; the stand-in CLI's VM is a real QEMU.
const vmSkip = (process.getuid() !== 0 && 'the VM session logs in as root; run as root to test it')
  || (!fs.existsSync(SSHD) && 'openssh-server is not installed')
  || (!which('ssh') && 'openssh-client is not installed')
  || (!which('unshare') && 'unshare is not installed')
  || (!which('qemu-system-x86_64') && 'qemu-system-x86 is not installed')
  || false;

describe('terminal workspace', { skip }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let dir;
  let socat = null;
  let peerReader = null;
  let peerText = '';
  let qemuFound = false;
  let recordFile;
  let sshd = null;
  let vmShellPid = 0;

  const byId = (id) => driver.findElement(By.id(id));
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };

  // The workspace as a person sees it: the tabs with their dots and names,
  // the toolbar, the launcher and its rows.
  const workspace = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const tabs = [...el('term-tabstrip').querySelectorAll('[role="tab"]')].map((t) => ({
      label: t.querySelector('.term-tab-label').textContent,
      selected: t.getAttribute('aria-selected') === 'true',
      name: t.getAttribute('aria-label'),
      title: t.title,
      dot: t.querySelector('.term-dot') ? t.querySelector('.term-dot').dataset.state : null,
      focusable: t.tabIndex === 0,
    }));
    const toolbar = el('term-session-toolbar').hidden ? null : {
      pill: el('term-state-pill').textContent,
      reconnect: !el('term-reconnect').hidden,
      popout: !el('term-popout').hidden,
    };
    const rows = [...el('term-launcher').querySelectorAll('.term-row')].map((r) => ({
      label: r.querySelector('.term-row-label').textContent,
      sub: r.querySelector('.term-row-sub') ? r.querySelector('.term-row-sub').textContent : '',
      disabled: r.disabled,
      badge: r.querySelector('.term-row-badge') ? r.querySelector('.term-row-badge').textContent : null,
    }));
    return {
      tabs, toolbar, rows,
      launcher: !el('term-empty').hidden,
      title: el('term-empty-title').textContent,
      viewport: !el('term-viewport').hidden,
      sessions: window.TerminalTabs.sessions(),
    };`);
  // The rows the visible terminal shows (xterm draws the visible rows only).
  const screen = () => driver.executeScript(`
    const panel = document.querySelector('#term-viewport .term-panel:not([hidden])');
    const rows = panel && panel.querySelector('.xterm-rows');
    if (!rows) return null;
    return [...rows.children].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n');`);
  const screenRows = () => driver.executeScript(`
    const rows = document.querySelector('#term-viewport .term-panel:not([hidden]) .xterm-rows');
    return rows ? rows.children.length : 0;`);
  const seeOnScreen = (what, re, ms = 20000) => until(what, async () => {
    const text = await screen();
    return text && re.test(text) ? text : null;
  }, ms).catch(async (err) => {
    throw new Error(`${err.message}; the terminal shows:\n${await screen()}`);
  });
  // Keys into the shown terminal, as a person types them: real key events
  // on the X server (xdotool), so that they pass the toolkit's input method
  // as a keyboard's do. Each part is text to type, or {key: "ctrl+w"}.
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: harness.env.DISPLAY } });
  // The keyboard is given to the program's largest window first: with no
  // window manager the X server's focus follows the pointer, so a tooltip
  // shown under it while typing would otherwise take the rest of the keys.
  const focusMainWindow = () => {
    const ids = xdotool('search', '--onlyvisible', '--pid', String(programPid())).toString().trim().split('\n').filter(Boolean);
    const area = (id) => {
      const g = xdotool('getwindowgeometry', '--shell', id).toString();
      return Number(/WIDTH=(\d+)/.exec(g)?.[1] ?? 0) * Number(/HEIGHT=(\d+)/.exec(g)?.[1] ?? 0);
    };
    const main = ids.map((id) => [id, area(id)]).sort((a, b) => b[1] - a[1])[0];
    if (main) xdotool('windowfocus', '--sync', main[0]);
  };
  const typeIn = async (...parts) => {
    // A tab may say connected before its terminal widget is drawn.
    const screenEl = await until('the terminal widget', async () => (await driver.findElements(
      By.css('#term-viewport .term-panel:not([hidden]) .xterm-screen')))[0], 10000);
    await screenEl.click();
    focusMainWindow();
    for (const part of parts) {
      if (typeof part === 'string') xdotool('type', '--delay', '15', part);
      else xdotool('key', part.key);
    }
  };
  const ENTER = { key: 'Return' };
  // Types a command line into the shown shell and runs it once the shell has
  // echoed all of it. A loaded machine may take many seconds to hand typed
  // keys to the page, so the wait lasts as long as the echo keeps growing.
  // A line that stopped short for 15 s is dropped (Ctrl+C) and, once a
  // fresh prompt shows, typed again, so that no half line runs. (Ctrl+C,
  // not Ctrl+U: the shell draws a fresh prompt on a line of its own, where
  // erasing redraws the line in place, which a shell that missed a change of
  // the grid's width draws across the wrong rows.)
  const squeeze = (s) => (s ?? '').replace(/\s+/g, '');
  const echoed = async (line) => {
    const want = squeeze(line);
    const end = Date.now() + 90000;
    let last = null;
    let since = Date.now();
    for (;;) {
      const text = squeeze(await screen());
      if (text.endsWith(want)) return true;
      if (text !== last) [last, since] = [text, Date.now()];
      if (Date.now() - since > 15000 || Date.now() > end) return false;
      await delay(200);
    }
  };
  const typeCommand = async (line) => {
    for (let attempt = 1; ; attempt++) {
      await typeIn(line);
      if (await echoed(line)) break;
      if (attempt === 3) throw new Error(`the shell did not echo ${JSON.stringify(line)}; the terminal shows:\n${await screen()}`);
      harness.log(`[terminals] typed line not echoed whole (try ${attempt}); the terminal shows:\n${await screen()}\n`);
      await typeIn({ key: 'ctrl+c' });
      await seeOnScreen('a fresh prompt', /[#$]\s*$/, 30000);
    }
    await typeIn(ENTER);
  };
  // Clicks the launcher's row named `label` once the launcher shows it, in
  // its place (Escape closes the step drawer above the panes, which then
  // slide up by its height). The launcher repaints when the VM's state changes, which can
  // replace a row between finding and clicking it: then the fresh row is
  // clicked. (WebKit's driver may name a row that left the page either stale
  // or not found.)
  const clickRow = async (label) => {
    for (let attempt = 0; ; attempt++) {
      const row = await until(`the launcher row ${label}`, async () => {
        const rows = await driver.findElements(By.xpath(
          `//div[@id="term-launcher"]/button[.//span[@class="term-row-label"][text()="${label}"]]`)).catch(() => []);
        return rows.length && (await rows[0].isDisplayed().catch(() => false)) ? rows[0] : null;
      }).catch(async (err) => {
        // Say what the workspace showed instead, for the log.
        await shot(`terminals-no-row-${label.replace(/\W+/g, '-')}`);
        const w = await workspace().catch(() => null);
        throw new Error(`${err.message}; the workspace showed ${JSON.stringify(w && { launcher: w.launcher, tabs: w.tabs, rows: w.rows })}`);
      });
      try {
        if (!(await settled(driver, row)) && attempt < 5) continue;
        await row.click();
        return;
      } catch (err) {
        if ((err.name === 'StaleElementReferenceError' || err.name === 'NoSuchElementError') && attempt < 5) continue;
        await shot(`terminals-failed-${label.replace(/\W+/g, '-')}`);
        throw err;
      }
    }
  };
  const activeTab = async () => (await workspace()).tabs.find((t) => t.selected);
  // The pid a shell wrote into `file`, as a number.
  const pidIn = (file) => until(`the pid in ${path.basename(file)}`, () => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
    return /^\d+$/.test(text) ? Number(text) : null;
  }, 20000).catch(async (err) => {
    throw new Error(`${err.message}; the terminal shows:\n${await screen()}`);
  });
  const waitTab = (what, pred, ms = 20000) => until(what, async () => {
    const w = await workspace();
    return pred(w) ? w : null;
  }, ms).catch(async (err) => {
    const w = await workspace().catch(() => null);
    throw new Error(`${err.message}; the tabs were ${JSON.stringify(w && { tabs: w.tabs, toolbar: w.toolbar })}; the terminal shows:\n${await screen().catch(() => null)}`);
  });
  const split = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const box = (id) => el(id).getBoundingClientRect();
    return {
      row: el('tm-split').classList.contains('tm-row'),
      output: { expanded: el('terminal-section').classList.contains('expanded'), w: box('terminal-section').width, h: box('terminal-section').height, x: box('terminal-section').left, y: box('terminal-section').top },
      monitor: { expanded: el('monitor-section').classList.contains('expanded'), w: box('monitor-section').width, h: box('monitor-section').height, x: box('monitor-section').left, y: box('monitor-section').top },
      splitter: !el('tm-splitter').hidden,
      orient: [...el('tm-orient').querySelectorAll('button')].filter((b) => b.classList.contains('active')).map((b) => b.dataset.orientation),
      stored: { ratio: localStorage.getItem('tmSplitRatio'), orientation: localStorage.getItem('tmSplitOrientation') },
    };`);

  function startSocat() {
    const device = path.join(work, 'ttyUSB0');
    const peer = path.join(work, 'peer');
    socat = spawn('socat', ['-d', '-d', `pty,raw,echo=0,link=${device}`, `pty,raw,echo=0,link=${peer}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    socat.stderr.on('data', () => {});
    return until('the socat pair', () => fs.existsSync(device) && fs.existsSync(peer), 10000);
  }

  function readPeer() {
    peerText = '';
    peerReader = spawn('cat', [path.join(work, 'peer')], { stdio: ['ignore', 'pipe', 'ignore'] });
    peerReader.stdout.on('data', (d) => { peerText += d.toString(); });
  }

  async function stopSocat() {
    if (peerReader) peerReader.kill('SIGKILL');
    peerReader = null;
    if (!socat) return;
    const proc = socat;
    socat = null;
    proc.kill('SIGTERM');
    await until('socat to end', () => proc.exitCode !== null || proc.signalCode !== null, 10000);
  }

  // A real sshd on a loopback port for the VM: a host key of its own, the
  // client key as the only authorized key, and as root a mount namespace
  // with an empty /run for its privilege separation directory, so the host
  // is not touched. Resolves with the port and the client key.
  async function startSshd() {
    const d = path.join(work, 'sshd');
    fs.mkdirSync(d);
    const key = (name) => execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'vm-test', '-f', path.join(d, name)]);
    key('host_key');
    key('client_key');
    fs.copyFileSync(path.join(d, 'client_key.pub'), path.join(d, 'authorized_keys'));
    for (let attempt = 0; attempt < 5; attempt++) {
      const port = await new Promise((resolve) => {
        const probe = net.createServer().listen(0, '127.0.0.1', () => {
          const { port: p } = probe.address();
          probe.close(() => resolve(p));
        });
      });
      fs.writeFileSync(path.join(d, 'sshd_config'), [
        `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${path.join(d, 'host_key')}`,
        `AuthorizedKeysFile ${path.join(d, 'authorized_keys')}`, 'PidFile none', 'UsePAM no', 'StrictModes no',
        'PermitRootLogin prohibit-password', 'PrintMotd no', '',
      ].join('\n'));
      const log = fs.openSync(path.join(d, 'sshd.log'), 'a');
      sshd = spawn('unshare', ['-m', '/bin/sh', '-c',
        `mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec ${SSHD} -D -e -f '${path.join(d, 'sshd_config')}'`],
      { stdio: ['ignore', 'ignore', log] });
      fs.closeSync(log);
      const accepts = () => new Promise((resolve) => {
        const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
        c.on('error', () => resolve(false));
      });
      const deadline = Date.now() + 15000;
      while (Date.now() < deadline && sshd.exitCode === null && !(await accepts())) await delay(50);
      if (sshd.exitCode === null && await accepts()) return { port, key: path.join(d, 'client_key') };
      sshd.kill('SIGKILL');
      sshd = null;
    }
    throw new Error(`sshd did not start: ${fs.readFileSync(path.join(d, 'sshd.log'), 'utf8')}`);
  }

  // The pids of this machine's processes whose command line passes `pred`.
  const pidsWhere = (pred) => fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number).filter((pid) => {
    try {
      return pred(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'), pid) && running(pid);
    } catch {
      return false;
    }
  });
  // The program under test: its executable with this suite's home.
  const programPid = () => {
    const exe = fs.realpathSync(APP);
    const pids = pidsWhere((_argv, pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`) === exe
          && fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${harness.home}`);
      } catch {
        return false;
      }
    });
    assert.equal(pids.length, 1, `one program in ${harness.home}: ${pids}`);
    return pids[0];
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'terminals-e2e-'));
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/bash';
    recordFile = path.join(work, 'cli.jsonl');
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\nset record.env TERM\n`);
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    await harness.start();
    // The shell of the tabs: bash with a short prompt and no history file.
    fs.writeFileSync(path.join(harness.home, '.bashrc'), "PS1='$ '\nunset PROMPT_COMMAND\nHISTFILE=/dev/null\n");
    const root = path.join(harness.home, 'Projects');
    dir = path.join(root, 'board');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'lunaric.yaml'), YAML);
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await driver.manage().window().setRect({ width: 1440, height: 900 });
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell && window.TerminalTabs)'));
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    await openProjectCard(driver, dir, 'board');
    await until('the launcher', async () => (await workspace()).rows.length > 0);
    qemuFound = Boolean((await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__VOREL__.core.invoke('detect_qemu_for_target', { target: 'qemux86-64' }).then(done, () => done(null));`))?.found);
    if (qemuFound) await until('the QEMU row', async () => (await workspace()).rows.some((r) => r.label === 'Open QEMU'));
  }, LIMIT);

  after(async () => {
    await stopSocat().catch(() => {});
    if (sshd) sshd.kill('SIGTERM');
    // Neither QEMU nor its guest agent outlives the suite.
    harness.killLeftoverVm();
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  // A subtest that fails may leave tabs, a dialog, a device or another
  // window size behind: the next one then starts again from the workspace's
  // first state (the main window at its size, no session tab, the launcher),
  // so that one failure fails one subtest.
  let dirty = false;
  const recover = async () => {
    await stopSocat();
    vmShellPid = 0;
    await switchToTitle(driver, 'Lunaric');
    await driver.manage().window().setRect({ width: 1440, height: 900 });
    await driver.switchTo().activeElement().then((e) => e.sendKeys(Key.ESCAPE)).catch(() => {});
    await until('every session tab closed', async () => {
      const close = await driver.findElements(By.css('#term-tabstrip .term-tab[data-session-id] .term-tab-close'));
      if (!close.length) return true;
      await close[0].click().catch(() => {});
      return null;
    }, 30000);
    const home = byId('term-tab-home');
    await settled(driver, home);
    await home.click();
    await waitTab('the launcher', (x) => x.launcher && x.tabs.length === 1);
  };
  const step = (name, options, fn) => test(name, options, async (t) => {
    if (dirty) await recover();
    dirty = true;
    await fn(t);
    dirty = false;
  });

  step('Output and Session stand side by side and the home tab offers the sessions', LIMIT, async () => {
    const s = await split();
    assert.equal(s.row, true, JSON.stringify(s));
    assert.ok(s.output.expanded && s.monitor.expanded && s.splitter);
    assert.ok(s.monitor.x > s.output.x, 'Output first');
    assert.ok(Math.abs(s.output.w - s.monitor.w) <= 4, JSON.stringify(s));
    assert.deepEqual(s.orient, ['horizontal']);

    const w = await workspace();
    assert.deepEqual(w.tabs, [{ label: 'Session', selected: true, name: null, title: 'Session \u2014 start a new session', dot: null, focusable: true }]);
    assert.equal(w.launcher, true);
    assert.equal(w.viewport, false);
    assert.equal(w.toolbar, null);
    assert.equal(w.title, 'No terminal sessions open');
    assert.deepEqual(w.rows.slice(0, 3), [
      { label: 'New Terminal', sub: 'Local shell in the project directory', disabled: false, badge: null },
      { label: 'Serial Monitor', sub: 'No serial devices detected', disabled: false, badge: null },
      { label: 'SSH Into Device', sub: 'Connect to a device by IP or hostname', disabled: false, badge: null },
    ]);
    // No VM on this machine: its row is there, disabled.
    assert.deepEqual(w.rows[3], { label: 'Local Lunaric VM Terminal', sub: 'VM not running', disabled: true, badge: null });
    // The QEMU target offers QEMU where its emulator is installed.
    const qemu = (await workspace()).rows.find((r) => r.label === 'Open QEMU');
    if (qemuFound) assert.deepEqual(qemu, { label: 'Open QEMU', sub: 'lunaric sdk run -iE vm dev', disabled: false, badge: null });
    else assert.equal(qemu, undefined);
    await shot('terminals-launcher');
  });

  step('a local shell runs in the project directory, follows the window size, ends, reconnects and closes', LIMIT, async () => {
    await clickRow('New Terminal');
    let w = await waitTab('the shell tab connected', (x) => x.tabs.length === 2 && x.tabs[1].dot === 'connected');
    assert.deepEqual(w.tabs.map((t) => [t.label, t.selected, t.focusable]), [['Session', false, false], ['Terminal', true, true]]);
    assert.equal(w.tabs[1].name, 'Terminal, connected');
    assert.deepEqual(w.toolbar, { pill: 'connected', reconnect: false, popout: false });
    assert.equal(w.launcher, false);
    assert.equal(w.sessions[0].kind, 'command');

    await seeOnScreen('the prompt', /^\$ ?$/m);
    await typeCommand(`echo "answer-$((6*7))"; pwd; echo $$ > ${path.join(work, 'shell.pid')}`);
    const text = await seeOnScreen('the command output', /^answer-42$/m);
    assert.match(text, new RegExp(`^${dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'), 'started in the project directory');
    const pid = await pidIn(path.join(work, 'shell.pid'));
    assert.ok(pid > 0 && running(pid));
    await shot('terminals-local-shell');

    // The PTY takes the widget's grid, and a narrower window gives fewer
    // columns.
    let asked = 0;
    const sttySize = async () => {
      const mark = `size${++asked}`;
      await typeCommand(`clear; echo ${mark} $(stty size)`);
      const re = new RegExp(`^${mark} (\\d+) (\\d+)$`, 'm');
      const [, rows, cols] = re.exec(await seeOnScreen('stty size', re));
      return { rows: Number(rows), cols: Number(cols) };
    };
    const wide = await sttySize();
    assert.equal(wide.rows, await screenRows(), 'the PTY has the widget\'s rows');
    assert.ok(wide.cols > 40, JSON.stringify(wide));
    await driver.manage().window().setRect({ width: 1160, height: 760 });
    await delay(600);
    const narrow = await sttySize();
    assert.ok(narrow.cols < wide.cols - 10, `${JSON.stringify(wide)} -> ${JSON.stringify(narrow)}`);
    assert.ok(narrow.rows < wide.rows, `${JSON.stringify(wide)} -> ${JSON.stringify(narrow)}`);
    assert.equal(narrow.rows, await screenRows());
    await driver.manage().window().setRect({ width: 1440, height: 900 });
    await delay(600);

    // The shell ends with status 3: the tab stays with the exit code.
    await typeCommand('exit 3');
    w = await waitTab('the tab closed', (x) => x.toolbar && x.toolbar.pill === 'exited (code 3)');
    assert.equal(w.tabs[1].dot, 'disconnected');
    assert.equal(w.tabs[1].name, 'Terminal, closed');
    assert.equal(w.toolbar.reconnect, true);
    await until('the shell gone', () => !running(pid), 10000);
    await shot('terminals-shell-exited');

    // Reconnect starts the shell again under the same tab, at the widget's
    // size.
    await byId('term-reconnect').click();
    w = await waitTab('the tab reconnected', (x) => x.toolbar && x.toolbar.pill === 'connected');
    assert.equal(w.sessions.length, 1);
    assert.equal(w.toolbar.reconnect, false);
    const again = await sttySize();
    assert.deepEqual(again, wide, 'the respawned PTY got the grid, not 80 by 24');
    await typeCommand(`echo $$ > ${path.join(work, 'shell2.pid')}`);
    const pid2 = await pidIn(path.join(work, 'shell2.pid'));
    assert.notEqual(pid2, pid);

    // Plain Ctrl+W reaches the shell (it erases the word typed); closing is
    // the close button.
    await typeIn('echo kept-word', { key: 'ctrl+w' }, 'gone', ENTER);
    await seeOnScreen('the erased word', /^gone$/m);
    assert.equal((await workspace()).sessions.length, 1);
    await driver.findElement(By.css('#term-tabstrip .term-tab[data-session-id] .term-tab-close')).click();
    w = await waitTab('the home tab', (x) => x.tabs.length === 1);
    assert.equal(w.tabs[0].selected, true);
    assert.equal(w.launcher, true);
    assert.equal(w.title, 'No terminal sessions open');
    await until('the shell ended by the close', () => !running(pid2), 10000);
  });

  step('a serial tab talks to the device and follows its unplug and replug', LIMIT, async () => {
    await startSocat();
    readPeer();
    const device = path.join(work, 'ttyUSB0');
    await driver.executeScript('window.TerminalTabs.openSerialPath(arguments[0])', device);
    let w = await waitTab('the serial tab connected', (x) => x.tabs.length === 2 && x.tabs[1].dot === 'connected');
    assert.equal(w.tabs[1].label, 'UART \u00B7 ttyUSB0');
    assert.equal(w.tabs[1].title, device);
    assert.deepEqual(w.toolbar, { pill: 'connected', reconnect: false, popout: true });
    assert.equal(await driver.executeScript('return window.TerminalTabs.activeSerialPath()'), device);

    // Keys reach the peer; the peer's bytes reach the tab.
    await typeIn('hello-uart');
    await until('the peer to receive the keys', () => peerText.includes('hello-uart'), 10000);
    fs.writeFileSync(path.join(work, 'peer'), 'from-the-board\r\n');
    await seeOnScreen('the device output', /from-the-board/);
    await shot('terminals-serial');

    // The toolbar's pop-out opens the device's own window on the same
    // monitor: the board's next line shows in both.
    const mainWindow = await driver.getWindowHandle();
    await byId('term-popout').click();
    const popTitle = `Serial Monitor \u2014 ${device}`;
    await until('the pop-out window', async () => {
      try {
        return await switchToTitle(driver, popTitle);
      } catch {
        return null;
      }
    });
    fs.writeFileSync(path.join(work, 'peer'), 'to-both-views\r\n');
    await until('the pop-out to show the board', async () => driver.executeScript(
      "const rows = document.querySelector('#sm-term .xterm-rows'); return Boolean(rows && rows.textContent.includes('to-both-views'));"));
    const popHandle = await driver.getWindowHandle();
    // The window may go before the driver reads the script's answer; its
    // going is what is waited for below.
    try {
      await driver.executeScript("setTimeout(() => window.__VOREL__.core.invoke('plugin:window|close', {}), 100);");
    } catch (e) {
      if (!/Could not parse script result|no such window|window was closed/i.test(String(e))) throw e;
    }
    await until('the pop-out closed', async () => !(await driver.getAllWindowHandles()).includes(popHandle));
    await driver.switchTo().window(mainWindow);
    await seeOnScreen('the tab to show the board', /to-both-views/);
    const monitors = (await invoke(driver, 'list_serial_monitors', {})).ok;
    assert.deepEqual(monitors.map((m) => m.path), [device]);

    // Opening the same path again focuses the tab.
    await byId('term-tab-home').click();
    await driver.executeScript('window.TerminalTabs.openSerialPath(arguments[0])', device);
    w = await waitTab('the serial tab again', (x) => x.tabs[1].selected);
    assert.equal(w.sessions.length, 1);

    // Unplugged: the tab waits for the device; replugged: connected again.
    await stopSocat();
    w = await waitTab('the unplug', (x) => x.tabs[1].dot !== 'connected', 15000);
    assert.ok(['connecting', 'disconnected'].includes(w.tabs[1].dot), JSON.stringify(w.tabs[1]));
    assert.equal(await driver.executeScript('return window.TerminalTabs.activeSerialPath()'), null);
    await shot('terminals-serial-unplugged');
    await startSocat();
    readPeer();
    w = await waitTab('the replug', (x) => x.tabs[1].dot === 'connected', 20000);
    await typeIn('after-replug');
    await until('the peer to receive after the replug', () => peerText.includes('after-replug'), 10000);

    await typeIn({ key: 'ctrl+shift+w' });
    w = await waitTab('the serial tab closed', (x) => x.tabs.length === 1);
    assert.equal(w.launcher, true);
    // The recent entry of the device.
    w = await waitTab('the recent row', (x) => x.rows.some((r) => r.badge === 'Recent'));
    assert.deepEqual(w.rows.filter((r) => r.badge), [{ label: 'Serial \u00B7 ttyUSB0', sub: device, disabled: false, badge: 'Recent' }]);
    await stopSocat();
  });

  step('a QEMU tab runs the CLI\'s sdk run in the project directory', LIMIT, async (t) => {
    if (!qemuFound) {
      t.skip('no QEMU emulator for qemux86-64 on this machine');
      return;
    }
    await clickRow('Open QEMU');
    // The stand-in CLI knows no "sdk run": it ends at once with its error.
    const w = await waitTab('the QEMU tab ended', (x) => x.tabs.length === 2 && x.toolbar && /^exited \(code \d+\)$/.test(x.toolbar.pill));
    assert.equal(w.tabs[1].label, 'QEMU \u00B7 qemux86-64');
    assert.equal(w.sessions[0].singleton, 'qemu');
    const runs = fs.readFileSync(recordFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
      .filter((r) => r.args[0] === 'sdk');
    assert.deepEqual(runs.map((r) => [r.args.join(' '), r.cwd, r.env.TERM]),
      [['sdk run --target qemux86-64 -iE vm dev', dir, 'xterm-256color']]);
    // The strip is too narrow for both tabs: it shows the selected one. A
    // person who scrolls back to the home tab finds it there after a
    // relayout of the workspace.
    const strip = () => driver.executeScript(`
      const s = document.getElementById('term-tabstrip');
      const box = s.getBoundingClientRect();
      // As much of the tab as the strip has room for is shown.
      const inView = (t) => {
        const r = t.getBoundingClientRect();
        return Math.min(r.right, box.right) - Math.max(r.left, box.left) >= Math.min(r.width, box.width) - 2;
      };
      return { overflowing: s.classList.contains('overflowing'), left: s.scrollLeft,
        home: inView(document.getElementById('term-tab-home')),
        selected: inView(s.querySelector('[aria-selected="true"]')) };`);
    assert.deepEqual(await strip(), { overflowing: true, left: (await strip()).left, home: false, selected: true });
    await driver.executeScript('document.getElementById("term-tabstrip").scrollLeft = 0; window.TerminalTabs.refit();');
    assert.deepEqual(await strip(), { overflowing: true, left: 0, home: true, selected: false });

    // A second open focuses the one QEMU tab, brought into view, and revives
    // it.
    await byId('term-tab-home').click();
    await clickRow('Open QEMU');
    await waitTab('the QEMU tab again', (x) => x.tabs.length === 2 && x.tabs[1].selected);
    assert.equal((await strip()).selected, true);
    await until('the revived run', () => fs.readFileSync(recordFile, 'utf8').trim().split('\n')
      .filter((l) => JSON.parse(l).args[0] === 'sdk').length === 2);
    await shot('terminals-qemu');
    await driver.findElement(By.css('#term-tabstrip .term-tab[data-session-id] .term-tab-close')).click();
    await waitTab('the home tab', (x) => x.tabs.length === 1);
  });

  step('the picker walks its stages and the connect dialog checks the address', LIMIT, async () => {
    const picker = () => driver.executeScript(`
      const p = document.getElementById('term-picker');
      if (p.hidden) return null;
      return {
        title: p.querySelector('.term-picker-title').textContent,
        rows: [...p.querySelectorAll('.term-row')].map((r) => r.querySelector('.term-row-label').textContent),
        notes: [...p.querySelectorAll('.term-picker-note')].map((n) => n.textContent),
        baud: p.querySelector('select') ? p.querySelector('select').value : null,
      };`);
    const pick = (label) => driver.findElement(By.xpath(
      `//div[@id="term-picker"]//button[.//span[@class="term-row-label"][text()="${label}"]]`)).click();
    await byId('term-new-tab').click();
    assert.deepEqual(await picker(), { title: 'New session', rows: ['New Terminal', 'Connect to\u2026'], notes: [], baud: null });
    await pick('Connect to\u2026');
    assert.deepEqual((await picker()).rows, ['Serial Monitor', 'SSH (device)', 'SSH (VM)', ...(qemuFound ? ['Open QEMU'] : [])]);
    await pick('Serial Monitor');
    const serial = await until('the device list', async () => {
      const p = await picker();
      return p && !p.notes.includes('Scanning\u2026') ? p : null;
    });
    assert.deepEqual(serial, {
      title: 'Serial device', rows: [], baud: '115200',
      notes: ['No serial devices detected. Plug in a USB serial adapter, then Rescan.'],
    });
    await shot('terminals-picker-serial');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await picker(), null);
    assert.equal(await driver.executeScript('return document.activeElement.id'), 'term-new-tab');

    // The connect dialog refuses an address that would be an ssh option.
    // A click that met the launcher while it was being repainted opens
    // nothing: a person clicks again.
    const connectOpen = () => driver.executeScript('return document.getElementById("term-connect").classList.contains("open")');
    for (let attempt = 0; attempt < 3 && !(await connectOpen()); attempt++) {
      await clickRow('SSH Into Device');
      await until('the connect dialog', connectOpen, 3000).catch(() => false);
    }
    const host = byId('term-connect-host');
    await until('the address field focused', () => driver.executeScript('return document.activeElement.id === "term-connect-host"'), 20000)
      .catch(async (err) => {
        const focus = await driver.executeScript('const a = document.activeElement; return a ? `${a.tagName}#${a.id}.${a.className}` : null');
        throw new Error(`${err.message}: the dialog is ${(await connectOpen()) ? 'open' : 'closed'}, the focus on ${focus}`);
      });
    await host.sendKeys('-oProxyCommand=x', Key.ENTER);
    await until('the address refused', async () => (await byId('term-connect-error').getText()) === 'Enter a valid device address.', 10000)
      .catch(async (err) => {
        throw new Error(`${err.message}: the field holds ${JSON.stringify(await host.getAttribute('value'))}`);
      });
    assert.equal(await byId('term-connect-host').getAttribute('value'), '-oProxyCommand=x', 'the address stays for correcting');
    assert.equal((await workspace()).sessions.length, 0);
    await shot('terminals-connect-dialog');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await driver.executeScript('return document.getElementById("term-connect").classList.contains("open")'), false);
  });

  step('the split collapses a pane dragged to its end, reopens at its ratio and turns', LIMIT, async () => {
    await byId('terminal-section-toggle').click();
    let s = await split();
    assert.equal(s.output.expanded, false);
    assert.equal(s.row, false, 'one pane alone stacks');
    assert.ok(s.output.y < s.monitor.y, 'Output stays first');
    assert.equal(s.splitter, false);
    await byId('terminal-section-toggle').click();
    s = await split();
    assert.equal(s.row, true);

    // A drag moves the ratio and stores it on release.
    const splitter = byId('tm-splitter');
    const drag = async (dx) => driver.actions().move({ origin: splitter }).press().move({ x: dx, y: 0, origin: splitter })
      .release().perform();
    const width = s.output.w + s.monitor.w;
    await drag(Math.round(-0.2 * width));
    s = await split();
    const ratio = Number(s.stored.ratio);
    assert.ok(Math.abs(ratio - 0.3) < 0.03, JSON.stringify(s));
    assert.match(s.stored.ratio, /^0\.\d{4}$/);

    // Dragged to within 60 px of the Session end: Session collapses, the
    // ratio stays.
    const at = await splitter.getRect();
    await drag(Math.round(s.monitor.x + s.monitor.w - 20 - (at.x + at.width / 2)));
    s = await split();
    assert.equal(s.monitor.expanded, false, JSON.stringify(s));
    assert.equal(Number(s.stored.ratio), ratio);
    await shot('terminals-session-collapsed');
    await byId('monitor-section-toggle').click();
    s = await split();
    assert.ok(s.monitor.expanded && s.row);
    assert.ok(Math.abs(s.output.w / (s.output.w + s.monitor.w) - ratio) < 0.03, JSON.stringify(s));

    // Stacked: Output above Session, the choice stored.
    await driver.findElement(By.css('#tm-orient [data-orientation="vertical"]')).click();
    s = await split();
    assert.equal(s.row, false);
    assert.ok(s.output.y < s.monitor.y);
    assert.deepEqual(s.orient, ['vertical']);
    assert.equal(s.stored.orientation, 'vertical');
    await shot('terminals-stacked');
  });
  step('the VM tab runs ssh into the running VM', { ...LIMIT, skip: vmSkip }, async () => {
    const server = await startSshd();
    // The VM's state directory as the CLI leaves it: the port its ssh is
    // forwarded to and the key that logs in.
    const vmDir = path.join(harness.home, '.lunaric/vm');
    fs.mkdirSync(vmDir, { recursive: true });
    fs.copyFileSync(server.key, path.join(vmDir, 'ssh-key'));
    fs.chmodSync(path.join(vmDir, 'ssh-key'), 0o600);
    fs.writeFileSync(path.join(vmDir, 'ssh-port'), `${server.port}\n`);

    await byId('term-tab-home').click();
    assert.deepEqual(await invoke(driver, 'vm_start', {}), { ok: null });
    let w = await waitTab('the VM row enabled', (x) => x.rows.some((r) => r.label === 'Local Lunaric VM Terminal' && !r.disabled), 60000);
    assert.equal(w.rows.find((r) => r.label === 'Local Lunaric VM Terminal').sub, 'SSH into the local Lunaric VM');
    await clickRow('Local Lunaric VM Terminal');
    w = await waitTab('the VM tab connected', (x) => x.tabs.length === 2 && x.tabs[1].dot === 'connected');
    assert.equal(w.tabs[1].label, 'SSH \u00B7 lunaric-vm');
    assert.equal(w.sessions[0].kind, 'ssh');
    assert.equal(w.sessions[0].singleton, 'vm');

    // The shell at the far end is sshd's, reached through the port file's
    // port. Keys go in once it shows its prompt: typed sooner, they meet
    // the terminals on both ends while they still echo line by line and
    // the shell's line editor then takes them over half drawn.
    await seeOnScreen('the prompt over ssh', /[#$]$/m, 30000);
    const pidFile = path.join(work, 'vm-shell.pid');
    await typeCommand(`echo "vm-$((6*7)) $(echo $SSH_CONNECTION | cut -d" " -f4)"; echo $$ > ${pidFile}`);
    await seeOnScreen('the answer over ssh', new RegExp(`^vm-42 ${server.port}$`, 'm'), 30000);
    vmShellPid = await pidIn(pidFile);
    const shell = fs.readFileSync(`/proc/${vmShellPid}/environ`, 'utf8').split('\0');
    assert.ok(shell.some((e) => e.startsWith('SSH_CONNECTION=')), 'the shell was started by sshd');
    await shot('terminals-vm-ssh');

    // A second open focuses the one VM tab.
    await byId('term-tab-home').click();
    await clickRow('Local Lunaric VM Terminal');
    w = await waitTab('the VM tab again', (x) => x.tabs.length === 2 && x.tabs[1].selected);
    assert.equal(w.sessions.length, 1);
  });

  step('ending the program closes every session', LIMIT, async () => {
    await byId('term-tab-home').click();
    await clickRow('New Terminal');
    await waitTab('a shell tab connected', (x) => x.tabs.some((t) => t.label === 'Terminal' && t.dot === 'connected'));
    await seeOnScreen('the prompt', /^\$ ?$/m);
    // The tab's program notes the SIGTERM it is closed with, and outlives a
    // hang-up: the program's end without closing its sessions would leave
    // it running without the note. (A busy machine may let the hang-up that
    // follows the program's end arrive before the shell runs its trap.)
    const termFile = path.join(work, 'term.txt');
    const pidFile = path.join(work, 'exit-shell.pid');
    await typeCommand(`exec sh -c 'trap "" HUP; trap "echo closed >> ${termFile}; exit 0" TERM; echo $$ > ${pidFile}; while :; do sleep 0.1; done'`);
    const shellPid = await pidIn(pidFile);
    const sshClients = pidsWhere((argv) => path.basename(argv[0]) === 'ssh' && argv.includes(path.join(harness.home, '.lunaric/vm/ssh-key')));
    if (vmShellPid) assert.equal(sshClients.length, 1, 'the VM tab\'s ssh runs');

    const pid = programPid();
    process.kill(pid, 'SIGTERM');
    await until('the program to end', () => !running(pid), 30000);
    // The shell runs its trap once its current sleep returns, which a busy
    // machine may let happen only after the program has gone.
    await until('the shell\'s note of the SIGTERM', () => fs.existsSync(termFile) && fs.readFileSync(termFile, 'utf8') === 'closed\n', 10000);
    for (const p of [shellPid, ...sshClients, vmShellPid].filter(Boolean))
      await until(`process ${p} to end`, () => !running(p), 10000);
  });
});
