// The agent tool server of the running program, driven by the official MCP
// SDK client as an agent would drive it, with the window showing every
// effect: the tool list, a project imported in the page, a file written by
// a tool and read by the page, reads that leave the project refused,
// navigation and chat notices arriving in the page, a project run started
// by a tool shown in the page and followed to its end, and the requests a
// browser page on another site could make refused while the VM's address
// is served.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { By } from 'selenium-webdriver';

import { Harness, freePort, inPage, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };
const YAML = 'name: board\ndistro:\n  release: scarthgap\n  channel: stable\ndefault_target: qemux86-64\n'
  + 'runtimes:\n  dev:\n    target: qemux86-64\n';

// One raw POST to /mcp with the given headers; resolves with status and body.
function rawPost(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/mcp', method: 'POST', headers, timeout: 10000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer within 10 s')));
    req.on('error', reject);
    req.end(body);
  });
}

describe('agent tool server', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let port;
  let client;
  let outside;

  const callTool = async (name, args = {}) => {
    const reply = await client.callTool({ name, arguments: args });
    assert.equal(reply.content.length, 1, JSON.stringify(reply));
    return JSON.parse(reply.content[0].text);
  };
  const toolError = async (name, args) => {
    try {
      await client.callTool({ name, arguments: args });
    } catch (err) {
      return err;
    }
    throw new Error(`${name} did not fail`);
  };
  const seen = (name) => driver.executeScript('return (window.__seen || []).filter((e) => e.name === arguments[0]).map((e) => e.payload)', name);

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-e2e-'));
    port = await freePort();
    process.env.LUNARIC_MCP_PORT = String(port);
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    const scenario = path.join(work, 'scenario');
    fs.writeFileSync(scenario, '');
    process.env.FAKE_LUNARIC_SCENARIO = scenario;
    await harness.start();
    const root = path.join(harness.home, 'Projects');
    fs.mkdirSync(root, { recursive: true });
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));
    outside = path.join(harness.home, 'elsewhere', 'board');
    fs.mkdirSync(path.join(outside, '.lunaric-state'), { recursive: true });
    fs.writeFileSync(path.join(outside, 'lunaric.yaml'), YAML);
    fs.writeFileSync(path.join(harness.home, 'secret.txt'), 'not for agents\n');
    fs.symlinkSync(path.join(harness.home, 'secret.txt'), path.join(outside, 'link.txt'));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    // The page records the events the tools cause.
    await inPage(driver, (done) => {
      window.__seen = [];
      import('./page-api.js').then(async (m) => {
        for (const name of ['mcp-navigation', 'chat-notification', 'project-run-status']) {
          await m.subscribe(name, (e) => window.__seen.push({ name, payload: e.payload }));
        }
        done(true);
      });
    });

    client = new Client({ name: 'e2e-agent', version: '1.0.0' });
    await until('the tool server', async () => {
      try {
        await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
        return true;
      } catch {
        return false;
      }
    });
  }, LIMIT);

  after(async () => {
    if (client) await client.close().catch(() => {});
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('it initializes as lunaric-desktop and lists the 32 tools', LIMIT, async () => {
    assert.equal(client.getServerVersion().name, 'lunaric-desktop');
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.match(client.getInstructions(), /^You are operating inside Lunaric Desktop\./);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 32);
    assert.equal(tools[0].name, 'vm_status');
    assert.equal(tools[31].name, 'monitor_send');
    assert.equal(new Set(tools.map((t) => t.name)).size, 32);
    for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);
    await client.ping();
  });

  test('a project imported in the page is listed, and its files are read and written within it only', LIMIT, async () => {
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    // What the Import button runs once its folder dialog is answered.
    const imported = await invoke(driver, 'import_external_project', { path: outside });
    assert.ok(imported.ok, JSON.stringify(imported));
    const listed = await until('the project in list_projects', async () => {
      const { projects } = await callTool('list_projects');
      return projects.find((p) => p.name === 'board');
    });
    assert.equal(listed.hostDirectory, outside);
    assert.equal(listed.is_external, true);
    assert.ok(Array.isArray(listed.runtimes));

    const text = 'written by the agent\nsecond line\n';
    const wrote = await callTool('write_project_file', { project: 'BOARD', path: 'notes/agent.txt', content: text });
    assert.equal(wrote.ok, true);
    const read = await invoke(driver, 'read_project_file', { path: path.join(outside, 'notes/agent.txt') });
    assert.deepEqual(read, { ok: text });
    assert.equal((await callTool('read_project_file', { project: 'board', path: 'lunaric.yaml' })).content, YAML);

    const escapes = [
      ['../secret.txt', /path must not contain `\.\.` segments/],
      ['link.txt', /resolved path escapes project root/],
      ['/etc/hostname', /path must be relative/],
    ];
    for (const [escape, refusal] of escapes) {
      const err = await toolError('read_project_file', { project: 'board', path: escape });
      assert.match(err.message, refusal, escape);
    }
    const err = await toolError('write_project_file', { project: 'board', path: '../planted.txt', content: 'x' });
    assert.match(err.message, /path must not contain `\.\.` segments/);
    assert.equal(fs.existsSync(path.join(harness.home, 'elsewhere', 'planted.txt')), false);
  });

  test('navigate and notify_chat reach the page', LIMIT, async () => {
    assert.equal((await callTool('navigate', { pane: 'devices' })).ok, true);
    await until('the devices pane', () => driver.executeScript(
      'return document.querySelector(".nav-row[data-pane=\\"devices\\"]").classList.contains("active")'));
    // The devices pane's name on the wire is "usb".
    assert.deepEqual(await seen('mcp-navigation'), [{ kind: 'pane', pane: 'usb' }]);

    await callTool('notify_chat', { message: 'the build finished', level: 'success', kind: 'followup' });
    const [note] = await until('the chat notice', async () => {
      const notes = await seen('chat-notification');
      return notes.length ? notes : null;
    });
    assert.equal(note.message, 'the build finished');
    assert.equal(note.level, 'success');
    assert.equal(note.kind, 'followup');
    assert.match(note.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test('a clean started by a tool shows in the page and its end is reported', LIMIT, async () => {
    const started = await callTool('run_project_action', { name: 'board', action: 'clean' });
    assert.equal(typeof started.run_id, 'string');
    const ended = await until('the run\'s end', async () => {
      const status = await callTool('project_run_status', { name: 'board' });
      return status.status !== 'running' ? status : null;
    });
    assert.equal(ended.status, 'succeeded', JSON.stringify(ended));
    const statuses = await until('the page\'s status events', async () => {
      const events = (await seen('project-run-status')).filter((e) => e.directory === outside);
      return events.some((e) => e.status === 'succeeded') ? events : null;
    });
    assert.equal(statuses[0].status, 'running');
    assert.equal(statuses[0].action, 'clean');
  });

  test('a request naming another host or origin is refused; the VM\'s address is served', LIMIT, async () => {
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
    const json = { 'content-type': 'application/json' };
    const cases = [
      { headers: { ...json, host: `evil.example:${port}` }, status: 403 },
      { headers: { ...json, host: `127.0.0.1:${port}`, origin: 'https://evil.example' }, status: 403 },
      { headers: { ...json, host: `10.0.2.2:${port}` }, status: 200 },
      { headers: { ...json, host: `localhost:${port}`, origin: `http://localhost:${port}` }, status: 200 },
    ];
    for (const c of cases) {
      const reply = await rawPost(port, c.headers, body);
      assert.equal(reply.status, c.status, JSON.stringify(c.headers));
      if (c.status === 200) assert.equal(JSON.parse(reply.body).result.tools.length, 32);
    }
  });
});
