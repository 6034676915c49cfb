import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  applyAgentSettings, commitAgentBackend, loadAgentBackend, providerChanged, testMcpServers,
} from './agent-settings-flows.js';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// The page's invoke: records each call; `answers[cmd]` gives a value or a
// promise, or throws to reject.
function fakeInvoke(answers = {}) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push(args === undefined ? [cmd] : [cmd, args]);
    try {
      return Promise.resolve(answers[cmd] ? answers[cmd](args) : null);
    } catch (err) {
      return Promise.reject(err);
    }
  };
  return { invoke, calls };
}

// Records what a flow writes into the page, in order.
function recorder() {
  const log = [];
  const ui = new Proxy({}, { get: (_, name) => (...args) => { log.push([name, ...args]); } });
  return { ui, log };
}

const SAVED_PROPS = (s) => ({
  agent_enabled: Boolean(s.enabled),
  agent_provider: s.provider || null,
  agent_model: s.model || null,
  agent_base_url_set: typeof s.baseUrl === 'string' && s.baseUrl.trim() !== '',
  agent_confirm_high_risk: Boolean(s.confirmHighRisk),
});

function fakeAnalytics() {
  const sent = [];
  return {
    sent,
    analytics: {
      track: (name, props) => sent.push(['track', name, props]),
      register: (props) => sent.push(['register', props]),
      scrub: (text) => text.replace(/\/home\/[^/\s]+/g, '~'),
      settingsProps: SAVED_PROPS,
    },
  };
}

const FIELDS = {
  enabled: true, provider: 'openai', model: ' gpt-5 ', apiKey: ' sk-secret ', baseUrl: 'https://proxy.test',
  confirmHighRisk: true, lunaricMcpEnabled: false, localPath: '',
};
const at = () => new Date(2025, 0, 2, 14, 3, 9);

test('a successful apply shows the view, reports the saved settings and the time', async () => {
  const view = {
    settings: { enabled: true, provider: 'openai', model: 'gpt-5', apiKey: ' sk-secret ', baseUrl: 'https://proxy.test', confirmHighRisk: true },
    lunaric_mcp: { enabled: false },
    providers: [],
    model_catalog: [],
    default_model_hint: 'gpt-4o',
  };
  const { invoke, calls } = fakeInvoke({ set_agent_settings: () => view });
  const { ui, log } = recorder();
  const { analytics, sent } = fakeAnalytics();
  const ok = await applyAgentSettings({ invoke, fields: FIELDS, backend: 'codex', ui, analytics, now: at });

  assert.equal(ok, true);
  assert.deepEqual(calls, [['set_agent_settings', {
    settings: {
      enabled: true, provider: 'openai', model: 'gpt-5', apiKey: ' sk-secret ', baseUrl: 'https://proxy.test',
      confirmHighRisk: true, lunaricMcp: { enabled: false, localPath: null },
    },
  }]]);
  assert.deepEqual(log, [
    ['setBusy', true],
    ['setStatus', 'Applying…', ''],
    ['render', view],
    ['setStatus', 'Applied at 14:03:09', 'ok'],
    ['setBusy', false],
  ]);
  const props = {
    agent_enabled: true, agent_provider: 'openai', agent_model: 'gpt-5', agent_base_url_set: true, agent_confirm_high_risk: true,
  };
  assert.deepEqual(sent, [
    ['track', 'agent_settings_saved', { ...props, agent_backend: 'codex' }],
    ['register', props],
  ]);
  assert.doesNotMatch(JSON.stringify(sent), /sk-secret/);
});

test('a failed apply shows the error, reports it scrubbed and frees the button', async () => {
  const error = 'write config: VM is not running';
  const cases = [
    // rejection as the program gives it or as an Error, status, reported error
    [error, `Failed: ${error}`, error],
    [new Error('failed to write vm_settings.json: Permission denied (os error 13) at /home/ana/.config'),
      'Failed: failed to write vm_settings.json: Permission denied (os error 13) at /home/ana/.config',
      'failed to write vm_settings.json: Permission denied (os error 13) at ~/.config'],
  ];
  for (const [rejection, status, reported] of cases) {
    const { invoke } = fakeInvoke({ set_agent_settings: () => { throw rejection; } });
    const { ui, log } = recorder();
    const { analytics, sent } = fakeAnalytics();
    const ok = await applyAgentSettings({ invoke, fields: FIELDS, backend: 'tessarine', ui, analytics, now: at });
    assert.equal(ok, false);
    assert.deepEqual(log, [
      ['setBusy', true],
      ['setStatus', 'Applying…', ''],
      ['setStatus', status, 'err'],
      ['setBusy', false],
    ], status);
    assert.deepEqual(sent, [['track', 'agent_settings_error', { agent_backend: 'tessarine', error: reported }]], status);
  }
});

