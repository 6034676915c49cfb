import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import AnalyticsEvents from './analytics-events.js';

const {
  EVENTS, RUN_ACTIONS, runEventName, projectId, scrubPii, durationMs, agentSettingsProps, provisionOptionsSummary,
} = AnalyticsEvents;

test('as a classic script the catalogue publishes the same global the module exports', () => {
  const source = readFileSync(new URL('./analytics-events.js', import.meta.url), 'utf8');
  const page = vm.createContext({});
  vm.runInContext(source, page);
  const global = page.AnalyticsEvents;
  assert.ok(global, 'AnalyticsEvents is published');
  assert.deepEqual(Object.keys(global), Object.keys(AnalyticsEvents));
  assert.equal(global.EVENTS.APP_OPENED, 'app_opened');
  assert.equal(global.projectId('abc'), 'p_1a47e90b');
});

test('event names are frozen and each key is its name in capitals', () => {
  assert.ok(Object.isFrozen(EVENTS));
  assert.ok(Object.isFrozen(RUN_ACTIONS));
  assert.ok(Object.isFrozen(AnalyticsEvents));
  assert.equal(Object.keys(EVENTS).length, 22);
  for (const [key, name] of Object.entries(EVENTS)) assert.equal(key, name.toUpperCase(), key);
  assert.throws(() => { 'use strict'; EVENTS.APP_OPENED = 'x'; }, TypeError);
  assert.deepEqual([...RUN_ACTIONS],
    ['install', 'build', 'provision', 'deploy', 'clean', 'unlock', 'connect-upload', 'connect-fleet-deploy']);
});

test('run event names fold the action and default the phase to started', () => {
  const cases = [
    ['install', 'started', 'install_started'],
    ['build', 'whatever', 'build_started'],
    ['build', undefined, 'build_started'],
    ['connect-upload', 'succeeded', 'connect_upload_succeeded'],
    ['connect-fleet-deploy', 'started', 'connect_fleet_deploy_started'],
    ['some-new-action', 'failed', 'some_new_action_failed'],
    ['  Deploy Now\t', 'failed', 'deploy_now_failed'],
    ['a - -b', 'succeeded', 'a_b_succeeded'],
    ['Ünïcode!', 'failed', 'ncode_failed'],
    [undefined, 'succeeded', 'run_succeeded'],
    [null, 'succeeded', 'run_succeeded'],
    ['', 'succeeded', 'run_succeeded'],
    ['   ', 'failed', 'run_failed'],
    ['!?.*', 'started', 'run_started'],
    ['Failed', 'FAILED', 'failed_started'],
    [42, 'failed', '42_failed'],
  ];
  for (const [action, phase, want] of cases) {
    assert.equal(runEventName(action, phase), want, `${JSON.stringify(action)} / ${phase}`);
  }
});

test('project ids are FNV-1a pseudonyms of the directory, never the path', () => {
  const cases = [
    ['abc', 'p_1a47e90b'],
    ['a', 'p_e40c292c'],
    ['', null],
    [undefined, null],
    [null, null],
    [42, null],
    [{ toString: () => 'abc' }, null],
  ];
  for (const [dir, want] of cases) assert.equal(projectId(dir), want, String(dir));
  const id = projectId('/home/alice/projects/robot');
  assert.match(id, /^p_[0-9a-f]{8}$/);
  assert.equal(projectId('/home/alice/projects/robot'), id, 'stable for the same directory');
  assert.notEqual(projectId('/home/alice/projects/robot2'), id);
  // Code units, not bytes: a character outside Latin-1 hashes as its UTF-16 unit.
  assert.notEqual(projectId('\u0101'), projectId('\u0001'));
  // A hash with leading zero nibbles keeps its eight digits.
  for (let i = 0; i < 2000; i++) assert.equal(projectId(`/p/${i}`).length, 10);
});

