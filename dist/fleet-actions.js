// The fleet actions view: the FLEET tray in the open project's pipeline bar
// (Connect for an unlinked project, Connected for a linked one) and the
// drawer under the bar with its three modes. Reconfigure links the project
// to a cloud organisation, project and cohort (connect_init_project) or
// unlinks it (Disconnect, connect_clean_project); Upload and Deploy OTA
// start project runs whose progress the run panel shows. While the drawer
// is open or such a run runs the fleet is active: the tray wears its amber
// wash and the local pipeline recedes. The rules live in fleet-model.js;
// the signed-in profile comes from the account view through the views
// registry.
import { $, invoke, track } from './page-api.js';
import { getActiveProject, selections } from './project-state.js';
import { hook, hookValue, registerViewHooks } from './views.js';
import { showActionError } from './action-error.js';
import { showConfirm } from './modals.js';
import { closeAllStepDrawers, refreshActionButtonState } from './pipeline-bar.js';
import { closeDeployDrawer } from './deploy-drawer.js';
import * as F from './fleet-model.js';

// Null while the drawer is closed, else the mode shown.
let connectActiveMode = null;
// Whether the deployment name is the user's own rather than the runtime's.
let connectFleetNameEdited = false;
// Deploy OTA: runtime id -> version label, for the name that follows it.
let fleetRuntimeLabels = new Map();
// Upload: the one runtime shown as text when there is no picker.
let uploadTextRuntime = null;

const drawer = () => $('connect-actions-bar');

function projectId(dir) {
  try { return window.AnalyticsEvents?.projectId?.(dir) ?? null; } catch { return null; }
}

function runRecordOf(project) {
  return project ? hook('projectRunRecord')?.(project.directory) : undefined;
}

function selectionOf(project) {
  return (project && selections.get(project.directory)) || {};
}

// ---- small element helpers ------------------------------------------------------

function setStatus(id, message, error = false) {
  const line = $(id);
  if (!line) return;
  const t = message || '';
  line.textContent = t;
  line.classList.toggle('err', Boolean(error) && t !== '');
  line.hidden = t === '';
}

// Fills a select from a picker of fleet-model.js; option texts go in as text.
function applyPicker(selectId, slotId, picker) {
  const select = $(selectId);
  select.replaceChildren(...picker.options.map((o) => {
    const el = document.createElement('option');
    el.value = o.value;
    el.textContent = o.text;
    return el;
  }));
  select.value = picker.value;
  select.disabled = Boolean(picker.disabled);
  if (slotId) $(slotId).hidden = Boolean(picker.slotHidden);
}

function showSlot(slotId) {
  $(slotId).hidden = false;
}

// ---- tray ---------------------------------------------------------------------------

export function isConnectActionsDrawerOpen() {
  return Boolean(drawer()?.classList.contains('open'));
}

export function isFleetActive() {
  return F.fleetActive({ drawerOpen: isConnectActionsDrawerOpen(), record: runRecordOf(getActiveProject()) });
}

// Re-derives the fleet-active look: the tray's wash and title, and the
// local rail receding.
export function refreshScopePill() {
  const group = $('fleet-group');
  if (!group) return;
  const active = isFleetActive();
  group.classList.toggle('active', active);
  $('pipeline-rail')?.classList.toggle('receded', active);
  group.title = F.trayTitle(active, getActiveProject()?.connect_org);
}

// Re-derives the tray's entry points for the open project.
export function refreshConnectStatus() {
  const group = $('fleet-group');
  if (!group) return;
  const view = F.trayView(getActiveProject());
  $('action-connect').hidden = !view.connect;
  $('connected-actions-wrap').hidden = !view.connected;
  $('connect-disconnect-btn').hidden = !view.disconnect;
  group.hidden = view.hidden;
  refreshScopePill();
}

// ---- opening and closing ------------------------------------------------------------

function setExpanded(open) {
  for (const id of ['action-connect', 'connected-actions-btn']) $(id)?.setAttribute('aria-expanded', open ? 'true' : 'false');
  $('action-connect-label').textContent = open ? 'Connected' : 'Connect';
}

