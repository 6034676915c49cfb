// The Agent card's actions: which commands run, in what order, and what
// they leave in the card. No DOM here: each flow takes the page's `invoke`
// and the callbacks that write into the page, so the rules run without a
// window.
import { localTimeOfDay } from './page-text.js';
import { errorText } from './settings-model.js';
import {
  EVENTS, TEXT, agentSettingsArgs, backendSettingsArgs, mcpResultRows, providerChangePlaceholder,
} from './agent-settings-model.js';

// The adapters, the backend settings and the runtime status, asked for at
// once. Rejects when the adapters or the settings cannot be read; a status
// that cannot be read counts as no status.
export async function loadAgentBackend(invoke) {
  const [adapters, settings, status] = await Promise.all([
    invoke('list_agent_adapters'),
    invoke('get_agent_backend_settings'),
    Promise.resolve(invoke('get_agent_runtime_status')).catch(() => null),
  ]);
  return { adapters, settings, status };
}

// Saves the four local-adapter fields as the only entry of backend `id`,
// then hands `id` to `onSaved` (which shows it and reads the backend part
// again). A failure only warns; the page keeps the user's choice.
export async function commitAgentBackend({ invoke, id, fields, onSaved, warn }) {
  try {
    await invoke('set_agent_backend_settings', backendSettingsArgs(id, fields));
  } catch (err) {
    warn('agent backend save failed', err);
    return false;
  }
  await onSaved(id);
  return true;
}

// "Apply & restart". `ui`: setBusy(on), setStatus(text, tone) with tone ""
// (neutral), "ok" or "err", render(view). `analytics`: track(name, props),
// register(props), scrub(text), settingsProps(settings).
export async function applyAgentSettings({ invoke, fields, backend, ui, analytics, now = () => new Date() }) {
  ui.setBusy(true);
  ui.setStatus(TEXT.applying, '');
  const args = agentSettingsArgs(fields);
  try {
    let view;
    try {
      view = await invoke('set_agent_settings', args);
    } catch (err) {
      const text = errorText(err);
      analytics.track(EVENTS.error, { agent_backend: backend, error: analytics.scrub(text) });
      ui.setStatus(`Failed: ${text}`, 'err');
      return false;
    }
    ui.render(view);
    const stored = view && typeof view.settings === 'object' && view.settings ? view.settings : args.settings;
    const props = analytics.settingsProps(stored);
    analytics.track(EVENTS.saved, { ...props, agent_backend: backend });
    if (props) analytics.register(props);
    ui.setStatus(`Applied at ${localTimeOfDay(now())}`, 'ok');
    return true;
  } finally {
    ui.setBusy(false);
  }
}

// "Test connection". `ui`: setButton(disabled, text), showHint(text),
// showRows(rows of mcpResultRows).
export async function testMcpServers({ invoke, ui }) {
  ui.setButton(true, TEXT.testing);
  ui.showHint(TEXT.testingHint);
  try {
    ui.showRows(mcpResultRows(await invoke('test_agent_mcp_servers')));
  } catch (err) {
    ui.showHint(errorText(err));
  } finally {
    ui.setButton(false, TEXT.testButton);
  }
}

// After the provider select changed: the model placeholder from a fresh
// settings view, for the provider selected when it answers. A failed read
// changes nothing.
export async function providerChanged({ invoke, selectedProvider, setPlaceholder }) {
  let view;
  try {
    view = await invoke('get_agent_settings');
  } catch {
    return;
  }
  setPlaceholder(providerChangePlaceholder(view, selectedProvider()));
}
