import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  adapterRegistry, agentSettingsArgs, agentSettingsFields, backendRadios, backendSettingsArgs, backendView,
  localAdapterFields, mcpResultRows, providerChangePlaceholder, savedAdapterEntry, savedBackend, splitArgs,
} from './agent-settings-model.js';

// The catalogue as `list_agent_adapters` answers it.
const CATALOGUE = [
  {
    id: 'tessarine', display_name: 'Tessarine (VM)', kind: 'vm', default_command: '', default_args: [],
    bundled_entry: null, strip_api_key_default: false, setup_hint: 'Runs inside the Lunaric VM.', sessions_via_acp: false,
  },
  {
    id: 'claude-code', display_name: 'Claude Code', kind: 'local-subprocess', default_command: 'npx',
    default_args: ['-y', '@zed-industries/claude-code-acp@0.16.2'],
    bundled_entry: '@zed-industries/claude-code-acp/dist/index.js', strip_api_key_default: true,
    setup_hint: 'Prerequisite: sign in to Claude once.', sessions_via_acp: true,
  },
  {
    id: 'codex', display_name: 'OpenAI Codex (local)', kind: 'local-subprocess', default_command: 'npx',
    default_args: ['-y', '@agentclientprotocol/codex-acp'], bundled_entry: null, strip_api_key_default: false,
    setup_hint: 'Prerequisite: install the Codex CLI.', sessions_via_acp: true,
  },
];
const registry = adapterRegistry(CATALOGUE);

test('each backend shows its own groups and setup hint', () => {
  const cases = [
    // id, local-adapter block, in-VM rows, hint
    ['tessarine', false, true, 'Runs inside the Lunaric VM.'],
    ['claude-code', true, false, 'Prerequisite: sign in to Claude once.'],
    ['codex', true, true, 'Prerequisite: install the Codex CLI.'],
    ['gemini', false, true, ''],
  ];
  for (const [id, local, vmRows, hint] of cases) {
    assert.deepEqual(backendView(id, registry), { backend: id, local, vmRows, hint }, id);
  }
  // Before the catalogue is in, nothing is known about a backend but its id.
  assert.deepEqual(backendView('claude-code', new Map()), { backend: 'claude-code', local: false, vmRows: false, hint: '' });
});

test('the radios follow the catalogue order and check the saved backend', () => {
  const list = [...CATALOGUE, { display_name: 'no id' }, null];
  assert.deepEqual(backendRadios(list, 'codex'), [
    { id: 'agent-backend-tessarine', value: 'tessarine', text: 'Tessarine (VM)', checked: false },
    { id: 'agent-backend-claude-code', value: 'claude-code', text: 'Claude Code', checked: false },
    { id: 'agent-backend-codex', value: 'codex', text: 'OpenAI Codex (local)', checked: true },
  ]);
  assert.deepEqual(backendRadios(undefined, 'codex'), []);

  const cases = [
    [{ backend: 'claude-code', adapters: {} }, 'claude-code'],
    [{ adapters: {} }, 'tessarine'],
    [{ backend: '' }, 'tessarine'],
    [{ backend: { codex: null } }, 'tessarine'],
    [null, 'tessarine'],
  ];
  for (const [settings, backend] of cases) assert.equal(savedBackend(settings), backend, JSON.stringify(settings));
});