test('the backend part is asked for at once; only the runtime status may fail', async () => {
  const adapters = deferred();
  const { invoke, calls } = fakeInvoke({
    list_agent_adapters: () => adapters.promise,
    get_agent_backend_settings: () => ({ backend: 'claude-code', adapters: {} }),
    get_agent_runtime_status: () => { throw 'no status'; },
  });
  const loading = loadAgentBackend(invoke);
  assert.deepEqual(calls, [['list_agent_adapters'], ['get_agent_backend_settings'], ['get_agent_runtime_status']]);
  adapters.resolve([{ id: 'tessarine' }]);
  assert.deepEqual(await loading, {
    adapters: [{ id: 'tessarine' }], settings: { backend: 'claude-code', adapters: {} }, status: null,
  });

  for (const failing of ['list_agent_adapters', 'get_agent_backend_settings']) {
    const answers = {
      list_agent_adapters: () => [],
      get_agent_backend_settings: () => ({}),
      get_agent_runtime_status: () => ({ bundled: false }),
      [failing]: () => { throw 'gone'; },
    };
    await assert.rejects(loadAgentBackend(fakeInvoke(answers).invoke), (err) => err === 'gone', failing);
  }
});

test('a backend save shows and reloads the backend only when it was stored', async () => {
  const fields = { command: '', args: '--debug', cwd: '', stripKey: true };
  const expectedArgs = {
    settings: {
      backend: 'claude-code',
      adapters: { 'claude-code': { command: null, args: ['--debug'], workingDir: null, stripApiKey: true } },
    },
  };
  const cases = [
    // name, answer, result, saved ids, warnings
    ['stored', () => expectedArgs.settings, true, ['claude-code'], []],
    ['refused', () => { throw 'failed to write agent block: disk full'; }, false, [],
      [['agent backend save failed', 'failed to write agent block: disk full']]],
  ];
  for (const [name, answer, result, savedIds, warnings] of cases) {
    const { invoke, calls } = fakeInvoke({ set_agent_backend_settings: answer });
    const saved = [];
    const warned = [];
    const ok = await commitAgentBackend({
      invoke,
      id: 'claude-code',
      fields,
      onSaved: (id) => { saved.push(id); },
      warn: (...w) => warned.push(w),
    });
    assert.equal(ok, result, name);
    assert.deepEqual(calls, [['set_agent_backend_settings', expectedArgs]], name);
    assert.deepEqual(saved, savedIds, name);
    assert.deepEqual(warned, warnings, name);
  }
});

test('the MCP test disables its button, lists each server and restores the button', async () => {
  const answer = deferred();
  const { invoke, calls } = fakeInvoke({ test_agent_mcp_servers: () => answer.promise });
  const { ui, log } = recorder();
  const running = testMcpServers({ invoke, ui });
  assert.deepEqual(log, [
    ['setButton', true, 'Testing…'],
    ['showHint', 'Testing… (lunaric-os may take a minute or two on first run)'],
  ]);
  answer.resolve([
    { name: 'lunaric-desktop', kind: 'http', ok: true, tool_count: 12, detail: '', duration_ms: 30 },
    { name: 'lunaric-os', kind: 'stdio', ok: false, tool_count: null, detail: 'timed out after 150s', duration_ms: 150000 },
  ]);
  await running;
  assert.deepEqual(calls, [['test_agent_mcp_servers']]);
  assert.deepEqual(log.slice(2), [
    ['showRows', [
      { ok: true, mark: '✓', name: 'lunaric-desktop', detail: '12 tools' },
      { ok: false, mark: '✗', name: 'lunaric-os', detail: 'timed out after 150s' },
    ]],
    ['setButton', false, 'Test connection'],
  ]);
});

test('a failed MCP test shows the error as one hint line', async () => {
  const { invoke } = fakeInvoke({
    test_agent_mcp_servers: () => { throw 'MCP servers for this backend are configured on the VM.'; },
  });
  const { ui, log } = recorder();
  await testMcpServers({ invoke, ui });
  assert.deepEqual(log.slice(2), [
    ['showHint', 'MCP servers for this backend are configured on the VM.'],
    ['setButton', false, 'Test connection'],
  ]);
});

test('a provider change takes the placeholder for the provider selected when the view arrives', async () => {
  const view = { settings: { provider: 'openai' }, default_model_hint: 'gpt-4o' };
  const cases = [
    // selected, answer, placeholders set
    ['openai', () => view, ['gpt-4o']],
    ['google', () => view, ['provider default']],
    ['openai', () => { throw 'unreadable'; }, []],
  ];
  for (const [selected, answer, placeholders] of cases) {
    const { invoke, calls } = fakeInvoke({ get_agent_settings: answer });
    const set = [];
    await providerChanged({ invoke, selectedProvider: () => selected, setPlaceholder: (t) => set.push(t) });
    assert.deepEqual(calls, [['get_agent_settings']]);
    assert.deepEqual(set, placeholders, selected);
  }
});
