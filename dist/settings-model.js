// What the Settings pane shows for a settings view: slider limits, values
// and zone colours of the Virtual machine card, the texts of the terminal,
// paths and CLI cards. Pure functions; settings-vm.js and settings-cards.js
// put the results into the page.

// Slider limits used until a view says otherwise (the markup carries the same).
export const DEFAULT_BOUNDS = Object.freeze({
  cpu_min: 1,
  cpu_max: 12,
  memory_mib_min: 1024,
  memory_mib_max: 32768,
  memory_mib_step: 512,
  disk_gib_min: 8,
  disk_gib_max: 1024,
});

export const ZONE_GREEN = '#4ade80';
export const ZONE_LOCKED = 'rgba(255,255,255,0.25)';
export const ZONE_BUSY = 'var(--warn)';
export const ZONE_ERROR = 'var(--danger)';

const isCount = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

// A failure from invoke as text: the program rejects with a plain string.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Calls `fn` once, `ms` after the last call, with the last call's arguments.
// The returned function also has cancel() (drop a pending call) and
// pending() (whether one is waiting).
export function debounce(fn, ms, timers = globalThis) {
  let timer = null;
  let lastArgs = [];
  const debounced = (...args) => {
    lastArgs = args;
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      timer = null;
      fn(...lastArgs);
    }, ms);
  };
  debounced.cancel = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  debounced.pending = () => timer !== null;
  return debounced;
}

// Where a value sits on a slider from min to max, as 0..100.
export function sliderPercent(value, min, max) {
  if (!(max > min)) return 100;
  return clamp(((value - min) / (max - min)) * 100, 0, 100);
}

const oneDecimal = (x) => x.toFixed(1);

export function memoryText(mib) {
  if (mib >= 1024) return mib % 1024 === 0 ? `${mib / 1024} GiB` : `${oneDecimal(mib / 1024)} GiB`;
  return `${mib} MiB`;
}

export function hibernateText(secs) {
  if (secs === 0) return 'disabled';
  if (secs >= 60) return secs % 60 === 0 ? `${secs / 60} min` : `${oneDecimal(secs / 60)} min`;
  return `${secs} s`;
}

