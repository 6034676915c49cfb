// The devices pane in the real window: the allow list's built-in boards show
// as "not present" rows (no USB device is plugged into this machine), an
// entry typed in by its ids is added and then switched off again with its
// row's toggle, both reaching usb_allowlist.json, and the USB/IP health
// report of this host's installation is painted in the pane and in the
// provision drawer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };

const hex4 = (n) => n.toString(16).padStart(4, '0');

// What the health report says of this host: the first missing piece.
function hostHealth(pathValue) {
  const onPath = pathValue.split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir || '.', 'pkexec'), fs.constants.X_OK);
      return fs.statSync(path.join(dir || '.', 'pkexec')).isFile();
    } catch {
      return false;
    }
  });
  const policy = '/usr/share/polkit-1/actions/org.lunaric.usbip.policy';
  const wrapper = '/usr/libexec/lunaric-usbip-wrapper';
  if (!onPath) return 'pkexec not found; install polkit (policykit-1) to enable USB passthrough elevation';
  if (!fs.existsSync('/usr/bin/usbip') && !fs.existsSync('/usr/sbin/usbip')) {
    return 'usbip not found (looked in /usr/bin/usbip, /usr/sbin/usbip); install the usbip tools for your distribution '
      + '(linux-tools-generic on Debian/Ubuntu, usbip on Arch/Fedora) to enable USB passthrough.';
  }
  if (!fs.existsSync(policy)) {
    return `the org.lunaric.usbip.bind polkit action isn't installed. Copy Lunaric's policy file to ${policy} `
      + '(needs sudo), then reopen Lunaric to bind host USB devices into the VM. Packaged installs register it automatically.';
  }
  if (!fs.existsSync(wrapper)) {
    return 'USB passthrough (only needed to flash a physical board over USB) isn\'t set up: the lunaric-usbip-wrapper '
      + `helper isn't installed at ${wrapper}. It ships with the packaged app.`;
  }
  return null;
}

describe('devices pane', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let allowFile;

  const stored = () => JSON.stringify(JSON.parse(fs.readFileSync(allowFile, 'utf8')));
  const rows = () => driver.executeScript(`return [...document.querySelectorAll('#usb-list [data-testid="allowlist-row"]')]
    .map((r) => ({
      vid: r.dataset.vid, pid: r.dataset.pid, location: r.dataset.location, label: r.dataset.label,
      synthetic: r.classList.contains('synthetic'),
      pill: r.querySelector('.usb-pill').textContent,
      product: r.querySelector('.usb-product').textContent,
      toggled: r.querySelector('[data-testid="allowlist-toggle"]').checked,
      retry: Boolean(r.querySelector('.usb-retry')),
      meta: Boolean(r.querySelector('.usb-meta')),
    }))`);
  const rowOf = (vid, pid) => driver.findElement(By.css(`#usb-list [data-testid="allowlist-row"][data-vid="${vid}"][data-pid="${pid}"]`));

  before(async () => {
    await harness.start();
    harness.env.PATH = `${FAKE_BIN}:${harness.env.PATH}`;
    harness.env.SHELL = '/bin/false';
    allowFile = path.join(harness.home, '.config/lunaric/usb_allowlist.json');
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    await driver.findElement(By.css('.nav-row[data-pane="devices"]')).click();
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }, LIMIT);

  test('the built-in boards of a fresh allow list show as rows that are not present', LIMIT, async () => {
    const listed = await invoke(driver, 'list_allow_entries', {});
    assert.ok(Array.isArray(listed.ok) && listed.ok.length > 0, JSON.stringify(listed));
    const want = listed.ok.map((e) => ({
      vid: hex4(e.vid), pid: hex4(e.pid), location: '', label: e.label ?? '', synthetic: true, pill: 'not present',
      product: e.label || '(not currently connected)', toggled: true, retry: false, meta: false,
    }));
    await until('the rows', async () => (await rows()).length === want.length);
    assert.deepEqual(await rows(), want);
    assert.equal(await driver.findElement(By.id('usb-empty')).isDisplayed(), false);
    assert.equal(await driver.findElement(By.id('usb-attach-copy')).getText(), 'Toggle a row to put it on the allow list.');
    assert.ok(fs.existsSync(allowFile), 'the seeded list is written');
  });

  test('an entry typed in by its ids is added, then switched off with its row', LIMIT, async () => {
    const before = stored();
    // Both ids are needed: nothing is called without them.
    await driver.findElement(By.id('allow-pid')).sendKeys('beef');
    await driver.findElement(By.css('[data-testid="allowlist-add"]')).click();
    await until('the message', () => driver.executeScript(
      'return document.getElementById("action-error").textContent === "Allow-list: vid and pid required"'));
    assert.equal(stored(), before);

    await driver.findElement(By.id('allow-vid')).sendKeys('0x1d6b12');  // at most 6 characters are taken
    await driver.findElement(By.id('allow-label')).sendKeys('  Bench board ');
    await driver.findElement(By.css('[data-testid="allowlist-add"]')).click();
    const row = await until('the new row', async () => (await rows()).find((r) => r.vid === '1d6b' && r.pid === 'beef'));
    assert.deepEqual(row, {
      vid: '1d6b', pid: 'beef', location: '', label: 'Bench board', synthetic: true, pill: 'not present',
      product: 'Bench board', toggled: true, retry: false, meta: false,
    });
    for (const id of ['allow-vid', 'allow-pid', 'allow-label']) {
      assert.equal(await driver.findElement(By.id(id)).getAttribute('value'), '', id);
    }
    assert.match(stored(), /"label":"Bench board"/);

    // Off: the entry leaves the list, and with it its row.
    const toggle = await rowOf('1d6b', 'beef').findElement(By.css('.usb-toggle'));
    await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', toggle);
    await toggle.click();
    await until('the row gone', async () => !(await rows()).some((r) => r.vid === '1d6b' && r.pid === 'beef'));
    assert.equal(stored(), before);
  });

  test('the USB/IP health of this host is painted in the pane and in the provision drawer', LIMIT, async () => {
    const reason = hostHealth(harness.env.PATH);
    const text = reason === null ? 'USB passthrough ready' : `USB passthrough unavailable — ${reason}`;
    const title = reason === null ? 'The USB helper is serving devices into the VM.' : reason;
    const cls = reason === null ? 'ready' : 'unavailable';
    const lines = () => driver.executeScript(`return ['devices-usb-health', 'provision-usb-health'].map((id) => {
      const l = document.getElementById(id);
      return { hidden: l.hidden, text: l.querySelector('.usb-health-text').textContent, title: l.title,
        cls: ['ready', 'unavailable', 'unknown'].filter((c) => l.classList.contains(c)) };
    })`);
    await until('both painted', async () => (await lines()).every((l) => l.cls[0] === cls));
    assert.deepEqual(await lines(), [
      { hidden: false, text, title, cls: [cls] },
      { hidden: false, text, title, cls: [cls] },
    ]);
    assert.equal(await driver.findElement(By.id('devices-usb-health')).getText(), text);
    // The approval banner never shows: its command does not exist.
    assert.deepEqual(await invoke(driver, 'get_usbip_daemon_status', {}), { err: 'Command get_usbip_daemon_status not found' });
    assert.equal(await driver.findElement(By.id('usb-approval-banner')).isDisplayed(), false);
    assert.equal(await driver.findElement(By.id('replug-banner')).isDisplayed(), false);
    await driver.executeScript('document.getElementById("pane-devices").scrollTop = 0');
    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, 'devices-pane.png'), await driver.takeScreenshot(), 'base64');
  });
});
