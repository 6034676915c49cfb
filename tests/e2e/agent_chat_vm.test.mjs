// The agent chat with the agent in the VM, in the real window. The stand-in
// CLI's `vm start` runs a real QEMU and a real sshd for the VM
// (tests/support/vm-sshd.sh: its own mount namespace with a `tessarine`
// user, and the agent program's stand-in as `tessarine`); starting the VM
// from the sidebar starts the chat's agent over ssh, as that user through
// runuser, and a prompt is answered from there; stopping the VM stops the
// agent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, VM_SSH_SERVER, openAgentChat, running, standInVmUnavailable, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

const unavailable = standInVmUnavailable();

describe('agent chat with the agent in the VM', { skip: unavailable }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let recordFile;
  let vmDir;

  const records = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8') : '')
    .split('\n').filter((l) => l.endsWith('}')).map((l) => JSON.parse(l));
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  const inFrame = async () => {
    await driver.switchTo().defaultContent();
    await driver.switchTo().frame(await driver.findElement(By.id('chat-frame')));
  };
  const status = () => driver.executeScript('return document.getElementById("status").textContent');
  const whenStatus = (text, ms = 45000) => until(`the status "${text}"`, async () => (await status()) === text, ms)
    .catch(async (err) => {
      throw new Error(`${err.message}; it shows "${await status()}"; the agent recorded ${JSON.stringify(records())}`);
    });
  const sidebarClick = async (id) => {
    await driver.switchTo().defaultContent();
    const button = await driver.findElement(By.id(id));
    await until(`the button ${id}`, () => button.isDisplayed(), 30000);
    await button.click();
    await inFrame();
  };
  // The processes that run the agent stand-in's ACP mode.
  const agentPids = () => {
    let out = '';
    try {
      out = execFileSync('pgrep', ['-f', 'tessarine/agent.mjs --config'], { encoding: 'utf8' });
    } catch {
      return [];
    }
    return out.split('\n').filter(Boolean).map(Number);
  };

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-chat-vm-e2e-'));
    // The agent runs as the VM's `tessarine` user and records into this file.
    fs.chmodSync(work, 0o755);
    recordFile = path.join(work, 'agent.jsonl');
    fs.writeFileSync(recordFile, '');
    fs.chmodSync(recordFile, 0o666);
    const scenario = path.join(work, 'scenario');
    // The VM takes a while to go down, so the agent's stop is seen to come
    // from the chat following the VM, not from the VM's sshd going away.
    fs.writeFileSync(scenario, `set vm.ssh-server ${VM_SSH_SERVER}\nset vm.stop.delay-ms 6000\n`);
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = scenario;
    process.env.ACP_FAKE_RECORD = recordFile;
    await harness.start();
    vmDir = path.join(harness.home, '.lunaric/vm');
    driver = await openAgentChat(harness, APP, { agent: { backend: 'tessarine' }, tessarine: { enabled: true } });
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    // Whatever happened, neither the VM's QEMU nor its sshd outlives the suite
    // (their pid files are in the home the harness removes).
    harness.stopStandInVm();
    await harness.stop();
    for (const name of ['FAKE_LUNARIC_SCENARIO', 'ACP_FAKE_RECORD']) delete process.env[name];
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('starting the VM starts the agent over ssh as the VM\'s user, and it answers', LIMIT, async () => {
    assert.equal(await status(), 'disconnected', 'no agent while the VM is stopped');
    assert.deepEqual(records(), []);
    await sidebarClick('sidebar-vm-start');
    await whenStatus('ready');
    assert.match(fs.readFileSync(path.join(vmDir, 'ssh-port'), 'utf8'), /^\d+\n$/);
    const env = records().find((r) => r.env).env;
    assert.equal(env.user, 'tessarine', 'runuser ran the agent as the VM\'s user');
    const requests = records().filter((r) => r.request).map((r) => r.request);
    assert.deepEqual(requests.slice(0, 2), ['initialize', 'session/new']);
    const created = records().find((r) => r.request === 'session/new').params;
    assert.equal(created.cwd, '/var/lib/tessarine');
    assert.deepEqual(created.mcpServers, [], 'the VM agent finds its tool servers itself');

    const input = await driver.findElement(By.css('[data-testid="chat-input"]'));
    await input.click();
    await input.sendKeys(JSON.stringify({ steps: [{ message: 'Hello from **inside** the VM.' }] }), Key.ENTER);
    await until('the answer', async () => (await driver.executeScript(
      'return [...document.querySelectorAll(".bubble.agent .md strong")].map((e) => e.textContent)')).includes('inside'));
    await whenStatus('ready');
    await shot('agent-chat-vm');
    assert.equal(agentPids().length, 1, 'one agent runs');
  });

  test('stopping the VM stops the agent', LIMIT, async () => {
    const [pid] = agentPids();
    assert.ok(pid, 'the agent runs');
    const sshServer = Number(fs.readFileSync(path.join(vmDir, 'sshd/pid'), 'utf8'));
    assert.ok(running(sshServer), 'the VM\'s ssh server runs');
    await sidebarClick('sidebar-vm-stop');
    await whenStatus('disconnected');
    await until('the agent to end', () => !running(pid), 20000);
    // The VM's ssh server ends first when the VM goes down: while it still
    // runs, the agent was stopped by the chat.
    assert.ok(running(sshServer), 'the agent ended before the VM went down');
    await until('the VM\'s ssh server to go', () => !fs.existsSync(path.join(vmDir, 'ssh-port')), 45000)
      .catch((err) => {
        const log = path.join(vmDir, 'ssh-server.log');
        throw new Error(`${err.message}; its log: ${fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(none)'}`);
      });
    // The next start brings a new agent.
    const launches = records().filter((r) => r.launch).length;
    await sidebarClick('sidebar-vm-start');
    await whenStatus('ready');
    assert.equal(records().filter((r) => r.launch).length, launches + 1);
  });
});
