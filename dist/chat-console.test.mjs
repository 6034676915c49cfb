import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import vm from 'node:vm';

const SOURCE = fs.readFileSync(new URL('./chat-console.js', import.meta.url), 'utf8');
const plain = (v) => JSON.parse(JSON.stringify(v));
const settle = () => new Promise((r) => setImmediate(r));

function load({ framed }) {
  const listeners = {};
  const timers = [];
  const printed = [];
  const posted = [];
  const win = {
    location: framed
      ? { protocol: 'vorel:', host: 'chat.localhost', origin: 'vorel://chat.localhost', href: 'vorel://chat.localhost/chat.html' }
      : { protocol: 'vorel:', host: 'localhost', origin: 'vorel://localhost', href: 'vorel://localhost/chat.html' },
    console: { log: (...a) => printed.push(['log', ...a]), warn: (...a) => printed.push(['warn', ...a]) },
    setTimeout: (fn) => { timers.push(fn); return timers.length; },
    addEventListener: (name, fn) => { listeners[name] = fn; },
  };
  win.self = win;
  win.window = win;
  win.top = framed ? {} : win;
  win.parent = framed ? { postMessage: (m, target) => posted.push([plain(m), target]) } : win;
  vm.runInNewContext(SOURCE, { window: win, Promise, JSON, Array, String });
  const tick = () => { const due = timers.splice(0); due.forEach((fn) => fn()); };
  return { win, listeners, tick, printed, posted };
}

describe('chat page console', () => {
  test('in the frame every line goes to the main page, on its origin only', () => {
    const s = load({ framed: true });
    s.win.console.log('one', { a: 1 });
    s.win.console.warn('two');
    s.win.console.debug('three'); // no debug of its own: still forwarded
    s.listeners.error({ message: 'boom', filename: 'chat-page.js', lineno: 3, colno: 9 });
    s.listeners.unhandledrejection({ reason: 'nope' });
    assert.deepEqual(s.posted, [
      [{ __chatDevLog: '[dev-console] forwarder armed for vorel://chat.localhost/chat.html', level: 'info' }, 'vorel://localhost'],
      [{ __chatDevLog: 'one {"a":1}', level: 'log' }, 'vorel://localhost'],
      [{ __chatDevLog: 'two', level: 'warn' }, 'vorel://localhost'],
      [{ __chatDevLog: 'three', level: 'debug' }, 'vorel://localhost'],
      [{ __chatDevLog: '[window.onerror] boom at chat-page.js:3:9', level: 'error' }, 'vorel://localhost'],
      [{ __chatDevLog: '[unhandledrejection] nope', level: 'error' }, 'vorel://localhost'],
    ]);
    assert.deepEqual(s.printed, [['log', 'one', { a: 1 }], ['warn', 'two']], 'the console still prints');
  });

  test('in the window "chat" lines wait for the page interface and go out one flush at a time', async () => {
    const s = load({ framed: false });
    s.win.console.log('early');
    assert.deepEqual(s.posted, []);
    const sent = [];
    const pending = [];
    s.win.__VOREL__ = { core: { invoke: (cmd, args) => {
      sent.push(`${cmd}|${args.level}|${args.message}`);
      return new Promise((resolve, reject) => pending.push(args.message === 'early' ? reject : resolve));
    } } };
    s.tick();
    assert.deepEqual(sent, [
      '__dev_console|info|[dev-console] forwarder armed for vorel://localhost/chat.html',
      '__dev_console|log|early',
    ]);
    s.win.console.log('later');
    assert.equal(sent.length, 2, 'nothing while a flush runs');
    pending.splice(0).forEach((fn) => fn('x'));
    await settle();
    assert.deepEqual(sent.slice(2), ['__dev_console|log|later']);
  });
});
