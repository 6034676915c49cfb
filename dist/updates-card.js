// The Settings pane's Updates card: one row per component (the CLI, the VM
// image, the application) with its versions, a badge and, when there is
// something to do, a button that starts the update; the last-checked line;
// "Check now"; and the dot on the sidebar's Settings row while an update is
// on offer. It is drawn from every update snapshot the back end sends.
import { $, invoke, listen } from './page-api.js';
import { registerViewHooks } from './views.js';
import { hasUpdates, lastCheckedText, updateRows } from './updates-model.js';
import { restoreRowOutput, startApplyUpdate } from './update-runs.js';

const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};

function rowElement(row) {
  const wrap = el('div', `update-row is-${row.look}`);
  wrap.dataset.component = row.component;
  const main = el('div', 'update-row-main');
  const action = el('span', 'update-action');
  if (row.button) {
    const button = el('button', 'btn update-btn', row.button);
    button.type = 'button';
    if (row.look === 'available') button.classList.add('primary');
    button.addEventListener('click', () => { startApplyUpdate(row.component); });
    action.append(button);
  }
  main.append(
    el('span', 'update-name', row.name),
    el('span', 'update-versions', row.versions),
    el('span', `update-badge is-${row.look}`, row.badge),
    action,
  );
  wrap.append(main);
  if (row.message) wrap.append(el('div', 'update-error-banner', row.message));
  const output = el('div', 'update-output');
  output.hidden = true;
  wrap.append(output);
  return wrap;
}

// Redraws the card from an update snapshot; nothing happens without one.
export function renderUpdates(snap) {
  if (!snap || typeof snap !== 'object') return;
  const rows = updateRows(snap);
  const host = $('updates-rows');
  if (host) {
    host.replaceChildren(...rows.map(rowElement));
    for (const row of rows) restoreRowOutput(row.component);
  }
  const checked = $('updates-last-checked');
  if (checked) checked.textContent = lastCheckedText(snap);
  document.querySelector('.nav-row[data-pane="settings"]')?.classList.toggle('has-updates', hasUpdates(snap));
}

export async function refreshUpdatesSnapshot() {
  try {
    renderUpdates(await invoke('get_update_status'));
  } catch (err) {
    console.error('[updates] get_update_status failed:', err);
  }
}

async function checkNow(button) {
  button.disabled = true;
  button.textContent = 'Checking\u2026';
  try {
    renderUpdates(await invoke('refresh_updates'));
  } catch (err) {
    console.error('[updates] refresh_updates failed:', err);
  } finally {
    button.textContent = 'Check now';
    button.disabled = false;
  }
}

function startUpdatesCard() {
  const refresh = $('updates-refresh');
  refresh?.addEventListener('click', () => checkNow(refresh));
  registerViewHooks({ renderUpdates, refreshUpdatesSnapshot, startApplyUpdate });
  listen('updates-snapshot', (e) => renderUpdates(e && e.payload));
  refreshUpdatesSnapshot();
}

startUpdatesCard();
