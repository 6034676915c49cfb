// The run panel's drawing: the progress strip under the pipeline bar with
// its elapsed-time ticker, and in the Output section the steps list above
// the run's output terminals (one per step's task plus the combined stream),
// or, for a provisioning run, the interactive terminal through which the
// user answers the CLI. Records belong to run-records.js; this module reads
// them and keeps the terminals that belong to them.
//
// Terminals are xterm.js widgets (assets/xterm/, loaded on start); without
// the library the output is shown as plain text, which cannot take input.
import { $, invoke, listen } from './page-api.js';
import { hook } from './views.js';
import { getActiveProject } from './project-state.js';
import { showActionError } from './action-error.js';
import {
  ALL_KEY, aggregateStatus, colourText, countLines, extBuildName, focusChipText, focusKey, footerText, progressView,
  reportsSteps, stepStatusClass, stepsHint,
} from './run-model.js';

const SCROLLBACK = 5000;
const FONT_FAMILY = 'ui-monospace, "SF Mono", Menlo, "DejaVu Sans Mono", "Liberation Mono", monospace';
const THEME = Object.freeze({
  background: '#0c1116',
  foreground: '#cbd5dc',
  cursor: '#29d398',
  selectionBackground: '#29d39833',
});

// ---- the terminal widget ----------------------------------------------------

// undefined while loading, null when unavailable, else { Terminal, FitAddon }.
let xterm;
const waitingForXterm = new Set();

function loadStylesheet(href) {
  return new Promise((resolve) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    link.addEventListener('load', () => resolve(true), { once: true });
    link.addEventListener('error', () => resolve(false), { once: true });
    document.head.append(link);
  });
}

let xtermLoading = null;

// Loads xterm.js, its fit add-on and its stylesheet once for the page; the
// promise gives { Terminal, FitAddon }, or null when the library is not
// available. The terminal workspace shares it.
export function loadXterm() {
  if (!xtermLoading) xtermLoading = loadXtermOnce();
  return xtermLoading;
}

async function loadXtermOnce() {
  try {
    const [lib, fit, css] = await Promise.all([
      import('./assets/xterm/xterm.mjs'),
      import('./assets/xterm/addon-fit.mjs'),
      loadStylesheet('assets/xterm/xterm.css'),
    ]);
    if (!css || typeof lib.Terminal !== 'function' || typeof fit.FitAddon !== 'function') throw new Error('incomplete');
    xterm = { Terminal: lib.Terminal, FitAddon: fit.FitAddon };
  } catch (err) {
    console.warn('[run-panel] xterm.js is not available; run output is shown as plain text', err);
    xterm = null;
  }
  for (const t of waitingForXterm) t.materialize();
  waitingForXterm.clear();
  return xterm;
}

const utf8 = new TextDecoder();
// Escape sequences (CSI, OSC and two-byte ones) that plain text leaves out.
const ANSI = /\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])/g;

// One terminal: an xterm.js widget in its own box, or the plain-text
// stand-in. Writes made before the library has loaded are kept and replayed.
class RunTerminal {
  constructor(parent, { interactive = false, onInput = null, onResize = null } = {}) {
    this.el = document.createElement('div');
    this.el.className = interactive ? 'run-term run-term-interactive' : 'run-term';
    parent.append(this.el);
    this.interactive = interactive;
    this.onInput = onInput;
    this.onResize = onResize;
    this.pending = [];
    this.term = null;
    this.fitAddon = null;
    this.plain = null;
    this.disposed = false;
    if (xterm === undefined) waitingForXterm.add(this);
    else this.materialize();
  }

