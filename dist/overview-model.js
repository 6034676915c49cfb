// The Overview pane's rules, apart from the page: which lifecycle buttons a VM
// state offers, the status line and facts under the VM's label, the three
// meters of a metrics snapshot, the guest facts, the container rows, when a
// VM error is reported, and the gate of the Settings pane's Apply button.
import { localTimeOfDay } from './page-text.js';

export const inFlight = (kind) => kind === 'starting' || kind === 'stopping';
export const usable = (kind) => kind === 'running' || kind === 'paused';

// The Overview's lifecycle buttons, each visible or hidden (never merely
// disabled). `gettingStartedOffersStart` is true while the getting-started
// card shows its own Start for the VM: the overview's Start then stays hidden.
export function overviewButtons(kind, gettingStartedOffersStart = false) {
  const idle = !inFlight(kind);
  return {
    start: idle && !usable(kind) && !gettingStartedOffersStart,
    wake: idle && kind === 'paused',
    pause: idle && kind === 'running',
    restart: idle && usable(kind),
    terminal: idle && kind === 'running',
    stop: idle && usable(kind),
  };
}

export const PAUSED_HINT = 'Wakes automatically when something needs it';

// The line under the VM's label: the message, or the hint for a hibernated
// VM without one (`hint` then true); empty when neither applies.
export function vmStatusLine(view) {
  const parts = [];
  let hint = false;
  if (view && view.message) parts.push(String(view.message));
  if (view && view.kind === 'paused' && !view.message) {
    parts.push(PAUSED_HINT);
    hint = true;
  }
  return { text: parts.join(' · '), hint };
}

// The PID and Started facts, each null when the view does not carry it.
export function vmFacts(view) {
  const pid = view && view.pid !== undefined && view.pid !== null && view.pid !== '' ? String(view.pid) : null;
  const started = view && view.started_at ? localTimeOfDay(view.started_at) : null;
  return { pid, started };
}

// Whether the "Start the VM…" text and the meters grid show. A hibernated VM
// keeps its meters on screen, holding the hibernation placeholders.
export function metricsVisibility(kind) {
  const meters = kind === 'running' || kind === 'paused';
  return { empty: !meters, meters };
}

// What a VM state does to the metrics already on screen: "hibernated" puts
// the hibernation placeholders into the meters (and later snapshots are
// ignored until the state changes), "keep" leaves them for the next snapshot,
// "clear" empties meters and guest facts, since a VM that is neither running
// nor hibernated has no guest to describe.
export function metricsOnState(kind) {
  if (kind === 'paused') return 'hibernated';
  if (kind === 'running') return 'keep';
  return 'clear';
}

export const METERS = ['cpu', 'memory', 'disk'];

// A bar's width as a fraction of 0..1; anything that is not a number is 0.
export function clampFraction(fraction) {
  const f = Number(fraction);
  if (!Number.isFinite(f)) return 0;
  return Math.min(1, Math.max(0, f));
}

// The tint of a fraction: none below 0.6, "busy" below 0.85, else "error".
export function meterTint(fraction) {
  const f = clampFraction(fraction);
  if (f < 0.6) return '';
  if (f < 0.85) return 'busy';
  return 'error';
}

const MISSING = Object.freeze({ primary: '—', secondary: 'waiting for guest agent…', fraction: 0, tint: '' });

