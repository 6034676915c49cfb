// The pop-out serial monitor window's page: a full-window terminal attached
// to the shared monitor of the device named in the URL (?path=...), with
// the header's device and baud pickers, the state pill and the clear
// button. Device output is written into the terminal as bytes; what the
// terminal produces from the keyboard goes to the device as UTF-8 bytes,
// nothing echoed locally. The page holds the monitor from its open at start
// to its close when it unloads. Text rules live in SerialUtil
// (serial-util.js).
const LOG = '[serial]';
const DEFAULT_BAUD = 115200;
const BACKLOG_BYTES = 16384;
// Keyboard input waiting while a send is on its way; beyond this a paste is
// cut rather than held without end.
const MAX_PENDING_INPUT = 1 << 20;
// Device output held while the replay is on its way.
const MAX_BACKLOG_CHUNKS = 4096;
// Output on its way to the terminal (SerialUtil.terminalFeed): xterm.js
// parses a few large writes much faster than many small ones, and throws
// writes away while more than 50 MB wait in it. So the terminal is given at
// most about 1 MiB at a time, in writes of up to 64 KiB; the rest waits here.
// While events keep coming the page's timers, in which xterm.js parses, are
// held off, so a flood piles up here whole: up to 64 MiB of it is shown in
// full, and past that the oldest is dropped and the terminal reset.
const FEED = Object.freeze({
  limit: 64 << 20,
  inFlight: 1 << 20,
  maxWrite: 1 << 16,
  schedule: (fn) => queueMicrotask(fn),
});
const THEME = Object.freeze({
  background: '#0c1116',
  foreground: '#cbd5dc',
  cursor: '#29d398',
  selectionBackground: '#29d39833',
});
const FONT = 'ui-monospace, "SF Mono", Menlo, "DejaVu Sans Mono", "Liberation Mono", monospace';

const S = window.SerialUtil;
const api = window.__VOREL__ || null;
const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();

let currentPath = '';
let currentBaud = DEFAULT_BAUD;
let term = null;      // the xterm.js widget, or null when unavailable
let fit = null;
let plain = null;     // the stand-in when xterm.js cannot be loaded
let feed = null;      // the terminal's output feed
let backlog = [];     // device output that came before the replay; null once replayed
// State events seen so far: a command's answer may arrive after an event
// newer than the state it carries, and must not cover it.
let stateEvents = 0;

function invoke(cmd, args) {
  try {
    return Promise.resolve(api.core.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// ---- the terminal -------------------------------------------------------------

async function loadXterm() {
  try {
    const [lib, addon] = await Promise.all([
      import('./assets/xterm/xterm.mjs'),
      import('./assets/xterm/addon-fit.mjs'),
    ]);
    if (typeof lib.Terminal !== 'function' || typeof addon.FitAddon !== 'function') throw new Error('incomplete');
    return { Terminal: lib.Terminal, FitAddon: addon.FitAddon };
  } catch (err) {
    console.warn(LOG, 'xterm.js is not available; output is shown as plain text', err);
    return null;
  }
}

function buildTerminal(lib) {
  const host = $('sm-term');
  if (!lib) {
    plain = document.createElement('pre');
    plain.className = 'sm-plain';
    host.append(plain);
    return;
  }
  term = new lib.Terminal({
    fontFamily: FONT,
    fontSize: 12,
    cursorBlink: true,
    convertEol: false,
    theme: THEME,
  });
  fit = new lib.FitAddon();
  term.loadAddon(fit);
  term.open(host);
  feed = S.terminalFeed((data, parsed) => term.write(data, parsed), FEED);
  term.onData((data) => sendInput(utf8.encode(data)));
  term.onBinary((data) => {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    sendInput(bytes);
  });
  refit();
  window.addEventListener('resize', refit);
  term.focus();
}

function refit() {
  if (!fit) return;
  try {
    fit.fit();
  } catch {
    // not laid out yet
  }
}

const plainDecoder = new TextDecoder();
const ANSI = /\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])/g;

// Output the feed dropped is told once a second at most, with how much.
let dropsTold = 0;
let dropsTelling = false;
function tellDrops() {
  dropsTelling = false;
  console.warn(LOG, `output dropped: ${feed.dropped - dropsTold} bytes the terminal fell behind by`);
  dropsTold = feed.dropped;
}

// `data` is a string or a Uint8Array of bytes.
function write(data) {
  if (term) {
    feed.push(data);
    if (feed.dropped > dropsTold && !dropsTelling) {
      dropsTelling = true;
      setTimeout(tellDrops, 1000);
    }
  } else if (plain) {
    const text = typeof data === 'string' ? data : plainDecoder.decode(data, { stream: true });
    plain.append(document.createTextNode(text.replace(ANSI, '').replace(/\r(?!\n)/g, '')));
    plain.scrollTop = plain.scrollHeight;
  }
}

function decodeBase64(b64) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(b64);
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// ---- keyboard input -------------------------------------------------------------

// One send at a time, so keystrokes reach the device in the order typed;
// what comes meanwhile goes in the next send.
let pending = [];
let pendingBytes = 0;
let sending = false;

function sendInput(bytes) {
  if (!currentPath || !bytes.length) return;
  if (pendingBytes + bytes.length > MAX_PENDING_INPUT) {
    console.warn(LOG, 'send failed: too much input waiting');
    return;
  }
  for (const b of bytes) pending.push(b);
  pendingBytes += bytes.length;
  if (!sending) flushInput();
}

async function flushInput() {
  sending = true;
  while (pending.length && currentPath) {
    const bytes = pending;
    pending = [];
    pendingBytes = 0;
    try {
      await invoke('send_serial_monitor_input', { path: currentPath, bytes });
    } catch (err) {
      console.warn(LOG, 'send failed', err);
    }
  }
  sending = false;
}

// ---- header -----------------------------------------------------------------------

function showPath() {
  $('sm-path').textContent = currentPath || 'no path';
  $('sm-path').title = currentPath;
  if (currentPath) document.title = `Serial Monitor \u2014 ${S.shortName(currentPath)}`;
}

function showPill(pill) {
  const el = $('sm-pill');
  el.textContent = pill.text;
  el.dataset.tone = pill.tone;
}

function showState(state) {
  showPill(S.pillView(state));
}

function showBaud(baud) {
  const select = $('sm-baud');
  const value = String(baud);
  if (![...select.options].some((o) => o.value === value)) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = value;
    select.append(option);
  }
  select.value = value;
}