test('the scrubber masks home directories, credentials and addresses', () => {
  const cases = [
    ['open /home/alice/projects/app/main.c failed', 'open ~/projects/app/main.c failed'],
    ['/Users/Bob Smith/x', '~ Smith/x'],
    ['cd /root/work and /root', 'cd ~/work and ~'],
    ['/rootfs/etc stays', '/rootfs/etc stays'],
    ['C:\\Users\\carol\\AppData\\x.log', '~\\AppData\\x.log'],
    ['Authorization: bearer abc.DEF-123_~+/xyz== end', 'Authorization: Bearer <redacted> end'],
    ['key sk-abcdef123456 and pk-ABC123 and rk-12345', 'key <redacted-key> and <redacted-key> and rk-12345'],
    ['ask-abcdefgh', 'ask-abcdefgh'],
    ['password=hunter2 ok', 'password=<redacted> ok'],
    ['API_KEY : abc123 TOKEN:zzz', 'API_KEY : <redacted> TOKEN:<redacted>'],
    ['access-key= a; pwd :b', 'access-key= <redacted> pwd :<redacted>'],
    ['mytoken=abc', 'mytoken=abc'],
    ['tokens are fine', 'tokens are fine'],
    ['connect to 192.168.1.20:22 refused', 'connect to <ip>:22 refused'],
    ['version 1.2.3 and 10.0.0', 'version 1.2.3 and 10.0.0'],
    ['ssh -i /home/dev/.ssh/id root@10.0.0.7', 'ssh -i ~/.ssh/id root@<ip>'],
    [404, '404'],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(scrubPii(text), want, String(text));
  assert.equal(scrubPii(null), undefined);
  assert.equal(scrubPii(undefined), undefined);
});

test('the scrubber cuts long texts to the limit and appends an ellipsis', () => {
  const long = 'x'.repeat(600);
  const cases = [
    [long, undefined, 'x'.repeat(500) + '\u2026'],
    ['x'.repeat(500), undefined, 'x'.repeat(500)],
    ['abcdef', 3, 'abc\u2026'],
    ['abcdef', 6, 'abcdef'],
    [long, 0, 'x'.repeat(500) + '\u2026'],
    [long, -5, 'x'.repeat(500) + '\u2026'],
    [long, '20', 'x'.repeat(500) + '\u2026'],
    [long, NaN, 'x'.repeat(500) + '\u2026'],
  ];
  for (const [text, limit, want] of cases) assert.equal(scrubPii(text, limit), want, `${text.length} / ${limit}`);
  // The cut happens after masking, so a masked path does not count at full length.
  assert.equal(scrubPii('/home/' + 'a'.repeat(600) + '/f'), '~/f');
});

test('durations are finish minus start, or null', () => {
  const cases = [
    ['2026-01-01T00:00:00Z', '2026-01-01T00:00:01.250Z', 1250],
    ['2026-01-01T00:00:00+00:00', '2026-01-01T01:00:00+01:00', 0],
    [1000, 4000, 3000],
    ['2026-01-01T00:00:05Z', '2026-01-01T00:00:00Z', null],
    [null, '2026-01-01T00:00:00Z', null],
    ['2026-01-01T00:00:00Z', undefined, null],
    ['', '2026-01-01T00:00:00Z', null],
    ['yesterday', '2026-01-01T00:00:00Z', null],
  ];
  for (const [start, finish, want] of cases) assert.equal(durationMs(start, finish), want, `${start} -> ${finish}`);
});

test('agent settings become super properties without the key or the address', () => {
  const cases = [
    [
      { enabled: true, provider: 'openai', model: 'gpt', baseUrl: 'https://llm.example/v1', apiKey: 'sk-secret', confirmHighRisk: 1 },
      { agent_enabled: true, agent_provider: 'openai', agent_model: 'gpt', agent_base_url_set: true, agent_confirm_high_risk: true },
    ],
    [
      { enabled: 0, baseUrl: '   ' },
      { agent_enabled: false, agent_provider: null, agent_model: null, agent_base_url_set: false, agent_confirm_high_risk: false },
    ],
    [
      null,
      { agent_enabled: false, agent_provider: null, agent_model: null, agent_base_url_set: false, agent_confirm_high_risk: false },
    ],
  ];
  for (const [settings, want] of cases) {
    const props = agentSettingsProps(settings);
    assert.deepEqual(props, want);
    assert.ok(!JSON.stringify(props).includes('secret') && !JSON.stringify(props).includes('example'));
  }
  // The key is never even read.
  const settings = { enabled: true };
  Object.defineProperty(settings, 'apiKey', { get() { throw new Error('read the key'); }, enumerable: true });
  assert.doesNotThrow(() => agentSettingsProps(settings));
});

test('provisioning options are summarised without their values', () => {
  const cases = [
    [{ wifi: 'true', ssh: 'false', serial: 'ABC123', port: 8080, empty: '', gone: null, absent: undefined, flag: false },
      { wifi: true, ssh: false, serial: '<set>', port: '<set>', flag: '<set>' }],
    [{}, {}],
    [null, {}],
    ['serial=ABC', {}],
    [undefined, {}],
  ];
  for (const [options, want] of cases) assert.deepEqual(provisionOptionsSummary(options), want, JSON.stringify(options));
  assert.deepEqual(Object.keys(provisionOptionsSummary({ b: 'x', a: 'true' })), ['b', 'a']);
});