  materialize() {
    if (this.disposed || this.term || this.plain) return;
    if (xterm) {
      const options = {
        fontSize: 11.5,
        fontFamily: FONT_FAMILY,
        scrollback: SCROLLBACK,
        theme: this.interactive ? THEME : { ...THEME, cursor: THEME.background, cursorAccent: THEME.background },
        convertEol: !this.interactive,
        cursorBlink: this.interactive,
        disableStdin: !this.interactive,
      };
      this.term = new xterm.Terminal(options);
      this.fitAddon = new xterm.FitAddon();
      this.term.loadAddon(this.fitAddon);
      this.term.open(this.el);
      if (!this.interactive) this.term.write('\x1b[?25l');
      if (this.onInput) this.term.onData((data) => this.onInput(data));
      if (this.onResize) this.term.onResize((size) => this.onResize(size));
    } else {
      this.plain = document.createElement('pre');
      this.plain.className = 'run-term-plain';
      this.el.append(this.plain);
    }
    const pending = this.pending;
    this.pending = [];
    for (const data of pending) this.write(data);
    this.fit();
  }

  // `data` is text or bytes (a Uint8Array of UTF-8).
  write(data) {
    if (this.disposed) return;
    if (this.term) {
      this.term.write(data);
    } else if (this.plain) {
      const text = typeof data === 'string' ? data : utf8.decode(data, { stream: true });
      this.plain.append(document.createTextNode(text.replace(ANSI, '').replace(/\r(?!\n)/g, '')));
      while (this.plain.childNodes.length > SCROLLBACK) this.plain.firstChild.remove();
      this.plain.scrollTop = this.plain.scrollHeight;
    } else if (this.pending.length < SCROLLBACK) {
      this.pending.push(data);
    }
  }

  fit() {
    if (!this.fitAddon || this.el.clientWidth === 0 || this.el.clientHeight === 0) return;
    try { this.fitAddon.fit(); } catch (err) { console.warn('[run-panel] fit failed', err); }
  }

  size() {
    return this.term ? { cols: this.term.cols, rows: this.term.rows } : null;
  }

  scrollToBottom() {
    if (this.term) this.term.scrollToBottom();
    else if (this.plain) this.plain.scrollTop = this.plain.scrollHeight;
  }

  focus() {
    this.term?.focus();
  }

  setVisible(visible) {
    this.el.classList.toggle('visible', visible);
  }

  dispose() {
    this.disposed = true;
    waitingForXterm.delete(this);
    try { this.term?.dispose(); } catch { /* already gone */ }
    this.term = null;
    this.el.remove();
  }
}

// ---- output terminals -------------------------------------------------------

// The record on screen (the shown project's), or null; set by every render.
let shownRecord = null;
// Every output terminal with its record and key, across records.
const outputTerminals = new Map(); // RunTerminal -> { record, key }

function visibleTerminal(record) {
  return record ? record.terminals.get(focusKey(record)) || null : null;
}

function updateTerminalVisibility() {
  const visible = visibleTerminal(shownRecord);
  for (const term of outputTerminals.keys()) term.setVisible(term === visible);
}

function terminalFor(record, key) {
  let term = record.terminals.get(key);
  if (term) return term;
  const host = $('run-output-host');
  if (!host) return null;
  term = new RunTerminal(host);
  record.terminals.set(key, term);
  outputTerminals.set(term, { record, key });
  term.setVisible(record === shownRecord && key === focusKey(record));
  return term;
}

// Writes `text` of the stream `kind` ("stdout", "stderr", "error",
// "success" or "meta") to the record's combined terminal and, with a task
// name, to that task's terminal.
export function writeRunLine(record, kind, text, taskName) {
  if (!record || typeof text !== 'string' || text === '') return;
  const data = colourText(kind, text);
  const lines = countLines(text);
  const keys = [ALL_KEY];
  if (typeof taskName === 'string' && taskName !== '' && taskName !== ALL_KEY) keys.push(taskName);
  for (const key of keys) {
    const term = terminalFor(record, key);
    if (!term) continue;
    term.write(data);
    record.counts.set(key, (record.counts.get(key) || 0) + lines);
  }
}

export function disposeRunTerminals(record) {
  if (!record) return;
  for (const term of record.terminals.values()) {
    outputTerminals.delete(term);
    term.dispose();
  }
  record.terminals.clear();
  record.counts.clear();
}

