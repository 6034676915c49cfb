// The chat frame in the main page's agent panel runs on an origin of its own:
// from inside it neither the page interface of the main page nor its command
// channel can be reached, while the frame bridge's own messages still work.
// The chat window, which shows the same page top-level, keeps its interface.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, inPage, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 90000 };
const PROBE = 'chat-frame-probe';

describe('chat frame isolation', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let mainHandle;
  let frame;

  // Runs `script` inside the chat frame.
  async function inFrame(script, ...args) {
    await driver.switchTo().frame(frame);
    try {
      return await driver.executeAsyncScript(script, ...args);
    } finally {
      await driver.switchTo().defaultContent();
    }
  }

  before(async () => {
    await harness.start();
    harness.env.PATH = `${FAKE_BIN}:${harness.env.PATH}`;
    driver = await harness.session(APP);
    mainHandle = await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    // The spy: every probe event that reaches the main page.
    await inPage(driver, (done) => {
      window.__probes = [];
      window.__VOREL__.event.listen('chat-frame-probe', (e) => window.__probes.push(e.payload)).then(() => done(true));
    });
    await driver.executeScript('window.lunaricShell.toggleChatPanel(true)');
    frame = await driver.findElement(By.id('chat-frame'));
    await driver.switchTo().frame(frame);
    await until('the chat page in the frame', () => driver.executeScript(
      'return document.readyState === "complete" && location.pathname === "/chat.html"'));
    await driver.switchTo().defaultContent();
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }, LIMIT);

  test('the frame reaches neither the page interface nor the command channel of the main page', LIMIT, async () => {
    const tries = await inFrame(`const done = arguments[arguments.length - 1];
      const [probe] = arguments;
      const emit = { event: probe, payload: null };
      const tries = { origin: location.origin, title: document.title };
      // Route 1: the main page's interface, through the parent window.
      try {
        const api = parent.__VOREL__;
        tries.api = typeof api;
        api.event.emit(probe, 'through the page interface').catch(() => {});
        api.core.invoke('plugin:event|emit', { ...emit, payload: 'through core.invoke' }).catch(() => {});
      } catch (err) {
        tries.api = err.name;
      }
      // Route 2: a call posted on the parent window the way the interface posts one.
      try {
        const body = JSON.stringify({ cmd: 'plugin:event|emit', args: { ...emit, payload: 'through a call event' } });
        const untaken = parent.dispatchEvent(new CustomEvent('__vorel:call', { detail: '7001 ' + body, cancelable: true }));
        tries.callEvent = untaken ? 'not taken' : 'taken';
      } catch (err) {
        tries.callEvent = err.name;
      }
      done(tries);`, PROBE);
    assert.deepEqual(tries, {
      origin: 'vorel://chat.localhost', title: 'Lunaric \u2014 Agent', api: 'SecurityError', callEvent: 'SecurityError',
    });

    // A probe from the main page itself comes after anything the frame set
    // off (one channel, in order): once it is here, nothing else came.
    await driver.switchTo().window(mainHandle);
    await inPage(driver, (done, settle, probe) => settle(window.__VOREL__.event.emit(probe, 'from the main page')).then(done), PROBE);
    await until('the main page\'s own probe', () => driver.executeScript('return window.__probes.length > 0'));
    assert.deepEqual(await driver.executeScript('return window.__probes'), ['from the main page']);
  });

  test('the frame bridge still answers the frame, from the main page\'s origin', LIMIT, async () => {
    const replies = await inFrame(`const done = arguments[arguments.length - 1];
      const replies = {};
      window.addEventListener('message', (e) => {
        if (!e.data || e.data.__chatBridge !== 'invoke_result' || !['allowed', 'refused'].includes(e.data.id)) return;
        replies[e.data.id] = { origin: e.origin, error: e.data.error, answered: 'value' in e.data || 'error' in e.data };
        if (Object.keys(replies).length === 2) done(replies);
      });
      parent.postMessage({ __chatBridge: 'invoke', cmd: 'list_scheduled_tasks', id: 'allowed' }, '*');
      parent.postMessage({ __chatBridge: 'invoke', cmd: 'vm_start', id: 'refused' }, '*');`);
    assert.equal(replies.allowed.origin, 'vorel://localhost');
    assert.equal(replies.allowed.answered, true);
    assert.notEqual(replies.allowed.error, "cmd 'list_scheduled_tasks' not allowed via iframe bridge");
    assert.deepEqual(replies.refused, {
      origin: 'vorel://localhost', error: "cmd 'vm_start' not allowed via iframe bridge", answered: true,
    });

    // Relayed events reach the frame on its own origin.
    await inFrame(`const done = arguments[arguments.length - 1];
      window.__relayed = [];
      window.addEventListener('message', (e) => {
        if (e.data && e.data.__chatBridge === 'event') window.__relayed.push([e.origin, e.data.name, e.data.payload]);
      });
      done();`);
    await driver.switchTo().window(mainHandle);
    assert.deepEqual(await inPage(driver, (done, settle) =>
      settle(window.__VOREL__.event.emit('chat-notification', { id: 'n1', message: 'hi' })).then(done)), { ok: null });
    await until('the relayed event', () => inFrame(
      'arguments[arguments.length - 1](window.__relayed.length === 1)'));
    assert.deepEqual(await inFrame('arguments[arguments.length - 1](window.__relayed)'),
      [['vorel://localhost', 'chat-notification', { id: 'n1', message: 'hi' }]]);
  });

  test('zoom requests count from the chat frame only', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    const zoom = () => driver.executeScript('return window.lunaricShell.currentWindowZoom()');
    await driver.executeScript('window.lunaricShell.applyWindowZoom(1)');
    // The main page posting to itself changes nothing.
    await driver.executeScript('window.postMessage({ __zoom: "in" }, "*")');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await zoom(), 1);
    // The chat frame's request does.
    await inFrame('parent.postMessage({ __zoom: "in" }, "*"); arguments[arguments.length - 1]()');
    await until('the zoom step', async () => (await zoom()) > 1);
    await driver.executeScript('window.lunaricShell.applyWindowZoom(1)');
  });

  test('the chat window shows the same page top-level, with its page interface', LIMIT, async () => {
    await switchToTitle(driver, 'Lunaric \u2014 Agent');
    try {
      assert.equal(await driver.getCurrentUrl(), 'vorel://localhost/chat.html');
      assert.equal(await driver.executeScript('return window.__VOREL__.window.getCurrentWindow().label'), 'chat');
      assert.deepEqual(await invoke(driver, 'plugin:window|is_visible'), { ok: false });
    } finally {
      await driver.switchTo().window(mainHandle);
    }
  });
});
