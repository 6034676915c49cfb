// Keyboard shortcuts on the page: the stored table, the key handler that
// runs them, and the Settings rows that record and reset them.
import {
  SHORTCUTS_KEY, SHORTCUT_ACTIONS, conflictingActions, defaultShortcut, findShortcutAction,
  isTypingTarget, parseShortcuts, recordKeyPress, serializeShortcuts, shortcutLabel, triggerShortcut,
} from './shortcuts.js';
import { $, storageGet, storageSet } from './page-api.js';
import { isMac } from './platform.js';
import { viewHooks } from './views.js';

let shortcutTable = parseShortcuts(null);
let recordingAction = null;
let recordListener = null;

function saveShortcuts() {
  storageSet(SHORTCUTS_KEY, serializeShortcuts(shortcutTable));
}

export function runShortcutAction(action) {
  return triggerShortcut(action, viewHooks);
}

function stopRecording() {
  if (recordListener) window.removeEventListener('keydown', recordListener, true);
  recordListener = null;
  recordingAction = null;
  renderShortcutRows();
}

function startRecording(action, button) {
  if (recordingAction !== null) return;
  recordingAction = action;
  button.classList.add('recording');
  button.textContent = 'Press keys…';
  recordListener = (e) => {
    e.preventDefault();
    e.stopPropagation();
    const step = recordKeyPress(e, isMac);
    if (step.kind === 'ignore') return;
    if (step.kind === 'hold') {
      button.textContent = step.text;
      return;
    }
    if (step.kind === 'set') {
      shortcutTable[action] = step.shortcut;
      saveShortcuts();
    }
    stopRecording();
  };
  window.addEventListener('keydown', recordListener, true);
}

export function renderShortcutRows() {
  const host = $('settings-shortcuts');
  if (!host) return;
  const conflicts = conflictingActions(shortcutTable);
  host.replaceChildren();
  for (const a of SHORTCUT_ACTIONS) {
    const row = document.createElement('div');
    row.className = 'shortcut-row';
    row.dataset.action = a.id;
    const label = document.createElement('span');
    label.className = 'shortcut-label';
    label.textContent = a.label;
    row.append(label);
    if (conflicts.has(a.id)) {
      const note = document.createElement('span');
      note.className = 'shortcut-conflict';
      note.textContent = 'conflict';
      row.append(note);
    }
    const spacer = document.createElement('span');
    spacer.className = 'flex';
    const record = document.createElement('button');
    record.className = 'btn shortcut-record';
    if (conflicts.has(a.id)) record.classList.add('conflict');
    record.textContent = shortcutLabel(shortcutTable[a.id], isMac);
    record.addEventListener('click', () => startRecording(a.id, record));
    const reset = document.createElement('button');
    reset.className = 'icon-btn shortcut-reset';
    reset.textContent = '↺';
    reset.title = 'Reset to default';
    reset.addEventListener('click', () => {
      shortcutTable[a.id] = defaultShortcut(a.id);
      saveShortcuts();
      renderShortcutRows();
    });
    row.append(spacer, record, reset);
    host.append(row);
  }
}

export function startShortcuts() {
  shortcutTable = parseShortcuts(storageGet(SHORTCUTS_KEY));
  window.addEventListener('keydown', (e) => {
    if (recordingAction !== null || isTypingTarget(e.target)) return;
    const action = findShortcutAction(shortcutTable, e);
    if (!action) return;
    e.preventDefault();
    runShortcutAction(action);
  });
  renderShortcutRows();
}
