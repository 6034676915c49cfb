// The Settings pane's Agent card: the backend radios, the local adapter's
// fields and MCP test, and the in-VM agent's rows with "Apply & restart".
// The rules live in agent-settings-model.js and agent-settings-flows.js;
// this module only moves them in and out of the page. Everything that comes
// from a command goes into the page as text.
import { $, invoke, scrubForAnalytics, track } from './page-api.js';
import { createRefresher } from './settings-flows.js';
import {
  DEFAULT_BACKEND, EVENTS, adapterRegistry, agentSettingsFields, backendRadios, backendView, localAdapterFields,
  savedAdapterEntry, savedBackend,
} from './agent-settings-model.js';
import {
  applyAgentSettings, commitAgentBackend, loadAgentBackend, providerChanged, testMcpServers,
} from './agent-settings-flows.js';

const LOCAL_FIELDS = ['claude-command', 'claude-args', 'claude-cwd', 'claude-strip-key'];

const state = {
  backend: DEFAULT_BACKEND,
  registry: new Map(),
};

const warn = (message, err) => console.warn(message, err);

const analytics = {
  track,
  register: (props) => {
    try { window.Analytics?.register?.(props); } catch { /* analytics never gets in the way */ }
  },
  scrub: scrubForAnalytics,
  settingsProps: (settings) => {
    try { return window.AnalyticsEvents?.agentSettingsProps?.(settings); } catch { return undefined; }
  },
};

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function setField(id, value, placeholder) {
  const el = $(id);
  if (!el) return;
  el.value = value;
  if (placeholder !== undefined) el.placeholder = placeholder;
}

function setChecked(id, on) {
  const el = $(id);
  if (el) el.checked = on;
}

// ---- backend part ------------------------------------------------------------

function applyBackend(id) {
  const v = backendView(id, state.registry);
  state.backend = v.backend;
  document.body.setAttribute('data-agent-backend', v.backend);
  const block = $('claude-code-fields');
  if (block) block.hidden = !v.local;
  for (const row of document.querySelectorAll('#agent-form .tessarine-only')) row.hidden = !v.vmRows;
  setText('agent-backend-hint', v.hint);
}

function renderRadios(adapters, saved) {
  const host = $('agent-backend-radios');
  if (!host) return;
  host.replaceChildren(...backendRadios(adapters, saved).map((r) => {
    const label = document.createElement('label');
    label.className = 'agent-radio';
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'agent-backend';
    radio.value = r.value;
    radio.id = r.id;
    radio.checked = r.checked;
    const name = document.createElement('span');
    name.textContent = r.text;
    label.append(radio, name);
    return label;
  }));
}

function renderBackend({ adapters, settings, status }) {
  state.registry = adapterRegistry(adapters);
  const backend = savedBackend(settings);
  renderRadios(adapters, backend);
  applyBackend(backend);
  const adapter = state.registry.get(backend);
  const saved = savedAdapterEntry(settings, backend);
  const f = localAdapterFields(adapter, saved);
  setField('claude-command', f.command, f.commandPlaceholder);
  setField('claude-args', f.args, f.argsPlaceholder);
  setField('claude-cwd', f.cwd, f.cwdPlaceholder);
  setText('agent-runtime-indicator', window.AgentRuntimeLabel?.label?.(adapter, saved, status) ?? '');
  setChecked('claude-strip-key', f.stripKey);
}

const readAgentBackend = createRefresher({
  load: () => loadAgentBackend(invoke),
  render: renderBackend,
  onError: (err) => warn('agent backend load failed', err),
});

function saveBackend(id) {
  return commitAgentBackend({
    invoke,
    id,
    fields: {
      command: $('claude-command')?.value,
      args: $('claude-args')?.value,
      cwd: $('claude-cwd')?.value,
      stripKey: $('claude-strip-key')?.checked === true,
    },
    onSaved: (saved) => {
      applyBackend(saved);
      return readAgentBackend();
    },
    warn,
  });
}

// ---- in-VM part --------------------------------------------------------------

function renderProviders(f) {
  const select = $('agent-provider');
  if (!select) return;
  select.replaceChildren(...f.providers.map((p) => {
    const o = document.createElement('option');
    o.value = p.value;
    o.textContent = p.text;
    return o;
  }));
  select.selectedIndex = f.selected;
}

function showLocalPathRow(on) {
  const row = $('lunaric-mcp-local-row');
  if (row) row.hidden = !on;
}