export function refitActiveRunTerminal() {
  visibleTerminal(shownRecord)?.fit();
}

export function scrollRunTerminalToBottom(record) {
  visibleTerminal(record)?.scrollToBottom();
}

// ---- the provisioning terminal ------------------------------------------------

const provisionTerms = new Map(); // directory -> RunTerminal

function decodeBase64(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

const utf8Encoder = new TextEncoder();

function sendSize(directory, size) {
  if (!size || !size.cols || !size.rows) return;
  invoke('resize_project_run_pty', { directory, cols: size.cols, rows: size.rows }).catch(() => {});
}

function showProvisionView() {
  $('run-pty').hidden = false;
  $('run-output-host')?.classList.add('is-empty');
  $('run-empty').hidden = true;
}

// Mounts the directory's provisioning terminal in the Output section,
// creating it (and giving it the keyboard) when it has none.
export function ensureProvisionTerminal(directory, { focus = true } = {}) {
  const box = $('run-pty');
  if (!box || typeof directory !== 'string') return null;
  showProvisionView();
  const existing = provisionTerms.get(directory);
  for (const [dir, term] of provisionTerms) {
    if (dir !== directory && term.el.parentNode === box) term.el.remove();
  }
  if (existing) {
    if (existing.el.parentNode !== box) box.append(existing.el);
    existing.fit();
    return existing;
  }
  // Keystrokes go out in the order typed: one input command at a time,
  // what is typed meanwhile following as one write.
  const send = (bytes) => invoke('send_project_run_input', { directory, bytes })
    .catch((err) => console.warn('[run-panel] input to the provisioning terminal failed', err));
  const queue = window.TerminalStore?.createInputQueue?.(send) ?? { push: send };
  const term = new RunTerminal(box, {
    interactive: true,
    onInput: (data) => {
      queue.push(Array.from(utf8Encoder.encode(data)));
    },
    onResize: (size) => sendSize(directory, size),
  });
  provisionTerms.set(directory, term);
  term.fit();
  requestAnimationFrame(() => {
    term.fit();
    if (focus) term.focus();
  });
  return term;
}

// Destroys the directory's provisioning terminal; the run goes on.
export function disposeProvisionTerminal(directory) {
  const term = provisionTerms.get(directory);
  if (!term) return;
  provisionTerms.delete(directory);
  term.dispose();
}

function onProvisionBytes(payload) {
  if (!payload || typeof payload.directory !== 'string' || typeof payload.b64 !== 'string') return;
  const term = provisionTerms.get(payload.directory);
  if (!term) return;
  let bytes;
  try {
    bytes = decodeBase64(payload.b64);
  } catch {
    console.warn('[run-panel] provisioning bytes are not base64; dropped');
    return;
  }
  term.write(bytes);
}

export function refitActiveProvisionTerminal() {
  const dir = shownRecord ? shownRecord.directory : null;
  const term = dir ? provisionTerms.get(dir) : null;
  if (!term || term.el.parentNode !== $('run-pty') || $('run-pty').hidden) return;
  term.fit();
  sendSize(dir, term.size());
}

// ---- refitting ------------------------------------------------------------------

let refitFrame = 0;

// One refit two display frames after the last request: the visible output
// terminal, the provisioning terminal and the terminal workspace's.
export function scheduleRefitAll() {
  if (refitFrame) cancelAnimationFrame(refitFrame);
  refitFrame = requestAnimationFrame(() => {
    refitFrame = requestAnimationFrame(() => {
      refitFrame = 0;
      refitActiveRunTerminal();
      refitActiveProvisionTerminal();
      try { window.TerminalTabs?.refit?.(); } catch (err) { console.warn('[run-panel] terminal refit failed', err); }
    });
  });
}

function afterTwoFrames(fn) {
  requestAnimationFrame(() => requestAnimationFrame(fn));
}

// ---- the Output section ---------------------------------------------------------
// The section's layout (collapsing, the split with the Session pane) belongs
// to terminal-split.js; these go through its hooks.

export function outputSectionExpanded() {
  return $('terminal-section')?.classList.contains('expanded') ?? false;
}

export function setOutputSectionExpanded(expanded) {
  hook('applySectionState')?.('output', Boolean(expanded));
}

export function expandOutputSection() {
  setOutputSectionExpanded(true);
}

// ---- the elapsed-time ticker --------------------------------------------------

let ticker = 0;
let tickerRecord = null;

export function stopRunTicker() {
  if (ticker) clearInterval(ticker);
  ticker = 0;
  tickerRecord = null;
}

export function startRunTicker(record) {
  if (ticker && tickerRecord === record) return;
  stopRunTicker();
  tickerRecord = record;
  ticker = setInterval(() => {
    const shownDir = getActiveProject()?.directory;
    if (!tickerRecord || tickerRecord !== shownRecord || tickerRecord.directory !== shownDir || tickerRecord.status !== 'running') {
      stopRunTicker();
      return;
    }
    renderProgress(tickerRecord);
  }, 1000);
}

// ---- drawing ----------------------------------------------------------------

function renderProgress(record) {
  const strip = $('run-progress');
  if (!strip) return;
  const v = progressView(record, Date.now());
  strip.hidden = v.hidden;
  strip.classList.toggle('indeterminate', !v.hidden && v.indeterminate);
  strip.classList.toggle('done', !v.hidden && v.done);
  strip.classList.toggle('failed', !v.hidden && v.failed);
  if (v.hidden) return;
  const fill = $('run-progress-fill');
  if (fill) fill.style.width = v.indeterminate ? '' : `${v.fill}%`;
  const label = $('run-progress-label');
  if (label) {
    label.textContent = v.label;
    label.title = v.label;
  }
}

const SVG_NS = 'http://www.w3.org/2000/svg';
// The status icons of the steps list: [element, attributes] parts of a
// 16 × 16 drawing.
const ICONS = {
  pending: [['circle', { cx: 8, cy: 8, r: 5.5 }]],
  running: [['circle', { cx: 8, cy: 8, r: 5.5, class: 'dotted' }]],
  success: [['circle', { cx: 8, cy: 8, r: 6.5, class: 'fill' }], ['polyline', { points: '5,8.2 7.2,10.3 11,6', class: 'knock' }]],
  failed: [['circle', { cx: 8, cy: 8, r: 6.5, class: 'fill' }], ['path', { d: 'M5.8 5.8l4.4 4.4M10.2 5.8l-4.4 4.4', class: 'knock' }]],
  skipped: [['circle', { cx: 8, cy: 8, r: 5.5 }], ['line', { x1: 5.5, y1: 8, x2: 10.5, y2: 8 }]],
  waiting_for_input: [['path', { d: 'M5.5 8.5V4.8a1 1 0 0 1 2 0V8M7.5 7.5V3.8a1 1 0 0 1 2 0v3.7M9.5 7.6V4.6a1 1 0 0 1 2 0v4.6c0 2.6-1.5 4.3-3.8 4.3-1.6 0-2.6-.9-3.4-2.3L3 8.9a1 1 0 0 1 1.7-1z' }]],
  unknown: [['circle', { cx: 8, cy: 8, r: 5.5 }], ['path', { d: 'M6.4 6.6a1.7 1.7 0 1 1 2.3 1.6c-.5.2-.7.5-.7 1v.4' }], ['circle', { cx: 8, cy: 11.4, r: 0.4, class: 'dot' }]],
};

function statusIcon(status) {
  const cls = stepStatusClass(status);
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.classList.add('step-icon', `status-${cls}`);
  for (const [tag, attrs] of ICONS[cls]) {
    const el = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    svg.append(el);
  }
  return svg;
}

const STATUS_WORDS = {
  pending: 'pending', running: 'running', success: 'succeeded', failed: 'failed', skipped: 'skipped',
  waiting_for_input: 'waiting for input', unknown: 'unknown',
};

// Moves the view to a step's output (null: the combined stream).
export function focusStep(record, stepId) {
  if (!record) return;
  record.focus = typeof stepId === 'string' && stepId !== '' ? stepId : null;
  expandOutputSection();
  renderPanel(record);
  afterTwoFrames(() => {
    refitActiveRunTerminal();
  });
}

// The rebuild of one extension from its step row.
export function rebuildExtension(record, name) {
  if (record && record.status === 'running') {
    showActionError('A run is already in progress \u2014 wait for it to finish.');
    return;
  }
  hook('runProjectAction')?.('build', { extension: name });
}

function rebuildControl(record, name) {
  const ctl = document.createElement('span');
  ctl.className = 'step-rebuild';
  ctl.setAttribute('role', 'button');
  const running = record.status === 'running';
  if (running) {
    ctl.setAttribute('aria-disabled', 'true');
    ctl.classList.add('inert');
    ctl.title = 'Run in progress\u2026';
  } else {
    ctl.tabIndex = 0;
    ctl.title = `Rebuild ${name} \u2014 lunaric build -e ${name}`;
  }
  ctl.setAttribute('aria-label', ctl.title);
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const arc = document.createElementNS(SVG_NS, 'path');
  arc.setAttribute('d', 'M12.6 8a4.6 4.6 0 1 1-1.4-3.3');
  const head = document.createElementNS(SVG_NS, 'polyline');
  head.setAttribute('points', '11.6,2.4 11.6,5 9,5');
  svg.append(arc, head);
  ctl.append(svg);
  const activate = (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (running) return;
    rebuildExtension(record, name);
  };
  ctl.addEventListener('click', activate);
  ctl.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') activate(e);
    else e.stopPropagation();
  });
  return ctl;
}

