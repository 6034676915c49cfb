// The pop-out serial monitor window in the real program, on a socat pair
// that stands for a USB serial adapter: the main page opens the window, the
// window shows the board's output and sends what is typed to it, follows
// the adapter's unplug and replug, is made once however often it is asked
// for, and gives its monitor back when it is closed, also when its page's
// own close never arrives.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const XTERM = path.resolve('node_modules/@xterm/xterm');
const LIMIT = { timeout: 150000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

const which = (prog) => (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, prog)));

const skip = (!APP && 'LUNARIC_DESKTOP is not set')
  || (!fs.existsSync(path.join(XTERM, 'package.json')) && '@xterm/xterm is not installed (npm ci)')
  || (!which('socat') && 'socat is not installed')
  || (!which('xdotool') && 'xdotool is not installed');

describe('serial monitor pop-out', { skip }, () => {
  const harness = new Harness();
  let driver;
  let mainHandle;
  let work;
  let device;
  let peer;
  let socat = null;
  let peerReader = null;
  let peerText = '';

  // The window's title: the page's document title, as the window's own.
  const title = () => `Serial Monitor \u2014 ${device}`;
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };

  function startSocat() {
    socat = spawn('socat', [`pty,raw,echo=0,link=${device}`, `pty,raw,echo=0,link=${peer}`], { stdio: 'ignore' });
    return until('the socat pair', () => fs.existsSync(device) && fs.existsSync(peer), 10000);
  }
  function readPeer() {
    peerText = '';
    peerReader = spawn('cat', [peer], { stdio: ['ignore', 'pipe', 'ignore'] });
    peerReader.stdout.on('data', (d) => { peerText += d.toString('latin1'); });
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

  // The pop-out as a person sees it.
  const view = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const rows = document.querySelector('#sm-term .xterm-rows');
    return {
      title: document.title,
      path: el('sm-path').textContent,
      pill: el('sm-pill').textContent,
      tone: el('sm-pill').dataset.tone,
      baud: el('sm-baud').value,
      devices: [...el('sm-device').options].map((o) => ({ value: o.value, text: o.textContent, selected: o.selected })),
      screen: rows ? [...rows.children].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n') : null,
    };`);
  const waitView = (what, pred, ms = 20000) => until(what, async () => {
    const v = await view();
    return pred(v) ? v : null;
  }, ms).catch(async (err) => {
    throw new Error(`${err.message}; the window shows ${JSON.stringify(await view())}`);
  });
  const windowCount = async () => (await driver.getAllWindowHandles()).length;
  const toPopOut = () => until('the pop-out window', async () => {
    try {
      return await switchToTitle(driver, title());
    } catch {
      return null;
    }
  });
  const monitors = async () => {
    await driver.switchTo().window(mainHandle);
    return (await invoke(driver, 'list_serial_monitors', {})).ok;
  };
  // Keys on the harness's X server, into the pop-out's X window.
  const typeIn = (...parts) => {
    const env = { ...process.env, DISPLAY: harness.env.DISPLAY };
    const win = execFileSync('xdotool', ['search', '--name', `^${title()}$`], { env, encoding: 'utf8' }).trim().split('\n')[0];
    execFileSync('xdotool', ['windowfocus', '--sync', win], { env });
    for (const part of parts) {
      if (typeof part === 'string') execFileSync('xdotool', ['type', '--delay', '15', part], { env });
      else execFileSync('xdotool', ['key', part.key], { env });
    }
  };

  // Closes the pop-out the way its own title bar would, after `prepare` has
  // run in its page; the window and its page are gone with the call.
  const closeWindow = async (prepare) => {
    await toPopOut();
    const handle = await driver.getWindowHandle();
    await driver.executeScript(`
      const invoke = window.__VOREL__.core.invoke;
      ${prepare}
      // Late enough that the script's own result leaves the page first.
      setTimeout(() => invoke('plugin:window|close', {}), 250);`);
    await until('the window gone', async () => !(await driver.getAllWindowHandles()).includes(handle));
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'serial-popout-e2e-'));
    device = path.join(work, 'ttyUSB0');
    peer = path.join(work, 'peer');
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    await harness.start();
    await startSocat();
    readPeer();
    driver = await harness.session(APP);
    mainHandle = await switchToTitle(driver, 'Lunaric');
  }, LIMIT);

  after(async () => {
    await stopSocat().catch(() => {});
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('the window shows the board, sends the keys, follows an unplug and is made once', LIMIT, async () => {
    const before = await windowCount();
    assert.deepEqual(await invoke(driver, 'open_serial_monitor_window', { path: device }), { ok: null });
    await toPopOut();
    let v = await waitView('the monitor connected', (x) => x.pill === 'connected' && x.devices.length > 0);
    assert.equal(v.title, title());
    assert.equal(v.path, device);
    assert.equal(v.tone, 'ok');
    assert.equal(v.baud, '115200');
    // Not a device of /dev: the picker names it offline, first and selected.
    assert.deepEqual(v.devices[0], { value: device, text: `${device} (offline)`, selected: true });
    await waitView('the connected banner', (x) => x.screen && x.screen.includes(`connected to ${device} @ 115200 baud`));

    // The board's bytes, a UTF-8 character split across two writes among
    // them, reach the window.
    fs.appendFileSync(peer, Buffer.from([0x62, 0x6f, 0x6f, 0x74, 0x20, 0xe2, 0x9c]));
    await delay(200);
    fs.appendFileSync(peer, Buffer.from([0x93, 0x20, 0x6f, 0x6b, 0x0d, 0x0a]));
    await waitView('the board output', (x) => /^boot \u2713 ok$/m.test(x.screen));
    await shot('serial-popout');

    // Typed keys go to the board as they are typed, Enter as a carriage
    // return only; nothing is echoed by the window itself.
    typeIn('status', { key: 'Return' });
    await until('the keys at the board', () => peerText === 'status\r', 10000)
      .catch(() => { throw new Error(`the board got ${JSON.stringify(peerText)}`); });
    assert.ok(!(await view()).screen.includes('status'), 'no local echo');

    // Asked again from the main page: the same window, shown again.
    await driver.switchTo().window(mainHandle);
    for (let i = 0; i < 2; i++) assert.deepEqual(await invoke(driver, 'open_serial_monitor_window', { path: device }), { ok: null });
    await delay(500);
    assert.equal(await windowCount(), before + 1);
    assert.deepEqual(await monitors(), [{ path: device, baud: 115200, state: { kind: 'connected' } }]);

    // Unplugged, the window waits for the adapter; plugged in, it talks again.
    await toPopOut();
    await stopSocat();
    v = await waitView('the unplug', (x) => x.tone === 'busy' && x.screen.includes('device disappeared'));
    assert.ok(['waiting for replug', 'connecting'].includes(v.pill), v.pill);
    await shot('serial-popout-unplugged');
    await startSocat();
    readPeer();
    await waitView('the replug', (x) => x.pill === 'connected');
    typeIn('again', { key: 'Return' });
    await until('the keys after the replug', () => peerText === 'again\r', 10000);
  });

  test('closing the window gives its monitor back, also when its page cannot say so', LIMIT, async () => {
    // The page's own close on unload.
    await closeWindow('');
    await until('the monitor released', async () => (await monitors()).length === 0);

    // Made again; this time the page's close is lost with it, and the window's
    // end alone gives the hold back.
    assert.deepEqual(await invoke(driver, 'open_serial_monitor_window', { path: device }), { ok: null });
    await toPopOut();
    await waitView('the monitor connected again', (x) => x.pill === 'connected');
    assert.equal((await monitors()).length, 1);
    await closeWindow(`
      const lost = window.__VOREL__.core;
      lost.invoke = () => Promise.resolve(null);`);
    await until('the monitor released by the window\'s end', async () => (await monitors()).length === 0);
  });
});