test('the local-adapter fields come from the saved entry, with the adapter row as fallback', () => {
  const settings = {
    backend: 'claude-code',
    adapters: {
      'claude-code': { command: '  /opt/bin/npx ', args: ['-y', 'pkg@1'], workingDir: '/work', stripApiKey: false },
      codex: { model: 'o3' },
    },
  };
  assert.deepEqual(localAdapterFields(registry.get('claude-code'), savedAdapterEntry(settings, 'claude-code')), {
    command: '/opt/bin/npx',
    commandPlaceholder: 'npx',
    args: '-y pkg@1',
    argsPlaceholder: '-y @zed-industries/claude-code-acp@0.16.2',
    cwd: '/work',
    cwdPlaceholder: '(default: $HOME)',
    stripKey: false,
  });
  // An entry without the four fields: empty fields, the row's placeholders
  // and its billing default.
  assert.deepEqual(localAdapterFields(registry.get('codex'), savedAdapterEntry(settings, 'codex')), {
    command: '',
    commandPlaceholder: 'npx',
    args: '',
    argsPlaceholder: '-y @agentclientprotocol/codex-acp',
    cwd: '',
    cwdPlaceholder: '(default: $HOME)',
    stripKey: false,
  });

  const strip = [
    // row, saved entry, checked
    [registry.get('claude-code'), {}, true],
    [registry.get('claude-code'), { stripApiKey: false }, false],
    [registry.get('codex'), { stripApiKey: true }, true],
    [registry.get('codex'), { stripApiKey: null }, false],
    [undefined, savedAdapterEntry({ adapters: { x: {} } }, 'missing'), false],
  ];
  for (const [row, saved, checked] of strip) {
    assert.equal(localAdapterFields(row, saved).stripKey, checked, `${row?.id} ${JSON.stringify(saved)}`);
  }
  const bare = localAdapterFields(undefined, { command: '   ' });
  assert.equal(bare.command, '');
  assert.equal(bare.commandPlaceholder, 'npx');
  assert.equal(bare.argsPlaceholder, '');
});

test('saving the backend sends the chosen id with the four fields as its only entry', () => {
  const cases = [
    // name, fields, expected entry
    ['all set', { command: ' /usr/bin/npx ', args: '  -y\t pkg@2 \n --debug ', cwd: ' /srv ', stripKey: true },
      { command: '/usr/bin/npx', args: ['-y', 'pkg@2', '--debug'], workingDir: '/srv', stripApiKey: true }],
    ['blanks are nulls', { command: '   ', args: ' \t ', cwd: '', stripKey: false },
      { command: null, args: null, workingDir: null, stripApiKey: false }],
    ['missing fields', {}, { command: null, args: null, workingDir: null, stripApiKey: false }],
  ];
  for (const [name, fields, entry] of cases) {
    assert.deepEqual(backendSettingsArgs('codex', fields), { settings: { backend: 'codex', adapters: { codex: entry } } }, name);
  }
  assert.deepEqual(splitArgs('a  b\tc\n'), ['a', 'b', 'c']);
  assert.deepEqual(splitArgs(''), []);
});

test('applying sends the API key as typed and trims the rest, a blank local path going as null', () => {
  const fields = {
    enabled: true, provider: 'openai', model: '  gpt-5  ', apiKey: '  sk-abc  ', baseUrl: ' https://x.test/v1 ',
    confirmHighRisk: false, lunaricMcpEnabled: true, localPath: '   ',
  };
  assert.deepEqual(agentSettingsArgs(fields), {
    settings: {
      enabled: true, provider: 'openai', model: 'gpt-5', apiKey: '  sk-abc  ', baseUrl: 'https://x.test/v1',
      confirmHighRisk: false, lunaricMcp: { enabled: true, localPath: null },
    },
  });
  const withPath = agentSettingsArgs({ ...fields, localPath: ' /src/lunaric-mcp ', lunaricMcpEnabled: false });
  assert.deepEqual(withPath.settings.lunaricMcp, { enabled: false, localPath: '/src/lunaric-mcp' });
  // Untouched fields still send every required key with its type.
  assert.deepEqual(agentSettingsArgs({}).settings, {
    enabled: false, provider: '', model: '', apiKey: '', baseUrl: '', confirmHighRisk: false,
    lunaricMcp: { enabled: false, localPath: null },
  });
});

