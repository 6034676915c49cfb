import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import wrapper from './analytics.js';
import AnalyticsEvents from './analytics-events.js';

const { createAnalytics, tokenConfigured, sanitizeProps, beforeSend, PROPERTY_DENYLIST } = wrapper;

const KEY = 'phc_' + 'a1B2c3D4e5'.repeat(4) + 'f6G7';
const HOST = 'https://ingest.test.invalid';

// A stand-in for the PostHog global: records every call; `throwing` names the
// methods that fail.
function fakeSdk({ throwing = [], without = [] } = {}) {
  const calls = [];
  const sdk = { calls, optedOut: false };
  const record = (name, fn) => {
    if (without.includes(name)) return;
    sdk[name] = (...args) => {
      calls.push([name, ...args]);
      if (throwing.includes(name)) throw new Error(`${name} failed`);
      return fn ? fn(...args) : undefined;
    };
  };
  record('init', () => sdk);
  for (const name of ['capture', 'identify', 'group', 'resetGroups', 'reset', 'register', 'captureException']) record(name);
  record('opt_in_capturing', () => { sdk.optedOut = false; });
  record('opt_out_capturing', () => { sdk.optedOut = true; });
  record('has_opted_out_capturing', () => sdk.optedOut);
  return sdk;
}

function fakeConsole() {
  const lines = [];
  return {
    lines,
    warn: (...args) => lines.push(['warn', ...args]),
    error: (...args) => lines.push(['error', ...args]),
  };
}

function wrapperWith({ sdk = fakeSdk(), key = KEY, host = HOST, scrub = AnalyticsEvents.scrubPii } = {}) {
  const log = fakeConsole();
  const analytics = createAnalytics({
    sdk: () => sdk,
    config: () => ({ projectKey: key, apiHost: host }),
    scrubber: () => scrub,
    console: log,
  });
  return { analytics, sdk, log };
}

const sdkCalls = (sdk) => sdk.calls.filter(([name]) => name !== 'init');

test('only a public project key counts as configured', () => {
  const cases = [
    [KEY, true],
    ['phc_x', true],
    ['', false],
    [undefined, false],
    [null, false],
    ['phc_', false],
    ['phc_YOUR_PROJECT_KEY', false],
    ['phx_' + 'a'.repeat(44), false],
    ['PHC_' + 'a'.repeat(44), false],
    ['phc_abc def', false],
    [' phc_abc', false],
    ['phc_abc\n', false],
    ['phc_abc-def', false],
    [['phc_abc'], false],
  ];
  for (const [key, want] of cases) assert.equal(tokenConfigured(key), want, JSON.stringify(key));
});

test('properties are copied into a fresh object, without empty values, at most fifty', () => {
  const sixty = Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`p${i}`, i]));
  const cases = [
    [sixty, Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`p${i}`, i]))],
    [{ a: 1, b: null, c: undefined, d: 0, e: '', f: false }, { a: 1, d: 0, e: '', f: false }],
    [null, {}],
    [undefined, {}],
    ['text', {}],
    [42, {}],
  ];
  for (const [props, want] of cases) assert.deepEqual(sanitizeProps(props), want);

  // Skipped empties do not count towards the fifty.
  const padded = { x0: null, ...sixty };
  assert.deepEqual(Object.keys(sanitizeProps(padded)), Object.keys(sixty).slice(0, 50));
  const input = { a: 1 };
  const out = sanitizeProps(input);
  assert.notEqual(out, input);
  input.a = 2;
  assert.equal(out.a, 1);
  // Inherited properties are not the caller's own.
  assert.deepEqual(sanitizeProps(Object.create({ inherited: 1 })), {});
});

test('the send filter drops session-entry properties and scrubs captured errors', () => {
  const scrub = AnalyticsEvents.scrubPii;
  assert.equal(beforeSend(null, scrub), null);
  const bare = { event: 'x' };
  assert.equal(beforeSend(bare, scrub), bare);

  const event = {
    event: '$exception',
    properties: {
      $session_entry_url: 'lunaric://localhost/index.html',
      $session_entry_host: 'localhost',
      session_entry: 'kept',
      $lib: 'web',
      $exception_list: [
        {
          type: 'Error at /home/alice',
          value: 'cannot open /home/alice/p/x: token=abc',
          stacktrace: { frames: [{ filename: '/home/alice/app.js', lineno: 3 }, { lineno: 4 }, { filename: null }] },
        },
        { type: 42, value: null },
        null,
      ],
    },
  };
  const out = beforeSend(event, scrub);
  assert.equal(out, event, 'the same event is passed on');
  assert.deepEqual(Object.keys(out.properties), ['session_entry', '$lib', '$exception_list']);
  const [first, second] = out.properties.$exception_list;
  assert.equal(first.type, 'Error at ~');
  assert.equal(first.value, 'cannot open ~/p/x: token=<redacted>');
  assert.deepEqual(first.stacktrace.frames, [{ filename: '~/app.js', lineno: 3 }, { lineno: 4 }, { filename: null }]);
  assert.deepEqual(second, { type: 42, value: null });

  // Without the catalogue's scrubber the texts stay, the session entry still goes.
  const unscrubbed = beforeSend({ properties: { $session_entry_x: 1, $exception_list: [{ value: '/home/a/b' }] } }, null);
  assert.deepEqual(unscrubbed.properties, { $exception_list: [{ value: '/home/a/b' }] });

  // A failing scrubber loses nothing.
  const kept = { properties: { $exception_list: [{ value: 'v' }] } };
  assert.equal(beforeSend(kept, () => { throw new Error('boom'); }), kept);
});