export function openConnectActionsDrawer(mode) {
  const decision = F.openDecision({ project: getActiveProject(), profile: hookValue('currentProfile'), requested: mode });
  if (!decision) return;
  if (decision.error) {
    showActionError(decision.error);
    return;
  }
  closeDeployDrawer({ refresh: false });
  closeAllStepDrawers({ refresh: false });
  $('connect-seg-upload').hidden = !decision.tabsShown;
  $('connect-seg-deploy').hidden = !decision.tabsShown;
  const bar = drawer();
  bar.classList.add('open');
  bar.setAttribute('aria-hidden', 'false');
  setExpanded(true);
  refreshActionButtonState();
  refreshScopePill();
  showConnectMode(decision.mode);
}

export function closeConnectActionsDrawer() {
  const bar = drawer();
  if (!bar) return;
  const wasOpen = bar.classList.contains('open');
  bar.classList.remove('open');
  bar.setAttribute('aria-hidden', 'true');
  setExpanded(false);
  connectActiveMode = null;
  if (bar.contains(document.activeElement)) document.activeElement.blur();
  if (wasOpen) refreshActionButtonState();
  refreshScopePill();
}

function toggleDrawer(mode) {
  if (isConnectActionsDrawerOpen()) closeConnectActionsDrawer();
  else openConnectActionsDrawer(mode);
}

// ---- modes --------------------------------------------------------------------------

function placeUnderline() {
  const strip = document.querySelector('#connect-actions-bar .connect-seg');
  if (!strip) return;
  const tab = connectActiveMode ? $(`connect-seg-${connectActiveMode}`) : null;
  const place = tab && !tab.hidden ? F.underlinePlacement(tab.getBoundingClientRect(), strip.getBoundingClientRect()) : null;
  strip.classList.toggle('has-active', Boolean(place));
  if (!place) return;
  strip.style.setProperty('--seg-x', `${place.x}px`);
  strip.style.setProperty('--seg-w', `${place.w}px`);
}

export function showConnectMode(mode) {
  if (!F.MODES.includes(mode)) return;
  connectActiveMode = mode;
  for (const panel of document.querySelectorAll('#connect-actions-bar .connect-panel')) panel.hidden = panel.dataset.mode !== mode;
  for (const m of F.MODES) {
    const tab = $(`connect-seg-${m}`);
    tab.setAttribute('aria-selected', m === mode ? 'true' : 'false');
    tab.tabIndex = m === mode ? 0 : -1;
  }
  placeUnderline();
  if (mode === 'reconfigure') populateConnectInit();
  else if (mode === 'upload') populateConnectUpload();
  else populateConnectDeploy();
}

// ---- Reconfigure ------------------------------------------------------------------------

async function storedCohortOf(project) {
  try {
    const settings = await invoke('get_project_settings', { directory: project.directory });
    const cohort = settings?.connect_cohort;
    return typeof cohort === 'string' && cohort !== '' ? cohort : null;
  } catch {
    return null;
  }
}

function updateSave() {
  $('connect-init-go').disabled = !F.saveEnabled({
    org: $('connect-org-select').value, project: $('connect-project-select').value, runtime: $('connect-init-runtime-select').value,
  });
}

export async function populateConnectInit() {
  const project = getActiveProject();
  if (!project) return;
  applyPicker('connect-init-runtime-select', 'connect-init-runtime-slot',
    F.initRuntimePicker(project.runtimes, selectionOf(project).runtime));
  for (const slot of ['connect-org-slot', 'connect-project-slot', 'connect-cohort-slot']) showSlot(slot);
  applyPicker('connect-org-select', null, F.loadingPicker());
  applyPicker('connect-project-select', null, F.dashPicker({ disabled: true }));
  applyPicker('connect-cohort-select', null, F.dashPicker({ disabled: true }));
  setStatus('connect-init-status', '');
  $('connect-init-go').disabled = true;

  const storedCohort = await storedCohortOf(project);
  if (getActiveProject() !== project) return;
  let orgs;
  try {
    orgs = await invoke('connect_list_orgs');
  } catch (err) {
    if (getActiveProject() !== project) return;
    setStatus('connect-init-status', F.FAILURE_PREFIX.orgs + F.errorText(err), true);
    applyPicker('connect-org-select', null, F.dashPicker({ disabled: false }));
    updateSave();
    return;
  }
  if (getActiveProject() !== project) return;
  const picker = F.orgPicker(orgs, project.connect_org);
  applyPicker('connect-org-select', 'connect-org-slot', picker);
  if (picker.status) setStatus('connect-init-status', picker.status.text, picker.status.error);
  if (picker.use) await loadConnectProjects(picker.use, project.connect_project, storedCohort);
  updateSave();
}

