// The pipeline bar of the project detail view: the rail of five tabs
// (Config, Install, Build, Provision, Deploy), the workflow status line,
// the "More actions" menu with Unlock and Clean, the hint line, and the step
// drawers that slide down under the bar (the deploy drawer is
// deploy-drawer.js). It also keeps the stages each project completed during
// this page life, picks the next step's drawer, and opens it on its own
// after a succeeded step. Runs are started and followed by the run panel,
// reached through the views registry; the rules live in pipeline-model.js.
import { $, track } from './page-api.js';
import { getActiveProject, selections } from './project-state.js';
import { hook, hookValue, registerViewHooks } from './views.js';
import { showConfirm } from './modals.js';
import * as P from './pipeline-model.js';
import {
  missingRequiredProvisionFields, renderProvisionOptions, updateDetailBuildConfig, updateProfileSlotVisibility,
  updateProvisionMissingLine,
} from './build-pickers.js';
import { closeDeployDrawer, isDeployDrawerOpen, openDeployDrawer, toggleDeployDrawer } from './deploy-drawer.js';

// Directory -> Set of the stages completed since the page was loaded.
const wfStepsDone = new Map();

export function stagesOf(dir) {
  return wfStepsDone.get(dir);
}

const names = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);

function runRecord(dir) {
  return dir ? hook('projectRunRecord')?.(dir) : undefined;
}

function projectId(dir) {
  try { return window.AnalyticsEvents?.projectId?.(dir) ?? null; } catch { return null; }
}

// The fleet surface of the cloud link (fleet-actions.js) is active while its
// drawer is open or an upload or fleet deploy of the shown project runs.
export function isFleetActive() {
  if (hookValue('isConnectActionsDrawerOpen')) return true;
  const project = getActiveProject();
  const record = project ? runRecord(project.directory) : undefined;
  return record?.status === 'running' && (record.action === 'connect-upload' || record.action === 'connect-fleet-deploy');
}

// ---- drawers ------------------------------------------------------------------

const drawerOf = (action) => $(action === 'deploy' ? 'deploy-bar' : `${action}-drawer`);
const tabOf = (action) => $(`action-${action}`);

export function isStepDrawerOpen(action) {
  return Boolean(drawerOf(action)?.classList.contains('open'));
}

function anyDrawerOpen() {
  return P.STEP_DRAWERS.some(isStepDrawerOpen) || isDeployDrawerOpen() || Boolean(hookValue('isConnectActionsDrawerOpen'));
}