// The hibernate field's entry as the whole number of seconds to store.
export function hibernateEntry(text) {
  const n = Number.parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

const pct = (x) => `${Number(x.toFixed(3))}%`;

// The track gradient of a slider: green up to ok, busy up to warn, error to
// the end; a locked band (percent) is painted first in translucent white.
export function zoneGradient({ ok, warn, locked = 0 }) {
  const okAt = clamp(Number(ok) || 0, 0, 100);
  const warnAt = clamp(Number(warn) || 0, okAt, 100);
  const lockedAt = clamp(Number(locked) || 0, 0, 100);
  const stops = [];
  if (lockedAt > 0) stops.push(`${ZONE_LOCKED} 0%`, `${ZONE_LOCKED} ${pct(lockedAt)}`, `${ZONE_GREEN} ${pct(lockedAt)}`);
  else stops.push(`${ZONE_GREEN} 0%`);
  stops.push(`${ZONE_GREEN} ${pct(okAt)}`, `${ZONE_BUSY} ${pct(okAt)}`, `${ZONE_BUSY} ${pct(warnAt)}`,
    `${ZONE_ERROR} ${pct(warnAt)}`, `${ZONE_ERROR} 100%`);
  return `linear-gradient(to right, ${stops.join(', ')})`;
}

export function boundsOf(vm) {
  const b = (vm && vm.bounds) || {};
  const out = {};
  for (const [k, v] of Object.entries(DEFAULT_BOUNDS)) out[k] = isCount(b[k]) ? b[k] : v;
  return out;
}

export function cpuZones(host, bounds) {
  const count = host && isCount(host.logical_cpus) && host.logical_cpus > 0 ? host.logical_cpus : bounds.cpu_max;
  const safeCap = Math.max(1, Math.floor(count / 2));
  const warnCap = Math.max(safeCap + 1, Math.floor((count * 3) / 4));
  return {
    safeCap,
    warnCap,
    ok: sliderPercent(safeCap, bounds.cpu_min, bounds.cpu_max),
    warn: sliderPercent(warnCap, bounds.cpu_min, bounds.cpu_max),
  };
}

export function memoryZones(host, bounds) {
  const total = host && isCount(host.total_memory_mib) && host.total_memory_mib > 0
    ? host.total_memory_mib : bounds.memory_mib_max;
  const safeCap = Math.floor(total / 2);
  const warnCap = Math.floor((total * 3) / 4);
  return {
    safeCap,
    warnCap,
    ok: sliderPercent(safeCap, bounds.memory_mib_min, bounds.memory_mib_max),
    warn: sliderPercent(warnCap, bounds.memory_mib_min, bounds.memory_mib_max),
  };
}

// The lowest disk size the slider may take: the image's size on disk,
// clamped to the bounds.
export function diskFloor(currentGib, bounds) {
  const size = isCount(currentGib) ? currentGib : bounds.disk_gib_min;
  return clamp(size, bounds.disk_gib_min, bounds.disk_gib_max);
}

export function gibLabel(gib) {
  return gib >= 1024 ? `${gib / 1024} TiB` : `${gib} GiB`;
}

export function growState(value, floor) {
  const enabled = value > floor;
  return {
    enabled,
    title: enabled ? `Grow var.btrfs to ${value} GiB and restart the VM` : `Drag the slider above ${floor} GiB to grow`,
  };
}

// A disk slider value as the slider may take it: never below the floor.
export function snapDisk(value, floor) {
  return Math.max(value, floor);
}

// The note under the disk slider, as runs of text; `bold` runs are strong.
export function diskInfo(floor) {
  return [
    { text: 'On disk: ' },
    { text: `${floor} GiB`, bold: true },
    { text: '. Drag right and click ' },
    { text: 'Grow', bold: true },
    { text: ' to extend the image (stops the VM, ftruncate(2)s var.btrfs, restarts; the guest\'s btrfs auto-resizes on boot). Shrinking corrupts btrfs — to go below ' },
    { text: `${floor} GiB`, bold: true },
    { text: ' you must ' },
    { text: 'Reset /var', bold: true },
    { text: ', which wipes the persistent overlay and re-deploys from the artifact baseline.' },
  ];
}

export function hostLine(host) {
  const parts = [];
  if (host && isCount(host.logical_cpus)) parts.push(`${host.logical_cpus} logical cores`);
  if (host && isCount(host.total_memory_mib)) parts.push(`${Math.round(host.total_memory_mib / 1024)} GiB RAM`);
  if (!parts.length) return 'Host capacity unknown — slider zones use static defaults.';
  return `Host: ${parts.join(' · ')}. Zone colours scale to your machine.`;
}

// Everything the Virtual machine card shows for the view's `vm`.
export function vmCardModel(vm) {
  const v = vm || {};
  const bounds = boundsOf(v);
  const host = v.host || {};
  const cpus = isCount(v.cpus) ? v.cpus : 4;
  const memoryMib = isCount(v.memory_mib) ? v.memory_mib : 4096;
  const hibernate = isCount(v.hibernate_after_secs) ? v.hibernate_after_secs : 60;
  const floor = diskFloor(v.current_var_disk_gib, bounds);
  const stored = isCount(v.disk_size_gib) ? v.disk_size_gib : floor;
  const disk = clamp(Math.max(stored, floor), bounds.disk_gib_min, bounds.disk_gib_max);
  const cz = cpuZones(host, bounds);
  const mz = memoryZones(host, bounds);
  return {
    bounds,
    cpu: {
      min: bounds.cpu_min, max: bounds.cpu_max, step: 1, value: cpus, text: String(cpus),
      minLabel: String(bounds.cpu_min), maxLabel: String(bounds.cpu_max),
      gradient: zoneGradient({ ok: cz.ok, warn: cz.warn }),
    },
    memory: {
      min: bounds.memory_mib_min, max: bounds.memory_mib_max, step: bounds.memory_mib_step, value: memoryMib,
      text: memoryText(memoryMib), minLabel: memoryText(bounds.memory_mib_min), maxLabel: memoryText(bounds.memory_mib_max),
      gradient: zoneGradient({ ok: mz.ok, warn: mz.warn }),
    },
    hibernate: { value: hibernate, text: hibernateText(hibernate) },
    disk: {
      min: bounds.disk_gib_min, max: bounds.disk_gib_max, step: 1, value: disk, text: `${disk} GiB`, floor,
      minLabel: `${bounds.disk_gib_min} GiB`, maxLabel: gibLabel(bounds.disk_gib_max),
      gradient: zoneGradient({ ok: 100, warn: 100, locked: sliderPercent(floor, bounds.disk_gib_min, bounds.disk_gib_max) }),
      info: diskInfo(floor),
      grow: growState(disk, floor),
    },
    host: hostLine(v.host),
  };
}

// ---- terminal card ---------------------------------------------------------

export const TERMINAL_SEPARATOR = '──────────';

export function terminalEntries(terminals) {
  const list = Array.isArray(terminals) ? terminals : [];
  const entries = [{ value: '', text: 'Auto-detect' }];
  if (list.length) entries.push({ value: '', text: TERMINAL_SEPARATOR, disabled: true });
  for (const t of list) entries.push({ value: String(t.bundle_path), text: String(t.display_name) });
  return entries;
}

export function terminalSourceLine(preferred, terminals) {
  const list = Array.isArray(terminals) ? terminals : [];
  if (preferred) {
    const match = list.find((t) => t.bundle_path === preferred);
    return match ? `Override: ${match.display_name}` : 'Override saved but bundle not found — falling back to auto.';
  }
  if (list.length) return `Auto-detected: ${list[0].display_name}`;
  return 'No supported terminal detected.';
}

// ---- CLI cards -------------------------------------------------------------

const CLI_SOURCES = { homebrew: 'system (Homebrew)', direct: 'system', bundled: 'bundled sidecar' };

// The label of the active CLI's source from get_update_status's reply.
export function cliSourceLabel(status) {
  const install = status ? status.cli_install : undefined;
  let kind = 'unknown';
  if (typeof install === 'string') kind = install;
  else if (install && typeof install.kind === 'string') kind = install.kind;
  return Object.prototype.hasOwnProperty.call(CLI_SOURCES, kind) ? CLI_SOURCES[kind] : kind;
}

export const CLI_OVERRIDES = Object.freeze([
  { key: 'cliRepoUrl', label: 'Repo URL', env: 'LUNARIC_REPO_URL', field: 'repo_url', placeholder: 'https://git.example.com/lunaric/repo' },
  { key: 'cliSdkRepoUrl', label: 'SDK repo URL (legacy)', env: 'LUNARIC_SDK_REPO_URL', field: 'sdk_repo_url', placeholder: 'https://git.example.com/lunaric/sdk-repo' },
  { key: 'cliDistroChannel', label: 'Distro channel', env: 'LUNARIC_DISTRO_CHANNEL', field: 'distro_channel', placeholder: 'stable' },
  { key: 'cliDistroRelease', label: 'Distro release', env: 'LUNARIC_DISTRO_RELEASE', field: 'distro_release', placeholder: 'scarthgap' },
  { key: 'cliVmChannelUrlBase', label: 'VM channel URL base', env: 'LUNARIC_VM_CHANNEL_URL_BASE', field: 'vm_channel_url_base', placeholder: 'https://...' },
]);

export function binarySavedText(path) {
  return path === null ? '✓ Cleared. Falling back to auto-detect.' : `✓ Now using ${path}.`;
}

// ---- paths card ------------------------------------------------------------

export const PATH_ROWS = Object.freeze([
  {
    id: 'projects-location', field: 'projects_location', command: 'set_projects_location',
    hint: '(default: ~/Lunaric/Projects)', title: 'Choose projects location',
    setFailed: 'Set projects location failed: ', resetFailed: 'Reset projects location failed: ',
  },
  {
    id: 'vm-dir', field: 'vm_dir_override', command: 'set_vm_dir_override',
    hint: '(default: $LUNARIC_VM_DIR or ~/.lunaric/vm/artifact-dir)', title: 'Choose VM artifact directory',
    setFailed: 'Set VM artifact override failed: ', resetFailed: 'Reset VM artifact override failed: ',
  },
]);

// An editable path row: the stored value, or the default hint in the
// empty style; Reset only while a value is stored.
export function pathRowView(value, hint) {
  const stored = typeof value === 'string' && value !== '';
  return { text: stored ? value : hint, empty: !stored, canReset: stored };
}

// A read-only row: "not set" in the empty style when there is no value; a
// count row shows "0" instead.
export function readOnlyValue(value, { count = false } = {}) {
  if (value === null || value === undefined || value === '') return { text: count ? '0' : 'not set', empty: true };
  return { text: String(value), empty: false };
}

export const READ_ONLY_PATHS = Object.freeze([
  { id: 'settings-external-projects', field: 'external_projects_count', count: true },
  { id: 'settings-settings-file', field: 'settings_file' },
  { id: 'settings-allow-list-file', field: 'allow_list_file' },
  { id: 'settings-vm-state-root', field: 'vm_state_root' },
  { id: 'settings-events-log', field: 'events_log' },
]);

// A folder dialog's answer: the chosen folder, or null when cancelled.
export function chosenFolder(result) {
  return typeof result === 'string' && result !== '' ? result : null;
}