function renderAgentSettings(view) {
  const f = agentSettingsFields(view);
  renderProviders(f);
  setChecked('agent-enabled', f.enabled);
  setField('agent-model', f.model, f.modelPlaceholder);
  setField('agent-api-key', f.apiKey);
  setField('agent-base-url', f.baseUrl);
  setChecked('agent-confirm-high-risk', f.confirmHighRisk);
  setChecked('lunaric-mcp-enabled', f.lunaricMcpEnabled);
  const path = $('lunaric-mcp-local-path');
  if (path && document.activeElement !== path) path.value = f.localPath;
  showLocalPathRow(f.lunaricMcpEnabled);
}

const refreshAgentSettings = createRefresher({
  load: () => invoke('get_agent_settings'),
  render: renderAgentSettings,
  onError: (err) => warn('agent settings load failed', err),
});

function setApplyStatus(text, tone) {
  const status = $('agent-apply-status');
  if (!status) return;
  status.textContent = text;
  status.className = tone ? `apply-status ${tone}` : 'apply-status';
}

function applySettings() {
  const button = $('agent-apply');
  return applyAgentSettings({
    invoke,
    backend: state.backend,
    fields: {
      enabled: $('agent-enabled')?.checked === true,
      provider: $('agent-provider')?.value,
      model: $('agent-model')?.value,
      apiKey: $('agent-api-key')?.value,
      baseUrl: $('agent-base-url')?.value,
      confirmHighRisk: $('agent-confirm-high-risk')?.checked === true,
      lunaricMcpEnabled: $('lunaric-mcp-enabled')?.checked === true,
      localPath: $('lunaric-mcp-local-path')?.value,
    },
    ui: {
      setBusy: (on) => { if (button) button.disabled = on; },
      setStatus: setApplyStatus,
      render: renderAgentSettings,
    },
    analytics,
  });
}

// ---- MCP test ----------------------------------------------------------------

function hintLine(text) {
  const p = document.createElement('p');
  p.className = 'agent-hint';
  p.textContent = text;
  return p;
}

function resultRow(r) {
  const row = document.createElement('div');
  row.className = 'agent-mcp-row';
  const mark = document.createElement('span');
  mark.className = r.ok ? 'agent-mcp-mark ok' : 'agent-mcp-mark err';
  mark.textContent = r.mark;
  const name = document.createElement('code');
  name.textContent = r.name;
  const detail = document.createElement('span');
  detail.className = 'agent-mcp-detail';
  detail.textContent = r.detail;
  row.append(mark, name, detail);
  return row;
}

function testServers() {
  const button = $('agent-mcp-test-btn');
  const area = $('agent-mcp-test-results');
  return testMcpServers({
    invoke,
    ui: {
      setButton: (disabled, text) => {
        if (!button) return;
        button.disabled = disabled;
        button.textContent = text;
      },
      showHint: (text) => area?.replaceChildren(hintLine(text)),
      showRows: (rows) => area?.replaceChildren(...rows.map(resultRow)),
    },
  });
}

// ---- start -------------------------------------------------------------------

function refreshAll() {
  refreshAgentSettings();
  readAgentBackend();
}

export function startAgentSettings() {
  const form = $('agent-form');
  if (!form) return;
  document.body.setAttribute('data-agent-backend', state.backend);

  $('agent-backend-radios')?.addEventListener('change', (e) => {
    const radio = e.target;
    if (radio instanceof HTMLInputElement && radio.name === 'agent-backend' && radio.checked) {
      saveBackend(radio.value);
    }
  });
  for (const id of LOCAL_FIELDS) {
    $(id)?.addEventListener('change', () => { saveBackend(state.backend); });
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    // Enter in a local-adapter field saves that field through its change
    // event; it must not also restart the in-VM agent.
    if ($('claude-code-fields')?.contains(document.activeElement)) return;
    applySettings();
  });

  const provider = $('agent-provider');
  provider?.addEventListener('change', () => {
    providerChanged({
      invoke,
      selectedProvider: () => provider.value,
      setPlaceholder: (text) => { const m = $('agent-model'); if (m) m.placeholder = text; },
    });
  });

  const key = $('agent-api-key');
  const toggle = $('agent-api-key-toggle');
  toggle?.addEventListener('click', () => {
    if (!key) return;
    const plain = key.type === 'password';
    key.type = plain ? 'text' : 'password';
    toggle.textContent = plain ? 'Hide' : 'Show';
  });

  const mcp = $('lunaric-mcp-enabled');
  mcp?.addEventListener('change', () => { showLocalPathRow(mcp.checked); });

  $('agent-mcp-test-btn')?.addEventListener('click', () => { testServers(); });

  document.querySelector('.nav-row[data-pane="settings"]')?.addEventListener('click', () => {
    track(EVENTS.viewed, { agent_backend: state.backend });
    refreshAll();
  });
  refreshAll();
}
