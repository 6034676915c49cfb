import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  RELAY_MESSAGE_CHARS, chatFrameDevLog, chatFrameOrigin, chatFrameUrl, chatFrameZoomRequest, clampPanelWidth, createChatBridge,
  isFromChatFrame, parseStoredPanelWidth,
} from './chat-bridge.js';

describe('panel width', () => {
  test('a drag is limited by the panel maximum and the main pane minimum', () => {
    const cases = [
      // [proposed, window, sidebar, want]
      [1000, 1200, 200, 640],
      [1000, 1200, 54, 786],
      [1000, 1400, 200, 800],
      [1000, 1400, 54, 800],
      [100, 1400, 200, 320],
      [1000, 600, 200, 320], // too narrow for the main pane: still the minimum
      [450.6, 1400, 200, 451],
    ];
    for (const [proposed, win, side, want] of cases) {
      assert.equal(clampPanelWidth(proposed, win, side), want, `${proposed} in ${win} with ${side}`);
    }
  });

  test('stored widths below the minimum or not numbers are ignored', () => {
    const cases = [[null, null], ['', null], ['200', null], ['abc', null], ['320', 320], ['900', 900], ['512.7', 512]];
    for (const [text, want] of cases) assert.equal(parseStoredPanelWidth(text), want, String(text));
  });
});

describe('the frame\'s own origin', () => {
  test('the frame is placed on a "chat." host beside the page\'s, never on the page\'s own', () => {
    const cases = [
      // [location, origin, url of 'chat.html']
      [{ protocol: 'vorel:', host: 'localhost' }, 'vorel://chat.localhost', 'vorel://chat.localhost/chat.html'],
      [{ protocol: 'http:', host: '127.0.0.1:8080' }, 'http://chat.127.0.0.1:8080', 'http://chat.127.0.0.1:8080/chat.html'],
      [{ protocol: 'file:', host: '' }, null, null],
      [{ protocol: 'about:', host: '' }, null, null],
      [undefined, null, null],
    ];
    for (const [location, origin, url] of cases) {
      const name = JSON.stringify(location);
      assert.equal(chatFrameOrigin(location), origin, name);
      assert.equal(chatFrameUrl('chat.html', location), url, name);
      if (origin) assert.notEqual(origin, `${location.protocol}//${location.host}`, name);
    }
    assert.equal(chatFrameUrl('/chat.html?x=1', { protocol: 'vorel:', host: 'localhost' }), 'vorel://chat.localhost/chat.html?x=1');
  });

  test('only the chat frame, from the frame\'s origin, is heard', () => {
    const frame = {};
    const other = {};
    const origin = 'vorel://chat.localhost';
    const cases = [
      [{ source: frame, origin }, true],
      [{ source: other, origin }, false],
      [{ source: frame, origin: 'vorel://localhost' }, false], // the page's own origin is not the frame's
      [{ source: frame, origin: 'null' }, false],
      [{ source: frame, origin: 'https://evil.example' }, false],
      [{ source: null, origin }, false],
    ];
    for (const [ev, want] of cases) assert.equal(isFromChatFrame(ev, frame, origin), want, JSON.stringify(ev.origin));
    assert.equal(isFromChatFrame({ source: frame, origin: 'null' }, frame, 'null'), false, 'opaque origins never match');
    assert.equal(isFromChatFrame({ source: frame, origin: '' }, frame, null), false, 'no frame origin, no match');
    assert.equal(isFromChatFrame({ source: undefined, origin }, undefined, origin), false, 'no frame, no match');
  });
});

