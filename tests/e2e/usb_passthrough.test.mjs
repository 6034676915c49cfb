// USB passthrough from the real window: the program runs in a umockdev test
// bed (its libudev sees the bed's /sys and uevents), the stand-in CLI's VM
// runs (a real QEMU), and a scripted agent listens on the VM's control.sock.
// Plugging an allowed board offers it to the agent and the devices pane
// follows it to attaching and attached; unplugging sends one device_gone; a
// row switched onto the allow list is offered; a stuck row is retried; the
// agent's re-plug request shows the banner until the board is unplugged and
// is answered by the next plug.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { ControlAgent } from '../support/control-agent.mjs';
import { Harness, OUT_DIR, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const PLUG = process.env.UMOCKDEV_PLUG;
const LIMIT = { timeout: 150000 };

const which = (prog) => (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, prog)));
const skip = (!APP && 'LUNARIC_DESKTOP is not set')
  || (!PLUG && 'the umockdev helper was not built')
  || (!which('umockdev-wrapper') && 'umockdev is not installed')
  || (!which('qemu-system-x86_64') && 'qemu-system-x86 is not installed');

describe('USB passthrough', { skip }, () => {
  const harness = new Harness();
  const agent = new ControlAgent();
  let driver;
  let answers;
  let vmDir;

  // One command to the test bed; resolves with its answer's words after "ok".
  const bed = async (line) => {
    harness.wrapperIo.stdin.write(`${line}\n`);
    const { value, done } = await answers.next();
    assert.ok(!done, `the test bed ended at "${line}"`);
    assert.match(value, /^ok\b/, `${line}: ${value}`);
    return value.split(' ').slice(1);
  };
  const shot = async (name) => {
    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  // The observed rows of the pane (allow-only rows left out).
  const observed = () => driver.executeScript(`return [...document.querySelectorAll('#usb-list [data-testid="allowlist-row"]:not(.synthetic)')]
    .map((r) => ({
      vid: r.dataset.vid, pid: r.dataset.pid, location: r.dataset.location,
      pill: r.querySelector('.usb-pill').textContent,
      toggled: r.querySelector('[data-testid="allowlist-toggle"]').checked,
      retry: Boolean(r.querySelector('.usb-retry')),
      meta: [...r.querySelectorAll('.usb-meta-item')].map((m) => m.textContent.replace(/\\s+/g, ' ').trim()),
      note: r.querySelector('.usb-note') ? r.querySelector('.usb-note').textContent : null,
    }))`);
  const rowAt = (location, pred, what) => until(what, async () => {
    const row = (await observed()).find((r) => r.location === location);
    return row && pred(row) ? row : null;
  }, 20000).catch(async (err) => {
    throw new Error(`${err.message}; rows: ${JSON.stringify(await observed())}`);
  });
  const rowElement = (location) => driver.findElement(By.css(`#usb-list [data-testid="allowlist-row"][data-location="${location}"]`));
  // Lines the agent received of `type`, parsed.
  const received = (type) => agent.lines.map((l) => JSON.parse(l)).filter((m) => m.type === type);
  const banner = () => driver.executeScript(`const b = document.getElementById('replug-banner');
    const h = document.getElementById('replug-hint');
    return { shown: !b.hidden, hint: h.hidden ? null : h.textContent };`);

  before(async () => {
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    await harness.start({ wrapper: [PLUG, '--'] });
    answers = readline.createInterface({ input: harness.wrapperIo.stdout })[Symbol.asyncIterator]();
    vmDir = path.join(harness.home, '.lunaric/vm');
    fs.mkdirSync(vmDir, { recursive: true });
    // The agent answers the Jetson board at once and leaves the CH340
    // adapter waiting.
    await agent.start(path.join(vmDir, 'control.sock'), {
      attach: { '0955:7523': { dev_paths: ['/dev/ttyACM0', '/dev/bus/usb/001/002'] } },
      quiet: ['1a86:7523'],
    });
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    assert.deepEqual(await invoke(driver, 'vm_start', {}), { ok: null });
    await agent.waitForConnections(1, 60000);
    await until('the control plane', async () => (await invoke(driver, 'get_control_status', {})).ok === 'connected');
    await driver.findElement(By.css('.nav-row[data-pane="devices"]')).click();
  }, LIMIT);

  after(async () => {
    harness.killLeftoverVm();
    await agent.stop().catch(() => {});
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }, LIMIT);

  test('an allowed board is offered when plugged, attached, and withdrawn once when unplugged', LIMIT, async () => {
    const [, loc] = await bed('add 1-1 0955 7523 00 Orin Nano');
    const location = BigInt(loc).toString();
    const offer = await agent.waitFor((l) => l.includes('"device_available"') && l.includes(`"loc":"${loc}"`));
    assert.deepEqual(JSON.parse(offer), {
      type: 'device_available', loc, vid: '0955', pid: '7523', busid: loc.slice(2), product_name: 'Orin Nano',
    });
    let row = await rowAt(location, (r) => r.pill === 'attached', 'the attached row');
    assert.deepEqual(row, {
      vid: '0955', pid: '7523', location, pill: 'attached', toggled: true, retry: false,
      meta: [`loc ${loc}`, 'vm /dev/ttyACM0, /dev/bus/usb/001/002', 'ctr —'], note: null,
    });
    await shot('usb-attached');
    // The agent's words in the Events pane: its greeting and the attach.
    const agentLines = await until('the agent lines', async () => {
      const lines = await driver.executeScript(`return [...document.querySelectorAll('#events-log span')]
        .map((s) => s.textContent.trimEnd()).filter((t) => t.startsWith('[agent] '))`);
      return lines.some((l) => l.includes('attached')) ? lines : null;
    });
    assert.ok(agentLines.some((l) => /^\[agent\] agent online \(kver=.*, version=.*\)$/.test(l)), JSON.stringify(agentLines));
    assert.ok(agentLines.includes(`[agent] ${loc} attached \u2192 /dev/ttyACM0, /dev/bus/usb/001/002`), JSON.stringify(agentLines));

    await bed('unplug 1-1');
    row = await rowAt(location, (r) => r.pill === 'gone', 'the gone row');
    await agent.waitFor((l) => l.includes('"device_gone"'));
    assert.deepEqual(received('device_gone'), [{ type: 'device_gone', loc }]);
  });

  test('a row put on the allow list is offered, and a stuck one is retried', LIMIT, async () => {
    const [, loc] = await bed('add 1-2 1a86 7523 ff USB Serial');
    const location = BigInt(loc).toString();
    await rowAt(location, (r) => r.pill === 'available' && !r.toggled, 'the available row');
    assert.equal(received('device_available').filter((m) => m.loc === loc).length, 0, 'not offered while not allowed');

    await rowElement(location).findElement(By.css('.usb-toggle')).click();
    const offered = await agent.waitFor((l) => l.includes('"device_available"') && l.includes(`"loc":"${loc}"`));
    assert.equal(JSON.parse(offered).vid, '1a86');
    const row = await rowAt(location, (r) => r.pill === 'attaching' && r.toggled, 'the attaching row');
    assert.equal(row.retry, true);
    await shot('usb-attaching');

    // The agent never answers: Retry withdraws the offer and makes it again.
    const before = agent.lines.length;
    await rowElement(location).findElement(By.css('.usb-retry')).click();
    await until('the second offer', () => agent.lines.length >= before + 2, 10000);
    assert.deepEqual(agent.lines.slice(before).map((l) => JSON.parse(l)), [
      { type: 'device_gone', loc }, JSON.parse(offered)]);
    await rowAt(location, (r) => r.pill === 'attaching', 'still attaching');
    await bed('unplug 1-2');
  });

  test('a re-plug request shows the banner until the unplug and is answered by the next plug', LIMIT, async () => {
    // The request comes once the board in boot mode is known: an arrival
    // after it would answer it at once.
    const [, bootLoc] = await bed('add 1-3 0a5c 2711 00 BCM2711 Boot');
    await rowAt(BigInt(bootLoc).toString(), () => true, 'the boot-mode row');
    agent.send({ type: 'request_twiddle', request_id: 41, loc_hint: 'Raspberry Pi 4 on 1-3' });
    await until('the banner', async () => (await banner()).shown);
    assert.deepEqual(await banner(), { shown: true, hint: 'Hint: Raspberry Pi 4 on 1-3' });
    await shot('usb-replug-banner');

    await bed('unplug 1-3');
    await until('the banner hidden', async () => !(await banner()).shown);
    assert.equal(received('twiddle_result').length, 0, 'the request waits for the plug');

    const [, loc] = await bed('add 1-3 0a5c 0104 00 RPi mass storage');
    const answer = JSON.parse(await agent.waitFor((l) => l.includes('"twiddle_result"')));
    assert.deepEqual(answer, { type: 'twiddle_result', request_id: 41, status: 'manual', detail: `device appeared at loc=${loc} vid=0a5c` });
    assert.deepEqual(await banner(), { shown: false, hint: null });
  });
});
