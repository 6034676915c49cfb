import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import vm from 'node:vm';

const SOURCE = fs.readFileSync(new URL('./chat-shim.js', import.meta.url), 'utf8');
const FRAME_LOCATION = { protocol: 'vorel:', host: 'chat.localhost', origin: 'vorel://chat.localhost', href: 'vorel://chat.localhost/chat.html' };
const MAIN_ORIGIN = 'vorel://localhost';

// Runs the shim in a window of its own: framed under a parent window that
// records what is posted to it, or top-level.
function load({ framed = true, location = FRAME_LOCATION, parentThrows = false } = {}) {
  const listeners = [];
  const timers = [];
  const frames = [];
  const posted = [];
  const printed = [];
  const win = {
    location,
    console: { error: (...a) => printed.push(a), warn: (...a) => printed.push(a) },
    setTimeout: (fn) => { timers.push(fn); return timers.length; },
    requestAnimationFrame: (fn) => { frames.push(fn); return frames.length; },
    addEventListener: (name, fn, capture) => listeners.push({ name, fn, capture: Boolean(capture) }),
  };
  win.self = win;
  win.window = win;
  win.top = framed ? { name: 'main page' } : win;
  win.parent = framed ? {
    postMessage: (message, target) => {
      if (parentThrows) throw new Error('gone');
      posted.push([plain(message), target]);
    },
  } : win;
  if (!framed) win.postMessage = (message, target) => posted.push([plain(message), target]);
  vm.runInNewContext(SOURCE, { window: win, Promise, Map, JSON, Object, Array, String });
  const fire = (name, event) => listeners.filter((l) => l.name === name).forEach((l) => l.fn(event));
  const fromParent = (data, over = {}) => fire('message', { source: win.parent, origin: MAIN_ORIGIN, data, ...over });
  const tick = () => { const due = timers.splice(0); due.forEach((fn) => fn()); };
  const frame = () => { const due = frames.splice(0); due.forEach((fn) => fn()); };
  return { win, listeners, posted, printed, fire, fromParent, tick, frame };
}

// Values made inside the shim's context, as plain values of this one.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

const settle = () => new Promise((r) => setImmediate(r));

// Handlers as the page installs them, recording what reaches them.
function handlers(win) {
  const got = [];
  win.__chatEventHandlers = {
    'chat-event': (p) => got.push(['chat-event', p]),
    'chat-notification': (p) => got.push(['chat-notification', p]),
    'agent-ws-event': (p) => got.push(['agent-ws-event', p]),
  };
  return got;
}