async function fillDevices(selected) {
  let devices = [];
  try {
    devices = await invoke('list_serial_ports', {});
  } catch (err) {
    console.warn(LOG, 'list_serial_ports failed', err);
  }
  if (!Array.isArray(devices)) devices = [];
  const select = $('sm-device');
  const options = [];
  if (S.needsOfflineOption(devices, currentPath)) options.push(new Option(S.offlineLabel(currentPath), currentPath));
  for (const d of devices) {
    if (d && typeof d.path === 'string') options.push(new Option(String(d.display_name ?? d.path), d.path));
  }
  select.replaceChildren(...options);
  select.value = selected;
}

async function onDevicePicked() {
  const picked = $('sm-device').value;
  if (!picked || picked === currentPath) return;
  const oldPath = currentPath;
  const seen = stateEvents;
  let result;
  try {
    result = { view: await invoke('switch_serial_monitor', { oldPath, newPath: picked }) };
  } catch (err) {
    console.warn(LOG, 'switch failed', err);
    result = { error: errorText(err) };
  }
  const outcome = S.switchOutcome(result, oldPath, picked);
  currentPath = outcome.path;
  if (outcome.ok) {
    showPath();
    if (outcome.baud !== null) {
      currentBaud = outcome.baud;
      showBaud(outcome.baud);
    }
  }
  if (!outcome.ok || stateEvents === seen) showPill(outcome.pill);
  fillDevices(outcome.select);
}

async function onBaudPicked() {
  const baud = Number.parseInt($('sm-baud').value, 10);
  if (!Number.isFinite(baud)) return;
  try {
    await invoke('set_serial_monitor_baud', { path: currentPath, baud });
    currentBaud = baud;
  } catch (err) {
    console.warn(LOG, 'set baud failed', err);
  }
}

function clearTerminal() {
  if (term) {
    term.clear();
    term.write('\x1b[2K\r');
    term.focus();
  } else if (plain) {
    plain.textContent = '';
  }
}

// ---- events -------------------------------------------------------------------------

function onBytes(payload) {
  if (!payload || payload.path !== currentPath || typeof payload.b64 !== 'string') return;
  let bytes;
  try {
    bytes = decodeBase64(payload.b64);
  } catch {
    return;
  }
  if (!backlog) {
    write(bytes);
    return;
  }
  backlog.push(bytes);
  if (backlog.length > MAX_BACKLOG_CHUNKS) backlog.shift();
}

function onState(payload) {
  if (!payload || payload.path !== currentPath) return;
  stateEvents++;
  showState(payload.state);
}

function listen(name, handler) {
  return Promise.resolve(api.event.listen(name, (event) => handler(event && event.payload)))
    .catch((err) => console.warn(LOG, 'listen failed:', name, err));
}

// ---- start and end ---------------------------------------------------------------------

let closed = false;
function closeMonitor() {
  if (closed || !currentPath) return;
  closed = true;
  invoke('close_serial_monitor', { path: currentPath }).catch(() => {});
}

async function start() {
  currentPath = new URLSearchParams(window.location.search).get('path') || '';
  showPath();
  if (!S || !api || !api.core || typeof api.core.invoke !== 'function' || !api.event) {
    console.error(LOG, 'the window shell script interface is not available');
    return;
  }
  buildTerminal(await loadXterm());
  $('sm-device').addEventListener('change', onDevicePicked);
  $('sm-baud').addEventListener('change', onBaudPicked);
  $('sm-clear').addEventListener('click', clearTerminal);
  window.addEventListener('pagehide', closeMonitor);
  window.addEventListener('beforeunload', closeMonitor);

  await Promise.all([listen('serial-monitor-bytes', onBytes), listen('serial-monitor-state', onState)]);
  fillDevices(currentPath);
  if (!currentPath) return;  // nothing to attach to

  const seen = stateEvents;
  try {
    const view = await invoke('open_serial_monitor', { path: currentPath, baud: null });
    currentPath = view.path;
    currentBaud = view.baud;
    showPath();
    showBaud(currentBaud);
    if (stateEvents === seen) showState(view.state);
  } catch (err) {
    console.error(LOG, 'open failed', err);
    showState({ kind: 'error', message: errorText(err) });
  }

  // A monitor already open elsewhere does not start blank: its recent
  // output first, then what came meanwhile and is not in it.
  let replay = '';
  try {
    const text = await invoke('snapshot_serial_monitor', { path: currentPath, tailBytes: BACKLOG_BYTES, stripAnsi: false });
    if (typeof text === 'string') replay = text;
  } catch {
    // nothing to replay
  }
  const early = backlog;
  backlog = null;
  if (replay !== '') write(replay);
  const skip = S.replayOverlap(utf8.encode(replay), early);
  for (const bytes of early.slice(skip)) write(bytes);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