function stepRow(record, { id, name, status, error, count, selected }) {
  const row = document.createElement('div');
  row.className = 'step-row';
  row.setAttribute('role', 'button');
  row.tabIndex = 0;
  row.dataset.step = id === null ? '' : id;
  row.classList.toggle('selected', selected);
  row.setAttribute('aria-pressed', selected ? 'true' : 'false');
  // The CLI names its extension builds "ext build <name>"; the task's id
  // carries that name even where the label is worded for people.
  const ext = id === null ? null : (extBuildName(name) ?? extBuildName(id));
  if (ext) row.append(rebuildControl(record, ext));
  else {
    const spacer = document.createElement('span');
    spacer.className = 'step-rebuild-spacer';
    row.append(spacer);
  }
  const icon = statusIcon(status);
  const iconTitle = document.createElementNS(SVG_NS, 'title');
  iconTitle.textContent = STATUS_WORDS[stepStatusClass(status)];
  icon.append(iconTitle);
  row.append(icon);
  const label = document.createElement('span');
  label.className = 'step-name';
  label.textContent = name;
  label.title = name;
  row.append(label);
  if (error) {
    const err = document.createElement('span');
    err.className = 'step-error';
    err.textContent = error;
    err.title = error;
    row.append(err);
  }
  const n = document.createElement('span');
  n.className = 'step-count';
  n.textContent = String(count);
  n.title = `${count} line${count === 1 ? '' : 's'} of output`;
  row.append(n);
  const select = () => focusStep(record, id);
  row.addEventListener('click', select);
  row.addEventListener('keydown', (e) => {
    if (e.target !== row) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      select();
    }
  });
  return row;
}

