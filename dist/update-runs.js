// Update runs: `startApplyUpdate` asks the back end to update one component
// ("cli", "vm" or "desktop"), follows the run's output, progress and exit
// events, and shows them under the Updates card's row of that component (and
// under the getting-started step that started the run, if any): the output
// as a scrollback, the progress as a bar in place of the row's button and as
// the step's readout.
//
// The row's output survives redraws of the card in `updateOutputCache`; a
// step's output is lost when the checklist is drawn again.
import { invoke, subscribe } from './page-api.js';
import { hook } from './views.js';
import { exitLines, readOutputLine, reduceDesktopProgress } from './updates-model.js';

// run id → {component, stepId, bytes, total, sawDownload, download}
export const activeUpdateRuns = new Map();
// component → {lines: [{text, kind}], error}
export const updateOutputCache = new Map();

const errorText = (err) => (err instanceof Error ? err.message : String(err));
const Progress = () => window.DownloadProgress;

const rowOf = (component) => document.querySelector(`.update-row[data-component="${component}"]`);
const stepOf = (stepId) => [...document.querySelectorAll('#getting-started-card .gs-step')]
  .find((el) => el.dataset.stepId === stepId) || null;

function lineElement({ text, kind }) {
  const el = document.createElement('div');
  el.className = `update-line is-${kind}`;
  el.textContent = text;
  return el;
}

function outputHeader(component) {
  const head = document.createElement('div');
  head.className = 'update-output-head';
  const title = document.createElement('span');
  title.textContent = 'Output';
  const clear = document.createElement('button');
  clear.type = 'button';
  clear.className = 'btn update-output-clear';
  clear.textContent = 'Clear';
  clear.addEventListener('click', () => clearRowOutput(component));
  head.append(title, clear);
  return head;
}

function rowOutputArea(component) {
  return rowOf(component)?.querySelector('.update-output') || null;
}

// Fills the row's output area from the cache: header, lines, error outline,
// scrolled to the end. Used after every redraw of the rows.
export function restoreRowOutput(component) {
  const area = rowOutputArea(component);
  const cached = updateOutputCache.get(component);
  if (!area || !cached) return;
  const body = document.createElement('div');
  body.className = 'update-output-body';
  body.append(...cached.lines.map(lineElement));
  area.replaceChildren(outputHeader(component), body);
  area.classList.toggle('has-error', cached.error);
  area.hidden = false;
  body.scrollTop = body.scrollHeight;
}

export function clearRowOutput(component) {
  updateOutputCache.delete(component);
  const area = rowOutputArea(component);
  if (!area) return;
  area.replaceChildren();
  area.classList.remove('has-error');
  area.hidden = true;
}

// Adds one line to the row's output. The first line of a run finds the area
// hidden: it starts the area (and the cache) afresh.
function appendRowLine(component, line) {
  const area = rowOutputArea(component);
  let cached = updateOutputCache.get(component);
  if ((area && area.hidden) || !cached) {
    cached = { lines: [], error: false };
    updateOutputCache.set(component, cached);
    if (area) {
      const body = document.createElement('div');
      body.className = 'update-output-body';
      area.replaceChildren(outputHeader(component), body);
      area.classList.remove('has-error');
      area.hidden = false;
    }
  }
  cached.lines.push(line);
  if (line.kind === 'error') cached.error = true;
  if (!area) return;
  const body = area.querySelector('.update-output-body');
  body.append(lineElement(line));
  area.classList.toggle('has-error', cached.error);
  body.scrollTop = body.scrollHeight;
}

function appendStepLine(stepId, line) {
  const area = stepOf(stepId)?.querySelector('.gs-output');
  if (!area) return;
  if (area.hidden) {
    area.replaceChildren();
    area.hidden = false;
  }
  area.append(lineElement(line));
  area.scrollTop = area.scrollHeight;
}

function setReadout(stepId, text) {
  const el = stepOf(stepId)?.querySelector('.gs-readout');
  if (!el) return;
  el.textContent = text;
  el.hidden = false;
}

function hideReadout(stepId) {
  const el = stepOf(stepId)?.querySelector('.gs-readout');
  if (el) el.hidden = true;
}