export async function loadConnectProjects(org, preferredProject = null, preferredCohort = null) {
  const project = getActiveProject();
  showSlot('connect-project-slot');
  showSlot('connect-cohort-slot');
  applyPicker('connect-project-select', null, F.loadingPicker());
  applyPicker('connect-cohort-select', null, F.dashPicker({ disabled: true }));
  if (!org) {
    applyPicker('connect-project-select', null, F.dashPicker({ disabled: true }));
    updateSave();
    return;
  }
  let projects;
  try {
    projects = await invoke('connect_list_projects', { org });
  } catch (err) {
    if (getActiveProject() !== project) return;
    setStatus('connect-init-status', F.FAILURE_PREFIX.projects + F.errorText(err));
    applyPicker('connect-project-select', null, F.dashPicker({ disabled: false }));
    updateSave();
    return;
  }
  if (getActiveProject() !== project) return;
  const picker = F.projectPicker(projects, preferredProject);
  applyPicker('connect-project-select', 'connect-project-slot', picker);
  if (picker.status) setStatus('connect-init-status', picker.status.text, picker.status.error);
  if (picker.use) await loadConnectCohorts(org, picker.use, preferredCohort);
  updateSave();
}

export async function loadConnectCohorts(org, cloudProject, preferredCohort = null) {
  const project = getActiveProject();
  showSlot('connect-cohort-slot');
  applyPicker('connect-cohort-select', null, F.loadingPicker());
  if (!org || !cloudProject) {
    applyPicker('connect-cohort-select', null, F.dashPicker({ disabled: true }));
    updateSave();
    return;
  }
  let cohorts;
  try {
    cohorts = await invoke('connect_list_cohorts', { org, project: cloudProject });
  } catch (err) {
    if (getActiveProject() !== project) return;
    setStatus('connect-init-status', F.FAILURE_PREFIX.cohorts + F.errorText(err));
    applyPicker('connect-cohort-select', null, F.dashPicker({ disabled: false }));
    updateSave();
    return;
  }
  if (getActiveProject() !== project) return;
  applyPicker('connect-cohort-select', 'connect-cohort-slot', F.cohortPicker(cohorts, preferredCohort));
  updateSave();
}

export async function submitConnectInit() {
  const project = getActiveProject();
  if (!project) return;
  const org = $('connect-org-select').value;
  const cloudProject = $('connect-project-select').value;
  const submission = F.initSubmission({
    directory: project.directory, org, project: cloudProject, cohort: $('connect-cohort-select').value,
    runtime: $('connect-init-runtime-select').value,
  });
  if (submission.error) {
    setStatus('connect-init-status', submission.error, true);
    return;
  }
  const save = $('connect-init-go');
  save.disabled = true;
  setStatus('connect-init-status', F.TEXT.initializing);
  try {
    await invoke('connect_init_project', submission.args);
  } catch (err) {
    setStatus('connect-init-status', F.FAILURE_PREFIX.init + F.errorText(err), true);
    save.disabled = false;
    return;
  }
  closeConnectActionsDrawer();
  project.connect_org = org;
  project.connect_project = cloudProject;
  refreshConnectStatus();
}

// ---- Disconnect ------------------------------------------------------------------------

