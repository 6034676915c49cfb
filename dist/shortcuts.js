// Configurable keyboard shortcuts: the table, its storage form, matching,
// labels, conflicts, recording and what each action does.

export const SHORTCUTS_KEY = 'lunaric.shortcuts';

// In table order, which is also the order of matching and of the rows.
export const SHORTCUT_ACTIONS = Object.freeze([
  Object.freeze({ id: 'install', label: 'Install', key: 'i' }),
  Object.freeze({ id: 'build', label: 'Build', key: 'b' }),
  Object.freeze({ id: 'provision', label: 'Provision', key: 'p' }),
  Object.freeze({ id: 'deploy', label: 'Deploy', key: 'd' }),
  Object.freeze({ id: 'explore', label: 'Search packages', key: 'e' }),
]);

export function defaultShortcut(id) {
  const action = SHORTCUT_ACTIONS.find((a) => a.id === id);
  return action ? { mod: true, shift: false, alt: false, key: action.key } : null;
}

export function defaultShortcuts() {
  const table = {};
  for (const a of SHORTCUT_ACTIONS) table[a.id] = defaultShortcut(a.id);
  return table;
}

// The table from its stored text: a stored entry is taken as it is, a
// missing one is the default; text that is not JSON gives all defaults.
export function parseShortcuts(text) {
  let stored;
  try {
    stored = JSON.parse(text == null ? '{}' : text);
  } catch {
    return defaultShortcuts();
  }
  if (stored === null || typeof stored !== 'object') stored = {};
  const table = {};
  for (const a of SHORTCUT_ACTIONS) {
    table[a.id] = Object.prototype.hasOwnProperty.call(stored, a.id) ? stored[a.id] : defaultShortcut(a.id);
  }
  return table;
}

export function serializeShortcuts(table) {
  return JSON.stringify(table);
}

export function matchesShortcut(shortcut, event) {
  if (!shortcut || !shortcut.key) return false;
  const mod = Boolean(event.ctrlKey || event.metaKey);
  if (Boolean(shortcut.mod) !== mod) return false;
  if (Boolean(shortcut.shift) !== Boolean(event.shiftKey)) return false;
  if (Boolean(shortcut.alt) !== Boolean(event.altKey)) return false;
  return String(event.key || '').toLowerCase() === String(shortcut.key).toLowerCase();
}

// The first action in table order whose shortcut the event matches, or null.
export function findShortcutAction(table, event) {
  for (const a of SHORTCUT_ACTIONS) {
    if (matchesShortcut(table[a.id], event)) return a.id;
  }
  return null;
}

// Typing targets never fire shortcuts.
export function isTypingTarget(target) {
  if (!target) return false;
  const tag = String(target.tagName || '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable === true;
}

// "MSA+key" for the modifiers held, or null for a shortcut without a key.
export function comboText(shortcut) {
  if (!shortcut || !shortcut.key) return null;
  return `${shortcut.mod ? 'M' : ''}${shortcut.shift ? 'S' : ''}${shortcut.alt ? 'A' : ''}+${String(shortcut.key).toLowerCase()}`;
}

// The ids of the actions that share their combination with another action.
export function conflictingActions(table) {
  const byCombo = new Map();
  for (const a of SHORTCUT_ACTIONS) {
    const combo = comboText(table[a.id]);
    if (combo === null) continue;
    if (!byCombo.has(combo)) byCombo.set(combo, []);
    byCombo.get(combo).push(a.id);
  }
  const out = new Set();
  for (const ids of byCombo.values()) if (ids.length > 1) ids.forEach((id) => out.add(id));
  return out;
}

export function isMacPlatform(platform) {
  return /mac/i.test(String(platform || ''));
}

export function shortcutLabel(shortcut, mac = false) {
  if (!shortcut || !shortcut.key) return 'None';
  const key = String(shortcut.key);
  const shown = key.length === 1 ? key.toUpperCase() : key;
  if (mac) return `${shortcut.mod ? '⌘' : ''}${shortcut.alt ? '⌥' : ''}${shortcut.shift ? '⇧' : ''}${shown}`;
  const parts = [];
  if (shortcut.mod) parts.push('Ctrl');
  if (shortcut.alt) parts.push('Alt');
  if (shortcut.shift) parts.push('Shift');
  parts.push(shown);
  return parts.join('+');
}

const LONE_MODIFIERS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'OS', 'CapsLock', 'Dead']);

// What one key press does to a recording: {kind: "cancel"} ends it without
// change, {kind: "ignore"} waits on, {kind: "hold", text} asks for the
// modifier and waits on, {kind: "set", shortcut} ends it with a new one.
export function recordKeyPress(event, mac = false) {
  if (event.key === 'Escape') return { kind: 'cancel' };
  if (LONE_MODIFIERS.has(event.key)) return { kind: 'ignore' };
  if (!(event.ctrlKey || event.metaKey)) return { kind: 'hold', text: mac ? 'Hold ⌘…' : 'Hold Ctrl…' };
  return {
    kind: 'set',
    shortcut: { mod: true, shift: Boolean(event.shiftKey), alt: Boolean(event.altKey), key: String(event.key).toLowerCase() },
  };
}

// A hook of the views registry may be a function or a plain value.
function hookValue(hooks, name) {
  const h = hooks && hooks[name];
  return typeof h === 'function' ? h() : h;
}

function hookCall(hooks, name, ...args) {
  const h = hooks && hooks[name];
  if (typeof h !== 'function') return false;
  h(...args);
  return true;
}

// Runs an action against the functions the views registered; answers what
// it did ("opened", "closed", "toggled") or null when it did nothing.
export function triggerShortcut(action, hooks) {
  if (action === 'explore') {
    if (hookValue(hooks, 'exploreSectionExpanded')) {
      return hookCall(hooks, 'closeExploreModal') ? 'closed' : null;
    }
    return hookCall(hooks, 'openExploreModal') ? 'opened' : null;
  }
  if (!SHORTCUT_ACTIONS.some((a) => a.id === action)) return null;
  const project = hookValue(hooks, 'activeProject');
  if (!project) return null;
  if (hookValue(hooks, 'isFleetActive')) return null;
  if (action === 'deploy') return hookCall(hooks, 'toggleDeployDrawer', project) ? 'toggled' : null;
  return hookCall(hooks, 'toggleStepDrawer', action, project) ? 'toggled' : null;
}
