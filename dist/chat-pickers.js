// What the chat page's pickers show and decide, apart from the elements:
// the slash-command palette over the input, the model list, the past
// sessions list, the scheduled follow-up pills and their time texts.

// The in-VM agent's own commands, offered until the agent announces its list.
export const FALLBACK_SLASH_COMMANDS = Object.freeze([
  { name: '/status', description: 'Show current provider and model status.' },
  { name: '/usage', description: 'Show token usage for this session.' },
  { name: '/skills', description: 'List installed skills.' },
  { name: '/reload-skills', description: 'Reload skills from disk.' },
  { name: '/archive', description: 'Archive the current session transcript.' },
  { name: '/clear', description: 'Clear session state (keeps scheduled tasks).' },
  { name: '/reset', description: 'Clear session state and chat history.' },
  { name: '/stop', description: 'Cancel the active run for this session.' },
  { name: '/rewind', description: 'Rewind history N turns.' },
  { name: '/user', description: 'Show or set the per-chat USER.md model.' },
  { name: '/providers', description: 'List configured providers.' },
  { name: '/provider', description: 'Inspect or switch the current provider.' },
  { name: '/models', description: 'List configured models.' },
  { name: '/model', description: 'Inspect or switch the current model.' },
].map((c) => Object.freeze(c)));

// The agent's command list as the palette keeps it: names trimmed and led by
// "/", blank and repeated names dropped (the first one wins), descriptions
// texts. Anything that is not a list gives an empty one.
export function normalizeCommands(list) {
  const out = [];
  const seen = new Set();
  if (!Array.isArray(list)) return out;
  for (const entry of list) {
    if (!entry || typeof entry.name !== 'string') continue;
    let name = entry.name.trim();
    if (!name) continue;
    if (!name.startsWith('/')) name = `/${name}`;
    if (seen.has(name)) continue;
    seen.add(name);
    out.push({ name, description: typeof entry.description === 'string' ? entry.description : '' });
  }
  return out;
}

// The commands the input's text calls up, in list order: empty when the
// input does not begin with "/" (the palette closes then).
export function matchSlashCommands(input, commands) {
  const text = String(input ?? '');
  if (!text.startsWith('/') || !Array.isArray(commands) || !commands.length) return [];
  const head = text.split(/\s/, 1)[0].toLowerCase();
  return commands.filter((c) => c.name.toLowerCase().startsWith(head));
}

// What a key does while the palette is open, or null when the input keeps it:
//   { move: index }        highlight another row
//   { submit: true }       close the palette and send the input
//   { complete: command }  complete the input to a command
//   { close: true }        close the palette
export function paletteKeyAction(key, { input, matches, index }) {
  if (key.ctrlKey || key.metaKey || key.altKey || key.isComposing || !matches.length) return null;
  const n = matches.length;
  switch (key.key) {
    case 'ArrowDown': return { move: (index + 1) % n };
    case 'ArrowUp': return { move: (index - 1 + n) % n };
    case 'Escape': return { close: true };
    case 'Tab':
    case 'Enter': {
      if (key.key === 'Enter' && key.shiftKey) return null;
      const command = matches[Math.min(Math.max(index, 0), n - 1)];
      if (key.key === 'Enter' && String(input).trim() === command.name) return { submit: true };
      return { complete: command };
    }
    default: return null;
  }
}

// The input once `name` replaces its first word; one blank follows when
// nothing else does, so that arguments can be typed at once.
export function applyCompletion(input, name) {
  const text = String(input ?? '');
  const m = /^\S*/.exec(text);
  const rest = text.slice(m[0].length);
  return rest ? name + rest : `${name} `;
}

// Where the palette goes: over the input, as wide as it, growing upwards
// from 4 px above its top, at most as high as the room above it allows.
export function palettePlacement(inputRect, windowHeight) {
  return {
    left: inputRect.left,
    width: inputRect.width,
    bottom: windowHeight - inputRect.top + 4,
    maxHeight: Math.max(120, inputRect.top - 12),
  };
}

// The rows of the model popover for the last announced provider, model and
// model list. Each row: { text, model, current, pickable, kind } with kind
// "empty", "custom" or "model".
export function modelRows({ provider, model, models }) {
  const list = Array.isArray(models) ? models : [];
  const current = model || '';
  const title = provider || '—';
  if (!list.length) {
    return { title, rows: [{ kind: 'empty', text: 'No curated models for this provider.', pickable: false, current: false }] };
  }
  const rows = [];
  if (current && !list.includes(current)) {
    rows.push({ kind: 'custom', text: `${current}  (custom)`, model: current, pickable: false, current: true });
  }
  for (const m of list) rows.push({ kind: 'model', text: m, model: m, pickable: true, current: m === current });
  return { title, rows };
}

