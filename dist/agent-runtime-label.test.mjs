import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import AgentRuntimeLabel from './agent-runtime-label.js';

const { label } = AgentRuntimeLabel;

const CUSTOM = 'Custom command override. The bundled runtime is not used.';
const BUNDLED = 'Bundled with the app (node v22.23.1, adapter v0.16.2). No host Node install needed.';
const FALLBACK = 'Host npx fallback: no bundled runtime staged. Requires Node 18+ on your PATH.';

const claude = {
  id: 'claude-code',
  kind: 'local-subprocess',
  default_command: 'npx',
  default_args: ['-y', '@zed-industries/claude-code-acp@0.16.2'],
  bundled_entry: '@zed-industries/claude-code-acp/dist/index.js',
  strip_api_key_default: true,
};
const codex = { ...claude, id: 'codex', bundled_entry: null, default_args: ['-y', '@agentclientprotocol/codex-acp'] };
const found = { bundled: true, node_path: '/opt/app/lunaric-node', node_version: '22.23.1', adapter_version: '0.16.2' };
const missing = { bundled: false, node_path: null, node_version: null, adapter_version: null };

test('as a classic script it publishes the global AgentRuntimeLabel and nothing else', () => {
  const page = vm.createContext({});
  vm.runInContext(readFileSync(new URL('./agent-runtime-label.js', import.meta.url), 'utf8'), page);
  assert.deepEqual(Object.keys(page), ['AgentRuntimeLabel']);
  assert.deepEqual(Object.keys(page.AgentRuntimeLabel), ['label']);
  assert.equal(page.AgentRuntimeLabel.label(claude, {}, found), BUNDLED);
});

test('saved overrides win over everything else, but blanks and empty lists are no override', () => {
  const cases = [
    // name, saved, expected
    ['command', { command: '/usr/bin/npx' }, CUSTOM],
    ['args only', { args: ['--debug'] }, CUSTOM],
    ['command padded with blanks', { command: '  node  ' }, CUSTOM],
    ['blank command and empty args', { command: '  ', args: [] }, BUNDLED],
    ['null fields', { command: null, args: null }, BUNDLED],
    ['only a model and a working dir', { model: 'opus', workingDir: '/tmp', stripApiKey: false }, BUNDLED],
  ];
  for (const [name, saved, expected] of cases) {
    assert.equal(label(claude, saved, found), expected, name);
  }
  // An override also beats an adapter that does not ship with the app.
  assert.equal(label(codex, { args: ['x'] }, found), CUSTOM);
  assert.equal(label(undefined, { command: 'npx' }, null), CUSTOM);
});

test('an adapter without a bundled entry runs through its default command, even when a runtime was found', () => {
  const cases = [
    // name, adapter, status, expected
    ['codex with a runtime', codex, found, 'Runs via npx on your host. This adapter does not ship with the app.'],
    ['own command', { ...codex, default_command: 'bunx' }, missing,
      'Runs via bunx on your host. This adapter does not ship with the app.'],
    ['empty bundled entry and no command', { bundled_entry: '', default_command: '' }, found,
      'Runs via npx on your host. This adapter does not ship with the app.'],
    ['no adapter', undefined, found, 'Runs via npx on your host. This adapter does not ship with the app.'],
    ['null adapter', null, null, 'Runs via npx on your host. This adapter does not ship with the app.'],
  ];
  for (const [name, adapter, status, expected] of cases) {
    assert.equal(label(adapter, {}, status), expected, name);
  }
});

test('a bundled adapter names the staged runtime and its versions, or falls back to the host npx', () => {
  const cases = [
    // name, saved, status, expected
    ['both versions', {}, found, BUNDLED],
    ['no manifest versions', {}, { ...found, node_version: null, adapter_version: null },
      'Bundled with the app (node, adapter). No host Node install needed.'],
    ['node version only', {}, { ...found, adapter_version: null },
      'Bundled with the app (node v22.23.1, adapter). No host Node install needed.'],
    ['adapter version only', {}, { ...found, node_version: '' },
      'Bundled with the app (node, adapter v0.16.2). No host Node install needed.'],
    ['runtime not found', {}, missing, FALLBACK],
    ['no status', {}, null, FALLBACK],
    ['no saved entry and no status', undefined, undefined, FALLBACK],
    ['bundled given as text', {}, { ...found, bundled: 'true' }, FALLBACK],
  ];
  for (const [name, saved, status, expected] of cases) {
    assert.equal(label(claude, saved, status), expected, name);
  }
});
