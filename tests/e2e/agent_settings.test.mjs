// The Agent card of the Settings pane in the real window. The stand-in CLI's
// `vm start` runs a real QEMU and a real sshd for the VM
// (tests/support/vm-sshd.sh: its own namespaces, a `tessarine` user, stand-ins
// for the VM's systemctl and lunaricctl, the agent program's stand-in started
// by `systemctl restart tessarine.service`). Choosing Claude Code shows its
// fields and tests the tool servers; "Apply & restart" fails while the VM is
// stopped, and with the VM running puts both files into the VM, starts the
// agent, and brings up the tunnel to its web interface and live events;
// hibernating the VM ends the tunnel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, VM_SSH_SERVER, inPage, invoke, standInVmUnavailable, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 150000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

const unavailable = standInVmUnavailable();

describe('agent settings card', { skip: unavailable }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let vmDir;

  const byId = (id) => driver.findElement(By.id(id));
  const text = (id) => driver.executeScript('return document.getElementById(arguments[0]).textContent', id);
  // Shown: neither it nor a parent is hidden (the adapter block itself lays
  // out no box of its own: its rows are the form's grid rows).
  const shown = (id) => driver.executeScript(`
    for (let el = document.getElementById(arguments[0]); el; el = el.parentElement)
      if (el.hidden || getComputedStyle(el).display === 'none') return false;
    return Boolean(document.getElementById(arguments[0]));`, id);
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  // Picks a backend's radio and waits for the card to show it.
  const chooseBackend = async (id) => {
    await byId(`agent-backend-${id}`).click();
    await until(`the backend ${id}`, async () => (await driver.executeScript(
      'return document.body.dataset.agentBackend')) === id).catch(async (err) => {
      const started = Date.now();
      const settings = await invoke(driver, 'get_agent_backend_settings', {});
      throw new Error(`${err.message}; the page shows ${await driver.executeScript(
        'return document.body.dataset.agentBackend')}, the radio is ${await byId(`agent-backend-${id}`).isSelected()
        ? '' : 'not '}checked, the settings are ${JSON.stringify(settings)} (in ${Date.now() - started} ms)`);
    });
  };
  const applyStatus = async () => ({
    text: await text('agent-apply-status'),
    className: await byId('agent-apply-status').getAttribute('class'),
  });
  // The ssh processes of the agent's tunnel (a forward of its web port).
  const tunnelSsh = () => {
    const out = [];
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
        if (path.basename(argv[0]) === 'ssh' && argv.some((a) => a.includes(':127.0.0.1:10961'))
          && argv.includes(path.join(vmDir, 'ssh-key'))) out.push(Number(pid));
      } catch { /* gone meanwhile */ }
    }
    return out;
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-settings-e2e-'));
    // The tool server "lunaric-os" runs through npx, which needs the public
    // code host: a stand-in that fails the way npx does offline, once the
    // probe's first message is in (an exit before it would make the write
    // fail instead, on a timing of its own).
    fs.mkdirSync(path.join(work, 'bin'));
    fs.writeFileSync(path.join(work, 'bin/npx'),
      '#!/bin/sh\nhead -n 1 > /dev/null\necho "npm error code ENOTFOUND" >&2\nexit 1\n', { mode: 0o755 });
    const scenario = path.join(work, 'scenario');
    fs.writeFileSync(scenario, `set vm.ssh-server ${VM_SSH_SERVER}\n`);
    process.env.PATH = `${path.join(work, 'bin')}:${FAKE_BIN}:${process.env.PATH}`;
    // The program keeps this PATH rather than the login shell's.
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = scenario;
    await harness.start();
    vmDir = path.join(harness.home, '.lunaric/vm');
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ agent: { backend: 'tessarine' }, tessarine: { enabled: false } }));
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    await driver.findElement(By.css('button.nav-row[data-pane="settings"]')).click();
    await until('the Agent card', () => shown('agent-form'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    harness.stopStandInVm();
    await harness.stop();
    delete process.env.FAKE_LUNARIC_SCENARIO;
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('Claude Code shows its fields, and the test lists each tool server\'s answer', LIMIT, async () => {
    await until('the backends', async () => (await text('agent-backend-radios')).includes('Claude Code'));
    assert.equal(await shown('claude-code-fields'), false, 'no adapter fields for the in-VM agent');
    assert.equal(await shown('agent-apply'), true);
    await byId('agent-backend-claude-code').click();
    await until('the adapter fields', () => shown('claude-code-fields')).catch(async (err) => {
      await shot('agent-card-no-adapter-fields');
      throw new Error(`${err.message}; the page shows the backend ${await driver.executeScript(
        'return document.body.dataset.agentBackend')}, the settings file holds ${fs.readFileSync(
        path.join(harness.home, '.config/lunaric/vm_settings.json'), 'utf8')}`);
    });
    assert.equal(await shown('agent-apply'), false, 'the in-VM rows hide for Claude Code');
    await until('the backend saved', async () => JSON.parse(fs.readFileSync(
      path.join(harness.home, '.config/lunaric/vm_settings.json'), 'utf8')).agent?.backend === 'claude-code');

    await byId('agent-mcp-test-btn').click();
    const rows = await until('the test results', async () => {
      const r = await driver.executeScript(`
        return [...document.querySelectorAll('#agent-mcp-test-results > *')].map((e) => e.textContent);`);
      return r.length === 2 ? r : null;
    }, 60000);
    await shot('agent-card-mcp-test');
    assert.match(rows[0], /^✓\s*lunaric-desktop\s*\d+ tools$/);
    assert.ok(Number(/(\d+) tools/.exec(rows[0])[1]) > 0, rows[0]);
    assert.match(rows[1], /^✗\s*lunaric-os\s*server closed the connection before responding \(process exited with code 1\)/);
    assert.match(rows[1], /npm error code ENOTFOUND/);
    assert.equal(await text('agent-mcp-test-btn'), 'Test connection');

    await chooseBackend('tessarine');
    assert.equal(await shown('agent-apply'), true);
  });

  test('applying with the VM stopped says why', LIMIT, async () => {
    await chooseBackend('tessarine');
    const enabled = byId('agent-enabled');
    if (!(await enabled.isSelected())) await enabled.click();
    await byId('agent-apply').click();
    const status = await until('the apply\'s failure', async () => {
      const s = await applyStatus();
      return s.text.startsWith('Failed: ') ? s : null;
    });
    assert.deepEqual(status, {
      text: 'Failed: write config: Lunaric VM isn\'t running. Start the VM and try again.',
      className: 'apply-status err',
    });
    assert.equal(await byId('agent-apply').isEnabled(), true);
  });

  test('applying into the running VM pushes the files, starts the agent and its tunnel', LIMIT, async () => {
    await driver.findElement(By.id('sidebar-vm-start')).click();
    await until('the VM\'s ssh', () => fs.existsSync(path.join(vmDir, 'ssh-port')), 90000);
    await byId('agent-model').clear();
    await byId('agent-model').sendKeys('  claude-opus-4-7 ');
    await byId('agent-apply').click();
    const status = await until('the apply', async () => {
      const s = await applyStatus();
      return s.text.startsWith('Applied at ') || s.text.startsWith('Failed: ') ? s : null;
    }, 60000);
    assert.match(status.text, /^Applied at /, status.text);
    assert.equal(status.className, 'apply-status ok');
    await shot('agent-card-applied');

    const dir = path.join(vmDir, 'sshd/varlib/tessarine');
    const yaml = fs.readFileSync(path.join(dir, 'tessarine.config.yaml'), 'utf8');
    assert.match(yaml, /^model: claude-opus-4-7$/m, 'the model is sent trimmed');
    assert.match(yaml, /^llm_provider: anthropic$/m);
    const mcp = JSON.parse(fs.readFileSync(path.join(dir, 'mcp.json'), 'utf8'));
    assert.deepEqual(Object.keys(mcp.mcpServers), ['lunaric-desktop']);
    for (const [name, mode] of [['tessarine.config.yaml', 0o600], ['mcp.json', 0o640]]) {
      const st = fs.statSync(path.join(dir, name));
      assert.equal(st.mode & 0o7777, mode, name);
      assert.equal(st.uid, 64901, name);
    }

    // The tunnel to the agent's web interface, its health and live events.
    let last = null;
    const apiStatus = await until('a health probe through the tunnel', async () => {
      const s = (await invoke(driver, 'get_agent_api_status', {})).ok;
      last = s;
      return s && s.probe && s.probe.ok && s.ws && s.ws.kind === 'connected' ? s : null;
    }, 60000).catch((err) => {
      const log = (name) => { try { return fs.readFileSync(path.join(vmDir, 'sshd', name), 'utf8').slice(-2000); } catch { return '(none)'; } };
      throw new Error(`${err.message}; the status was ${JSON.stringify(last)}; the VM's calls: ${log('calls.log')}; `
        + `the agent's log: ${log('agent-web.log')}`);
    });
    assert.equal(apiStatus.tunnel.kind, 'running');
    assert.equal(apiStatus.probe.status_code, 200);
    await inPage(driver, (done) => {
      window.__agentWsEvents = [];
      window.__VOREL__.event.listen('agent-ws-event', (e) => window.__agentWsEvents.push(e.payload)).then(() => done(true));
    });
    const frame = { type: 'event', event: 'chat', payload: { text: 'hello from the VM' } };
    fs.appendFileSync(path.join(vmDir, 'sshd/agent-web.in'), `${JSON.stringify({ cmd: 'ws_push', frame })}\n`);
    const got = await until('the pushed frame in the page', () => driver.executeScript(
      'return (window.__agentWsEvents || []).find((e) => e.raw && e.raw.event === "chat") || null'));
    assert.deepEqual(got, { raw: frame });
    assert.equal(tunnelSsh().length, 1, 'one tunnel');
  });

  test('hibernating the VM ends the tunnel', LIMIT, async () => {
    assert.deepEqual(await invoke(driver, 'vm_pause', {}), { ok: null });
    await until('the tunnel to stop', async () => (await invoke(driver, 'get_agent_api_status', {})).ok?.tunnel?.kind === 'stopped', 30000);
    await until('the hibernation in the event log', async () => {
      const events = (await invoke(driver, 'get_recent_events', {})).ok || [];
      return events.some((e) => e.message === 'vm.state → Hibernated');
    });
    await until('no tunnel ssh left', () => tunnelSsh().length === 0, 10000);
  });
});