const meter = (primary, secondary, fraction) => ({
  primary, secondary, fraction: clampFraction(fraction), tint: meterTint(fraction),
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const text = (v) => (v === undefined || v === null ? '—' : String(v));
const load = (v) => (isNumber(v) ? v.toFixed(2) : '—');

function cpuMeter(s) {
  if (!isNumber(s.cpu_pct)) return MISSING;
  let secondary = isNumber(s.cpus) ? `${s.cpus} ${s.cpus === 1 ? 'core' : 'cores'}` : '—';
  if (isObject(s.loadavg)) {
    secondary += ` · load ${load(s.loadavg.one)} / ${load(s.loadavg.five)} / ${load(s.loadavg.fifteen)}`;
  }
  return meter(`${Math.round(s.cpu_pct)}%`, secondary, s.cpu_pct / 100);
}

function memoryMeter(s) {
  const m = s.memory;
  if (!isObject(m)) return MISSING;
  return meter(text(m.used_formatted),
    `of ${text(m.total_formatted)} inside the VM · ${text(m.available_formatted)} available`, m.fraction);
}

function diskMeter(s) {
  const fs = isObject(s.var_filesystem) ? s.var_filesystem
    : Array.isArray(s.filesystems) && isObject(s.filesystems[0]) ? s.filesystems[0] : null;
  if (!fs) return MISSING;
  return meter(`${text(fs.used_formatted)} used`,
    `${text(fs.free_formatted)} free of ${text(fs.total_formatted)} (${text(fs.mountpoint)})`, fs.fraction);
}

// The three meters of a metrics snapshot (null or anything but an object: no
// data), each with its primary and secondary text, fraction and tint.
export function meterRows(snapshot) {
  const s = isObject(snapshot) ? snapshot : {};
  return { cpu: cpuMeter(s), memory: memoryMeter(s), disk: diskMeter(s) };
}

// What the meters show while the VM is hibernated.
export const HIBERNATED_METERS = Object.freeze({
  cpu: Object.freeze({ primary: '💤', secondary: 'Hibernated — wakes on use', fraction: 0, tint: '' }),
  memory: Object.freeze({ primary: '💤', secondary: 'Hibernated — RAM resident, vCPUs halted', fraction: 0, tint: '' }),
  disk: Object.freeze({ primary: '💤', secondary: 'Hibernated', fraction: 0, tint: '' }),
});

// Uptime in whole days, hours and minutes: "1d 1h 1m" from one day up,
// "2h 0m" from one hour up, else minutes alone ("0m").
export function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d >= 1) return `${d}d ${h}h ${m}m`;
  if (h >= 1) return `${h}h ${m}m`;
  return `${m}m`;
}

const present = (v) => typeof v === 'string' && v !== '';

// The Guest card's rows as [label, value] pairs, in order, each only when the
// snapshot has its data; none for an absent snapshot.
export function guestRows(snapshot) {
  const s = isObject(snapshot) ? snapshot : {};
  const rows = [];
  if (present(s.hostname)) rows.push(['Host', s.hostname]);
  const os = isObject(s.os) ? s.os : {};
  if (present(os.pretty_name)) rows.push(['OS', os.pretty_name]);
  else if (present(os.id)) rows.push(['OS', present(os.version) ? `${os.id} ${os.version}` : os.id]);
  if (present(os.kernel_release)) {
    rows.push(['Kernel', present(os.machine) ? `${os.kernel_release} (${os.machine})` : os.kernel_release]);
  }
  if (isNumber(s.uptime_seconds)) rows.push(['Uptime', formatUptime(s.uptime_seconds)]);
  const ipv4 = (Array.isArray(s.network) ? s.network : [])
    .flatMap((n) => (isObject(n) && Array.isArray(n.ipv4) ? n.ipv4.filter(present) : []));
  if (ipv4.length) rows.push(['IPv4', ipv4.slice(0, 4).join(', ')]);
  return rows;
}

// One row per container, in the order received; anything but a list is none.
export function containerRows(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((c) => {
    const shortId = String(c.short_id ?? '');
    const name = present(c.name) ? c.name : '';
    return {
      id: String(c.id ?? ''),
      shortId,
      name: name || '—',
      image: String(c.image ?? ''),
      status: String(c.status ?? ''),
      target: present(c.lunaric_target) ? `→ ${c.lunaric_target}` : null,
      killTitle: `Stop and remove container ${shortId}`,
      killLabel: `Kill container ${name || shortId}`,
    };
  });
}

// The `vm_error` report for a state change from `prevKind` to `view`: its
// properties when the VM enters the error state, null otherwise. `scrub`
// takes personal data out of the message.
export function vmErrorReport(prevKind, view, scrub) {
  if (!view || view.kind !== 'error' || prevKind === 'error') return null;
  return { message: scrub(view.message) };
}

export const APPLY_LABEL = 'Apply CPU/memory & restart VM';
export const APPLY_NOT_RUNNING = 'VM not running';

// The Settings pane's Apply button for a VM state: whether it is disabled,
// and the label and status text to set (undefined: leave as it is; the status
// is cleared only when it reads "VM not running").
export function applyGate(kind, currentStatus) {
  if (usable(kind)) {
    return { disabled: false, label: APPLY_LABEL, status: currentStatus === APPLY_NOT_RUNNING ? '' : undefined };
  }
  if (inFlight(kind)) return { disabled: true, label: undefined, status: undefined };
  return { disabled: true, label: APPLY_LABEL, status: APPLY_NOT_RUNNING };
}