export async function disconnectConnect() {
  const project = getActiveProject();
  if (!project) return;
  const confirmed = await showConfirm(F.disconnectConfirmation(project));
  if (!confirmed) return;
  const runtime = F.disconnectRuntime(project, selectionOf(project).runtime);
  try {
    await invoke('connect_clean_project', { directory: project.directory, runtime });
  } catch (err) {
    showActionError(F.FAILURE_PREFIX.disconnect + F.errorText(err));
    return;
  }
  delete project.connect_org;
  delete project.connect_project;
  refreshConnectStatus();
  closeConnectActionsDrawer();
}

// ---- Upload -------------------------------------------------------------------------------

function uploadRuntime() {
  const list = $('connect-upload-runtime-select');
  return list.hidden ? uploadTextRuntime : list.value;
}

function updateUpload() {
  $('connect-upload-go').disabled = !F.uploadEnabled(uploadRuntime(), $('connect-upload-version').value);
}

export function populateConnectUpload() {
  const project = getActiveProject();
  if (!project) return;
  const control = F.uploadRuntimeControl(project.runtimes, selectionOf(project).runtime);
  const list = $('connect-upload-runtime-select');
  applyPicker('connect-upload-runtime-select', null, { options: control.options, value: control.value, disabled: false });
  list.hidden = !control.showList;
  const chip = $('connect-upload-runtime-text');
  chip.textContent = control.text;
  chip.hidden = control.showList;
  uploadTextRuntime = control.preferred;
  $('connect-upload-version').value = '';
  setStatus('connect-upload-status', '');
  updateUpload();
}

function expandTerminal() {
  (hook('autoExpandTerminalSection') || hook('expandOutputSection'))?.();
}

export async function submitConnectUpload() {
  const project = getActiveProject();
  if (!project) return;
  const target = selectionOf(project).target || null;
  const submission = F.uploadSubmission({
    directory: project.directory, runtime: uploadRuntime(), version: $('connect-upload-version').value, target,
  });
  if (submission.error) {
    setStatus('connect-upload-status', submission.error);
    return;
  }
  track(F.EVENTS.uploadStarted, { target, project_id: projectId(project.directory) });
  closeConnectActionsDrawer();
  expandTerminal();
  try {
    await invoke('run_connect_upload', submission.args);
  } catch (err) {
    showActionError(F.FAILURE_PREFIX.upload + F.errorText(err));
  }
}

// ---- Deploy OTA ----------------------------------------------------------------------------

function updateDeployGo() {
  $('connect-fleet-go').disabled = !F.deployEnabled($('connect-fleet-runtime-select').value, $('connect-fleet-cohort-select').value);
}

function followRuntimeName() {
  if (!connectFleetNameEdited) $('connect-fleet-name').value = fleetRuntimeLabels.get($('connect-fleet-runtime-select').value) || '';
}

export async function populateConnectDeploy() {
  const project = getActiveProject();
  if (!project) return;
  if (!project.connect_org || !project.connect_project) {
    showActionError(F.TEXT.notConnected);
    return;
  }
  applyPicker('connect-fleet-runtime-select', null, F.loadingPicker());
  applyPicker('connect-fleet-cohort-select', null, F.loadingPicker());
  $('connect-fleet-go').disabled = true;
  setStatus('connect-fleet-status', '');
  $('connect-fleet-name').value = '';
  connectFleetNameEdited = false;
  fleetRuntimeLabels = new Map();

  const stored = await storedCohortOf(project);
  if (getActiveProject() !== project) return;
  const scope = { org: project.connect_org, project: project.connect_project };
  let runtimes;
  let cohorts;
  try {
    [runtimes, cohorts] = await Promise.all([
      invoke('connect_list_platform_runtimes', scope),
      invoke('connect_list_cohorts', scope),
    ]);
  } catch (err) {
    if (getActiveProject() !== project) return;
    setStatus('connect-fleet-status', F.FAILURE_PREFIX.fleetData + F.errorText(err), true);
    applyPicker('connect-fleet-runtime-select', null, F.dashPicker({ disabled: false }));
    applyPicker('connect-fleet-cohort-select', null, F.dashPicker({ disabled: false }));
    return;
  }
  if (getActiveProject() !== project) return;
  const runtimePicker = F.fleetRuntimePicker(runtimes);
  applyPicker('connect-fleet-runtime-select', null, runtimePicker);
  fleetRuntimeLabels = runtimePicker.labels;
  if (runtimePicker.status) setStatus('connect-fleet-status', runtimePicker.status.text, runtimePicker.status.error);
  followRuntimeName();
  applyPicker('connect-fleet-cohort-select', null, F.fleetCohortPicker(cohorts, stored));
  updateDeployGo();
}

