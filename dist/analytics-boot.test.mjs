import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const KEY = 'phc_' + 'k'.repeat(44);

// The main page's head: the SDK global, the generated settings, the wrapper,
// the catalogue and the bootstrap as classic scripts, with timers and the
// document's parse driven by the test.
function loadHead({ scripts = ['analytics.js', 'analytics-events.js', 'analytics-boot.js'], invoke, readyState = 'loading',
  posthog = true } = {}) {
  const calls = [];
  const listeners = [];
  const timers = [];
  const page = vm.createContext({
    console: { warn() {}, error() {}, log() {} },
    setTimeout: (fn, ms) => { timers.push([fn, ms]); return timers.length; },
    document: { readyState, addEventListener: (type, fn) => listeners.push([type, fn]) },
    AnalyticsConfig: { projectKey: KEY, apiHost: 'https://ingest.test.invalid' },
  });
  if (posthog) {
    page.posthog = {};
    for (const name of ['init', 'capture', 'register', 'identify']) page.posthog[name] = (...args) => calls.push([name, ...args]);
  }
  if (invoke) page.__VOREL__ = { core: { invoke } };
  for (const file of scripts) vm.runInContext(readFileSync(new URL(file, import.meta.url), 'utf8'), page, { filename: file });
  return {
    page,
    // Plain copies: objects made inside the page belong to another realm.
    calls: () => JSON.parse(JSON.stringify(calls.filter(([name]) => name !== 'init'))),
    timers,
    parsed() {
      page.document.readyState = 'interactive';
      for (const [type, fn] of listeners.splice(0)) if (type === 'DOMContentLoaded') fn();
    },
    tick() {
      const due = timers.splice(0);
      for (const [fn] of due) fn();
      return due.length;
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the page gets track and the event names before anything else happens', async () => {
  const head = loadHead();
  assert.equal(head.page.AEV.APP_OPENED, 'app_opened');
  assert.equal(head.page.AEV, head.page.AnalyticsEvents.EVENTS);
  assert.equal(typeof head.page.track, 'function');

  // Without the catalogue the names are an empty object, and track still works.
  const bare = loadHead({ scripts: ['analytics.js', 'analytics-boot.js'] });
  assert.deepEqual({ ...bare.page.AEV }, {});
  assert.doesNotThrow(() => bare.page.track('x', { a: 1 }));

  // Without the wrapper, or with one that throws, track does nothing and never throws.
  const alone = loadHead({ scripts: ['analytics-boot.js'] });
  assert.doesNotThrow(() => alone.page.track('x'));
  head.page.Analytics = { capture() { throw new Error('broken'); } };
  assert.doesNotThrow(() => head.page.track('x'));
});

test('the versions become super properties and app_opened once the document is parsed', async () => {
  const cases = [
    ['all versions', { desktop: '0.9.1', cli: '2.3.0', vm: '1.4.2', vm_arch: 'x86_64' },
      [['register', { desktop_app_version: '0.9.1', lunaric_cli_version: '2.3.0', lunaric_vm_version: '1.4.2', lunaric_vm_arch: 'x86_64' }],
        ['capture', 'app_opened', { desktop_app_version: '0.9.1', lunaric_cli_version: '2.3.0', lunaric_vm_version: '1.4.2' }]]],
    ['unknown versions are not registered over earlier ones', { desktop: '0.9.1', cli: '', vm: null },
      [['register', { desktop_app_version: '0.9.1' }], ['capture', 'app_opened', { desktop_app_version: '0.9.1' }]]],
    ['a null answer counts as no versions', null, [['capture', 'app_opened', {}]]],
    ['a text answer counts as no versions', 'odd', [['capture', 'app_opened', {}]]],
  ];
  for (const [name, answer, want] of cases) {
    const asked = [];
    const head = loadHead({ invoke: async (cmd) => { asked.push(cmd); return answer; } });
    await settle();
    assert.deepEqual(asked, ['get_analytics_versions'], name);
    assert.deepEqual(head.calls(), [], `${name}: nothing before the document is parsed`);
    head.parsed();
    assert.deepEqual(head.calls(), want, name);
  }
});

test('a failed version call still reports app_opened, without properties', async () => {
  const cases = [
    ['rejected', async () => { throw new Error('Command get_analytics_versions not found'); }],
    ['thrown', () => { throw new Error('invoke broke'); }],
  ];
  for (const [name, invoke] of cases) {
    const head = loadHead({ invoke });
    await settle();
    assert.deepEqual(head.calls(), [], `${name}: nothing before the document is parsed`);
    head.parsed();
    assert.deepEqual(head.calls(), [['capture', 'app_opened', {}]], name);
  }
});

test('the bootstrap waits for the page interface, for about ten seconds at most', async () => {
  const head = loadHead();
  assert.deepEqual(head.timers.map(([, ms]) => ms), [50]);
  for (let i = 0; i < 20; i++) head.tick();
  head.page.__VOREL__ = { core: { invoke: async () => ({ desktop: '1.0.0' }) } };
  head.tick();
  await settle();
  head.parsed();
  assert.deepEqual(head.calls(), [['register', { desktop_app_version: '1.0.0' }], ['capture', 'app_opened', { desktop_app_version: '1.0.0' }]]);
  assert.equal(head.timers.length, 0, 'no more polling once found');

  const never = loadHead({ readyState: 'complete' });
  let ticks = 0;
  while (never.tick() > 0) ticks++;
  assert.equal(ticks, 200);
  never.page.__VOREL__ = { core: { invoke: async () => ({}) } };
  await settle();
  assert.deepEqual(never.calls(), [], 'gives up without reporting anything');
});

test('without the SDK asset the bootstrap still runs and the page keeps working', async () => {
  const head = loadHead({ posthog: false, invoke: async () => ({ desktop: '1.0.0' }) });
  await settle();
  assert.doesNotThrow(() => head.parsed());
  assert.equal(head.page.Analytics.isReady(), false);
  assert.doesNotThrow(() => head.page.track('vm_error', { message: 'x' }));
});
