// The Settings pane's Terminal app, Filesystem paths, CLI binary, CLI
// environment overrides and MCP host server cards. The rules live in
// settings-model.js and settings-flows.js; this module only moves them in
// and out of the page.
import { $, invoke, pageApi } from './page-api.js';
import { cardError } from './settings-errors.js';
import {
  CLI_OVERRIDES, PATH_ROWS, READ_ONLY_PATHS, cliSourceLabel, pathRowView, readOnlyValue, terminalEntries,
  terminalSourceLine,
} from './settings-model.js';
import {
  choosePath, createBinaryField, createCliOverrides, createTerminalList, resetPath, setTerminal,
} from './settings-flows.js';

const terminals = createTerminalList({
  invoke,
  logError: (err) => console.error('[settings] list_terminals failed', err),
});
const overrides = createCliOverrides({ invoke, showActionError: cardError('settings-cli-overrides-card') });
const pathsError = cardError('settings-paths-card');
const terminalError = cardError('settings-terminal-card');
const binary = createBinaryField({
  invoke,
  ui: {
    setText: (t) => { const f = $('settings-cli-binary'); if (f) f.value = t; },
    focus: () => $('settings-cli-binary')?.focus(),
    setClear: (on) => { const b = $('settings-cli-binary-clear'); if (b) b.disabled = !on; },
    setStatus: (text, tone) => {
      const s = $('settings-cli-binary-status');
      if (!s) return;
      s.textContent = text;
      s.className = `settings-status${tone ? ` ${tone}` : ''}`;
    },
  },
});

const focused = (el) => Boolean(el) && document.activeElement === el;

function setValue(el, v) {
  if (!el) return;
  el.textContent = v.text;
  el.classList.toggle('empty', v.empty);
}

function openFolderDialog(options) {
  const api = pageApi();
  if (!api || !api.dialog || typeof api.dialog.open !== 'function') return Promise.reject('folder dialog unavailable');
  return api.dialog.open(options);
}

// ---- render ------------------------------------------------------------------

export function renderPathRows(paths) {
  for (const row of PATH_ROWS) {
    const v = pathRowView(paths[row.field], row.hint);
    setValue($(`settings-${row.id}`), v);
    const reset = $(`settings-${row.id}-reset`);
    if (reset) reset.hidden = !v.canReset;
  }
}

export async function renderTerminalCard(paths) {
  const list = await terminals();
  const select = $('settings-terminal-select');
  if (select) {
    select.replaceChildren(...terminalEntries(list).map((e) => {
      const o = document.createElement('option');
      o.value = e.value;
      o.textContent = e.text;
      if (e.disabled) o.disabled = true;
      return o;
    }));
    const preferred = paths.preferred_terminal_bundle_path;
    // A preference that names no listed terminal leaves nothing selected.
    if (preferred) select.value = preferred;
    else select.selectedIndex = 0;
  }
  const source = $('settings-terminal-source');
  if (source) source.textContent = terminalSourceLine(paths.preferred_terminal_bundle_path, list);
}

export function renderCliOverrides(cli) {
  for (const o of CLI_OVERRIDES) {
    const field = $(`settings-cli-${o.key}`);
    if (!field) continue;
    if (!focused(field)) field.value = typeof cli[o.field] === 'string' ? cli[o.field] : '';
    const clear = $(`settings-cli-${o.key}-clear`);
    if (clear) clear.disabled = field.value === '';
  }
}

export function renderCliBinary(cli) {
  binary.render(cli.binary_override, focused($('settings-cli-binary')));
}

export function renderReadOnlyPaths(paths) {
  for (const row of READ_ONLY_PATHS) setValue($(row.id), readOnlyValue(paths[row.field], { count: row.count }));
}

export function renderMcp(mcp) {
  setValue($('settings-mcp-url'), readOnlyValue(mcp.url));
  setValue($('settings-mcp-port'), readOnlyValue(mcp.port));
}

// ---- start -------------------------------------------------------------------

function buildOverrideRows() {
  const host = $('settings-cli-overrides');
  if (!host) return;
  host.replaceChildren(...CLI_OVERRIDES.map((o) => {
    const row = document.createElement('div');
    row.className = 'settings-field-row';
    const label = document.createElement('label');
    label.className = 'settings-field-label';
    label.htmlFor = `settings-cli-${o.key}`;
    const name = document.createElement('span');
    name.textContent = o.label;
    const env = document.createElement('code');
    env.textContent = o.env;
    label.append(name, env);
    const field = document.createElement('input');
    field.type = 'text';
    field.id = `settings-cli-${o.key}`;
    field.className = 'text-input';
    field.placeholder = o.placeholder;
    field.autocomplete = 'off';
    field.spellcheck = false;
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.id = `settings-cli-${o.key}-clear`;
    clear.className = 'btn';
    clear.textContent = 'Clear';
    clear.disabled = true;
    field.addEventListener('input', () => { clear.disabled = !overrides.input(o.key, field.value); });
    clear.addEventListener('click', () => {
      field.value = '';
      clear.disabled = true;
      overrides.clear(o.key);
    });
    const line = document.createElement('div');
    line.className = 'settings-input-line';
    line.append(field, clear);
    row.append(label, line);
    return row;
  }));
}

function loadCliSource() {
  const label = $('settings-cli-source');
  if (!label) return;
  invoke('get_update_status').then(
    (status) => { label.textContent = cliSourceLabel(status); },
    () => { label.textContent = '(unknown)'; },
  );
}

export function startSettingsCards({ refresh }) {
  for (const row of PATH_ROWS) {
    $(`settings-${row.id}-choose`)?.addEventListener('click', () => {
      choosePath({ open: openFolderDialog, invoke, row, refresh, showActionError: pathsError });
    });
    $(`settings-${row.id}-reset`)?.addEventListener('click', () => {
      resetPath({ invoke, row, refresh, showActionError: pathsError });
    });
  }

  const select = $('settings-terminal-select');
  select?.addEventListener('change', () => {
    setTerminal({ invoke, value: select.value, refresh, showActionError: terminalError });
  });

  const field = $('settings-cli-binary');
  field?.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    binary.enter(field.value);
  });
  field?.addEventListener('input', () => { binary.input(field.value); });
  field?.addEventListener('blur', () => { binary.blur(field.value); });
  const clear = $('settings-cli-binary-clear');
  // Pressing Clear keeps the focus in the field, so leaving the field does
  // not save the text that Clear is about to drop.
  clear?.addEventListener('mousedown', (e) => e.preventDefault());
  clear?.addEventListener('click', () => { binary.clear(); });

  buildOverrideRows();
  loadCliSource();
}