test('the SDK starts with the fixed privacy options, which overrides replace one by one', () => {
  const { analytics } = wrapperWith();
  const options = analytics.buildInitOptions();
  const { before_send: filter, ...fixed } = options;
  assert.deepEqual(fixed, {
    api_host: HOST,
    autocapture: false,
    capture_pageview: false,
    capture_pageleave: false,
    disable_session_recording: true,
    capture_performance: false,
    capture_exceptions: { capture_unhandled_errors: true, capture_unhandled_rejections: true, capture_console_errors: false },
    disable_surveys: true,
    disable_web_experiments: true,
    advanced_disable_feature_flags: true,
    property_denylist: [...PROPERTY_DENYLIST],
    person_profiles: 'identified_only',
    persistence: 'localStorage',
    respect_dnt: true,
  });
  assert.equal(PROPERTY_DENYLIST.length, 14);
  // The filter uses the catalogue's scrubber.
  const event = filter({ properties: { $exception_list: [{ value: 'at /Users/bob/x' }] } });
  assert.equal(event.properties.$exception_list[0].value, 'at ~/x');

  const overridden = analytics.buildInitOptions({ autocapture: true, api_host: 'https://other.invalid', extra: 1 });
  assert.equal(overridden.autocapture, true);
  assert.equal(overridden.api_host, 'https://other.invalid');
  assert.equal(overridden.extra, 1);
  assert.equal(overridden.capture_pageview, false);
  assert.equal(overridden.respect_dnt, true);
  assert.deepEqual(analytics.buildInitOptions('nonsense'), options);
});

test('without the SDK or a configured key the wrapper stays off and starts nothing', () => {
  const missing = '[analytics] posthog global missing; analytics disabled';
  const noKey = '[analytics] PostHog project token not configured; analytics disabled';
  const cases = [
    ['no SDK global', { sdk: null }, missing],
    ['SDK without init', { sdk: fakeSdk({ without: ['init'] }) }, missing],
    ['empty key', { key: '' }, noKey],
    ['no key at all', { key: null }, noKey],
    ['placeholder key', { key: 'phc_<your key>' }, noKey],
    ['server key', { key: 'phx_' + 'a'.repeat(44) }, noKey],
  ];
  for (const [name, setup, message] of cases) {
    const sdk = 'sdk' in setup ? setup.sdk : fakeSdk();
    const { analytics, log } = wrapperWith({ ...setup, sdk });
    analytics.capture('app_opened', { a: 1 });
    assert.equal(analytics.init(), false, name);
    assert.equal(analytics.isReady(), false, name);
    assert.deepEqual(log.lines, [['warn', message]], name);
    // The SDK is never started, so it sends nothing, and queued calls never run.
    assert.deepEqual(sdk ? sdk.calls : [], [], name);
    analytics.capture('later');
    analytics.register({ a: 1 });
    assert.deepEqual(sdk ? sdk.calls : [], [], name);
  }
});

test('a failing start is logged and leaves analytics off', () => {
  const sdk = fakeSdk({ throwing: ['init'] });
  const { analytics, log } = wrapperWith({ sdk });
  analytics.capture('queued');
  assert.equal(analytics.init(), false);
  assert.equal(analytics.isReady(), false);
  assert.equal(log.lines.length, 1);
  assert.equal(log.lines[0][1], '[analytics] init failed');
  assert.equal(log.lines[0][2].message, 'init failed');
  assert.deepEqual(sdkCalls(sdk), []);
});