describe('in the main window\'s frame', () => {
  test('everything goes to the main page\'s origin, in order, starting with iframe_ready', () => {
    const s = load();
    s.win.__lunaricChatBridge.postMessage({ type: 'ready' });
    s.win.bridgeInvoke('list_chat_sessions');
    s.win.bridgeInvoke('delete_chat_session', { sessionKey: 'k' });
    assert.deepEqual(s.posted, [
      [{ __chatBridge: 'iframe_ready' }, MAIN_ORIGIN],
      [{ __chatBridge: 'invoke', cmd: 'chat_send', args: { msg: { type: 'ready' } } }, MAIN_ORIGIN],
      [{ __chatBridge: 'invoke', id: 'inv-1', cmd: 'list_chat_sessions', args: {} }, MAIN_ORIGIN],
      [{ __chatBridge: 'invoke', id: 'inv-2', cmd: 'delete_chat_session', args: { sessionKey: 'k' } }, MAIN_ORIGIN],
    ]);
  });

  test('the main page\'s origin is the frame\'s host without its "chat." label', () => {
    const cases = [
      [FRAME_LOCATION, MAIN_ORIGIN],
      [{ protocol: 'http:', host: 'chat.127.0.0.1:8080', origin: 'http://chat.127.0.0.1:8080' }, 'http://127.0.0.1:8080'],
      [{ protocol: 'vorel:', host: 'localhost', origin: 'vorel://localhost' }, 'vorel://localhost'],
    ];
    for (const [location, want] of cases) {
      const s = load({ location });
      assert.deepEqual(s.posted.map((p) => p[1]), [want], location.host);
    }
  });

  test('only the parent window, on the main page\'s origin, is heard', () => {
    const s = load();
    const got = handlers(s.win);
    const event = { __chatBridge: 'event', name: 'chat-event', payload: { type: 'clear' } };
    const cases = [
      ['another window', { source: { other: true } }],
      ['the frame itself', { source: s.win }],
      ['the frame\'s own origin', { origin: 'vorel://chat.localhost' }],
      ['another origin', { origin: 'https://evil.example' }],
      ['an opaque origin', { origin: 'null' }],
    ];
    for (const [what, over] of cases) {
      s.fromParent(event, over);
      assert.deepEqual(got, [], what);
    }
    s.fromParent(event);
    s.fromParent({ __chatBridge: 'event', name: 'chat-notification', payload: { message: 'hi' } });
    s.fromParent({ __chatBridge: 'event', name: 'agent-ws-event', payload: { raw: {} } });
    s.fromParent({ __chatBridge: 'event', name: 'vm-state', payload: {} });
    s.fromParent('text');
    // Several at once, in order; names the page does not take are skipped.
    const batch = { __chatBridge: 'events', events: [
      { name: 'chat-event', payload: { type: 'agent_chunk', text: 'a' } },
      { name: 'vm-state', payload: {} },
      null,
      { name: 'chat-event', payload: { type: 'agent_end' } },
    ] };
    s.fromParent(batch, { origin: 'https://evil.example' });
    s.fromParent(batch, { source: { other: true } });
    s.fromParent({ __chatBridge: 'events', events: 'not a list' });
    s.fromParent(batch);
    assert.deepEqual(got, [
      ['chat-event', { type: 'clear' }],
      ['chat-notification', { message: 'hi' }],
      ['agent-ws-event', { raw: {} }],
      ['chat-event', { type: 'agent_chunk', text: 'a' }],
      ['chat-event', { type: 'agent_end' }],
    ]);
  });

  test('replies settle their own request, from the parent only', async () => {
    const s = load();
    const results = [];
    const track = (p, name) => p.then((v) => results.push([name, 'ok', v]), (e) => results.push([name, 'err', e]));
    track(s.win.bridgeInvoke('a'), 'a');
    track(s.win.bridgeInvoke('b'), 'b');
    track(s.win.bridgeInvoke('c'), 'c');
    track(s.win.bridgeInvoke('d'), 'd');
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-1', value: 'spoofed' }, { source: {} });
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-1', value: 'spoofed' }, { origin: 'https://evil.example' });
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-3' });
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-2', error: 'refused' });
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-1', value: null });
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-1', value: 'again' });
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-9', value: 1 });
    await settle();
    assert.deepEqual(results, [['c', 'err', 'invoke failed'], ['b', 'err', 'refused'], ['a', 'ok', null]]);
    s.fromParent({ __chatBridge: 'invoke_result', id: 'inv-4', value: { x: 1 } });
    await settle();
    assert.deepEqual(results[3], ['d', 'ok', { x: 1 }]);
  });

  test('a post that throws fails the request and is logged for sends', async () => {
    const s = load({ parentThrows: true });
    await assert.rejects(s.win.bridgeInvoke('list_chat_sessions'), /gone/);
    s.win.__lunaricChatBridge.postMessage({ type: 'reset' });
    assert.ok(s.printed.some((p) => p[0] === '[chat-shim] parent post failed'));
  });

  test('a sent text leaves first and shows in the transcript at the next frame, ahead of any event', () => {
    const s = load();
    const order = [];
    s.win.chat = { appendUserMessage: (t) => order.push(['shown', t, s.posted.length]) };
    const got = handlers(s.win);
    s.win.__chatEventHandlers['chat-event'] = (p) => order.push(['event', p.type]);
    s.win.__lunaricChatBridge.postMessage({ type: 'send', text: 'hello' });
    s.win.__lunaricChatBridge.postMessage({ type: 'send', text: '' });
    s.win.__lunaricChatBridge.postMessage({ type: 'cancel' });
    assert.equal(s.posted.length, 4, 'everything has left');
    assert.deepEqual(order, [], 'nothing drawn yet');
    s.frame();
    assert.deepEqual(order, [['shown', 'hello', 4]]);
    s.frame();
    assert.equal(order.length, 1, 'drawn once');

    // Answers that come before the frame come after the message.
    order.length = 0;
    s.win.__lunaricChatBridge.postMessage({ type: 'send', text: 'one' });
    s.win.__lunaricChatBridge.postMessage({ type: 'send', text: 'two' });
    s.fromParent({ __chatBridge: 'event', name: 'chat-event', payload: { type: 'thinking' } });
    s.frame();
    assert.deepEqual(order, [['shown', 'one', 6], ['shown', 'two', 6], ['event', 'thinking']]);
    assert.deepEqual(got, []);
  });

  test('zoom keys are relayed to the main page, before the input sees them', () => {
    const s = load();
    const keydown = s.listeners.find((l) => l.name === 'keydown');
    assert.equal(keydown.capture, true);
    const cases = [
      [{ key: '=', ctrlKey: true }, 'in'], [{ key: '+', metaKey: true }, 'in'], [{ key: '-', ctrlKey: true }, 'out'],
      [{ key: '_', ctrlKey: true }, 'out'], [{ key: '0', ctrlKey: true }, 'reset'],
      [{ key: '=', ctrlKey: true, altKey: true }, null], [{ key: '=' }, null], [{ key: 'a', ctrlKey: true }, null],
    ];
    for (const [key, want] of cases) {
      s.posted.length = 0;
      let prevented = false;
      keydown.fn({ ...key, preventDefault: () => { prevented = true; } });
      assert.deepEqual(s.posted, want ? [[{ __zoom: want }, MAIN_ORIGIN]] : [], JSON.stringify(key));
      assert.equal(prevented, want !== null, JSON.stringify(key));
    }
  });
});