// The row's bar, made on first use in place of the row's button.
function setRowBar(component, pct) {
  const slot = rowOf(component)?.querySelector('.update-action');
  if (!slot) return;
  let bar = slot.querySelector('.update-bar');
  if (!bar) {
    bar = document.createElement('div');
    bar.className = 'update-bar';
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
    const fill = document.createElement('div');
    fill.className = 'update-bar-fill';
    bar.append(fill);
    slot.querySelector('button')?.setAttribute('hidden', '');
    slot.append(bar);
  }
  const value = Math.min(100, Math.max(0, Math.round(Number(pct) || 0)));
  bar.setAttribute('aria-valuenow', String(value));
  bar.dataset.value = String(value);
  bar.firstChild.style.width = `${value}%`;
}

function setButton(button, label, disabled) {
  if (!button) return;
  button.textContent = label;
  button.disabled = disabled;
}

// Starts an update of `component`; `stepId` names the checklist step that
// started it, whose button and readout follow the run too.
export async function startApplyUpdate(component, stepId) {
  const rowButton = rowOf(component)?.querySelector('.update-action button') || null;
  const rowLabel = rowButton ? rowButton.textContent : '';
  const stepButton = stepId ? stepOf(stepId)?.querySelector('.gs-step-action button') || null : null;
  const stepLabel = stepButton ? stepButton.textContent : '';
  setButton(rowButton, 'Working\u2026', true);
  if (stepId) {
    setReadout(stepId, 'starting\u2026');
    setButton(stepButton, 'Working\u2026', true);
  }
  const both = (line) => {
    appendRowLine(component, line);
    if (stepId) appendStepLine(stepId, line);
  };
  both({ text: 'Starting\u2026', kind: 'step' });

  let runId;
  try {
    runId = await invoke('apply_update', { component });
  } catch (err) {
    both({ text: `! invoke failed: ${errorText(err)}`, kind: 'error' });
    setButton(rowButton, rowLabel || 'Update', false);
    setButton(stepButton, stepLabel || 'Install', false);
    if (stepId) hideReadout(stepId);
    return;
  }

  const run = {
    component, stepId: stepId || null, bytes: 0, total: 0, sawDownload: false,
    download: Progress().initDownloadState(),
  };
  activeUpdateRuns.set(runId, run);
  const subscriptions = [];
  const live = () => activeUpdateRuns.get(runId) === run;

  const onOutput = (e) => {
    if (!live()) return;
    const read = readOutputLine(e && e.payload);
    if (read.event) {
      const r = Progress().reduceDownloadEvent(run.download, read.event);
      run.download = r.state;
      if (r.label !== null && stepId) setReadout(stepId, r.label);
      if (r.bar !== null) setRowBar(component, r.bar);
    }
    if (read.line) both(read.line);
    if (read.readout !== null && stepId) setReadout(stepId, read.readout);
  };

  const onProgress = (e) => {
    if (!live()) return;
    const r = reduceDesktopProgress(run, e && e.payload);
    Object.assign(run, { bytes: r.run.bytes, total: r.run.total, sawDownload: r.run.sawDownload });
    if (r.bar !== null) setRowBar(component, r.bar);
    if (r.readout !== null && stepId) setReadout(stepId, r.readout);
    if (r.line) appendRowLine(component, r.line);
  };

  const onExit = (e) => {
    if (!live()) return;
    const end = exitLines(e && e.payload);
    for (const line of end.lines) both(line);
    if (end.success && (run.sawDownload || run.download.sawDownload)) setRowBar(component, 100);
    activeUpdateRuns.delete(runId);
    setButton(rowButton, 'Update', false);
    setButton(stepButton, 'Install', false);
    for (const sub of subscriptions) sub.then((off) => { if (typeof off === 'function') off(); }, () => {});
    invoke('refresh_updates').catch(() => {});
    Promise.resolve(hook('refreshOnboarding')?.()).catch(() => {});
  };

  // One after the other; the back end replays what the run said before.
  for (const [name, handler] of [
    [`update-output:${runId}`, onOutput],
    [`update-progress:${runId}`, onProgress],
    [`update-exit:${runId}`, onExit],
  ]) {
    const sub = subscribe(name, handler);
    subscriptions.push(sub);
    try {
      await sub;
    } catch (err) {
      console.error('[updates] could not follow', name, err);
    }
  }
  // The exit may have come while the later subscriptions were being made.
  if (!live()) for (const sub of subscriptions) sub.then((off) => { if (typeof off === 'function') off(); }, () => {});
}