describe('zoom requests from frames', () => {
  test('only the chat frame\'s window, on the frame\'s origin, steps the zoom', () => {
    const frame = {};
    const other = {};
    const frameOrigin = 'vorel://chat.localhost';
    const cases = [
      // [what, event, want]
      ['the chat frame', { source: frame, origin: frameOrigin, data: { __zoom: 'in' } }, 'in'],
      ['the chat frame, out', { source: frame, origin: frameOrigin, data: { __zoom: 'out' } }, 'out'],
      ['the chat frame, reset', { source: frame, origin: frameOrigin, data: { __zoom: 'reset' } }, 'reset'],
      ['another window on another origin', { source: other, origin: 'https://evil.example', data: { __zoom: 'in' } }, null],
      ['another window on the frame\'s origin', { source: other, origin: frameOrigin, data: { __zoom: 'in' } }, null],
      ['the frame\'s window on the page\'s own origin', { source: frame, origin: 'vorel://localhost', data: { __zoom: 'in' } }, null],
      ['the frame\'s window on another origin', { source: frame, origin: 'https://evil.example', data: { __zoom: 'in' } }, null],
      ['the frame\'s window on an opaque origin', { source: frame, origin: 'null', data: { __zoom: 'in' } }, null],
      ['the main page itself', { source: null, origin: 'vorel://localhost', data: { __zoom: 'in' } }, null],
      ['an unknown direction', { source: frame, origin: frameOrigin, data: { __zoom: 'sideways' } }, null],
      ['a direction that is not text', { source: frame, origin: frameOrigin, data: { __zoom: 1 } }, null],
      ['a bridge message', { source: frame, origin: frameOrigin, data: { __chatBridge: 'invoke', cmd: 'chat_send' } }, null],
      ['no data', { source: frame, origin: frameOrigin, data: null }, null],
      ['text data', { source: frame, origin: frameOrigin, data: 'in' }, null],
    ];
    for (const [what, event, want] of cases) assert.equal(chatFrameZoomRequest(event, frame, frameOrigin), want, what);
    const fromFrame = { source: frame, origin: frameOrigin, data: { __zoom: 'in' } };
    assert.equal(chatFrameZoomRequest(fromFrame, null, frameOrigin), null, 'no frame loaded');
    assert.equal(chatFrameZoomRequest(fromFrame, frame, null), null, 'no frame origin');
  });

  test('console lines are taken from the chat frame only', () => {
    const frame = { name: 'chat frame' };
    const frameOrigin = 'vorel://chat.localhost';
    const cases = [
      // [what, event, line]
      ['the chat frame', { source: frame, origin: frameOrigin, data: { __chatDevLog: 'hello' } }, 'hello'],
      ['the page itself', { source: {}, origin: 'vorel://localhost', data: { __chatDevLog: 'spoof' } }, null],
      ['another window on the frame origin', { source: {}, origin: frameOrigin, data: { __chatDevLog: 'x' } }, null],
      ['the frame window on another origin', { source: frame, origin: 'https://elsewhere', data: { __chatDevLog: 'x' } }, null],
      ['not text', { source: frame, origin: frameOrigin, data: { __chatDevLog: 5 } }, null],
      ['no data', { source: frame, origin: frameOrigin, data: null }, null],
    ];
    for (const [what, event, want] of cases) assert.equal(chatFrameDevLog(event, frame, frameOrigin), want, what);
  });
});