test('calls made before the start are replayed in order with the properties they had', () => {
  const { analytics, sdk } = wrapperWith({ sdk: fakeSdk({ throwing: ['reset'] }) });
  const props = { step: 1, gone: null };
  analytics.capture('onboarding_started', props);
  props.step = 2;
  props.added = true;
  analytics.register({ desktop_app_version: '1.0.0' });
  analytics.reset(); // fails in the SDK, the rest still runs
  analytics.identify('user@example.com', { email: 'user@example.com' });
  assert.deepEqual(sdk.calls, [], 'nothing reaches the SDK before the start');
  assert.equal(analytics.isReady(), false);

  assert.equal(analytics.init({ autocapture: true }), true);
  assert.equal(analytics.isReady(), true);
  const [init, ...rest] = sdk.calls;
  assert.equal(init[0], 'init');
  assert.equal(init[1], KEY);
  assert.equal(init[2].api_host, HOST);
  assert.equal(init[2].autocapture, true);
  assert.deepEqual(rest, [
    ['capture', 'onboarding_started', { step: 1 }],
    ['register', { desktop_app_version: '1.0.0' }],
    ['reset'],
    ['identify', 'user@example.com', { email: 'user@example.com' }],
  ]);

  // Started once: a second init answers true without starting again; later calls go straight through.
  assert.equal(analytics.init(), true);
  analytics.capture('vm_error', { message: 'x' });
  assert.deepEqual(sdk.calls.filter(([n]) => n === 'init').length, 1);
  assert.deepEqual(sdk.calls.at(-1), ['capture', 'vm_error', { message: 'x' }]);
});

test('the queue keeps the first two hundred calls and drops the rest', () => {
  const { analytics, sdk } = wrapperWith();
  for (let i = 0; i < 201; i++) analytics.capture(`e${i}`);
  analytics.init();
  const captured = sdkCalls(sdk).map(([, name]) => name);
  assert.equal(captured.length, 200);
  assert.equal(captured[0], 'e0');
  assert.equal(captured[199], 'e199');
  assert.ok(!captured.includes('e200'));
});

test('each call sends what it should and nothing for missing arguments', () => {
  const cases = [
    ['capture without a name', (a) => a.capture(), []],
    ['capture with an empty name', (a) => a.capture('', { x: 1 }), []],
    ['capture sends the name as text', (a) => a.capture(7, 'not props'), [['capture', '7', {}]]],
    ['identify without an id', (a) => { a.identify(); a.identify(null); a.identify(''); }, []],
    ['identify sends the id as text', (a) => a.identify(12, { name: 'N', org: null }), [['identify', '12', { name: 'N' }]]],
    ['group without properties', (a) => a.group('organization', 'org-1'), [['group', 'organization', 'org-1']]],
    ['group with empty properties', (a) => a.group('organization', 'org-1', {}), [['group', 'organization', 'org-1']]],
    ['group with only empty values', (a) => a.group('organization', 'org-1', { n: null }), [['group', 'organization', 'org-1']]],
    ['group with properties', (a) => a.group('organization', 'org-1', { name: 'Acme' }),
      [['group', 'organization', 'org-1', { name: 'Acme' }]]],
    ['group without type or key', (a) => { a.group('', 'k'); a.group('organization'); a.group('organization', null); a.group('organization', ''); }, []],
    ['resetGroups and reset', (a) => { a.resetGroups(); a.reset(); }, [['resetGroups'], ['reset']]],
    ['register with nothing known', (a) => { a.register({ v: null, w: undefined }); a.register(null); a.register({}); }, []],
    ['register drops empty versions', (a) => a.register({ v: '1', w: null }), [['register', { v: '1' }]]],
    ['captureException without an error', (a) => { a.captureException(); a.captureException(null); }, []],
  ];
  for (const [name, act, want] of cases) {
    const { analytics, sdk } = wrapperWith();
    analytics.init();
    act(analytics);
    assert.deepEqual(sdkCalls(sdk), want, name);
  }
  const error = new Error('boom');
  const { analytics, sdk } = wrapperWith();
  analytics.captureException(error, { where: 'x', nothing: null });
  analytics.init();
  assert.deepEqual(sdkCalls(sdk), [['captureException', error, { where: 'x' }]]);

  // An SDK without error capture is simply not asked.
  const plain = wrapperWith({ sdk: fakeSdk({ without: ['captureException'] }) });
  plain.analytics.captureException(error);
  assert.equal(plain.analytics.init(), true);
  assert.doesNotThrow(() => plain.analytics.captureException(error));
  assert.deepEqual(sdkCalls(plain.sdk), []);
});

