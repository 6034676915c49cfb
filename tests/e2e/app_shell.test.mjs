// The application itself (lunaric-desktop) under WebKitWebDriver: its two
// windows, the command channel as its pages use it, hiding on close, the
// second launch and the signal road out.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness, OUT_DIR, delay, inPage, invoke, switchToTitle } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 90000 };
const IDENTIFIER = 'com.corvane.lunaricdesktop';

async function isVisible(driver) {
  const r = await invoke(driver, 'plugin:window|is_visible', {});
  assert.ok('ok' in r, JSON.stringify(r));
  return r.ok;
}

function nameOwned(env) {
  const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/',
    'org.freedesktop.DBus.NameHasOwner', `string:${IDENTIFIER}`], { env, encoding: 'utf8' });
  return r.stdout.includes('boolean true');
}

describe('lunaric-desktop', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let mainHandle;

  before(async () => {
    await harness.start();
    // The stand-in CLI is the one the application finds.
    harness.env.PATH = `${FAKE_BIN}:${harness.env.PATH}`;
    driver = await harness.session(APP);
    mainHandle = await switchToTitle(driver, 'Lunaric');
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }, LIMIT);

  test('both windows exist and only main shows', LIMIT, async () => {
    assert.equal(await driver.getCurrentUrl(), 'vorel://localhost/index.html');
    assert.equal(await isVisible(driver), true);
    // Shown at start-up and given the focus.
    assert.deepEqual(await invoke(driver, 'plugin:window|is_focused', {}), { ok: true });
    await switchToTitle(driver, 'Lunaric — Agent');
    assert.equal(await isVisible(driver), false);
    await driver.switchTo().window(mainHandle);
    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, 'lunaric-main.png'), await driver.takeScreenshot(), 'base64');
  });

  test('commands answered at once, and the refusal texts', LIMIT, async () => {
    const about = await invoke(driver, 'get_about_info', {});
    assert.equal(about.ok.version, '1.0.0-rc.7');
    // The key order as the page sees it (WebDriver's own transfer does not
    // keep it).
    const keys = await inPage(driver, (done) => {
      window.__VOREL__.core.invoke('get_about_info', {}).then((info) => done(Object.keys(info)), done);
    });
    assert.deepEqual(keys, ['version', 'build_date', 'git_hash', 'profile', 'vorel_version', 'os',
      'kernel', 'arch', 'render_backend']);
    const cases = [
      ['plugin:dialog|save', {}, 'Command plugin:dialog|save not allowed by ACL'],
      ['plugin:window|maximize', {}, 'Command plugin:window|maximize not allowed by ACL'],
      ['plugin:shell|spawn', {}, 'Command spawn not found'],
      ['no_such_command', {}, 'Command no_such_command not found'],
      ['Get_About_Info', {}, 'Command Get_About_Info not found'],
      ['set_webview_zoom', {},
        'invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom missing required key factor'],
      ['open_devtools', { window: 'nowhere' }, 'no webview window named `nowhere`'],
      ['__dev_eval', { window: 'main', js: '1' }, '__dev_eval is debug-only'],
    ];
    for (const [cmd, args, message] of cases) assert.deepEqual(await invoke(driver, cmd, args), { err: message }, cmd);

    // A raw byte body reaches the command as such, not as missing arguments.
    const bytes = await inPage(driver, (done, settle) =>
      settle(window.__VOREL__.core.invoke('set_webview_zoom', new Uint8Array([1, 2, 255]))).then(done));
    assert.deepEqual(bytes, { err: 'invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom '
      + 'expected a value for key factor but the IPC call used a bytes payload' });
  });

  test('zoom applies to the main window', LIMIT, async () => {
    const before = await driver.executeScript('return window.innerWidth');
    assert.deepEqual(await invoke(driver, 'set_webview_zoom', { factor: 2 }), { ok: null });
    const zoomed = await driver.executeScript('return window.innerWidth');
    assert.ok(Math.abs(zoomed - before / 2) <= 2, `${before} -> ${zoomed}`);
    assert.deepEqual(await invoke(driver, 'set_webview_zoom', { factor: 1 }), { ok: null });
  });

  test('closing main hides it and a second launch brings it back', LIMIT, async () => {
    await inPage(driver, (done) => { window.__VOREL__.window.getCurrentWindow().close().then(() => done(true), done); });
    await driver.wait(async () => !(await isVisible(driver)), 10000, 'main did not hide');
    assert.ok(nameOwned(harness.env), 'the running instance owns its bus name');
    const second = spawnSync(APP, [], { env: harness.env, timeout: 30000 });
    assert.equal(second.status, 0, String(second.stderr));
    await driver.wait(() => isVisible(driver), 10000, 'main did not come back');
  });
});

describe('lunaric-desktop signals', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();

  before(async () => {
    await harness.start();
    harness.env.PATH = `${FAKE_BIN}:${harness.env.PATH}`;
  }, LIMIT);

  after(async () => { await harness.stop(); }, LIMIT);

  test('SIGTERM ends the program with status 143', LIMIT, async () => {
    const proc = spawn(APP, [], { env: harness.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    // Ready once the setup hook has started the signal watcher: SIGTERM is
    // then among the signals the process catches.
    const catchesSigterm = () => {
      try {
        const status = fs.readFileSync(`/proc/${proc.pid}/status`, 'utf8');
        const caught = BigInt(`0x${/^SigCgt:\s*([0-9a-f]+)/m.exec(status)[1]}`);
        return (caught & (1n << 14n)) !== 0n;
      } catch {
        return false;
      }
    };
    const deadline = Date.now() + 60000;
    while (!catchesSigterm()) {
      assert.ok(Date.now() < deadline, `the program never got ready: ${stderr}`);
      await delay(50);
    }
    proc.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 143, signal: null });
  });
});