describe('bridge', () => {
  function setup(answers = {}) {
    const deferred = [];
    const posted = [];
    const called = [];
    const tracked = [];
    const logged = [];
    const bridge = createChatBridge({
      invoke: (cmd, args) => {
        called.push([cmd, args]);
        const a = answers[cmd];
        return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a ?? null);
      },
      post: (m) => posted.push(m),
      track: (name, props) => tracked.push([name, props]),
      scrub: (t) => t.replace(/\/home\/[^/\s]+/g, '~'),
      log: (...parts) => logged.push(parts),
      defer: (fn) => deferred.push(fn),
    });
    // Ends the current task: the relayed events go out.
    const endTask = () => deferred.splice(0).forEach((fn) => fn());
    return { bridge, posted, called, tracked, logged, endTask };
  }

  test('a command outside the allowed set is refused without being called', async () => {
    const s = setup();
    await s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'vm_start', id: 7 });
    await s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'vm_stop' });
    assert.deepEqual(s.called, []);
    assert.deepEqual(s.posted, [{ __chatBridge: 'invoke_result', id: 7, error: "cmd 'vm_start' not allowed via iframe bridge" }]);
  });

  test('allowed calls answer by id with the value or the error text', async () => {
    const s = setup({ list_chat_sessions: [{ id: 's1' }], delete_chat_session: new Error('no such session') });
    await Promise.all([
      s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'list_chat_sessions', id: 'a' }),
      s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'delete_chat_session', args: { id: 'x' }, id: 'b' }),
    ]);
    assert.deepEqual(s.called, [['list_chat_sessions', {}], ['delete_chat_session', { id: 'x' }]]);
    assert.deepEqual(s.posted, [
      { __chatBridge: 'invoke_result', id: 'a', value: [{ id: 's1' }] },
      { __chatBridge: 'invoke_result', id: 'b', error: 'no such session' },
    ]);
  });

  test('fire-and-forget calls never answer; their failures are logged', async () => {
    const s = setup({ cancel_scheduled_task: new Error('gone') });
    await s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'cancel_scheduled_task', args: { id: 1 } });
    await s.bridge.handleMessage({ __chatBridge: 'iframe_ready' });
    await s.bridge.handleMessage({ __chatBridge: 'event', name: 'x' });
    assert.deepEqual(s.posted, []);
    assert.deepEqual(s.logged, [['[index] iframe invoke failed', 'cancel_scheduled_task', 'gone']]);
    assert.equal(s.called.length, 1);
  });

  test('a sent message reports its length, never its text', async () => {
    const s = setup();
    await s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'chat_send', args: { msg: { type: 'send', text: 'hello' } }, id: 1 });
    await s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'chat_send', args: { msg: { type: 'send', text: 42 } } });
    await s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'chat_send', args: { msg: { type: 'ready' } } });
    assert.deepEqual(s.tracked, [['agent_message_sent', { message_length: 5 }], ['agent_message_sent', { message_length: null }]]);
  });

  test('events are relayed unchanged and agent errors are reported once per entry', () => {
    const s = setup();
    const err = { type: 'agent_error', message: 'failed in /home/ann/x', connection: true };
    s.bridge.relayEvent('chat-event', err);
    s.bridge.relayEvent('chat-event', err);
    s.bridge.relayEvent('chat-event', { text: 'no type' });
    s.bridge.relayEvent('chat-event', err);
    s.bridge.relayEvent('chat-event', { type: 'agent_message' });
    s.bridge.relayEvent('chat-event', err);
    s.bridge.relayEvent('chat-event', { type: 'agent_error', message: 'failed in /home/ann/x' });
    s.bridge.relayEvent('agent-ws-event', { type: 'agent_error', message: 'elsewhere' });
    assert.deepEqual(s.tracked, [
      ['agent_error', { connection: true, error: 'failed in ~/x' }],
      ['agent_error', { connection: true, error: 'failed in ~/x' }],
      ['agent_error', { connection: false, error: 'failed in ~/x' }],
    ]);
    assert.deepEqual(s.posted, [], 'nothing goes before the task is over');
    s.endTask();
    assert.equal(s.posted.length, 1, 'the task\'s events go as one message');
    const { __chatBridge, events } = s.posted[0];
    assert.equal(__chatBridge, 'events');
    assert.equal(events.length, 8);
    assert.deepEqual(events[0], { name: 'chat-event', payload: err });
    assert.deepEqual(events[7], { name: 'agent-ws-event', payload: { type: 'agent_error', message: 'elsewhere' } });
  });

  test('a task\'s events go in messages of bounded size, all of them in order', () => {
    const chunk = (i, size) => ({ type: 'agent_chunk', text: `c${i} `.padEnd(size, 'x') });
    const cases = [
      // [what, the task's events, messages]
      ['many small events', Array.from({ length: 500 }, (_, i) => chunk(i, 8)), 1],
      ['a flood of 16 KiB chunks, four to a message', Array.from({ length: 40 }, (_, i) => chunk(i, 16384)), 10],
      ['one chunk larger than a message', [chunk(0, 10), chunk(1, 3 * RELAY_MESSAGE_CHARS), chunk(2, 10)], 2],
      ['big and small by turns, four big ones to a message', Array.from({ length: 100 }, (_, i) => chunk(i, i % 2 ? 5 : 20000)), 13],
    ];
    for (const [what, payloads, count] of cases) {
      const s = setup();
      for (const p of payloads) s.bridge.relayEvent('chat-event', p);
      s.endTask();
      const messages = s.posted.map((m) => (m.__chatBridge === 'events' ? m.events : [{ name: m.name, payload: m.payload }]));
      assert.equal(messages.length, count, what);
      assert.deepEqual(messages.flat().map((e) => e.payload), payloads, `${what}: every event once, in order`);
      for (const events of messages) {
        // A message ends with the event that brought it to the bound.
        const before = events.slice(0, -1).reduce((n, e) => n + e.payload.text.length, 0);
        assert.ok(before < RELAY_MESSAGE_CHARS, `${what}: a message went on past the bound`);
      }
    }
  });

  test('a lone event goes as itself, and a command\'s answer goes after the events before it', async () => {
    const s = setup({ list_chat_sessions: ['s1'] });
    s.bridge.relayEvent('chat-event', { type: 'clear' });
    s.endTask();
    assert.deepEqual(s.posted, [{ __chatBridge: 'event', name: 'chat-event', payload: { type: 'clear' } }]);
    s.posted.length = 0;
    const answered = s.bridge.handleMessage({ __chatBridge: 'invoke', cmd: 'list_chat_sessions', id: 'inv-1' });
    s.bridge.relayEvent('chat-event', { type: 'agent_chunk', text: 'a' });
    s.bridge.relayEvent('chat-event', { type: 'agent_chunk', text: 'b' });
    await answered;
    s.endTask();
    assert.deepEqual(s.posted, [
      { __chatBridge: 'events', events: [
        { name: 'chat-event', payload: { type: 'agent_chunk', text: 'a' } },
        { name: 'chat-event', payload: { type: 'agent_chunk', text: 'b' } },
      ] },
      { __chatBridge: 'invoke_result', id: 'inv-1', value: ['s1'] },
    ]);
  });
});

