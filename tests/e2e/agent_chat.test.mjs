// The agent chat in the real window, with an ACP agent built on the
// protocol's SDK as the local adapter of the "agent" settings: the Agent
// panel's chat streams an answer as markdown with a tool card that turns
// "done", shows the agent's HTML as text, cancels a slow turn with Escape
// (the agent hears "session/cancel" and a later permission request is
// answered "cancelled"), reports an agent that died mid-turn and comes back
// with "+", and lists past sessions, reopening one with its replay.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, openAgentChat, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const NODE = process.env.NODE || 'node';
const AGENT = path.resolve('tests/fakes/acp/agent.mjs');
const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

// A past session the agent knows, with the history it replays on load.
const PAST = {
  sessionId: 'past-session-1',
  cwd: '/tmp',
  title: 'Fix the build',
  updatedAt: new Date(Date.now() - 3600 * 1000).toISOString(),
  history: [
    { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'why does the build fail?' } },
    { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'A missing *header*.' } },
  ],
};

// A prompt the agent runs as a script.
const script = (...steps) => JSON.stringify({ steps });

describe('agent chat', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let recordFile;

  const records = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8') : '')
    .split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  // Everything below runs inside the chat frame.
  const status = () => driver.executeScript('return document.getElementById("status").textContent');
  const whenStatus = (text, ms) => until(`the status "${text}"`, async () => (await status()) === text, ms);
  const texts = (selector) => driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', selector);
  async function send(text) {
    const input = await driver.findElement(By.css('[data-testid="chat-input"]'));
    // A person clicks into the box first; the frame gets the focus with it.
    await input.click();
    await input.sendKeys(text, Key.ENTER);
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-chat-e2e-'));
    recordFile = path.join(work, 'agent.jsonl');
    const sessions = path.join(work, 'sessions.json');
    fs.writeFileSync(sessions, JSON.stringify({ sessions: [PAST] }));
    process.env.ACP_FAKE_RECORD = recordFile;
    process.env.ACP_FAKE_SESSIONS = sessions;
    await harness.start();
    driver = await openAgentChat(harness, APP, {
      agent: { backend: 'claude-code', adapters: { 'claude-code': { command: NODE, args: [AGENT] } } },
    });
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    delete process.env.ACP_FAKE_RECORD;
    delete process.env.ACP_FAKE_SESSIONS;
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('a prompt streams a markdown answer, its tool card turns done, and agent HTML stays text', LIMIT, async () => {
    await whenStatus('ready');
    assert.equal(await driver.executeScript('return document.getElementById("model-name").textContent'), '—');
    const prompt = script(
      { thought: 'let me look' },
      { message: 'The **build** is fine. ' },
      { toolCall: { toolCallId: 'tc1', title: 'List files', kind: 'read', status: 'pending', rawInput: { path: '/src' } } },
      { toolUpdate: { toolCallId: 'tc1', status: 'completed', content: [{ type: 'content', content: { type: 'text', text: 'a.c b.c' } }] } },
      { message: 'Beware of <img src=x onerror="window.__pwned=1"> tags.' },
    );
    await send(prompt);
    await until('the end of the turn', async () => (await status()) === 'ready'
      && (await texts('.bubble.agent .md')).some((t) => t.includes('tags.')));
    assert.deepEqual(await texts('[data-testid="chat-user-bubble"]'), [prompt]);
    const answer = await driver.executeScript(`
      const md = [...document.querySelectorAll('.bubble.agent .md')];
      return {
        strong: md.flatMap((m) => [...m.querySelectorAll('strong')].map((s) => s.textContent)),
        images: document.querySelectorAll('#messages img').length,
        text: md.map((m) => m.textContent).join('|'),
        pwned: window.__pwned === 1,
      };`);
    assert.deepEqual(answer.strong, ['build']);
    assert.equal(answer.images, 0);
    assert.equal(answer.pwned, false);
    assert.match(answer.text, /Beware of <img src=x onerror="window.__pwned=1"> tags\./);
    const tool = await driver.executeScript(`
      const t = document.querySelector('.bubble.tool');
      return t && { text: t.textContent, badge: t.querySelector('.tool-badge').textContent };`);
    assert.ok(tool, 'a tool card');
    assert.equal(tool.badge, 'done');
    assert.match(tool.text, /List files/);
    assert.match(tool.text, /path=\/src/);
    assert.equal((await texts('.thought')).length, 1);
    await shot('agent-chat-answer');
  });

  test('Escape in a slow turn sends session/cancel and a later permission request is answered cancelled', LIMIT, async () => {
    await whenStatus('ready');
    await send(script(
      { message: 'working slowly…' },
      { waitCancel: true, honour: false },
      { permission: { options: [{ optionId: 'allow', kind: 'allow_once', name: 'Allow' }], toolCall: { toolCallId: 'tc2', title: 'Delete files' } } },
    ));
    await whenStatus('thinking…');
    await until('the first chunk', async () => (await texts('.bubble.agent .md')).some((t) => t.includes('working slowly')));
    await driver.findElement(By.css('[data-testid="chat-input"]')).sendKeys(Key.ESCAPE);
    await until('the cancel and the permission answer', () => records().some((r) => 'permission' in r));
    const seen = records();
    const prompt = seen.filter((r) => r.request === 'session/prompt').at(-1);
    assert.ok(seen.some((r) => r.cancel === prompt.params.sessionId), 'session/cancel for the running session');
    assert.deepEqual(seen.find((r) => 'permission' in r).permission, { outcome: { outcome: 'cancelled' } });
    assert.ok((await texts('[data-testid="chat-system-bubble"]')).includes('Interrupted.'));
    await whenStatus('ready');
  });

  test('an agent that dies mid-turn is reported, and "+" brings it back', LIMIT, async () => {
    await whenStatus('ready');
    const launches = records().filter((r) => 'launch' in r).length;
    await send(script({ message: 'about to go' }, { die: 9 }));
    await until('the disconnect notice', async () => (await texts('[data-testid="chat-system-bubble"]'))
      .includes('Agent disconnected. Reset to reconnect.'));
    assert.equal(await status(), 'disconnected');
    await shot('agent-chat-disconnected');
    await driver.findElement(By.id('reset')).click();
    await until('"Agent ready."', async () => (await texts('[data-testid="chat-system-bubble"]')).includes('Agent ready.'));
    assert.equal(await status(), 'ready');
    assert.equal(records().filter((r) => 'launch' in r).length, launches + 1);
    // The reset cleared the transcript and opened a new session.
    assert.deepEqual(await texts('[data-testid="chat-user-bubble"]'), []);
    assert.equal(records().filter((r) => r.request === 'session/new').length >= 2, true);
  });

  test('the sessions popover lists past sessions and a switch reopens one with its replay', LIMIT, async () => {
    await whenStatus('ready');
    await driver.findElement(By.id('sessions-trigger')).click();
    const rows = await until('the session rows', async () => {
      const r = await texts('#sessions-list .session-row .session-first');
      return r.length >= 2 ? r : null;
    });
    assert.ok(rows.includes('Fix the build'), JSON.stringify(rows));
    // The open session is marked current.
    assert.equal((await texts('#sessions-list .session-row.current')).length, 1);
    await shot('agent-chat-sessions');
    const past = await driver.findElements(By.xpath('//div[contains(@class,"session-row")][.//div[text()="Fix the build"]]'));
    await past[0].click();
    await until('the replayed history', async () => (await texts('[data-testid="chat-user-bubble"]'))
      .includes('why does the build fail?'));
    await until('the replayed answer', async () => (await texts('.bubble.agent .md')).some((t) => t.includes('A missing header.')));
    await whenStatus('ready');
    const load = records().filter((r) => r.request === 'session/load').at(-1);
    assert.equal(load.params.sessionId, PAST.sessionId);
    assert.equal(fs.readFileSync(path.join(harness.home, '.lunaric/tessarine/session-id'), 'utf8'), `${PAST.sessionId}\n`);
  });
});
