import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const SOURCE = fs.readFileSync(new URL('./console-forward.js', import.meta.url), 'utf8');

// Runs the forwarder in a window of its own; the page interface appears
// only when the test hands it over.
function load() {
  const listeners = {};
  const timers = [];
  const printed = [];
  const win = {
    location: { href: 'vorel://localhost/index.html', origin: 'vorel://localhost' },
    console: { log: (...a) => printed.push(['log', ...a]), error: (...a) => printed.push(['error', ...a]) },
    setTimeout: (fn) => timers.push(fn),
    addEventListener: (name, fn) => { listeners[name] = fn; },
  };
  win.window = win;
  vm.runInNewContext(SOURCE, { window: win, Promise, JSON, Array, String });
  const tick = () => { const due = timers.splice(0); due.forEach((fn) => fn()); };
  return { win, listeners, tick, printed };
}

const settle = () => new Promise((r) => setImmediate(r));

test('lines written before the page interface exists arrive in order once it does', async () => {
  const { win, tick, printed } = load();
  win.console.log('one', { a: 1 }, 2);
  win.console.error('two');
  win.console.warn('three'); // no warn of its own: still forwarded
  assert.deepEqual(printed, [['log', 'one', { a: 1 }, 2], ['error', 'two']]);
  const sent = [];
  win.__VOREL__ = { core: { invoke: (cmd, args) => { sent.push([cmd, args]); return Promise.resolve(null); } } };
  tick();
  await settle();
  assert.deepEqual(sent.map(([, a]) => `${a.level}|${a.message}`), [
    'info|[dev-console] forwarder armed for vorel://localhost/index.html',
    'log|one {"a":1} 2',
    'error|two',
    'warn|three',
  ]);
  assert.ok(sent.every(([cmd]) => cmd === '__dev_console'));
});

test('one flush at a time; failures are swallowed; later lines follow', async () => {
  const { win, tick } = load();
  const sent = [];
  const pending = [];
  win.__VOREL__ = { core: { invoke: (cmd, args) => {
    sent.push(args.message);
    return new Promise((resolve, reject) => pending.push(args.message === 'bad' ? reject : resolve));
  } } };
  tick();
  assert.equal(sent.length, 1, 'the armed line is on its way');
  win.console.log('bad');
  win.console.log('after');
  assert.equal(sent.length, 1, 'nothing more while a flush runs');
  pending.splice(0).forEach((settleFn) => settleFn('x'));
  await settle();
  assert.deepEqual(sent.slice(1), ['bad', 'after']);
  pending.splice(0).forEach((settleFn) => settleFn('nope'));
  await settle();
  win.console.log('last');
  assert.equal(sent.at(-1), 'last');
});

test('uncaught errors and rejections', async () => {
  const { win, listeners } = load();
  const sent = [];
  win.__VOREL__ = { core: { invoke: (cmd, args) => { sent.push(`${args.level}|${args.message}`); return Promise.resolve(); } } };
  await settle();
  listeners.error({ message: 'boom', filename: 'vorel://localhost/shell.js', lineno: 3, colno: 9 });
  await settle();
  listeners.unhandledrejection({ reason: { stack: 'Error: late\n    at x' } });
  await settle();
  listeners.unhandledrejection({ reason: 'plain' });
  await settle();
  assert.deepEqual(sent.slice(-3), [
    'error|[window.onerror] boom at vorel://localhost/shell.js:3:9',
    'error|[unhandledrejection] Error: late\n    at x',
    'error|[unhandledrejection] plain',
  ]);
});

test('in the chat frame every line goes to the main page, on its origin only', () => {
  const listeners = {};
  const printed = [];
  const posted = [];
  const win = {
    location: { protocol: 'vorel:', host: 'chat.localhost', origin: 'vorel://chat.localhost', href: 'vorel://chat.localhost/chat.html' },
    console: { log: (...a) => printed.push(['log', ...a]), warn: (...a) => printed.push(['warn', ...a]) },
    setTimeout: () => 0,
    addEventListener: (name, fn) => { listeners[name] = fn; },
  };
  win.self = win;
  win.window = win;
  win.top = {};
  win.parent = { postMessage: (m, target) => posted.push([JSON.parse(JSON.stringify(m)), target]) };
  vm.runInNewContext(SOURCE, { window: win, Promise, JSON, Array, String });
  win.console.log('one', { a: 1 });
  win.console.warn('two');
  win.console.debug('three'); // no debug of its own: still forwarded
  listeners.error({ message: 'boom', filename: 'chat-page.js', lineno: 3, colno: 9 });
  listeners.unhandledrejection({ reason: 'nope' });
  assert.deepEqual(posted, [
    [{ __chatDevLog: '[dev-console] forwarder armed for vorel://chat.localhost/chat.html', level: 'info' }, 'vorel://localhost'],
    [{ __chatDevLog: 'one {"a":1}', level: 'log' }, 'vorel://localhost'],
    [{ __chatDevLog: 'two', level: 'warn' }, 'vorel://localhost'],
    [{ __chatDevLog: 'three', level: 'debug' }, 'vorel://localhost'],
    [{ __chatDevLog: '[window.onerror] boom at chat-page.js:3:9', level: 'error' }, 'vorel://localhost'],
    [{ __chatDevLog: '[unhandledrejection] nope', level: 'error' }, 'vorel://localhost'],
  ]);
  assert.deepEqual(printed, [['log', 'one', { a: 1 }], ['warn', 'two']], 'the console still prints');
});