// The message a click on model row `row` sends, or null (the current model
// and rows that cannot be picked send nothing).
export function modelPickMessage(row, currentModel) {
  if (!row || !row.pickable || row.model === (currentModel || '')) return null;
  return { type: 'selectModel', model: row.model };
}

const PREVIEW_MAX = 64;

// The rows of the past-sessions list, from the result of list_chat_sessions.
// Each: { current, first, firstTitle, when, whenTitle, label, sessionKey }.
export function sessionRows(view, now = Date.now()) {
  const sessions = view && Array.isArray(view.sessions) ? view.sessions : [];
  const active = view && typeof view.active_label === 'string' && view.active_label ? view.active_label : null;
  return sessions.map((s) => {
    const label = typeof s.label === 'string' ? s.label : '';
    const sessionKey = typeof s.session_key === 'string' ? s.session_key : '';
    const current = active !== null && label === active;
    const preview = typeof s.last_message_preview === 'string' ? s.last_message_preview.trim() : '';
    const id = label || sessionKey;
    let first = preview
      ? (preview.length > PREVIEW_MAX ? `${preview.slice(0, PREVIEW_MAX)}…` : preview)
      : id.slice(0, 8);
    if (current) first += ' · current';
    const time = typeof s.last_message_time === 'string' ? s.last_message_time : '';
    return { current, first, firstTitle: id, when: relativeTime(time, now), whenTitle: time, label, sessionKey };
  });
}

// The message a click on a session row sends, or null for the current one.
export function sessionPickMessage(row) {
  return row && !row.current ? { type: 'switchSession', label: row.label } : null;
}

// The text the sessions list shows for a failed refresh.
export function sessionsErrorText(err) {
  const text = typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : String(err);
  return `Error: ${text.slice(0, 200)}`;
}

function parseTime(text) {
  if (typeof text !== 'string' || !text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// "12s ago", "5m ago", "3h ago", "2d ago", then the short month and the day
// in the user's locale; "" for an empty or unreadable time. Each unit is
// rounded from the previous one.
export function relativeTime(text, now = Date.now(), locale = undefined) {
  const at = parseTime(text);
  if (at === null) return '';
  const s = Math.round((now - at) / 1000);
  if (s < 60) return `${s}s ago`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.round(h / 24);
  if (d < 7) return `${d}d ago`;
  return new Date(at).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

const pad2 = (n) => String(n).padStart(2, '0');
const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// When a follow-up fires, in local time: "at 09:05" today, "tomorrow 18:43",
// else "3/4 10:00" (month/day); "" for an empty or unreadable time.
export function formatFiresAt(text, now = new Date()) {
  const at = parseTime(text);
  if (at === null) return '';
  const when = new Date(at);
  const hhmm = `${pad2(when.getHours())}:${pad2(when.getMinutes())}`;
  if (sameDay(when, now)) return `at ${hhmm}`;
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  if (sameDay(when, tomorrow)) return `tomorrow ${hhmm}`;
  return `${when.getMonth() + 1}/${when.getDate()} ${hhmm}`;
}

// The chat id of the active session in a list_chat_sessions result, or null.
export function activeChatId(view) {
  if (!view || typeof view.active_label !== 'string' || !Array.isArray(view.sessions)) return null;
  const s = view.sessions.find((x) => x && x.label === view.active_label);
  return s && s.chat_id !== undefined && s.chat_id !== null ? s.chat_id : null;
}

// The follow-ups of a list_scheduled_tasks result.
export function followupsFromTasks(tasks) {
  if (!Array.isArray(tasks)) return [];
  return tasks.filter((t) => t && typeof t === 'object').map((t) => ({
    task_id: String(t.id),
    description: typeof t.prompt === 'string' ? t.prompt.slice(0, 80) : '',
    fires_at: typeof t.next_run === 'string' ? t.next_run : null,
  }));
}

// A follow-up list handed over as JSON text; anything but an array is empty.
export function parseFollowups(text) {
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.filter((f) => f && typeof f === 'object') : [];
  } catch {
    return [];
  }
}

// What one follow-up pill shows.
export function followupPill(f, now = new Date()) {
  const description = typeof f.description === 'string' ? f.description : '';
  return {
    id: String(f.task_id),
    text: description || '(scheduled)',
    title: description,
    when: formatFiresAt(f.fires_at, now),
    cancel: { type: 'cancel-followup', taskId: String(f.task_id) },
  };
}