function markDrawer(action, open) {
  const drawer = drawerOf(action);
  if (!drawer) return;
  drawer.classList.toggle('open', open);
  drawer.setAttribute('aria-hidden', open ? 'false' : 'true');
  tabOf(action)?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// Sets the accent tick of `action`'s drawer under its tab; left alone while
// either box has no width.
export function placeCaret(action) {
  const drawer = drawerOf(action);
  const tab = tabOf(action);
  if (!drawer || !tab) return;
  const place = P.caretPlacement(tab.getBoundingClientRect(), drawer.getBoundingClientRect());
  if (!place) return;
  drawer.style.setProperty('--caret-x', `${place.x}px`);
  drawer.style.setProperty('--caret-w', `${place.w}px`);
}

function setStatus(id, text, attention) {
  const line = $(id);
  if (!line) return;
  line.textContent = text || '';
  line.classList.toggle('attention', Boolean(attention) && Boolean(text));
}

function drawerContext(project) {
  const dir = project.directory;
  const sel = selections.get(dir) || {};
  return {
    running: runRecord(dir)?.status === 'running',
    target: sel.target || null,
    runtime: sel.runtime || null,
    runtimes: names(project.runtimes),
    missing: missingRequiredProvisionFields(),
  };
}

// Fills an open step drawer for the shown project.
function fillDrawer(action, project) {
  const content = P.drawerContent(action, drawerContext(project));
  if (action === 'config') {
    const status = $('picker-status');
    if (status && !status.textContent) status.textContent = P.CONFIG_HINT;
  } else {
    $(`${action}-drawer-target`).textContent = content.target;
    if (action === 'build') $('build-drawer-runtime').textContent = content.runtime;
    if (action === 'provision') renderProvisionOptions();
    setStatus(`${action}-drawer-status`, content.status, content.attention);
    $(`${action}-drawer-go`).disabled = content.blocked;
  }
  placeCaret(action);
}

// Opens a step drawer of the shown project, closing every other drawer of
// the bar first.
export function openStepDrawer(action) {
  const project = getActiveProject();
  if (!project || !P.STEP_DRAWERS.includes(action)) return;
  closeDeployDrawer({ refresh: false });
  hook('closeConnectActionsDrawer')?.();
  for (const other of P.STEP_DRAWERS) if (other !== action) markDrawer(other, false);
  fillDrawer(action, project);
  markDrawer(action, true);
  placeCaret(action);
  if (action === 'config') track('config_opened', { project_id: projectId(project.directory) });
  if (action === 'provision') hook('scheduleRefitAll')?.();
  refreshActionButtonState();
}

export function closeStepDrawer(action, { refresh = true } = {}) {
  if (!isStepDrawerOpen(action)) return;
  markDrawer(action, false);
  if (refresh) refreshActionButtonState();
}

export function toggleStepDrawer(action) {
  if (!P.STEP_DRAWERS.includes(action)) return;
  if (isStepDrawerOpen(action)) closeStepDrawer(action);
  else openStepDrawer(action);
}

export function closeAllStepDrawers({ refresh = true } = {}) {
  const open = P.STEP_DRAWERS.filter(isStepDrawerOpen);
  for (const action of open) markDrawer(action, false);
  if (refresh && open.length) refreshActionButtonState();
}

// Opens the drawer of the pipeline's next step, when there is one.
export function openActiveStepDrawer() {
  const project = getActiveProject();
  if (!project) return;
  const dir = project.directory;
  const record = runRecord(dir);
  const next = P.nextPipelineAction({
    project,
    target: selections.get(dir)?.target || null,
    running: record?.status === 'running',
    drawerOpen: anyDrawerOpen(),
    record,
    stages: wfStepsDone.get(dir),
    hasState: project.has_state,
  });
  openNextDrawer(project, next);
}

function openNextDrawer(project, step) {
  if (!step) return;
  if (step === 'deploy') {
    if (names(project.runtimes).length) openDeployDrawer();
  } else {
    openStepDrawer(step);
  }
}

// ---- the bar ------------------------------------------------------------------------

// Re-derives the whole bar for the shown project: the action buttons and
// their tooltips, the hint line, the provisioning form's "Required" line and
// the profile slot, the header's build configuration, the workflow line, the
// fleet group and every open step drawer.
export function refreshActionButtonState() {
  const project = getActiveProject();
  const dir = project?.directory;
  const sel = (dir && selections.get(dir)) || {};
  const ctx = {
    running: runRecord(dir)?.status === 'running',
    target: sel.target || null,
    runtime: sel.runtime || null,
    missing: project ? missingRequiredProvisionFields() : [],
  };
  for (const button of document.querySelectorAll('#build-section [data-action]')) {
    const state = P.actionButtonState(button.dataset.action, ctx);
    button.disabled = state.disabled;
    button.classList.toggle('attention', state.attention);
    if (state.title !== null) button.title = state.title;
  }
  const hint = $('action-hint');
  if (hint) {
    hint.textContent = project ? P.actionHint(ctx.target) : '';
    hint.hidden = hint.textContent === '';
  }
  $('pipeline-rail')?.classList.toggle('receded', isFleetActive());
  updateProvisionMissingLine();
  updateProfileSlotVisibility();
  updateDetailBuildConfig();
  renderWorkflowStatus(project);
  hook('refreshConnectStatus')?.();
  for (const action of P.STEP_DRAWERS) {
    if (!isStepDrawerOpen(action)) continue;
    if (project) fillDrawer(action, project);
    else markDrawer(action, false);
  }
}

// ---- workflow status line ------------------------------------------------------------

const WORDS = {
  runningVerb: (action) => hook('runningVerb')?.(action) ?? `${hook('actionLabel')?.(action) ?? action}\u2026`,
  actionLabel: (action) => hook('actionLabel')?.(action) ?? action,
};

// Draws the workflow status line of the shown project; hidden without one.
export function renderWorkflowStatus(project = getActiveProject()) {
  const line = $('project-workflow');
  const text = $('project-workflow-text');
  if (!line || !text) return;
  const shown = getActiveProject();
  if (!project || !shown) {
    line.hidden = true;
    return;
  }
  if (project.directory !== shown.directory) return;
  const status = P.workflowStatus(shown, wfStepsDone.get(shown.directory), runRecord(shown.directory), WORDS);
  line.className = `workflow-status ${status.mode}`.trim();
  text.textContent = status.text;
  line.title = status.text;
  line.hidden = false;
}

// ---- stages and the automatic advance ---------------------------------------------------

export function wfMarkStepDone(dir, action) {
  let stages = wfStepsDone.get(dir);
  if (!stages) {
    stages = new Set();
    wfStepsDone.set(dir, stages);
  }
  window.WfStatus.applyDone(stages, action);
}

export function wfClearStages(dir) {
  wfStepsDone.delete(dir);
}

export function cancelAutoAdvance(record) {
  if (record?.advanceTimer) {
    clearTimeout(record.advanceTimer);
    record.advanceTimer = null;
  }
}

// After a succeeded install, build or provision of the project on screen:
// 1.5 s later, when the same project is still shown and its run still
// stands succeeded, the progress strip is dismissed and the next step's
// drawer opens.
export function scheduleAutoAdvance(record, dir) {
  const next = P.advanceAfter(record?.action);
  if (!next || getActiveProject()?.directory !== dir) return;
  cancelAutoAdvance(record);
  record.advanceTimer = setTimeout(() => {
    record.advanceTimer = null;
    const project = getActiveProject();
    if (project?.directory !== dir || runRecord(dir) !== record || record.status !== 'succeeded') return;
    record.stripDismissed = true;
    hook('renderRunStateFor')?.(dir);
    refreshActionButtonState();
    openNextDrawer(project, next);
  }, P.AUTO_ADVANCE_MS);
}

// The shown project's install state after a succeeded install, build or
// clean; the next project list replaces it.
export function markInstalled(dir, installed) {
  const project = getActiveProject();
  if (!project || project.directory !== dir) return;
  project.has_state = Boolean(installed);
  renderWorkflowStatus(project);
}

// ---- clicks, the menu, Escape -------------------------------------------------------------

function menuOpen() {
  return !$('more-menu').hidden;
}

function setMenuOpen(open) {
  $('more-menu').hidden = !open;
  $('more-actions').setAttribute('aria-expanded', open ? 'true' : 'false');
}

// The user chose a drawer or an action: a pending automatic advance of the
// shown project no longer applies.
function cancelShownAdvance() {
  const project = getActiveProject();
  if (project) cancelAutoAdvance(runRecord(project.directory));
}

async function onAction(action) {
  if (isFleetActive()) return;
  cancelShownAdvance();
  if (action === 'deploy') {
    toggleDeployDrawer();
    return;
  }
  if (P.STEP_DRAWERS.includes(action)) {
    toggleStepDrawer(action);
    return;
  }
  const project = getActiveProject();
  if (!project) return;
  if (action === 'clean') {
    const confirmed = await showConfirm(P.cleanConfirmation(project.name));
    if (!confirmed || getActiveProject() !== project) return;
  }
  hook('runProjectAction')?.(action, {});
}

function startDrawerButtons() {
  for (const action of ['install', 'build', 'provision']) {
    $(`${action}-drawer-go`)?.addEventListener('click', () => {
      if (!getActiveProject()) return;
      closeStepDrawer(action);
      hook('runProjectAction')?.(action, {});
    });
  }
  for (const button of document.querySelectorAll('#build-section [data-close-drawer]')) {
    button.addEventListener('click', () => closeStepDrawer(button.dataset.closeDrawer));
  }
}

function startMenu() {
  const menu = $('more-menu');
  const button = $('more-actions');
  button.addEventListener('click', () => setMenuOpen(!menuOpen()));
  menu.addEventListener('click', (e) => {
    if (e.target.closest('[data-action]')) setMenuOpen(false);
  });
  document.addEventListener('pointerdown', (e) => {
    if (menuOpen() && !menu.contains(e.target) && !button.contains(e.target)) setMenuOpen(false);
  }, true);
}

function onKeydown(e) {
  if (e.key !== 'Escape') return;
  if (menuOpen()) setMenuOpen(false);
  closeAllStepDrawers();
}

function startCaretTracking() {
  let frame = 0;
  window.addEventListener('resize', () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      for (const action of [...P.STEP_DRAWERS, 'deploy']) if (drawerOf(action)?.classList.contains('open')) placeCaret(action);
    });
  });
}

export function startPipelineBar() {
  if (!$('build-section')) return;
  for (const button of document.querySelectorAll('#build-section [data-action]')) {
    button.addEventListener('click', () => { onAction(button.dataset.action); });
  }
  startDrawerButtons();
  startMenu();
  startCaretTracking();
  document.addEventListener('keydown', onKeydown);
  registerViewHooks({
    refreshActionButtonState,
    // A project's lunaric.yaml changed (saved or edited in place): the rail
    // is derived again when that project is the one shown.
    refreshInstallGuidance: (directory) => {
      if (getActiveProject()?.directory === directory) refreshActionButtonState();
    },
    renderWorkflowStatus,
    wfMarkStepDone,
    wfClearStages,
    scheduleAutoAdvance,
    cancelAutoAdvance,
    isFleetActive,
    toggleStepDrawer: (action) => {
      cancelShownAdvance();
      toggleStepDrawer(action);
    },
    toggleDeployDrawer: () => {
      cancelShownAdvance();
      toggleDeployDrawer();
    },
    openActiveStepDrawer,
    closeAllStepDrawers: () => closeAllStepDrawers(),
    markInstalled,
  });
  refreshActionButtonState();
}
