// The split under the Build section of the project detail view: the Output
// pane (`terminal-section`: the run's steps and output) and the Session pane
// (`monitor-section`: the terminal workspace) share the height left below
// the build bar, stacked or side by side. This module owns their layout:
// the orientation toggle, the ratio and its splitter, collapsing and
// expanding either pane with its chevron, the step list's own splitter
// inside Output, the detail view's default layout, and the refits that
// follow every layout change. One step, `reconcile`, writes the panes' sizes.
import { $, storageGet, storageSet } from './page-api.js';
import { hook, registerViewHooks } from './views.js';
import {
  dragEnd, dragMove, formatRatio, layout, readOrientation, readRatio, readStepsPx, RATIO_DEFAULT, stepsHeight,
} from './terminal-split-model.js';

export const ORIENTATION_KEY = 'tmSplitOrientation';
export const RATIO_KEY = 'tmSplitRatio';
export const STEPS_KEY = 'tmStepsPx';
export const SECTIONS_KEY = 'lunaric.detailRight.sections';

const PANES = { output: 'terminal-section', monitor: 'monitor-section' };
const TOGGLES = { output: 'terminal-section-toggle', monitor: 'monitor-section-toggle' };
const BODIES = { output: 'terminal-body', monitor: 'monitor-body' };

let orientation = 'vertical';
let ratio = RATIO_DEFAULT;
// The drag in progress: its end function, or null.
let endActiveDrag = null;

function paneName(name) {
  if (name === 'output' || name === 'terminal') return 'output';
  if (name === 'monitor' || name === 'session') return 'monitor';
  return null;
}

function isExpanded(name) {
  return $(PANES[name])?.classList.contains('expanded') ?? false;
}

function afterFrame(fn) {
  requestAnimationFrame(fn);
}

function refitTerminals() {
  const schedule = hook('scheduleRefitAll');
  if (schedule) schedule();
  else afterFrame(() => refitWorkspace());
}

function refitWorkspace() {
  try { window.TerminalTabs?.refit?.(); } catch (err) { console.warn('[terminal] refit failed', err); }
}

// Lays the panes out from the live state: direction, grows, the splitter,
// the docked bars; then one refit of every terminal widget.
function reconcile() {
  const split = $('tm-split');
  if (!split) return;
  const out = $(PANES.output);
  const mon = $(PANES.monitor);
  const l = layout({ orientation, ratio, outputExpanded: isExpanded('output'), monitorExpanded: isExpanded('monitor') });
  split.classList.toggle('tm-row', l.direction === 'row');
  split.classList.toggle('tm-column', l.direction === 'column');
  split.classList.toggle('tm-dock-bottom', l.dockBottom);
  split.dataset.orientation = orientation;
  if (out) out.style.flexGrow = l.outputGrow === null ? '' : String(l.outputGrow);
  if (mon) mon.style.flexGrow = l.monitorGrow === null ? '' : String(l.monitorGrow);
  const splitter = $('tm-splitter');
  if (splitter) {
    splitter.hidden = !l.splitter;
    splitter.setAttribute('aria-orientation', l.direction === 'row' ? 'vertical' : 'horizontal');
    splitter.setAttribute('aria-valuenow', String(Math.round(ratio * 100)));
  }
  refitTerminals();
}

// Expands or folds a pane ("output" or "monitor"; "build" stays folded: it
// is a static bar). Expanding Session re-fits its active tab on the next
// frame; expanding Output re-fits the run's views.
export function applySectionState(name, expanded) {
  const pane = paneName(name);
  if (!pane) return;
  const section = $(PANES[pane]);
  if (!section) return;
  const was = section.classList.contains('expanded');
  const now = Boolean(expanded);
  section.classList.toggle('expanded', now);
  section.classList.toggle('collapsed', !now);
  $(TOGGLES[pane])?.setAttribute('aria-expanded', now ? 'true' : 'false');
  const body = $(BODIES[pane]);
  if (body) body.hidden = !now;
  reconcile();
  if (now && !was) {
    if (pane === 'monitor') afterFrame(() => refitWorkspace());
    else hook('scheduleRefitAll')?.();
  }
}

// Stores which panes are expanded. A storage failure is ignored.
export function saveSectionPrefs() {
  storageSet(SECTIONS_KEY, JSON.stringify({ output: isExpanded('output'), monitor: isExpanded('monitor') }));
}