test('no call throws into its caller, whatever the SDK or the arguments do', () => {
  const every = ['capture', 'identify', 'group', 'resetGroups', 'reset', 'register', 'captureException',
    'opt_in_capturing', 'opt_out_capturing', 'has_opted_out_capturing'];
  const hostile = {};
  Object.defineProperty(hostile, 'boom', { enumerable: true, get() { throw new Error('getter'); } });
  const calls = (a) => {
    a.capture('e', hostile);
    a.identify('id', hostile);
    a.group('organization', 'k', hostile);
    a.group('organization', { toString() { throw new Error('key'); } });
    a.resetGroups();
    a.reset();
    a.register(hostile);
    a.captureException(new Error('x'), hostile);
    a.captureException(new Error('x'));
    a.capture('e', { ok: 1 });
    a.optIn();
    a.optOut();
    return a.hasOptedOut();
  };
  for (const started of [false, true]) {
    const { analytics, sdk } = wrapperWith({ sdk: fakeSdk({ throwing: every }) });
    if (started) assert.equal(analytics.init(), true);
    let answer;
    assert.doesNotThrow(() => { answer = calls(analytics); }, `started: ${started}`);
    assert.equal(answer, false);
    if (!started) assert.doesNotThrow(() => analytics.init());
    assert.ok(sdk.calls.some(([name]) => name === 'capture'), 'the SDK was still called');
  }
  // An environment that fails in every way still answers false.
  const broken = createAnalytics({
    sdk: () => { throw new Error('sdk'); },
    config: () => { throw new Error('config'); },
    scrubber: () => { throw new Error('scrubber'); },
    console: fakeConsole(),
  });
  assert.doesNotThrow(() => calls(broken));
  assert.equal(broken.init(), false);
  assert.equal(broken.hasOptedOut(), false);
});

test('consent is set on the SDK directly, and is off-limits before the SDK exists', () => {
  let sdk;
  const analytics = createAnalytics({ sdk: () => sdk, config: () => ({ projectKey: KEY, apiHost: HOST }), console: fakeConsole() });
  analytics.optOut();
  assert.equal(analytics.hasOptedOut(), false, 'no SDK: opted in');

  sdk = fakeSdk();
  assert.equal(analytics.hasOptedOut(), false);
  analytics.optOut(); // before the start: straight to the SDK, not queued
  assert.equal(analytics.hasOptedOut(), true);
  analytics.init();
  assert.equal(analytics.hasOptedOut(), true);
  analytics.optIn();
  assert.equal(analytics.hasOptedOut(), false);
  assert.deepEqual(sdk.calls.map(([n]) => n).filter((n) => n.startsWith('opt')), ['opt_out_capturing', 'opt_in_capturing']);
});

// The page: the generated settings, the SDK global and the wrapper as classic scripts.
function loadPage({ readyState = 'loading', config, posthog } = {}) {
  const listeners = [];
  const log = fakeConsole();
  const page = vm.createContext({
    console: log,
    document: {
      readyState,
      addEventListener: (type, fn) => listeners.push([type, fn]),
    },
  });
  if (config !== undefined) page.AnalyticsConfig = config;
  if (posthog) page.posthog = posthog;
  for (const file of ['analytics-events.js', 'analytics.js']) {
    vm.runInContext(readFileSync(new URL(file, import.meta.url), 'utf8'), page, { filename: file });
  }
  const parsed = () => {
    page.document.readyState = 'interactive';
    for (const [type, fn] of listeners) if (type === 'DOMContentLoaded') fn();
  };
  return { page, log, parsed };
}

test('in the page the wrapper starts by itself once the document is parsed', () => {
  const posthog = fakeSdk();
  const { page, log, parsed } = loadPage({ config: { projectKey: KEY, apiHost: HOST }, posthog });
  page.Analytics.capture('early', { a: 1 });
  assert.equal(page.Analytics.isReady(), false);
  assert.deepEqual(posthog.calls, []);
  parsed();
  assert.equal(page.Analytics.isReady(), true);
  assert.deepEqual(posthog.calls.map(([n, arg]) => [n, arg]), [['init', KEY], ['capture', 'early']]);
  assert.deepEqual(log.lines, []);

  // Loaded after parsing, it starts at once.
  const late = loadPage({ readyState: 'complete', config: { projectKey: KEY, apiHost: HOST }, posthog: fakeSdk() });
  assert.equal(late.page.Analytics.isReady(), true);
});

test('in the page an empty key or a missing SDK leaves every call harmless', () => {
  const cases = [
    ['key built empty', { config: { projectKey: '', apiHost: '' }, posthog: fakeSdk() }, 'not configured'],
    ['no settings file', { posthog: fakeSdk() }, 'not configured'],
    ['no SDK asset', { config: { projectKey: KEY, apiHost: HOST } }, 'global missing'],
  ];
  for (const [name, setup, why] of cases) {
    const { page, log, parsed } = loadPage(setup);
    assert.ok(page.Analytics, name);
    parsed();
    assert.equal(page.Analytics.isReady(), false, name);
    assert.equal(log.lines.length, 1, name);
    assert.ok(log.lines[0][1].includes(why), name);
    assert.doesNotThrow(() => {
      page.Analytics.capture('x', { a: 1 });
      page.Analytics.identify('u');
      page.Analytics.optOut();
      page.Analytics.hasOptedOut();
    }, name);
    // The SDK was never started, so it has nothing to send.
    if (setup.posthog) assert.deepEqual(setup.posthog.calls.filter(([n]) => !n.includes('opt')), [], name);
  }
});
