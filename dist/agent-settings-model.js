// The Agent card's rules without the page: the arguments of the two saving
// commands, what each backend shows, the values of the local-adapter fields
// and of the in-VM rows from the commands' answers, and the rows of the MCP
// test. Adapter rows use the catalogue's JSON names (`id`, `display_name`,
// `kind`, `default_command`, `default_args`, `strip_api_key_default`,
// `setup_hint`, ...).

export const DEFAULT_BACKEND = 'tessarine';
export const LOCAL_KIND = 'local-subprocess';

export const EVENTS = Object.freeze({
  viewed: 'agent_settings_viewed',
  saved: 'agent_settings_saved',
  error: 'agent_settings_error',
});

export const TEXT = Object.freeze({
  applying: 'Applying…',
  testButton: 'Test connection',
  testing: 'Testing…',
  testingHint: 'Testing… (lunaric-os may take a minute or two on first run)',
  cwdPlaceholder: '(default: $HOME)',
  modelPlaceholder: 'provider default',
});

const str = (v) => (typeof v === 'string' ? v : '');
const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});

// "a  b\tc " -> ["a", "b", "c"]
export function splitArgs(text) {
  return str(text).split(/\s+/).filter((piece) => piece !== '');
}

// The adapters of `list_agent_adapters` keyed by id; rows without an id are
// left out.
export function adapterRegistry(list) {
  const registry = new Map();
  if (!Array.isArray(list)) return registry;
  for (const row of list) if (row && typeof row.id === 'string') registry.set(row.id, row);
  return registry;
}

// One radio per adapter in the answer's order; the saved backend's is checked.
export function backendRadios(list, savedBackend) {
  return [...adapterRegistry(list).values()].map((row) => ({
    id: `agent-backend-${row.id}`,
    value: row.id,
    text: str(row.display_name),
    checked: row.id === savedBackend,
  }));
}

// The backend of a `get_agent_backend_settings` answer.
export function savedBackend(settings) {
  const backend = obj(settings).backend;
  return typeof backend === 'string' && backend !== '' ? backend : DEFAULT_BACKEND;
}

// The saved entry of one adapter, empty when there is none.
export function savedAdapterEntry(settings, id) {
  return obj(obj(obj(settings).adapters)[id]);
}

// What the page shows for a backend: the local-adapter block only for a
// local adapter, the in-VM rows for every backend but Claude Code (Codex
// shows both), and the adapter's setup hint.
export function backendView(id, registry) {
  const row = registry instanceof Map ? registry.get(id) : undefined;
  return {
    backend: id,
    local: Boolean(row) && row.kind === LOCAL_KIND,
    vmRows: id !== 'claude-code',
    hint: row ? str(row.setup_hint) : '',
  };
}

// The local-adapter fields from the saved entry and the adapter's defaults.
export function localAdapterFields(row, saved) {
  const adapter = obj(row);
  const entry = obj(saved);
  return {
    command: str(entry.command).trim(),
    commandPlaceholder: str(adapter.default_command) || 'npx',
    args: Array.isArray(entry.args) ? entry.args.join(' ') : '',
    argsPlaceholder: Array.isArray(adapter.default_args) ? adapter.default_args.join(' ') : '',
    cwd: str(entry.workingDir),
    cwdPlaceholder: TEXT.cwdPlaceholder,
    stripKey: typeof entry.stripApiKey === 'boolean' ? entry.stripApiKey : adapter.strip_api_key_default === true,
  };
}

// `set_agent_backend_settings` arguments: the chosen backend and the entry
// standing in the four fields, as the only adapter entry. No model is sent.
export function backendSettingsArgs(id, fields) {
  const f = obj(fields);
  const command = str(f.command).trim();
  const args = splitArgs(f.args);
  const workingDir = str(f.cwd).trim();
  return {
    settings: {
      backend: id,
      adapters: {
        [id]: {
          command: command || null,
          args: args.length ? args : null,
          workingDir: workingDir || null,
          stripApiKey: f.stripKey === true,
        },
      },
    },
  };
}

// `set_agent_settings` arguments. The API key goes as typed; the model, base
// URL and local path are trimmed, a blank path going as null.
export function agentSettingsArgs(fields) {
  const f = obj(fields);
  const localPath = str(f.localPath).trim();
  return {
    settings: {
      enabled: f.enabled === true,
      provider: str(f.provider),
      model: str(f.model).trim(),
      apiKey: str(f.apiKey),
      baseUrl: str(f.baseUrl).trim(),
      confirmHighRisk: f.confirmHighRisk === true,
      lunaricMcp: { enabled: f.lunaricMcpEnabled === true, localPath: localPath || null },
    },
  };
}

export function modelPlaceholder(view) {
  return str(obj(view).default_model_hint) || TEXT.modelPlaceholder;
}

// The model placeholder after the provider select changed. The view's hint
// belongs to the stored provider, so it is shown only while that provider is
// the one selected.
export function providerChangePlaceholder(view, selected) {
  const stored = obj(obj(view).settings).provider;
  return stored === selected ? modelPlaceholder(view) : TEXT.modelPlaceholder;
}

// The in-VM rows from a settings view. `selected` is the index of the stored
// provider among the options, -1 when it is not one of them.
export function agentSettingsFields(view) {
  const v = obj(view);
  const s = obj(v.settings);
  const providers = (Array.isArray(v.providers) ? v.providers : [])
    .filter((p) => p && typeof p.key === 'string')
    .map((p) => ({ value: p.key, text: typeof p.label === 'string' ? p.label : p.key }));
  const mcp = obj(v.lunaric_mcp);
  return {
    providers,
    selected: providers.findIndex((p) => p.value === s.provider),
    enabled: s.enabled === true,
    model: str(s.model),
    modelPlaceholder: modelPlaceholder(v),
    apiKey: str(s.apiKey),
    baseUrl: str(s.baseUrl),
    confirmHighRisk: s.confirmHighRisk === true,
    lunaricMcpEnabled: mcp.enabled === true,
    localPath: str(mcp.localPath),
  };
}

// The detail of one MCP test result.
export function mcpDetail(result) {
  const r = obj(result);
  if (r.ok === true) {
    const n = r.tool_count;
    if (n === null || n === undefined) return 'connected';
    return n === 1 ? '1 tool' : `${n} tools`;
  }
  return str(r.detail) || 'failed';
}

// One row per result of `test_agent_mcp_servers`.
export function mcpResultRows(results) {
  if (!Array.isArray(results)) return [];
  return results.map((result) => {
    const ok = obj(result).ok === true;
    return { ok, mark: ok ? '✓' : '✗', name: str(obj(result).name), detail: mcpDetail(result) };
  });
}
