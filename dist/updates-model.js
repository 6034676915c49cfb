// The Updates card's rules, apart from the page: the rows an update snapshot
// gives, the sidebar dot, the last-checked line, and how the lines and
// progress events of an update run read in the run's output.
import { localTimeOfDay } from './page-text.js';

const COMPONENTS = [
  { component: 'cli', name: 'lunaric-cli' },
  { component: 'vm', name: 'Lunaric VM' },
  { component: 'desktop', name: 'Lunaric Desktop' },
];

const installKind = (snap) => (snap && snap.cli_install && typeof snap.cli_install === 'object' ? snap.cli_install.kind : undefined);

// One row of the card for `status` of `component`: the versions text, the
// badge (with its look), the button label or null, and the error message
// for the banner under the row (null when there is none).
export function rowView(component, status, cliInstallKind) {
  const s = status && typeof status === 'object' ? status : {};
  switch (s.kind) {
    case 'up_to_date':
      return { versions: String(s.version ?? ''), badge: 'Up to date', look: 'ok', button: null, message: null };
    case 'update_available': {
      const installed = s.installed === null || s.installed === undefined ? '\u2014' : String(s.installed);
      const button = component === 'cli' && cliInstallKind === 'homebrew' ? 'Show command' : 'Update';
      return { versions: `${installed} \u2192 ${String(s.latest ?? '')}`, badge: 'Update', look: 'available', button, message: null };
    }
    case 'error': {
      const message = typeof s.message === 'string' && s.message !== '' ? s.message : null;
      return { versions: '\u2014', badge: 'Error', look: 'error', button: 'Retry', message };
    }
    default:
      return { versions: 'Checking\u2026', badge: 'Pending', look: 'pending', button: null, message: null };
  }
}

// The card's rows in order; the CLI that ships with the application has no
// row of its own (it is updated with the application).
export function updateRows(snap) {
  const s = snap && typeof snap === 'object' ? snap : {};
  const kind = installKind(s);
  return COMPONENTS
    .filter(({ component }) => !(component === 'cli' && kind === 'bundled'))
    .map(({ component, name }) => ({ component, name, ...rowView(component, s[component], kind) }));
}

// Whether the sidebar's Settings row carries the update dot.
export function hasUpdates(snap) {
  if (!snap || typeof snap !== 'object') return false;
  return ['cli', 'vm', 'desktop'].some((c) => snap[c] && snap[c].kind === 'update_available');
}

export function lastCheckedText(snap) {
  const at = snap && typeof snap === 'object' ? snap.last_checked_at : undefined;
  return at ? `Last checked ${localTimeOfDay(at)}` : 'Not yet checked.';
}

// A byte count as the output shows it; no value gives "".
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  const KiB = 1024;
  if (bytes < KiB) return `${bytes} B`;
  if (bytes < KiB ** 2) return `${(bytes / KiB).toFixed(1)} KiB`;
  if (bytes < KiB ** 3) return `${(bytes / KiB ** 2).toFixed(1)} MiB`;
  return `${(bytes / KiB ** 3).toFixed(2)} GiB`;
}

const DOWNLOAD_EVENTS = new Set(['download_started', 'download_progress', 'download_completed']);
const text = (v) => (v === undefined || v === null ? '' : String(v));

function validCounter(index, count) {
  return Number.isInteger(index) && Number.isInteger(count) && count >= 1 && index >= 1 && index <= count;
}

// The output line of one parsed JSON value, or null for none.
function lineForValue(value) {
  if (value === null || typeof value !== 'object') return null;
  if (Array.isArray(value)) return { text: JSON.stringify(value), kind: 'plain' };
  switch (value.event) {
    case 'step':
      return { text: `\u2192 ${text(value.message)}`, kind: 'step' };
    case 'download_started': {
      const counter = validCounter(value.index, value.total) ? ` [${value.index}/${value.total}]` : '';
      return { text: `\u2193${counter} ${text(value.file)} (${formatSize(value.size)})`, kind: 'plain' };
    }
    case 'download_completed':
      return { text: `\u2713 ${text(value.file)}`, kind: 'complete' };
    case 'download_progress':
      return null;
    case 'completed':
      return { text: `\u2713 updated to ${text(value.version)}`, kind: 'complete' };
    case 'error':
      return { text: `! ${value.message === undefined || value.message === null || value.message === '' ? 'error' : String(value.message)}`, kind: 'error' };
    default:
      return { text: JSON.stringify(value), kind: 'plain' };
  }
}

// How one output line of a run ({stream, text}) reads: `event` is the
// parsed download event for the progress model (or null), `line` the output
// line {text, kind} (or null for none), `readout` the step's readout for a
// line that is not JSON (or null).
export function readOutputLine(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const raw = typeof p.text === 'string' ? p.text : text(p.text);
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return { event: null, line: { text: raw, kind: p.stream === 'stderr' ? 'error' : 'plain' }, readout: raw.slice(0, 60) };
  }
  const isDownload = value !== null && typeof value === 'object' && !Array.isArray(value) && DOWNLOAD_EVENTS.has(value.event);
  return { event: isDownload ? value : null, line: lineForValue(value), readout: null };
}

// Folds one progress event of the application's own update into the run's
// byte counts {bytes, total, sawDownload}. Returns the new counts, the bar
// and readout to show (null: leave them) and an output line (or null).
export function reduceDesktopProgress(run, payload) {
  const r = { bytes: 0, total: 0, sawDownload: false, ...run };
  const p = payload && typeof payload === 'object' ? payload : {};
  if (p.kind === 'download_progress') {
    r.sawDownload = true;
    if (typeof p.chunk_length === 'number' && Number.isFinite(p.chunk_length)) r.bytes += p.chunk_length;
    if (typeof p.content_length === 'number' && p.content_length !== 0 && Number.isFinite(p.content_length)) r.total = p.content_length;
    if (!(r.total > 0)) return { run: r, bar: null, readout: null, line: null };
    const pct = Math.round((r.bytes / r.total) * 100);
    return { run: r, bar: pct, readout: `${pct}%`, line: null };
  }
  if (p.kind === 'download_completed') {
    r.sawDownload = true;
    return { run: r, bar: 100, readout: null, line: { text: '\u2713 download complete', kind: 'complete' } };
  }
  return { run: r, bar: null, readout: null, line: null };
}

export const LOG_HINT = 'Full details saved to the Lunaric log file (events.log)';

// The end of a run: whether it succeeded and the lines it adds.
export function exitLines(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const success = p.success !== false;
  if (success) return { success, lines: [{ text: '\u2713 done', kind: 'complete' }] };
  const code = p.code === undefined || p.code === null ? '?' : String(p.code);
  return { success, lines: [{ text: `! failed (exit ${code})`, kind: 'error' }, { text: LOG_HINT, kind: 'error' }] };
}