function renderSteps(record) {
  const list = $('steps-list');
  const divider = $('steps-divider');
  const hint = $('steps-empty-hint');
  if (!list) return;
  const steps = record.steps;
  if (divider) divider.hidden = !(steps.length > 0 || (record.status === 'running' && reportsSteps(record.action)));
  list.hidden = steps.length === 0;
  const hadFocus = list.contains(document.activeElement) ? document.activeElement.dataset?.step : undefined;
  const rows = [];
  if (steps.length > 0) {
    rows.push(stepRow(record, {
      id: null, name: 'All', status: aggregateStatus(record), error: null,
      count: record.counts.get(ALL_KEY) || 0, selected: record.focus === null,
    }));
    for (const s of steps) {
      rows.push(stepRow(record, {
        id: s.id, name: s.name, status: s.status, error: s.error,
        count: record.counts.get(s.id) || 0, selected: record.focus === s.id,
      }));
    }
  }
  list.replaceChildren(...rows);
  if (hadFocus !== undefined) list.querySelector(`.step-row[data-step="${CSS.escape(hadFocus)}"]`)?.focus();
  const text = stepsHint(record);
  if (hint) {
    hint.textContent = text || '';
    hint.hidden = !text;
  }
}

let footerShown = null;

function renderOutputView(record) {
  const pty = $('run-pty');
  const host = $('run-output-host');
  const footer = $('run-empty');
  const chip = $('terminal-focus-chip');
  if (record.action === 'provision') {
    ensureProvisionTerminal(record.directory, { focus: !provisionTerms.has(record.directory) });
    if (chip) chip.hidden = true;
    footerShown = false;
    return;
  }
  if (pty) pty.hidden = true;
  const hasOutput = record.terminals.size > 0;
  host?.classList.toggle('is-empty', !hasOutput);
  const text = footerText(record, hasOutput);
  const show = text !== null;
  if (footer) {
    footer.hidden = !show;
    footer.textContent = text || '';
  }
  if (hasOutput && footerShown !== null && footerShown !== show) {
    requestAnimationFrame(() => {
      refitActiveRunTerminal();
      scrollRunTerminalToBottom(record);
    });
  }
  footerShown = show;
  const chipText = focusChipText(record);
  if (chip) {
    chip.textContent = chipText || '';
    chip.hidden = !chipText;
  }
}

