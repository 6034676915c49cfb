// The Debian package as installed: its files unpacked into a throw-away
// root (LUNARIC_PACKAGE_ROOT, from `dpkg-deb -x`), then the program started
// from there as the desktop entry starts it, under Xvfb through
// WebKitWebDriver (tests/e2e/harness.mjs). Run by scripts/check-packages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness, invoke, switchToTitle, until } from '../e2e/harness.mjs';

const ROOT = process.env.LUNARIC_PACKAGE_ROOT;
const NAME = process.env.LUNARIC_PACKAGE_NAME || 'lunaric-desktop';
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 90000 };

const usr = (...parts) => path.join(ROOT, 'usr', ...parts);
const installDir = () => usr('lib', NAME);

// The sidecars the package should carry: what src-vorel/binaries holds
// under a sidecar's name (none on a machine without the product CLI).
function expectedSidecars() {
  const dir = new URL('../../src-vorel/binaries/', import.meta.url).pathname;
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => f === 'lunaric' || f.startsWith('lunaric-')).sort();
}

// "key=value" lines of the [Desktop Entry] group.
function readDesktopEntry(file) {
  const entry = {};
  let inGroup = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (/^\[.*\]$/.test(line)) inGroup = line === '[Desktop Entry]';
    else if (inGroup && line.includes('=')) entry[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
  }
  return entry;
}

// Width and height from a PNG's header.
function pngSize(file) {
  const head = fs.readFileSync(file).subarray(0, 24);
  assert.equal(head.subarray(1, 4).toString('latin1'), 'PNG', `${file} is not a PNG`);
  return `${head.readUInt32BE(16)}x${head.readUInt32BE(20)}`;
}

describe('the installed package', { skip: !ROOT && 'LUNARIC_PACKAGE_ROOT is not set' }, () => {
  test('the desktop entry starts the installed program and names icons of every size', () => {
    const entry = readDesktopEntry(usr('share/applications', `${NAME}.desktop`));
    const exec = entry.Exec.split(' ')[0];
    // Exec is a name looked up on PATH: /usr/bin, a link into the install
    // directory.
    assert.equal(fs.realpathSync(usr('bin', exec)), fs.realpathSync(path.join(installDir(), NAME)));
    fs.accessSync(usr('bin', exec), fs.constants.X_OK);
    const hicolor = usr('share/icons/hicolor');
    const icons = fs.readdirSync(hicolor)
      .filter((size) => fs.existsSync(path.join(hicolor, size, 'apps', `${entry.Icon}.png`)))
      .sort();
    assert.deepEqual(icons, ['128x128', '256x256', '32x32']);
    for (const size of icons) assert.equal(pngSize(path.join(hicolor, size, 'apps', `${entry.Icon}.png`)), size, size);
  });

  test('the install directory holds the program and only real sidecars, and no self-update marker', () => {
    assert.deepEqual(fs.readdirSync(installDir()).sort(), [NAME, ...expectedSidecars()].sort());
  });

  describe('started from its installed location', { skip: !FAKE_BIN && 'FAKE_LUNARIC_DIR is not set' }, () => {
    const harness = new Harness();
    let driver;

    before(async () => {
      // The user's own CLI, on PATH as an install of theirs would be. The
      // driver passes its own environment to the program: set before it starts.
      process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
      await harness.start();
      driver = await harness.session(usr('bin', NAME));
      await switchToTitle(driver, 'Lunaric');
    }, LIMIT);

    after(async () => {
      if (driver) await driver.quit().catch(() => {});
      await harness.stop();
    }, LIMIT);

    test('the running program is the installed file', LIMIT, async () => {
      const installed = fs.realpathSync(path.join(installDir(), NAME));
      const pids = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p));
      const running = pids.filter((p) => {
        try {
          return fs.readlinkSync(`/proc/${p}/exe`) === installed
            && fs.readFileSync(`/proc/${p}/environ`, 'utf8').includes(`HOME=${harness.home}\0`);
        } catch {
          return false;
        }
      });
      assert.equal(running.length, 1, `processes running ${installed}: ${running.length}`);
    });

    test('shows its main page with the images packed into it', LIMIT, async () => {
      assert.equal(await driver.getCurrentUrl(), 'vorel://localhost/index.html');
      await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
      const mark = await until('the brand mark', () => driver.executeScript(
        `const img = document.querySelector('img.brand-mark');
         return img && img.complete && img.getBoundingClientRect().width > 0
           && { src: img.currentSrc, width: img.naturalWidth };`));
      assert.equal(mark.src, 'vorel://localhost/assets/brandmark.png');
      assert.ok(mark.width > 0, 'the image decoded');
    });

    const noSidecar = { ...LIMIT, skip: expectedSidecars().length > 0 && 'the package carries a sidecar' };
    test('with no sidecar installed, the CLI in use is the user\'s own', noSidecar, async () => {
      const reply = await invoke(driver, 'get_cli_env', {});
      assert.ok('ok' in reply, JSON.stringify(reply));
      const inUse = reply.ok.installs.filter((i) => i.status === 'in_use').map((i) => i.path);
      assert.deepEqual(inUse, [path.join(FAKE_BIN, 'lunaric')], JSON.stringify(reply.ok));
      for (const install of reply.ok.installs) assert.ok(!install.path.startsWith(ROOT), install.path);
    });
  });
});