export async function submitConnectFleetDeploy() {
  const project = getActiveProject();
  if (!project) return;
  const cohortSelect = $('connect-fleet-cohort-select');
  const runtimeId = $('connect-fleet-runtime-select').value;
  const cohortId = cohortSelect.value;
  const submission = F.deploySubmission({
    runtimeId, cohortId, name: $('connect-fleet-name').value, cohortText: cohortSelect.selectedOptions[0]?.textContent,
  });
  if (submission.error) {
    setStatus('connect-fleet-status', submission.error);
    return;
  }
  const props = { runtime_id: runtimeId, cohort_id: cohortId, project_id: projectId(project.directory) };
  const confirmed = await showConfirm(F.deployConfirmation(submission.cohortLabel));
  if (!confirmed) {
    track(F.EVENTS.deployCancelled, props);
    return;
  }
  track(F.EVENTS.deployConfirmed, props);
  closeConnectActionsDrawer();
  expandTerminal();
  try {
    await invoke('run_connect_fleet_deploy', F.deployArgs({
      directory: project.directory, project, runtimeId, cohortId, name: submission.name,
    }));
  } catch (err) {
    showActionError(F.FAILURE_PREFIX.deploy + F.errorText(err));
  }
}

// ---- start -------------------------------------------------------------------------------------

function onEnter(id, submit) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    submit();
  });
}

function startFleetActions() {
  if (!drawer() || !$('fleet-group')) return;
  $('action-connect').addEventListener('click', () => toggleDrawer('reconfigure'));
  $('connected-actions-btn').addEventListener('click', () => toggleDrawer('upload'));
  $('connect-actions-cancel').addEventListener('click', () => closeConnectActionsDrawer());
  for (const mode of F.MODES) $(`connect-seg-${mode}`).addEventListener('click', () => showConnectMode(mode));

  $('connect-org-select').addEventListener('change', (e) => { loadConnectProjects(e.target.value); });
  $('connect-project-select').addEventListener('change', (e) => {
    loadConnectCohorts($('connect-org-select').value, e.target.value);
  });
  $('connect-cohort-select').addEventListener('change', updateSave);
  $('connect-init-runtime-select').addEventListener('change', updateSave);
  $('connect-init-go').addEventListener('click', () => { submitConnectInit(); });
  $('connect-disconnect-btn').addEventListener('click', () => { disconnectConnect(); });

  $('connect-upload-runtime-select').addEventListener('change', updateUpload);
  $('connect-upload-version').addEventListener('input', updateUpload);
  onEnter('connect-upload-version', () => { if (!$('connect-upload-go').disabled) submitConnectUpload(); });
  $('connect-upload-go').addEventListener('click', () => { submitConnectUpload(); });

  $('connect-fleet-runtime-select').addEventListener('change', () => {
    updateDeployGo();
    followRuntimeName();
  });
  $('connect-fleet-cohort-select').addEventListener('change', updateDeployGo);
  $('connect-fleet-name').addEventListener('input', (e) => { connectFleetNameEdited = F.nameEdited(e.target.value); });
  onEnter('connect-fleet-name', () => { if (!$('connect-fleet-go').disabled) submitConnectFleetDeploy(); });
  $('connect-fleet-go').addEventListener('click', () => { submitConnectFleetDeploy(); });

  let frame = 0;
  window.addEventListener('resize', () => {
    if (frame || !isConnectActionsDrawerOpen()) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      placeUnderline();
    });
  });

  registerViewHooks({
    refreshConnectStatus,
    refreshScopePill,
    isFleetActive,
    isConnectActionsDrawerOpen,
    openConnectActionsDrawer,
    closeConnectActionsDrawer,
    connectActiveMode: () => connectActiveMode,
  });
  refreshConnectStatus();
}

startFleetActions();