describe('in the window "chat"', () => {
  function pageApi() {
    const calls = [];
    const listened = {};
    const api = {
      core: { invoke: (cmd, args) => { calls.push([cmd, plain(args)]); return api.answer(cmd, args); } },
      event: { listen: (name, fn) => { listened[name] = fn; return Promise.resolve(() => {}); } },
      answer: () => Promise.resolve(null),
    };
    return { api, calls, listened };
  }

  test('messages wait for the page interface, then go out in order after the listeners are in place', async () => {
    const s = load({ framed: false, location: { protocol: 'vorel:', host: 'localhost', origin: 'vorel://localhost' } });
    assert.deepEqual(s.posted, [], 'no frame messages at the top level');
    s.win.__lunaricChatBridge.postMessage({ type: 'ready' });
    s.win.__lunaricChatBridge.postMessage({ type: 'send', text: 'x' });
    await assert.rejects(s.win.bridgeInvoke('list_chat_sessions'));
    const p = pageApi();
    s.win.__VOREL__ = p.api;
    s.tick();
    await settle();
    assert.deepEqual(Object.keys(p.listened).sort(), ['agent-ws-event', 'chat-event', 'chat-notification']);
    assert.deepEqual(p.calls, [['chat_send', { msg: { type: 'ready' } }], ['chat_send', { msg: { type: 'send', text: 'x' } }]]);
    const got = handlers(s.win);
    p.listened['chat-event']({ event: 'chat-event', payload: { type: 'thinking' } });
    assert.deepEqual(got, [['chat-event', { type: 'thinking' }]]);
    assert.equal(await s.win.bridgeInvoke('list_chat_sessions'), null);
    assert.deepEqual(p.calls[2], ['list_chat_sessions', {}]);
  });

  test('a failed send is logged', async () => {
    const s = load({ framed: false, location: { protocol: 'vorel:', host: 'localhost', origin: 'vorel://localhost' } });
    const p = pageApi();
    p.api.answer = () => Promise.reject('agent down');
    s.win.__VOREL__ = p.api;
    s.tick();
    s.win.__lunaricChatBridge.postMessage({ type: 'reset' });
    await settle();
    await settle();
    assert.ok(s.printed.some((a) => a[0] === '[lunaric-vorel] chat_send invoke failed' && a[1] === 'agent down'));
  });
});