test('a settings view fills the in-VM rows', () => {
  const PROVIDERS = [
    { key: 'anthropic', label: 'Anthropic' }, { key: 'openai', label: 'OpenAI' }, { key: 'ollama', label: 'Ollama (local)' },
  ];
  const defaults = {
    settings: { enabled: false, provider: 'anthropic', model: 'claude-sonnet-4-6', confirmHighRisk: true },
    lunaric_mcp: { enabled: false },
    providers: PROVIDERS,
    model_catalog: ['claude-opus-4-7'],
    default_model_hint: 'claude-sonnet-4-6',
  };
  assert.deepEqual(agentSettingsFields(defaults), {
    providers: [
      { value: 'anthropic', text: 'Anthropic' }, { value: 'openai', text: 'OpenAI' }, { value: 'ollama', text: 'Ollama (local)' },
    ],
    selected: 0,
    enabled: false,
    model: 'claude-sonnet-4-6',
    modelPlaceholder: 'claude-sonnet-4-6',
    apiKey: '',
    baseUrl: '',
    confirmHighRisk: true,
    lunaricMcpEnabled: false,
    localPath: '',
  });

  const stored = agentSettingsFields({
    settings: {
      enabled: true, provider: 'mistral', model: '', apiKey: 'sk-1', baseUrl: 'http://h', confirmHighRisk: false,
    },
    lunaric_mcp: { enabled: true, localPath: '/src/m' },
    providers: PROVIDERS,
    default_model_hint: '',
  });
  assert.equal(stored.selected, -1, 'a provider that is not offered selects nothing');
  assert.equal(stored.modelPlaceholder, 'provider default');
  assert.deepEqual(
    [stored.enabled, stored.model, stored.apiKey, stored.baseUrl, stored.confirmHighRisk, stored.lunaricMcpEnabled, stored.localPath],
    [true, '', 'sk-1', 'http://h', false, true, '/src/m'],
  );
  // Without the lunaric-os section the server counts as off.
  const bare = agentSettingsFields({ settings: { provider: 'openai' }, providers: PROVIDERS, default_model_hint: 'gpt-4o' });
  assert.deepEqual([bare.selected, bare.lunaricMcpEnabled, bare.localPath, bare.modelPlaceholder], [1, false, '', 'gpt-4o']);
});

test('after a provider change the stored hint is shown only for the stored provider', () => {
  const view = { settings: { provider: 'anthropic' }, default_model_hint: 'claude-sonnet-4-6' };
  const cases = [
    ['anthropic', 'claude-sonnet-4-6'],
    ['openai', 'provider default'],
    ['', 'provider default'],
  ];
  for (const [selected, placeholder] of cases) assert.equal(providerChangePlaceholder(view, selected), placeholder, selected);
  assert.equal(providerChangePlaceholder({ settings: { provider: 'x' }, default_model_hint: '' }, 'x'), 'provider default');
});

test('MCP test rows: a mark, the name and the tool count or the failure', () => {
  const cases = [
    // result, expected row
    [{ name: 'lunaric-desktop', kind: 'http', ok: true, tool_count: 1, detail: '', duration_ms: 4 },
      { ok: true, mark: '✓', name: 'lunaric-desktop', detail: '1 tool' }],
    [{ name: 'a', ok: true, tool_count: 0, detail: '' }, { ok: true, mark: '✓', name: 'a', detail: '0 tools' }],
    [{ name: 'a', ok: true, tool_count: 37, detail: '' }, { ok: true, mark: '✓', name: 'a', detail: '37 tools' }],
    [{ name: 'a', ok: true, tool_count: null, detail: '' }, { ok: true, mark: '✓', name: 'a', detail: 'connected' }],
    [{ name: 'a', ok: true }, { ok: true, mark: '✓', name: 'a', detail: 'connected' }],
    [{ name: 'lunaric-os', kind: 'stdio', ok: false, tool_count: null,
      detail: 'server closed the connection before responding (process exited with code 1)\n\n<b>npm ERR!</b>' },
      { ok: false, mark: '✗', name: 'lunaric-os',
        detail: 'server closed the connection before responding (process exited with code 1)\n\n<b>npm ERR!</b>' }],
    [{ name: 'b', ok: false, tool_count: null, detail: '' }, { ok: false, mark: '✗', name: 'b', detail: 'failed' }],
    [{ name: 'b', ok: 'true', tool_count: 3 }, { ok: false, mark: '✗', name: 'b', detail: 'failed' }],
  ];
  assert.deepEqual(mcpResultRows(cases.map(([r]) => r)), cases.map(([, row]) => row));
  assert.deepEqual(mcpResultRows(null), []);
});