function setOrientation(value, { store = true } = {}) {
  orientation = value === 'horizontal' ? 'horizontal' : 'vertical';
  for (const btn of document.querySelectorAll('#tm-orient [data-orientation]')) {
    const on = btn.dataset.orientation === orientation;
    btn.classList.toggle('active', on);
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  if (store) storageSet(ORIENTATION_KEY, orientation);
  reconcile();
}

// The detail view's default layout, each time a project's detail opens:
// Output and Session expanded side by side at half and half (not stored),
// then a refit. The editor column's part is project-detail.js's.
export function applyDefaultDetailLayout() {
  for (const pane of ['output', 'monitor']) {
    const section = $(PANES[pane]);
    if (!section) continue;
    section.classList.add('expanded');
    section.classList.remove('collapsed');
    $(TOGGLES[pane])?.setAttribute('aria-expanded', 'true');
    const body = $(BODIES[pane]);
    if (body) body.hidden = false;
  }
  ratio = RATIO_DEFAULT;
  setOrientation('horizontal', { store: false });
}

// ---- dragging ----------------------------------------------------------------

function beginBodyDrag(axisClass) {
  document.body.classList.add('is-resizing-section', axisClass);
}

function endBodyDrag() {
  document.body.classList.remove('is-resizing-section', 'tm-resizing-row', 'tm-resizing-col');
}

function startSplitterDrag(e, splitter) {
  if (e.button !== 0) return;
  const split = $('tm-split');
  const out = $(PANES.output);
  const mon = $(PANES.monitor);
  if (!split || !out || !mon || splitter.hidden) return;
  e.preventDefault();
  endActiveDrag?.();
  const row = split.classList.contains('tm-row');
  const rect = split.getBoundingClientRect();
  const size = (el) => (row ? el.getBoundingClientRect().width : el.getBoundingClientRect().height);
  const pos = (ev) => (row ? ev.clientX : ev.clientY);
  const grab = {
    start: row ? rect.left : rect.top,
    length: row ? rect.width : rect.height,
    pointer: pos(e),
    ratio,
    outputPx: size(out),
    monitorPx: size(mon),
  };
  let last = null;
  splitter.classList.add('dragging');
  beginBodyDrag(row ? 'tm-resizing-col' : 'tm-resizing-row');
  try { splitter.setPointerCapture(e.pointerId); } catch { /* window listeners still see the moves */ }

  const move = (ev) => {
    last = dragMove(grab, pos(ev), ratio);
    splitter.classList.toggle('armed', last.armed !== null);
    splitter.style.setProperty('--tm-glow', last.glow.toFixed(3));
    if (last.armed === null && last.ratio !== ratio) {
      ratio = last.ratio;
      reconcile();
    }
  };
  const end = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
    endActiveDrag = null;
    splitter.classList.remove('dragging', 'armed');
    splitter.style.removeProperty('--tm-glow');
    endBodyDrag();
    if (!last) return;
    const result = dragEnd(grab.ratio, last);
    ratio = result.ratio;
    storageSet(RATIO_KEY, formatRatio(ratio));
    if (result.collapse) applySectionState(result.collapse, false);
    else reconcile();
  };
  endActiveDrag = end;
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', end);
  window.addEventListener('pointercancel', end);
}

function applyStepsHeight(px) {
  const pane = $('tm-steps-pane');
  if (!pane) return;
  if (px === null) {
    pane.style.removeProperty('height');
    pane.classList.remove('sized');
  } else {
    pane.style.height = `${px}px`;
    pane.classList.add('sized');
  }
}

function startStepsDrag(e, splitter) {
  if (e.button !== 0) return;
  const body = $('terminal-body');
  if (!body) return;
  e.preventDefault();
  endActiveDrag?.();
  let px = null;
  splitter.classList.add('dragging');
  beginBodyDrag('tm-resizing-row');
  try { splitter.setPointerCapture(e.pointerId); } catch { /* window listeners still see the moves */ }
  const move = (ev) => {
    const box = body.getBoundingClientRect();
    px = stepsHeight(ev.clientY - box.top, box.height);
    applyStepsHeight(px);
  };
  const end = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
    endActiveDrag = null;
    splitter.classList.remove('dragging');
    endBodyDrag();
    if (px !== null) storageSet(STEPS_KEY, String(px));
    refitTerminals();
  };
  endActiveDrag = end;
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', end);
  window.addEventListener('pointercancel', end);
}

// ---- start ---------------------------------------------------------------------

function startTerminalSplit() {
  if (!$('tm-split')) return;
  orientation = readOrientation(storageGet(ORIENTATION_KEY));
  ratio = readRatio(storageGet(RATIO_KEY));
  applyStepsHeight(readStepsPx(storageGet(STEPS_KEY)));
  for (const pane of ['output', 'monitor']) {
    $(TOGGLES[pane])?.addEventListener('click', () => {
      applySectionState(pane, !isExpanded(pane));
      saveSectionPrefs();
    });
  }
  for (const btn of document.querySelectorAll('#tm-orient [data-orientation]')) {
    btn.addEventListener('click', () => setOrientation(btn.dataset.orientation));
  }
  const splitter = $('tm-splitter');
  splitter?.addEventListener('pointerdown', (e) => startSplitterDrag(e, splitter));
  const steps = $('steps-splitter');
  steps?.addEventListener('pointerdown', (e) => startStepsDrag(e, steps));
  // A release outside the window never arrives: losing the focus ends the drag.
  window.addEventListener('blur', () => endActiveDrag?.());
  setOrientation(orientation, { store: false });
  registerViewHooks({
    applySectionState,
    saveSectionPrefs,
    applyDefaultDetailLayout,
    expandProjectSection: (name) => applySectionState(name, true),
    isSectionExpanded: (name) => {
      const pane = paneName(name);
      return pane ? isExpanded(pane) : false;
    },
  });
}

startTerminalSplit();