describe('window messages on the main page', () => {
  const ORIGIN = 'vorel://chat.localhost';

  function setup({ loaded = true } = {}) {
    const frame = { received: [], postMessage(message, target) { this.received.push([message, target]); } };
    const called = [];
    const zoomed = [];
    const lines = [];
    const bridge = createChatBridge({
      invoke: (cmd, args) => { called.push([cmd, args]); return Promise.resolve('ok'); },
      frameWindow: () => (loaded ? frame : null),
      frameOrigin: ORIGIN,
      zoom: (d) => zoomed.push(d),
      devLog: (l) => lines.push(l),
    });
    return { frame, bridge, called, zoomed, lines };
  }

  test('requests are run only for the chat frame\'s window on its origin, and answered to that origin', async () => {
    const s = setup();
    const data = { __chatBridge: 'invoke', cmd: 'list_chat_sessions', id: 'inv-1' };
    const strangers = [
      ['another window', { source: {}, origin: ORIGIN, data }],
      ['the page\'s own origin', { source: s.frame, origin: 'vorel://localhost', data }],
      ['a foreign origin', { source: s.frame, origin: 'https://evil.example', data }],
      ['no source', { source: null, origin: ORIGIN, data }],
    ];
    for (const [what, event] of strangers) {
      await s.bridge.handleWindowMessage(event);
      assert.deepEqual(s.called, [], what);
      assert.deepEqual(s.frame.received, [], what);
    }
    await s.bridge.handleWindowMessage({ source: s.frame, origin: ORIGIN, data });
    await s.bridge.handleWindowMessage({ source: s.frame, origin: ORIGIN, data: { __chatBridge: 'invoke', cmd: 'vm_start', id: 'inv-2' } });
    assert.deepEqual(s.called, [['list_chat_sessions', {}]]);
    assert.deepEqual(s.frame.received, [
      [{ __chatBridge: 'invoke_result', id: 'inv-1', value: 'ok' }, ORIGIN],
      [{ __chatBridge: 'invoke_result', id: 'inv-2', error: "cmd 'vm_start' not allowed via iframe bridge" }, ORIGIN],
    ]);
  });

  test('zoom steps and console lines are the frame\'s only', async () => {
    const s = setup();
    await s.bridge.handleWindowMessage({ source: {}, origin: ORIGIN, data: { __zoom: 'in' } });
    await s.bridge.handleWindowMessage({ source: s.frame, origin: 'vorel://localhost', data: { __chatDevLog: 'spoof' } });
    await s.bridge.handleWindowMessage({ source: s.frame, origin: ORIGIN, data: { __zoom: 'out' } });
    await s.bridge.handleWindowMessage({ source: s.frame, origin: ORIGIN, data: { __chatDevLog: 'hello', level: 'warn' } });
    assert.deepEqual([s.zoomed, s.lines, s.called], [['out'], ['hello'], []]);
  });

  test('relayed events are addressed to the frame\'s origin once the task is over, and dropped while there is no frame', async () => {
    const s = setup();
    s.bridge.relayEvent('chat-event', { type: 'clear' });
    s.bridge.relayEvent('chat-event', { type: 'agent_end' });
    await Promise.resolve();
    assert.deepEqual(s.frame.received, [[{ __chatBridge: 'events', events: [
      { name: 'chat-event', payload: { type: 'clear' } },
      { name: 'chat-event', payload: { type: 'agent_end' } },
    ] }, ORIGIN]]);
    const none = setup({ loaded: false });
    none.bridge.relayEvent('chat-event', { type: 'clear' });
    await Promise.resolve();
    assert.deepEqual(none.frame.received, []);
  });
});
