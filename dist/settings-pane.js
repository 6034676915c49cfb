// The Settings pane: reads the settings view and renders every card from
// it. The read runs when the page loads, on each click of the sidebar's
// Settings row, and after a path, terminal, disk-growth or /var-reset
// change. The Agent card reads its own commands when the page loads and on
// each click of the Settings row.
import { $, invoke } from './page-api.js';
import { createRefresher } from './settings-flows.js';
import { setSettingsRefresh } from './settings-errors.js';
import { startAgentSettings } from './agent-settings-card.js';
import { renderVmSettings, startVmSettings } from './settings-vm.js';
import {
  renderCliBinary, renderCliOverrides, renderMcp, renderPathRows, renderReadOnlyPaths, renderTerminalCard,
  startSettingsCards,
} from './settings-cards.js';

// Renders one settings view, card by card.
export function renderSettings(view) {
  const v = view && typeof view === 'object' ? view : {};
  const paths = v.paths || {};
  const cli = v.cli_overrides || {};
  renderVmSettings(v.vm);
  renderPathRows(paths);
  renderTerminalCard(paths).catch((err) => console.error('[settings] terminal card failed', err));
  renderCliOverrides(cli);
  renderCliBinary(cli);
  renderReadOnlyPaths(paths);
  renderMcp(v.mcp || {});
}

export const refreshSettings = createRefresher({
  load: () => invoke('get_settings_view'),
  render: renderSettings,
  onError: (err) => console.error('settings load failed', err),
});

function startSettings() {
  if (!$('pane-settings')) return;
  setSettingsRefresh(refreshSettings);
  startVmSettings({ refresh: refreshSettings });
  startSettingsCards({ refresh: refreshSettings });
  startAgentSettings();
  document.querySelector('.nav-row[data-pane="settings"]')?.addEventListener('click', () => { refreshSettings(); });
  refreshSettings();
}

startSettings();