function renderEmpty() {
  stopRunTicker();
  renderProgress(null);
  for (const id of ['run-progress', 'run-cancel', 'run-clear', 'steps-list', 'steps-divider', 'steps-empty-hint',
    'run-error-detail', 'terminal-focus-chip', 'run-pty']) {
    const el = $(id);
    if (el) el.hidden = true;
  }
  $('run-output-host')?.classList.add('is-empty');
  const footer = $('run-empty');
  if (footer) {
    footer.hidden = false;
    footer.textContent = 'No run in progress.';
  }
  footerShown = true;
}

// Draws `record` (the shown project's, or null/undefined when it has none).
export function renderPanel(record) {
  const previous = visibleTerminal(shownRecord);
  shownRecord = record || null;
  $('run-status-pill')?.setAttribute('hidden', '');
  if (!record || !record.status) {
    renderEmpty();
  } else {
    renderProgress(record);
    if (record.status === 'running') startRunTicker(record);
    else stopRunTicker();
    const cancel = $('run-cancel');
    if (cancel) cancel.hidden = record.status !== 'running';
    const clear = $('run-clear');
    if (clear) clear.hidden = record.status === 'running' || record.stripDismissed;
    const detail = $('run-error-detail');
    if (detail) {
      const text = record.status === 'failed' && record.lastError ? record.lastError : '';
      detail.textContent = text;
      detail.hidden = text === '';
    }
    renderSteps(record);
    renderOutputView(record);
  }
  updateTerminalVisibility();
  const now = visibleTerminal(shownRecord);
  if (now && now !== previous) afterTwoFrames(() => refitActiveRunTerminal());
}

// ---- start ------------------------------------------------------------------

function startRefitObservers() {
  window.addEventListener('resize', scheduleRefitAll);
  if (typeof ResizeObserver !== 'function') return;
  const observer = new ResizeObserver(() => scheduleRefitAll());
  for (const id of ['run-output-host', 'run-pty']) {
    const el = $(id);
    if (el) observer.observe(el);
  }
  const viewport = document.querySelector('[data-terminal-viewport]');
  if (viewport) observer.observe(viewport);
}

export function startRunOutput() {
  loadXterm();
  listen('project-provision-bytes', (e) => onProvisionBytes(e && e.payload));
  startRefitObservers();
}
